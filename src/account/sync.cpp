#include "account/sync.h"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "auth/api.h"
#include "auth/auth_file.h"
#include "common/text.h"
#include "core/core_commands.h"
#include "shell/files.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "subs/download.h"
#include "subs/landing_store.h"
#include "subs/sub_store.h"

namespace qv::account {
namespace fs = std::filesystem;
namespace {

// The settings a sync carries, with the values the program itself writes for each; every other
// key stays on this machine.
struct SyncedSetting {
  std::string_view key;
  enum Kind { mode, boolean, count } kind;
  uint64_t min = 0, max = 0;  // of a count
};
constexpr SyncedSetting kSyncedSettings[] = {
    {"mode", SyncedSetting::mode},
    {"sub_auto_hours", SyncedSetting::count, 0, 8'760},
    {"test_timeout", SyncedSetting::count, 1, 600'000},
    {"toast_seconds", SyncedSetting::count, 0, 60},
    {"tun", SyncedSetting::boolean},
    {"uwp_loopback", SyncedSetting::boolean},
};

const SyncedSetting* synced_setting(std::string_view key) {
  for (const auto& s : kSyncedSettings)
    if (s.key == key) return &s;
  return nullptr;
}

bool writes_value(const SyncedSetting& s, const json& v) {
  switch (s.kind) {
    case SyncedSetting::mode: return v == "rule" || v == "global" || v == "direct";
    case SyncedSetting::boolean: return v.is_boolean();
    case SyncedSetting::count: return v.is_number_unsigned() && v.get<uint64_t>() >= s.min && v.get<uint64_t>() <= s.max;
  }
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

// The stores one pull replaces. Each is first copied beside itself as "<name>.bak.new": a pull that
// fails puts those copies back (or deletes what was not there before), and only a pull that applied
// turns them into the ".bak" copies. So a refused or failed pull leaves the earlier backups alone,
// and one cut short leaves the user's own files on disk.
class PullBackups {
 public:
  // Before file is written; fails when its copy cannot be made (the file must not be written then).
  // A copy left by a pull that was cut short is the state before that one, and stays.
  expected<void, std::string> keep(const fs::path& file, std::recursive_mutex* lock, std::string_view name) {
    Kept k{file, lock};
    std::error_code ec;
    fs::path pending = pending_of(file);
    bool left = fs::is_regular_file(pending, ec);
    k.existed = left || fs::exists(file, ec);
    if (k.existed && !left && !(fs::copy_file(file, pending, ec) && !ec)) {
      std::string why = ec ? ec.message() : std::string("复制失败");
      if (fs::is_regular_file(pending, ec)) fs::remove(pending, ec);
      return unexpected(fmt::format("SERVER|写 {}.bak 失败：{}", name, why));
    }
    kept_.push_back(std::move(k));
    return {};
  }

  // Every kept file as it was before the pull; failures leave the pulled file (and the copy).
  void roll_back() {
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
      std::unique_lock<std::recursive_mutex> g;
      std::unique_lock<std::mutex> settings;
      if (it->lock) g = std::unique_lock(*it->lock);
      else settings = std::unique_lock(shell::SETTINGS_LOCK);
      std::error_code ec;
      if (it->existed) fs::rename(pending_of(it->file), it->file, ec);
      else fs::remove(it->file, ec);
    }
    kept_.clear();
  }

  // The copies become the ".bak" ones.
  void commit() {
    for (const Kept& k : kept_) {
      std::error_code ec;
      if (k.existed) fs::rename(pending_of(k.file), fs::path(k.file) += ".bak", ec);
    }
    kept_.clear();
  }

 private:
  struct Kept {
    fs::path file;
    std::recursive_mutex* lock;  // the store's; none for settings.json (SETTINGS_LOCK)
    bool existed = false;
  };
  static fs::path pending_of(const fs::path& file) { return fs::path(file) += ".bak.new"; }
  std::vector<Kept> kept_;
};

// Pulls run one at a time: they share the names of their copies.
std::mutex PULL_LOCK;

// The synced settings of a pull that the program would write itself; the others are named in one
// log line and the local values stay.
json pulled_settings(const json& p) {
  json out = json::object();
  const json& pulled = member(p, "settings");
  if (!pulled.is_object()) return out;
  std::string refused;
  for (auto& [k, v] : pulled.items()) {
    const SyncedSetting* s = synced_setting(k);
    if (!s) continue;
    if (writes_value(*s, v)) {
      out[k] = v;
    } else {
      if (!refused.empty()) refused += "、";
      refused += k;
    }
  }
  if (!refused.empty()) shell::append_app_log(fmt::format("[sync] 云端设置的 {} 不是本程序会写的值，保留本机的", refused));
  return out;
}

// The pulled landing store as it will be written: nodes the landing form would refuse dropped, long
// names cut, each with one log line. None when the store's own reader would refuse it.
std::optional<std::string> pulled_landing_text(const json& l) {
  if (!l.is_object() || !member(l, "items").is_array() || !subs::parse_landing_store(json_compact(l)))
    return std::nullopt;
  json store = l;
  json items = json::array();
  size_t dropped = 0, cut = 0;
  for (json& item : store["items"]) {
    const std::string& server = item["server"].get_ref<const std::string&>();
    const std::string& port = item["port"].get_ref<const std::string&>();
    if (subs::landing_address_problem(server, port)) {
      ++dropped;
      continue;
    }
    item["server"] = std::string(trim(server));
    item["port"] = std::string(trim(port));
    std::string_view name = item["name"].get_ref<const std::string&>();
    if (std::string_view kept = first_chars(name, subs::kMaxLandingName); kept.size() < name.size()) {
      item["name"] = std::string(kept);
      ++cut;
    }
    items.push_back(std::move(item));
  }
  store["items"] = std::move(items);
  if (dropped) shell::append_app_log(fmt::format("[sync] 云端落地有 {} 个节点的地址或端口不对，已丢弃", dropped));
  if (cut) shell::append_app_log(fmt::format("[sync] 云端落地有 {} 个节点的名称超过 {} 字，已截短", cut, subs::kMaxLandingName));
  return json_compact(store);
}

// One subscription file a pull writes.
struct PulledFile {
  std::string id;
  const std::string* yaml;
};

// The files of the pulled subscriptions that may be written: plain-file-name ids, texts within the
// download limit (a larger one is left out with a log line).
std::vector<PulledFile> pulled_files(const json& subs) {
  std::vector<PulledFile> out;
  for (const json& item : member(subs, "items")) {
    const json& id = member(item, "id");
    const json& yaml = member(item, "yaml");
    if (!id.is_string() || id.get_ref<const std::string&>().empty() || !yaml.is_string()) continue;
    const std::string& name = id.get_ref<const std::string&>();
    if (!subs::sub_yaml_path(name)) continue;
    if (yaml.get_ref<const std::string&>().size() > subs::kMaxSubscriptionBytes) {
      shell::append_app_log(fmt::format("[sync] 云端订阅「{}」的内容超过 {} MiB，未写入", first_chars(name, 64),
                                        subs::kMaxSubscriptionBytes >> 20));
      continue;
    }
    out.push_back({name, &yaml.get_ref<const std::string&>()});
  }
  return out;
}

// Writes what a pull brings, each store under its own lock and kept first; the first failure ends it.
expected<void, std::string> write_pulled(PullBackups& backups, const json& settings,
                                         const std::optional<std::string>& landing_text, const std::string* index_text,
                                         const std::vector<PulledFile>& files) {
  {
    std::lock_guard g(shell::SETTINGS_LOCK);
    fs::path path = shell::settings_path();
    if (auto kept = backups.keep(path, nullptr, "settings.json"); !kept) return kept;
    json s = shell::load_settings();
    if (!s.is_object()) s = json::object();
    for (auto& [k, v] : settings.items()) s[k] = v;
    if (auto w = shell::write_file_atomic(path, json_compact(s)); !w)
      return unexpected("SERVER|写 settings.json 失败：" + w.error());
  }
  if (landing_text) {
    std::lock_guard g(subs::LANDING_STORE_LOCK);
    fs::path path = subs::landing_store_path();
    if (auto kept = backups.keep(path, &subs::LANDING_STORE_LOCK, "landing.json"); !kept) return kept;
    if (auto w = shell::write_file_atomic(path, *landing_text); !w)
      return unexpected("SERVER|写 landing.json 失败：" + w.error());
  }
  if (!index_text) return {};
  std::lock_guard g(subs::SUB_STORE_LOCK);
  std::error_code ec;
  fs::path index = subs::sub_index_path();
  fs::create_directories(index.parent_path(), ec);
  for (const PulledFile& f : files) {
    fs::path path = *subs::sub_yaml_path(f.id);
    if (auto kept = backups.keep(path, &subs::SUB_STORE_LOCK, "subs/" + path.filename().string()); !kept) return kept;
    if (auto w = subs::write_sub_yaml(f.id, *f.yaml, true); !w)
      return unexpected(fmt::format("SERVER|写订阅文件失败：{}: {}", f.id, w.error()));
  }
  if (auto kept = backups.keep(index, &subs::SUB_STORE_LOCK, "subs/index.json"); !kept) return kept;
  if (auto w = shell::write_file_atomic(index, *index_text); !w)
    return unexpected("SERVER|写 subs/index.json 失败：" + w.error());
  return {};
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

  // Everything pulled is checked before the first store is written, so a refused pull changes nothing.
  json settings = pulled_settings(p);
  std::optional<std::string> landing_text;
  if (p.is_object() && p.contains("landing")) {
    // Checked as the store's own reader will read it, so one bad node cannot empty the store later.
    landing_text = pulled_landing_text(p["landing"]);
    if (!landing_text) return unexpected(std::string("SERVER|云端落地配置格式不对"));
  }
  const json& pulled_subs = member(p, "subs");
  std::string index_text;
  std::vector<PulledFile> files;
  if (pulled_subs.is_object()) {
    index_text = json_compact(index_without_yaml(pulled_subs));
    if (!subs::parse_sub_index(index_text)) return unexpected(std::string("SERVER|云端订阅索引格式不对"));
    files = pulled_files(pulled_subs);
  }

  std::lock_guard one_pull(PULL_LOCK);
  PullBackups backups;
  auto written = write_pulled(backups, settings, landing_text, pulled_subs.is_object() ? &index_text : nullptr, files);
  if (!written) {
    backups.roll_back();
    return unexpected(written.error());
  }

  // A core that fell back to the direct-only configuration fails the apply too, with its reason.
  auto applied = core::apply_config();
  if (!applied) {
    backups.roll_back();
    (void)core::apply_config();
    return unexpected("CONFIG|应用云端配置失败，已回滚：" + applied.error());
  }
  backups.commit();
  save_sync_state(rev);
  return json{{"applied", true}, {"msg", *applied}, {"revision", rev}, {"updated_at", member(*r, "updated_at")}};
}

}  // namespace qv::account
