#include "account/sync.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "auth/api.h"
#include "auth/auth_file.h"
#include "common/text.h"
#include "core/core_commands.h"
#include "shell/files.h"
#include "shell/settings.h"
#include "subs/landing_store.h"
#include "subs/sub_store.h"

namespace qv::account {
namespace fs = std::filesystem;
namespace {

// The settings a sync carries; every other key stays on this machine.
constexpr std::string_view kSyncedSettings[] = {"mode", "sub_auto_hours", "test_timeout",
                                                "toast_seconds", "tun", "uwp_loopback"};

bool synced_setting(std::string_view key) {
  for (auto k : kSyncedSettings)
    if (k == key) return true;
  return false;
}

const json& member(const json& object, std::string_view key) {
  static const json none;
  if (!object.is_object()) return none;
  auto it = object.find(std::string(key));
  return it == object.end() ? none : *it;
}

// The member as it is (any JSON, null included) when present, else fallback.
json member_or(const json& object, std::string_view key, json fallback) {
  if (object.is_object())
    if (auto it = object.find(std::string(key)); it != object.end()) return *it;
  return fallback;
}

// A revision counts only as a non-negative JSON integer.
std::optional<uint64_t> counted_revision(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer() && v.get<int64_t>() >= 0) return static_cast<uint64_t>(v.get<int64_t>());
  return std::nullopt;
}
uint64_t revision_of(const json& v) { return counted_revision(v).value_or(0); }

// A member of the stored SyncState as stored, 0 when absent.
json stored_sync_member(std::string_view key) { return member_or(load_sync_state(), key, 0); }

// subs/index.json as plain JSON, so members the typed reader does not know travel too.
json raw_sub_index() {
  auto text = shell::read_file(subs::sub_index_path());
  if (!text) return nullptr;
  std::string_view t = *text;
  while (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
  json v = json_parse_or_discarded(t);
  return v.is_discarded() ? json(nullptr) : v;
}

// An address the subscription can be fetched again from: http(s), or a path on the service's
// subscription site ("/sub/..."). Imported files and pasted texts exist only here.
bool downloadable(const json& item) {
  const json& url = member(item, "url");
  if (!url.is_string()) return false;
  std::string_view u = url.get_ref<const std::string&>();
  return u.starts_with("http://") || u.starts_with("https://") || (u.starts_with('/') && !u.starts_with("//"));
}

// The index items, some with their YAML, within the budget for those that can be fetched again.
json packed_items(const json& items) {
  json out = json::array();
  if (!items.is_array()) return out;
  uint64_t budget = kSyncYamlBudget;
  for (const json& item : items) {
    json copy = item;
    const json& id = member(item, "id");
    if (copy.is_object()) copy.erase("yaml");
    auto path = id.is_string() ? subs::sub_yaml_path(id.get_ref<const std::string&>()) : unexpected(std::string());
    if (path) {
      bool fetchable = downloadable(item);
      std::error_code ec;
      auto size = fs::file_size(*path, ec);
      // Too large for what is left: no need to read it at all.
      bool skip = fetchable && !ec && size > budget;
      auto text = skip ? std::nullopt : shell::read_file(*path);
      if (text && valid_utf8(*text) && !(fetchable && text->size() > budget)) {
        budget -= std::min<uint64_t>(budget, text->size());
        copy["yaml"] = std::move(*text);
      }
    }
    out.push_back(std::move(copy));
  }
  return out;
}

// What a pull did to one store, so that a rollback touches only what this pull replaced and
// restores only from the copy this pull made.
struct Backup {
  fs::path file;
  bool existed = false;  // before the pull
  bool saved = false;    // the ".bak" copy of this pull was made
  bool replaced = false;
};

fs::path bak_of(const fs::path& file) { return fs::path(file) += ".bak"; }

Backup back_up(const fs::path& file) {
  Backup b{file};
  std::error_code ec;
  b.existed = fs::exists(file, ec);
  if (b.existed) b.saved = fs::copy_file(file, bak_of(file), fs::copy_options::overwrite_existing, ec) && !ec;
  return b;
}

// Failures are ignored: the pulled file then stays.
void restore(const Backup& b) {
  if (!b.replaced) return;
  std::error_code ec;
  if (!b.existed) {
    fs::remove(b.file, ec);
    return;
  }
  if (!b.saved) return;
  fs::path part = fs::path(b.file) += ".restoring";
  if (fs::copy_file(bak_of(b.file), part, fs::copy_options::overwrite_existing, ec) && !ec) fs::rename(part, b.file, ec);
  if (ec) fs::remove(part, ec);
}

void restore_settings(const Backup& b) {
  std::lock_guard g(shell::SETTINGS_LOCK);
  restore(b);
}

// The pulled index as it will be stored: the subscriptions without their YAML.
json index_without_yaml(const json& subs) {
  json index = subs;
  if (auto items = index.find("items"); items != index.end() && items->is_array())
    for (json& item : *items)
      if (item.is_object()) item.erase("yaml");
  return index;
}

}  // namespace

json sync_state() {
  return {{"at", stored_sync_member("at")},
          {"logged_in", !load_token().empty()},
          {"revision", stored_sync_member("revision")}};
}

json sync_pack() {
  json settings = json::object();
  json stored = shell::load_settings();
  if (stored.is_object())
    for (auto& [k, v] : stored.items())
      if (synced_setting(k)) settings[k] = v;

  json landing = subs::landing_store_to_value(subs::load_landing_store());
  json index = raw_sub_index();
  json pack_subs = {{"active", member_or(index, "active", "")}, {"items", packed_items(member(index, "items"))}};

  json pack = {{"client_ts", shell::now_millis()},
               {"landing", landing},
               {"settings", settings},
               {"subs", std::move(pack_subs)},
               {"v", 2}};
  std::string payload = json_compact(pack);
  const json& items = member(pack["landing"], "items");
  return {{"client_ts", shell::now_millis()},
          {"landing_count", items.is_array() ? items.size() : 0},
          {"payload", payload},
          {"revision", stored_sync_member("revision")},
          {"settings_count", settings.size()},
          {"size", payload.size()}};
}

expected<json, std::string> sync_push_request(uint64_t revision, const std::string& payload, uint64_t client_ts,
                                              bool force) {
  json body = {{"client_ts", client_ts}, {"force", force}, {"payload", payload}, {"revision", revision}};
  ApiReply r = api_request(os::http::Method::post, "/sync/push", &body, true);
  if (r.status == 409) {
    json v = r.error.empty() ? json_parse_or_discarded(r.body) : json();
    return json{{"conflict", true},
                {"server_client_ts", member_or(v, "server_client_ts", 0)},
                {"server_revision", member_or(v, "server_revision", 0)},
                {"server_size", member_or(v, "server_size", 0)},
                {"server_updated_at", member_or(v, "server_updated_at", nullptr)}};
  }
  if (r.status == 0 || r.status >= 400) return unexpected(classify_api_error(r));
  // Unlike the other account requests, an "UNAUTHORIZED|" envelope here keeps auth.json.
  auto v = read_json_body(r);
  if (!v) return unexpected("SERVER|" + v.error());
  auto data = parse_api_envelope(*v);
  if (!data) return unexpected(data.error());
  uint64_t stored = counted_revision(member(*data, "revision")).value_or(revision);
  save_sync_state(stored);
  return json{{"conflict", false}, {"revision", stored}};
}

expected<json, std::string> sync_preview() {
  auto r = api_get("/sync/pull", true);
  if (!r) return r;
  uint64_t server = revision_of(member(*r, "revision"));
  uint64_t local = revision_of(member(load_sync_state(), "revision"));
  return json{{"empty", server == 0},
              {"local_revision", local},
              {"newer", local < server},
              {"revision", server},
              {"size", member_or(*r, "size", 0)},
              {"updated_at", member(*r, "updated_at")}};
}

expected<json, std::string> sync_pull() {
  auto r = api_get("/sync/pull", true);
  if (!r) return r;
  uint64_t rev = revision_of(member(*r, "revision"));
  const json& p = member(*r, "payload");
  if (rev == 0 || p.is_null()) return json{{"applied", false}, {"msg", "云端还没有配置"}, {"revision", 0}};

  Backup landing = back_up(subs::landing_store_path());
  Backup settings;
  {
    std::lock_guard g(shell::SETTINGS_LOCK);
    settings = back_up(shell::settings_path());
    json s = shell::load_settings();
    if (!s.is_object()) s = json::object();
    const json& pulled = member(p, "settings");
    if (pulled.is_object())
      for (auto& [k, v] : pulled.items())
        if (synced_setting(k)) s[k] = v;
    if (auto w = shell::write_file_atomic(settings.file, json_compact(s)); !w)
      return unexpected("SERVER|写 settings.json 失败：" + w.error());
    settings.replaced = true;
  }

  if (p.is_object() && p.contains("landing")) {
    const json& l = p["landing"];
    std::string text = json_compact(l);
    // Checked as the store's own reader will read it, so one bad node cannot empty the store later.
    if (!l.is_object() || !member(l, "items").is_array() || !subs::parse_landing_store(text)) {
      restore_settings(settings);
      return unexpected(std::string("SERVER|云端落地配置格式不对"));
    }
    std::lock_guard g(subs::LANDING_STORE_LOCK);
    if (auto w = shell::write_file_atomic(landing.file, text); !w) {
      restore_settings(settings);
      return unexpected("SERVER|写 landing.json 失败：" + w.error());
    }
    landing.replaced = true;
  }

  const json& pulled_subs = member(p, "subs");
  if (pulled_subs.is_object()) {
    std::lock_guard g(subs::SUB_STORE_LOCK);
    Backup index = back_up(subs::sub_index_path());
    json stored_index = index_without_yaml(pulled_subs);
    std::string index_text = json_compact(stored_index);
    // The index is written last: until then the old one stands, so the failures below leave it as
    // it was (and its ".bak" copy as this pull made it).
    if (!subs::parse_sub_index(index_text)) return unexpected(std::string("SERVER|云端订阅索引格式不对"));
    for (const json& item : member(pulled_subs, "items")) {
      const json& id = member(item, "id");
      const json& yaml = member(item, "yaml");
      if (!id.is_string() || id.get_ref<const std::string&>().empty() || !yaml.is_string()) continue;
      const std::string& name = id.get_ref<const std::string&>();
      if (!subs::sub_yaml_path(name)) continue;
      if (auto w = subs::write_sub_yaml(name, yaml.get_ref<const std::string&>(), true); !w)
        return unexpected(fmt::format("SERVER|写订阅文件失败：{}: {}", name, w.error()));
    }
    if (auto w = shell::write_file_atomic(index.file, index_text); !w)
      return unexpected("SERVER|写 subs/index.json 失败：" + w.error());
  }

  auto applied = core::apply_config();
  if (!applied) {
    restore_settings(settings);
    restore(landing);
    (void)core::apply_config();
    return unexpected("CONFIG|应用云端配置失败，已回滚：" + applied.error());
  }
  save_sync_state(rev);
  return json{{"applied", true}, {"msg", *applied}, {"revision", rev}, {"updated_at", member(*r, "updated_at")}};
}

}  // namespace qv::account
