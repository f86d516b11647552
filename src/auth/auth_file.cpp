/*
 * Keeps the login as one protected JSON object on disk, read afresh on each load with no copy held
 * in memory. Loading takes no lock and answers bad content with an empty object. The functions
 * that change or delete the file take AUTH_LOCK, while save_auth_file leaves that to its caller.
 */
#include "auth/auth_file.h"

#include "os/protected_store.h"
#include "shell/files.h"

namespace qv::account {
namespace fs = std::filesystem;

std::mutex AUTH_LOCK;

fs::path auth_file_path() { return shell::data_dir() / "auth.json"; }

json load_auth_file() {
  auto bytes = shell::read_file(auth_file_path());
  if (!bytes) return json::object();
  std::string text = std::move(*bytes);
  // Text without the protected form goes on to the parser as it is.
  if (os::looks_protected(text)) {
    auto plain = os::unprotect_data(text);
    if (!plain) return json::object();
    text = std::move(*plain);
  }
  json v = json_parse_or_discarded(text);
  return v.is_object() ? v : json::object();
}

// Takes no lock itself, since its callers here already hold AUTH_LOCK and locking it again would
// deadlock.
expected<void, std::string> save_auth_file(const json& value) {
  auto fail = [](const std::string& why) { return unexpected("写 auth.json 失败：" + why); };
  auto blob = os::protect_data(json_compact(value));
  if (!blob) return fail(blob.error());
  fs::path path = auth_file_path();
  // A fresh temporary file, so it is created private whatever an older one's mode was.
  std::error_code ec;
  fs::remove(shell::tmp_sibling(path), ec);
  if (auto w = shell::write_file_atomic(path, *blob); !w) return fail(w.error());
  return {};
}

std::string token_of(const json& store) {
  auto t = store.find("token");
  return t != store.end() && t->is_string() ? t->get<std::string>() : std::string();
}

std::string load_token() { return token_of(load_auth_file()); }

void clear_auth_file() {
  // Without the lock a deletion could fall between the load and the save of set_auth_member, which
  // would then write the deleted token back.
  std::lock_guard g(AUTH_LOCK);
  std::error_code ec;
  fs::remove(auth_file_path(), ec);
}

expected<void, std::string> store_login_response(const json& data) {
  const json* token = data.is_object() && data.contains("token") ? &data["token"] : nullptr;
  if (!token || !token->is_string() || token->get_ref<const std::string&>().empty())
    return unexpected(std::string("SERVER|登录响应缺少 token"));
  // Built from nothing, so any other member, the sync state included, is dropped at a new login.
  json store = {{"token", *token},
                {"refresh", data.value("refresh", json())},
                {"user", data.value("user", json())}};
  std::lock_guard g(AUTH_LOCK);
  return save_auth_file(store);
}

void set_auth_member(std::string_view key, json value) {
  // Held over load and save together; two callers setting different members would otherwise lose
  // one of the changes.
  std::lock_guard g(AUTH_LOCK);
  json a = load_auth_file();
  a[std::string(key)] = std::move(value);
  (void)save_auth_file(a);
}

json load_sync_state() {
  json a = load_auth_file();
  return a.contains("sync") ? a["sync"] : json{{"at", 0}, {"revision", 0}};
}

void save_sync_state(uint64_t revision) {
  set_auth_member("sync", json{{"at", shell::now_millis()}, {"revision", revision}});
}

}  // namespace qv::account
