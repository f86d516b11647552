#pragma once
// auth.json in the data directory: the sign-in token, the service's refresh value, the user's profile,
// the last cloud sync and a device id kept by earlier versions. Stored protected for the current user
// (os/protected_store.h); a plain JSON file of earlier versions is still read, and the next write
// replaces it by the protected form. Neither the token nor the refresh value is ever logged.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/json.h"

namespace qv::account {

// Serialises every read-change-write of auth.json and its deletion. Taken only once a reply is in,
// never across a request.
extern std::mutex AUTH_LOCK;

std::filesystem::path auth_file_path();

// Never fails: a missing or unreadable file, a protected form that cannot be opened, text that is not
// JSON, or JSON that is not an object all give an empty object.
json load_auth_file();
// Compact JSON with keys in ascending order, protected, written to a temporary sibling (mode 0600)
// and renamed over the file. Fails with "写 auth.json 失败：{}". Callers that change the file hold
// AUTH_LOCK from the load to the save.
expected<void, std::string> save_auth_file(const json& value);

// The member token of the stored file (token_of: of a loaded one) when it is a string, else "".
std::string load_token();
std::string token_of(const json& store);
// Deletes auth.json; a failure (a missing file too) is ignored.
void clear_auth_file();

// Replaces auth.json by {refresh, token, user} of a login reply's data; without a non-empty string
// token it fails with "SERVER|登录响应缺少 token" and leaves the file as it was.
expected<void, std::string> store_login_response(const json& data);
// Sets one member, starting from an empty object when the file holds none; a save error is ignored.
void set_auth_member(std::string_view key, json value);

// The member sync as stored, or {"at": 0, "revision": 0} when absent.
json load_sync_state();
// sync = {at: now, revision}; a save error is ignored.
void save_sync_state(uint64_t revision);

}  // namespace qv::account
