// The registry stand-in: one JSON file per user, {"<key path>": {"<name>": 1 | "text"}}, written through
// a temporary sibling and a rename. A number is a DWORD, a string a REG_SZ. Key paths compare without
// regard to ASCII case, as on Windows. A member "$faults" with {"read": true} or {"write": true} makes
// reads miss or writes fail, so callers' error paths can be tested.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "common/json.h"
#include "common/text.h"
#include "os/paths.h"
#include "os/registry.h"

namespace qv::os {
namespace fs = std::filesystem;
namespace {

std::mutex store_lock;

fs::path store_path() { return os_state_dir() / "registry.json"; }

json load_store() {
  std::ifstream in(store_path(), std::ios::binary);
  if (!in) return json::object();
  std::stringstream ss;
  ss << in.rdbuf();
  json v = json_parse_or_discarded(ss.str());
  return v.is_object() ? v : json::object();
}

bool fault(const json& store, const char* which) {
  auto f = store.find("$faults");
  return f != store.end() && f->is_object() && f->value(which, false);
}

expected<void, std::string> save_store(const json& store) {
  fs::path p = store_path();
  fs::path tmp = p;
  tmp += ".tmp";
  std::string text = json_pretty(store);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return unexpected("无法写入注册表存储");
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), p.c_str()) != 0) return unexpected("无法写入注册表存储");
  return {};
}

// The stored spelling of a key path, matched without regard to case.
std::string find_key(const json& store, std::string_view key) {
  std::string want = ascii_lower(key);
  for (auto& [k, v] : store.items())
    if (ascii_lower(k) == want) return k;
  return std::string(key);
}

std::optional<json> get_value(std::string_view key, std::string_view name) {
  std::lock_guard g(store_lock);
  json store = load_store();
  if (fault(store, "read")) return std::nullopt;
  auto k = store.find(find_key(store, key));
  if (k == store.end() || !k->is_object()) return std::nullopt;
  auto v = k->find(std::string(name));
  if (v == k->end()) return std::nullopt;
  return *v;
}

expected<void, std::string> change(std::string_view key, std::string_view name, const json* value) {
  std::lock_guard g(store_lock);
  json store = load_store();
  if (fault(store, "write"))
    return unexpected("无法打开注册表项 HKCU\\" + std::string(key));
  json& k = store[find_key(store, key)];
  if (!k.is_object()) k = json::object();
  if (value)
    k[std::string(name)] = *value;
  else
    k.erase(std::string(name));
  return save_store(store);
}

}  // namespace

std::optional<uint32_t> registry_get_dword(std::string_view key, std::string_view name) {
  auto v = get_value(key, name);
  if (!v || !v->is_number_unsigned() || v->get<uint64_t>() > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<uint32_t>(v->get<uint64_t>());
}

std::optional<std::string> registry_get_string(std::string_view key, std::string_view name) {
  auto v = get_value(key, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

expected<void, std::string> registry_open_for_write(std::string_view key) {
  std::lock_guard g(store_lock);
  if (fault(load_store(), "write")) return unexpected("无法打开注册表项 HKCU\\" + std::string(key));
  return {};
}

expected<void, std::string> registry_set_dword(std::string_view key, std::string_view name, uint32_t v) {
  json j = v;
  return change(key, name, &j);
}

expected<void, std::string> registry_set_string(std::string_view key, std::string_view name,
                                                std::string_view v) {
  json j = std::string(v);
  return change(key, name, &j);
}

expected<void, std::string> registry_delete_value(std::string_view key, std::string_view name) {
  return change(key, name, nullptr);
}

}  // namespace qv::os
