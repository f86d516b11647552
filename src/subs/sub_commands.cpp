#include "subs/sub_commands.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include "common/text.h"
#include "common/yaml.h"
#include "core/config.h"
#include "core/core_commands.h"
#include "core/core_process.h"
#include "os/file.h"
#include "os/paths.h"
#include "shell/files.h"
#include "shell/log.h"
#include "shell/service.h"
#include "shell/settings.h"
#include "subs/content.h"
#include "subs/download.h"
#include "subs/sub_store.h"

namespace qv::subs {
namespace fs = std::filesystem;
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

uint64_t now_s() { return shell::now_millis() / 1000; }

// The result points into index.items: it is null when no entry has the id, and it ends with the
// index or with a change to the vector.
Sub* find_sub(SubIndex& index, const std::string& id) {
  for (Sub& s : index.items)
    if (s.id == id) return &s;
  return nullptr;
}

// The one rule by which a download's traffic figures reach an entry.
void merge_flow(Sub& s, const FetchedSubscription& f) {
  // A download without figures leaves the stored ones alone, and an expiry of 0 keeps the earlier
  // expiry.
  if (!f.flow) return;
  s.flow_used = f.flow->first;
  s.flow_total = f.flow->second;
  if (f.expire > 0) s.flow_expire = f.expire;
}

// "s" and the clock in milliseconds; a millisecond already taken (two imports at once) moves on to
// the next, so one can never overwrite the other's file. Called under the store lock.
std::string new_sub_id(const SubIndex& index) {
  // The disk is checked as well as the index, because a new subscription's file is written before
  // its entry exists and until then the file alone marks the id as taken. With s5 in the index, s6
  // only on disk and the clock at 5, the answer is s7.
  for (uint64_t ms = shell::now_millis();; ++ms) {
    std::string id = "s" + std::to_string(ms);
    bool taken = false;
    for (const Sub& s : index.items) taken = taken || s.id == id;
    auto path = sub_yaml_path(id);
    std::error_code ec;
    if (!taken && path && !fs::exists(*path, ec)) return id;
  }
}

// A new id with its YAML written plainly, as adding and importing do.
expected<std::string, std::string> write_new_sub(const std::string& yaml) {
  // One hold covers choosing the id and creating its file, so two imports cannot pick the same
  // one. The caller adds the index entry later, under a hold of its own.
  Lock g(SUB_STORE_LOCK);
  std::string id = new_sub_id(load_sub_index());
  if (auto w = write_sub_yaml(id, yaml, false); !w) return unexpected(w.error());
  return id;
}

// Steps shared by file and text imports on a text that is not empty.
expected<ParsedSubscription, std::string> parse_local(std::string text) {
  auto prepared = prepare_subscription(std::move(text), "不是合法的 Clash 配置：", "文件里没有找到任何节点");
  if (!prepared) return unexpected(prepared.error());
  ParsedSubscription p;
  // Only the base part is filled here; the name is left for the caller to set.
  static_cast<PreparedSubscription&>(p) = std::move(*prepared);
  return p;
}

// The largest file an import reads, as large as the largest text a page may send.
constexpr uint64_t kMaxImportFile = 16u << 20;

// The file's text, strictly UTF-8, or the error text of the failure.
expected<std::string, std::string> read_import_file(const fs::path& path) {
  auto bytes = os::read_regular_file(path, kMaxImportFile);
  if (!bytes) {
    using Kind = os::ReadRefusal::Kind;
    if (bytes.error().kind == Kind::not_regular) return unexpected(std::string("不是普通文件"));
    if (bytes.error().kind == Kind::too_large) return unexpected(std::string("文件太大"));
    return unexpected("读文件失败：" + bytes.error().text);
  }
  if (!valid_utf8(*bytes)) return unexpected(std::string("读文件失败：stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

// The tree read from a text just written as id's file, for the build that follows; called right
// after the write, before another can write that file (under the store's lock, or for an id not yet
// in the index). The text is on disk and is not held through the build.
core::SourceTree stored_tree(const std::string& id, YamlValue& tree, std::string& text) {
  // The size is read before release_text gives the text up. Both tree and text are spent
  // afterwards, so callers go on to use just the counts and names.
  core::SourceTree t{id, std::move(tree), text.size(), sub_yaml_stamp(id)};
  release_text(text);
  return t;
}

// After a download: the YAML replaces the entry's file (its tree goes to *stored), then the reloaded
// index takes the figures. Answers the entry as now stored; none when it was deleted meanwhile.
expected<std::optional<Sub>, std::string> store_download(const std::string& id, FetchedSubscription& f,
                                                         core::SourceTree* stored) {
  Lock g(SUB_STORE_LOCK);
  if (auto w = write_sub_yaml(id, f.yaml, true); !w) return unexpected(w.error());
  *stored = stored_tree(id, f.tree, f.yaml);
  // Loaded again under the lock because the download ran without it; saving a copy from before the
  // download would undo what another command changed meanwhile.
  SubIndex index = load_sub_index();
  std::optional<Sub> now;
  if (Sub* s = find_sub(index, id)) {
    if (f.name) s->name = *f.name;
    s->updated = now_s();
    s->nodes = f.nodes;
    s->groups = f.groups;
    merge_flow(*s, f);
    now = *s;
  }
  save_sub_index(sub_index_path(), index);
  return now;
}

// The name an address gives when the server suggests none: what follows "://" up to the next "/".
std::string name_from_address(const std::string& url) {
  // The three characters of "://" are skipped. With no "/" after the host, find gives npos and
  // substr keeps the rest, a query included, which is why sub_add shortens such a name for the
  // log.
  size_t p = url.find("://");
  if (p == std::string::npos) return "订阅";
  std::string rest = url.substr(p + 3);
  return rest.substr(0, rest.find('/'));
}

// A tree the build did not take is freed here, and a large one's memory given back.
void drop_tree(core::SourceTree& t) { release_tree(t.tree, t.bytes); }

// t may be default-made when there is no tree to offer. It must not be used after this call, since
// it is released whether the build succeeds or fails.
expected<std::string, std::string> apply_stored(core::SourceTree& t) {
  auto applied = core::apply_config(&t);
  drop_tree(t);
  return applied;
}

// Answers a copy, since the loaded index ends with this call. A change to the entry needs a fresh
// load under the lock.
std::optional<Sub> entry(const std::string& id) {
  SubIndex index = load_sub_index();
  if (Sub* s = find_sub(index, id)) return *s;
  return std::nullopt;
}

}  // namespace

// The download is first written under a new id, and then the index is searched for the same
// address. A known address updates its entry instead of adding a second one. Without activate_arg
// the subscription becomes the active one.
expected<std::string, std::string> sub_add(const std::string& url_arg, std::optional<bool> activate_arg) {
  std::string url(trim(url_arg));
  bool activate = activate_arg.value_or(true);
  if (url.size() < 4 || !url.starts_with("http")) return unexpected(std::string("订阅地址必须以 http 开头"));
  // Such bytes would reach the request line and the stored index as they are.
  if (has_control_or_space(url)) return unexpected(std::string("订阅地址无效：含有控制字符或空格"));
  auto f = fetch_subscription(url);
  if (!f) return unexpected(f.error());
  auto id = write_new_sub(f->yaml);
  if (!id) return unexpected(id.error());
  std::string name = f->name ? *f->name : name_from_address(url);

  bool added = false;
  core::SourceTree stored;
  {
    // The search and the insertion share one hold, so when two imports of the same address run at
    // once, the later one finds the entry of the earlier.
    Lock g(SUB_STORE_LOCK);
    SubIndex index = load_sub_index();
    Sub* existing = nullptr;
    for (Sub& s : index.items)
      if (!existing && s.url == url) existing = &s;
    if (!existing) {
      Sub s{.id = *id, .name = name, .url = url, .updated = now_s(), .nodes = f->nodes, .groups = f->groups};
      merge_flow(s, *f);
      index.items.push_back(std::move(s));
      // With no active subscription the new one is chosen even when activate is false.
      if (activate || index.active.empty()) index.active = *id;
      added = true;
    } else {
      // The download replaces the entry's own file; the new id is not kept.
      auto from = sub_yaml_path(*id);
      // from needs no test, because new_sub_id answers an id only after sub_yaml_path gave a path
      // for it.
      auto to = sub_yaml_path(existing->id);
      std::error_code ec;
      if (to) fs::rename(*from, *to, ec);
      if (!to || ec) delete_sub_yaml(*id);
      // The tree stands for the entry's file only when the download took its place.
      if (to && !ec) stored = stored_tree(existing->id, f->tree, f->yaml);
      existing->name = name;
      existing->updated = now_s();
      existing->nodes = f->nodes;
      existing->groups = f->groups;
      merge_flow(*existing, *f);
      if (activate) index.active = existing->id;
    }
    if (added) stored = stored_tree(*id, f->tree, f->yaml);
    save_sub_index(sub_index_path(), index);
  }
  auto applied = apply_stored(stored);
  if (!applied) return unexpected(applied.error());
  if (!added) return fmt::format("已更新「{}」· {} 个节点 · {}", name, f->nodes, *applied);
  // A name taken from the address may carry its query, and with it an access token.
  std::string log_name = f->name ? name : name.substr(0, name.find('?'));
  shell::append_app_log(fmt::format("[sub] 导入 {} · {} 节点 · {}", log_name, f->nodes, *applied));
  return fmt::format("已导入「{}」· {} 个节点 · {}", name, f->nodes, *applied);
}

expected<ParsedSubscription, std::string> import_subscription_file(const std::string& path_text) {
  fs::path path = os::u8path(path_text);
  std::error_code ec;
  if (!fs::exists(path, ec)) return unexpected(std::string("文件不存在"));
  // "a." has an empty extension, which is not "none"; ".yaml" alone has none.
  std::string ext = os::path_text(path.extension());
  if (!ext.empty() && valid_utf8(ext)) {
    std::string e = ascii_lower(ext.substr(1));
    if (e != "yaml" && e != "yml" && e != "txt" && e != "conf")
      return unexpected(fmt::format("不支持 .{} 文件，请选 .yaml / .yml / .txt", e));
  }
  auto text = read_import_file(path);
  if (!text) return unexpected(text.error());
  if (trim(*text).empty()) return unexpected(std::string("文件是空的"));
  auto parsed = parse_local(std::move(*text));
  if (!parsed) return parsed;
  std::string stem = os::path_text(path.stem());
  parsed->name = stem.empty() || !valid_utf8(stem) ? "本地文件" : stem;
  return parsed;
}

// Adds an entry on each call and makes it active. Unlike sub_add it does not look for an equal
// source, so importing the same file twice gives two entries.
expected<json, std::string> import_subscription(ParsedSubscription parsed, const std::string& source) {
  auto id = write_new_sub(parsed.yaml);
  if (!id) return unexpected(id.error());
  core::SourceTree stored = stored_tree(*id, parsed.tree, parsed.yaml);
  {
    Lock g(SUB_STORE_LOCK);
    SubIndex index = load_sub_index();
    index.items.push_back(Sub{.id = *id,
                              .name = parsed.name,
                              .url = source,
                              .updated = now_s(),
                              .nodes = parsed.nodes,
                              .groups = parsed.groups});
    index.active = *id;
    save_sub_index(sub_index_path(), index);
  }
  auto applied = apply_stored(stored);
  if (!applied) return unexpected(applied.error());
  shell::append_app_log(fmt::format("[sub] 导入 {} · {} 节点 · {}", parsed.name, parsed.nodes, *applied));
  return json{{"apply", *applied}, {"groups", parsed.groups}, {"id", *id},
              {"name", parsed.name}, {"nodes", parsed.nodes}, {"source", source}};
}

expected<json, std::string> sub_import_file(const std::string& path_arg) {
  std::string path(trim(path_arg));
  auto parsed = import_subscription_file(path);
  if (!parsed) return unexpected(parsed.error());
  // The prefix records where the content came from; update_subscription cuts its 7 characters off
  // to read the same file again.
  return import_subscription(std::move(*parsed), "file://" + path);
}

expected<json, std::string> sub_import_text(const std::string& name_arg, const std::string& text) {
  if (trim(text).empty()) return unexpected(std::string("文件是空的"));
  auto parsed = parse_local(text);
  if (!parsed) return unexpected(parsed.error());
  std::string name(trim(name_arg));
  // Repeated endings are stripped from a given name, .yaml before .yml: "a.yaml.yaml" and
  // "a.yml.yaml" both give "a".
  if (name.empty()) {
    name = "本地文件";
  } else {
    while (name.ends_with(".yaml")) name.resize(name.size() - 5);
    while (name.ends_with(".yml")) name.resize(name.size() - 4);
  }
  parsed->name = name;
  return import_subscription(std::move(*parsed), "text://" + name);
}

json subs_list() {
  SubIndex index = load_sub_index();
  // A figure that was never stored becomes null, which a page can tell from 0.
  auto opt = [](const auto& v) { return v ? json(*v) : json(nullptr); };
  json rows = json::array();
  for (const Sub& s : index.items) {
    uint64_t nodes = s.nodes, groups = s.groups;
    // A stored 0 is taken as not yet counted. If the file cannot be read or parsed, the stored
    // figures are shown.
    if (nodes == 0) {
      // Recounted for display only; nothing is written back.
      if (auto text = read_sub_yaml(s.id))
        if (auto tree = parse_yaml(*text)) {
          NodeCounts c = count_nodes_and_groups(*tree);
          nodes = c.nodes;
          groups = c.groups;
        }
    }
    rows.push_back({{"active", s.id == index.active}, {"flow_expire", opt(s.flow_expire)},
                    {"flow_total", opt(s.flow_total)}, {"flow_used", opt(s.flow_used)},
                    {"groups", groups}, {"id", s.id}, {"name", s.name}, {"nodes", nodes},
                    {"updated", s.updated}, {"url", s.url}});
  }
  return rows;
}

// Lists the active subscription's nodes and groups from its YAML file, without asking the running
// core. With no active entry, both members are present but empty.
json sub_proxies() {
  json out{{"groups", json::array()}, {"proxies", json::object()}};
  SubIndex index = load_sub_index();
  if (!find_sub(index, index.active)) return out;
  std::string text = read_sub_yaml(index.active).value_or("");
  auto parsed = parse_yaml(text);
  // A file that cannot be read or parsed goes on as a default value instead of failing the
  // command.
  YamlValue tree = parsed ? std::move(*parsed) : YamlValue();
  // Kept for release_tree at the end, since the text is given up before the JSON is built.
  size_t bytes = text.size();
  release_text(text);
  auto text_of = [](const YamlValue& m, std::string_view key) {
    const YamlValue* v = m.get(key);
    return v && v->as_text() ? *v->as_text() : std::string();
  };
  if (const YamlValue* proxies = tree.get("proxies"); proxies && proxies->as_sequence())
    for (const YamlValue& p : *proxies->as_sequence()) {
      std::string name = text_of(p, "name");
      // Keyed by name, so of two nodes with one name the later stays. Groups go into an array and
      // keep the file's order and any duplicates.
      if (!name.empty()) out["proxies"][name] = {{"type", text_of(p, "type")}};
    }
  if (const YamlValue* groups = tree.get("proxy-groups"); groups && groups->as_sequence())
    for (const YamlValue& g : *groups->as_sequence()) {
      std::string name = text_of(g, "name");
      if (name.empty()) continue;
      json all = json::array();
      if (const YamlValue* members = g.get("proxies"); members && members->as_sequence())
        for (const YamlValue& m : *members->as_sequence())
          if (m.as_text()) all.push_back(*m.as_text());
      // The file does not say which member is in use, so "now" is an empty text.
      out["groups"].push_back({{"all", all}, {"name", name}, {"now", ""}, {"type", text_of(g, "type")}});
    }
  // The names and types were copied into out, so nothing in it refers to the tree released here.
  release_tree(tree, bytes);
  return out;
}

expected<std::string, std::string> update_subscription(const std::string& id) {
  auto s = entry(id);
  if (!s) return unexpected(std::string("订阅不存在"));
  if (s->url.empty()) return unexpected(std::string("这条订阅没有地址"));
  if (s->url.starts_with("file://")) {
    auto parsed = import_subscription_file(s->url.substr(7));
    if (!parsed) return unexpected(parsed.error());
    std::optional<Sub> now;
    core::SourceTree stored;
    {
      Lock g(SUB_STORE_LOCK);
      if (auto w = write_sub_yaml(id, parsed->yaml, true); !w) return unexpected(w.error());
      stored = stored_tree(id, parsed->tree, parsed->yaml);
      SubIndex index = load_sub_index();
      Sub* e = find_sub(index, id);
      if (!e) return unexpected(std::string("更新期间这条订阅被删除了"));
      e->updated = now_s();
      e->nodes = parsed->nodes;
      e->groups = parsed->groups;
      // e points into index, which ends with this block, and the answer needs the name after that.
      now = *e;
      save_sub_index(sub_index_path(), index);
    }
    auto applied = apply_stored(stored);
    if (!applied) return unexpected(applied.error());
    return fmt::format("「{}」已重新读取 · {} 个节点 · {}", now->name, parsed->nodes, *applied);
  }
  auto f = fetch_subscription(s->url);
  if (!f) return unexpected(f.error());
  core::SourceTree stored;
  auto now = store_download(id, *f, &stored);
  if (!now) return unexpected(now.error());
  // The two layers differ: the outer error is a failed write, while an empty value inside means
  // the entry was deleted during the download.
  if (!*now) return unexpected(std::string("更新期间这条订阅被删除了"));
  auto applied = apply_stored(stored);
  if (!applied) return unexpected(applied.error());
  return fmt::format("「{}」已更新 · {} 个节点 · {}", (*now)->name, f->nodes, *applied);
}

// Downloads the entries one after another and builds once at the end. A failed download or write
// is logged and counted, and the rest still go on; an entry without an address counts as neither
// success nor failure.
expected<std::string, std::string> subs_update_all() {
  SubIndex index = load_sub_index();
  if (index.items.empty()) return unexpected(std::string("没有订阅"));
  uint64_t ok = 0, failed = 0;
  core::SourceTree active;  // the active subscription's download, for the build at the end
  for (const Sub& s : index.items) {
    if (s.url.empty()) continue;
    auto f = fetch_subscription(s.url);
    if (!f) {
      shell::append_app_log(fmt::format("[sub] 更新失败：{}", s.name));
      ++failed;
      continue;
    }
    core::SourceTree t;
    auto stored = store_download(s.id, *f, &t);
    if (!stored) {
      shell::append_app_log(fmt::format("[sub] 写盘失败：{}（{}）", s.name, stored.error()));
      ++failed;
      continue;
    }
    ++ok;
    // The swap leaves t with the empty tree, so drop_tree frees nothing the build needs. With A,
    // B, C and B active, the trees of A and C go in their own turns and B's stays for the end.
    if (s.id == index.active) std::swap(active, t);
    drop_tree(t);
  }
  // The build runs even when the active subscription's download failed; active is then still
  // default-made and offers no tree.
  auto applied = apply_stored(active);
  if (!applied) return unexpected(applied.error());
  return fmt::format("更新完成：成功 {}，失败 {} · {}", ok, failed, *applied);
}

expected<json, std::string> subs_update_one(const std::string& id) {
  auto s = entry(id);
  if (!s) return unexpected(std::string("订阅不存在"));
  if (s->url.empty()) return unexpected(std::string("这条订阅没有地址"));
  auto f = fetch_subscription(s->url);
  if (!f) return unexpected(f.error());
  core::SourceTree t;
  auto stored = store_download(id, *f, &t);
  if (!stored) return unexpected("写盘失败：" + stored.error());
  expected<std::string, std::string> applied = std::string();
  if (load_sub_index().active == id) applied = core::apply_config(&t);
  drop_tree(t);
  if (!applied) return unexpected(applied.error());
  return json{{"changed", f->nodes != s->nodes}, {"groups", f->groups}, {"id", id}, {"nodes", f->nodes}};
}

expected<std::string, std::string> sub_use(const std::string& id) {
  {
    // The check and the change share one hold, so the id cannot be deleted between them. The block
    // ends before the build so that the lock is not held through it.
    Lock g(SUB_STORE_LOCK);
    SubIndex index = load_sub_index();
    if (!find_sub(index, id)) return unexpected(std::string("订阅不存在"));
    index.active = id;
    save_sub_index(sub_index_path(), index);
  }
  return core::apply_config();
}

expected<std::string, std::string> sub_delete(const std::string& id) {
  std::string old_name, new_name;
  bool moved = false, left = false;
  {
    Lock g(SUB_STORE_LOCK);
    SubIndex index = load_sub_index();
    // Copied now because the erase below ends the entry that s points to. An unknown id leaves the
    // name empty.
    if (Sub* s = find_sub(index, id)) old_name = s->name;
    std::erase_if(index.items, [&](const Sub& s) { return s.id == id; });
    if (index.active == id) {
      // When the active entry goes, the first one left takes over: with A, B, C and B active, A is
      // chosen. Deleting another entry leaves the choice alone.
      moved = !index.items.empty();
      index.active = moved ? index.items.front().id : "";
      if (moved) new_name = index.items.front().name;
    }
    delete_sub_yaml(id);
    save_sub_index(sub_index_path(), index);
    left = !index.items.empty();
  }
  // With no subscription there is nothing to build from, so the core is stopped before its
  // configuration is removed. A missing file is no error, as ec is not looked at.
  if (!left) {
    core::stop_core();
    std::error_code ec;
    fs::remove(shell::data_dir() / "config.yaml", ec);
    return std::string("已删除，没有剩余订阅");
  }
  auto applied = core::apply_config();
  if (!applied) return unexpected(applied.error());
  if (moved && !new_name.empty()) return fmt::format("已删除「{}」，当前订阅已切到「{}」· {}", old_name, new_name, *applied);
  return fmt::format("已删除「{}」· {}", old_name, *applied);
}

void auto_update_check(uint64_t now) {
  json settings = shell::load_settings();
  if (!settings.is_object()) return;
  auto h = settings.find("sub_auto_hours");
  // A missing, negative, fractional or zero value means no automatic updates. The type test comes
  // first so that get is called on an unsigned number.
  if (h == settings.end() || !h->is_number_unsigned() || h->get<uint64_t>() == 0) return;
  uint64_t hours = h->get<uint64_t>();
  SubIndex index = load_sub_index();
  if (index.active.empty()) return;
  Sub* s = find_sub(index, index.active);
  if (!s || s->url.empty()) return;
  // A clock set back before the last update gives 0 instead of wrapping round to a huge age.
  uint64_t since = now > s->updated ? now - s->updated : 0;
  // A value whose product with 3600 would overflow becomes the largest interval instead of a short
  // wrapped one. For 6 hours the interval is 21600 s: an entry updated at 1000 is not due at 22599
  // but is at 22600.
  uint64_t interval = hours > std::numeric_limits<uint64_t>::max() / 3600 ? std::numeric_limits<uint64_t>::max()
                                                                          : hours * 3600;
  if (since < interval) return;
  shell::append_app_log(fmt::format("[sub] 自动更新「{}」（间隔 {}h）", s->name, hours));
  // A failed download leaves the entry's updated time as it was, so the entry is still due at the
  // next check.
  auto r = update_subscription(s->id);
  if (r)
    shell::append_app_log("[sub] " + *r);
  else
    shell::append_app_log(fmt::format("[sub] 自动更新失败：{}（保留上次结果）", without_queries(r.error())));
}

// Thread body that never returns. It sleeps first, so the first check comes a minute after the
// start, and the time a check takes adds to the wait before the next.
void sub_auto_updater() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    // A fault in one check is logged by the guard and the next check still comes.
    shell::run_guarded("sub_auto_updater", [] { auto_update_check(now_s()); });
  }
}

}  // namespace qv::subs
