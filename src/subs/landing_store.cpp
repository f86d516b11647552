#include "subs/landing_store.h"

#include <utility>

#include "common/json_strict.h"
#include "common/text.h"
#include "shell/files.h"

namespace qv::subs {
namespace fs = std::filesystem;

// Recursive because a caller holds it across a whole change while write_landing_store locks it
// again on the same thread; a plain mutex could not be taken twice.
std::recursive_mutex LANDING_STORE_LOCK;

fs::path landing_store_path() { return shell::data_dir() / "landing.json"; }

std::string default_landing_protocol() { return "socks5"; }

const LandingItem* find_landing_item(const LandingStore& store, const std::string& id) {
  for (const LandingItem& i : store.items)
    if (i.id == id) return &i;
  return nullptr;
}

LandingItem* find_landing_item(LandingStore& store, const std::string& id) {
  // as_const picks the const overload; without it this function would call itself. Casting the
  // const away is allowed because the store came in as non-const.
  return const_cast<LandingItem*>(find_landing_item(std::as_const(store), id));
}

std::optional<std::string> landing_address_problem(std::string_view server, std::string_view port) {
  server = trim(server);
  port = trim(port);
  if (server.empty() || port.empty()) return std::string("地址和端口必填");
  if (!parse_u16(port)) return std::string("端口必须是数字");
  return std::nullopt;
}

namespace {

// One member list for the file (field order) and the value (key order).
template <class J>
J store_json(const LandingStore& store) {
  // J decides the order: ordered_json keeps the members as inserted below, json sorts them by key.
  // A member added here reaches both forms, and parse_landing_store must then read it too.
  J items = J::array();
  for (const LandingItem& i : store.items) {
    J item = J::object();
    item["id"] = i.id;
    item["name"] = i.name;
    item["server"] = i.server;
    item["port"] = i.port;
    item["username"] = i.username;
    item["password"] = i.password;
    item["protocol"] = i.protocol;
    item["udp"] = i.udp;
    item["latency"] = i.latency;
    items.push_back(std::move(item));
  }
  J out = J::object();
  out["enabled"] = store.enabled;
  out["current"] = store.current;
  out["items"] = std::move(items);
  return out;
}

}  // namespace

std::string landing_store_text(const LandingStore& store) {
  return json_pretty(store_json<ordered_json>(store));
}

json landing_store_to_value(const LandingStore& store) { return store_json<json>(store); }

std::optional<LandingStore> parse_landing_store(std::string_view text) {
  auto doc = parse_json_strict(text);
  if (!doc) return std::nullopt;
  JsonFields f(*doc);
  LandingStore store{.enabled = f.boolean("enabled"),
                     .current = f.text("current"),
                     .items = f.list("items", [](JsonFields& g) {
                       return LandingItem{.id = g.text("id"),
                                          .name = g.text("name"),
                                          .server = g.text("server"),
                                          .port = g.text("port"),
                                          .username = g.text("username"),
                                          .password = g.text("password"),
                                          .protocol = g.text("protocol", default_landing_protocol()),
                                          .udp = g.boolean("udp", false),
                                          .latency = g.u64("latency", 0)};
                     })};
  // Judged once after all the reads, so a document that fails gives no store rather than a partly
  // filled one.
  if (!f.ok()) return std::nullopt;
  return store;
}

LandingStore load_landing_store() {
  // No lock is taken here; a caller that will write the store back must already hold it.
  auto text = shell::read_file(landing_store_path());
  if (!text) return {};
  return parse_landing_store(*text).value_or(LandingStore{});
}

expected<void, std::string> write_landing_store(const fs::path& path, const LandingStore& store) {
  std::lock_guard g(LANDING_STORE_LOCK);
  return shell::write_file_atomic(path, landing_store_text(store));
}

// Drops the outcome, so a caller that must know whether the change reached the disk uses
// write_landing_store.
void save_landing_store(const fs::path& path, const LandingStore& store) { (void)write_landing_store(path, store); }

json landing_state() { return landing_store_to_value(load_landing_store()); }

}  // namespace qv::subs
