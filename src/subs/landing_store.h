#pragma once
// The landing store, landing.json: the user's landing nodes (exit proxies reached through the
// active subscription) and which one is chosen. No copy in memory: load, change, save whole.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "common/json.h"

namespace qv::subs {

struct LandingItem {
  std::string id;
  std::string name;
  std::string server;
  std::string port;      // decimal text as stored; from elsewhere it may not be a valid port
  std::string username;  // "" for no authentication
  std::string password;
  std::string protocol = "socks5";  // "socks5" or "http", as given
  bool udp = false;
  uint64_t latency = 0;  // carried through, never measured
};

struct LandingStore {
  bool enabled = false;
  std::string current;  // id of the chosen node; "" for none, may name no node
  std::vector<LandingItem> items;
};

// Serialises writers of landing.json: save_landing_store takes it; a caller that loads, changes
// and saves (or writes the file itself) holds it across the whole change.
extern std::recursive_mutex LANDING_STORE_LOCK;

std::filesystem::path landing_store_path();
// Never fails: the default store (off, no current, no items) on any failure.
LandingStore load_landing_store();
// Pretty JSON to the "tmp" sibling, then moved over path; failures are ignored.
void save_landing_store(const std::filesystem::path& path, const LandingStore& store);
// The same, answering the error of the step that failed (the previous file then stays).
expected<void, std::string> write_landing_store(const std::filesystem::path& path, const LandingStore& store);
// The store as a JSON value (members in ascending key order), as the pages and cloud sync see it.
json landing_store_to_value(const LandingStore& store);
std::string default_landing_protocol();
// The first node whose id is id, byte for byte; null when there is none.
const LandingItem* find_landing_item(const LandingStore& store, const std::string& id);
LandingItem* find_landing_item(LandingStore& store, const std::string& id);

// What the landing form refuses in a node's address, as its text: a server or port blank once
// trimmed, or a port that is not a whole number up to 65535. None when both are fine.
std::optional<std::string> landing_address_problem(std::string_view server, std::string_view port);
// Longest node name kept from elsewhere (a cloud pull), in characters.
inline constexpr size_t kMaxLandingName = 256;

// The file's exact text (members in field order) and its strict reader.
std::string landing_store_text(const LandingStore& store);
std::optional<LandingStore> parse_landing_store(std::string_view text);

// Command landing_state: the loaded store as landing_store_to_value.
json landing_state();

}  // namespace qv::subs
