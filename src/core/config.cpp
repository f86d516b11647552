/*
 * Turns the active subscription, the settings and the landing node into the config.yaml that the
 * core reads. A build takes a YAML tree from the stored text or from a tree the caller already
 * parsed, then edits it in numbered steps whose order matters: foreign listeners go first, the
 * program's own keys follow, the landing is chained, and unknown group members are filtered last.
 * The result is emitted and written atomically. Builds, secret renewal and raw writes share one
 * lock, so no two of them interleave on the file. Beside this stand a minimal fallback
 * configuration, which is returned and not written, and a scrubber that masks secrets in text.
 */
#include "core/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <unordered_set>

#include "common/text.h"
#include "common/yaml.h"
#include "core/controller.h"
#include "core/core_exe.h"
#include "os/heap.h"
#include "shell/files.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "subs/landing_store.h"
#include "subs/content.h"
#include "subs/sub_store.h"

namespace qv::core {
namespace fs = std::filesystem;

// Number of rules in the tree of the latest build, counted after the default rule is added, so a
// build that gets that far stores at least 1.
std::atomic<uint64_t> RULE_COUNT{0};
// Node name and port pairs for the bandwidth-test listeners. A build reads them under their own
// mutex, so a change here reaches config.yaml with the next build, not at once.
Locked<std::vector<std::pair<std::string, uint16_t>>> BW_TEST_LISTENERS;

namespace {

// Serialises builds and every other write of config.yaml.
std::mutex CONFIG_BUILD_LOCK;
// Becomes true after a build or a secret renewal has written config.yaml, and is never reset. It
// is atomic because config_built_this_run reads it without the build lock.
std::atomic<bool> CONFIG_BUILT{false};

// Both sequences are present though empty, so chain_landing finds a `proxies` sequence to put the
// landing in. Its relay then comes out as DIRECT, which is no group here, so the rule keeps its
// target and no dialer-proxy is set.
constexpr std::string_view kNoSubscription = "proxies: []\nproxy-groups: []\nrules:\n  - MATCH,DIRECT\n";
// Targets a group may list without a matching entry in `proxies` or `proxy-groups`;
// filter_group_members starts its set of known names from them.
constexpr std::string_view kBuiltinTargets[] = {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE", "GLOBAL"};

using NameSet = std::unordered_set<std::string_view>;

// Null both for an absent key and for a value of another kind, so callers treat the two alike. The
// pointer leads into the tree and must be fetched again after an edit that can replace or move the
// sequence.
const YamlValue::Sequence* seq_of(const YamlValue& root, std::string_view key) {
  const YamlValue* v = root.get(key);
  return v ? v->as_sequence() : nullptr;
}

// The text `name` of each mapping entry of a sequence.
void collect_names(const YamlValue::Sequence* seq, NameSet& into) {
  // The set holds views of the strings in the tree, not copies: those names must not be changed,
  // moved or freed while the set is in use.
  if (!seq) return;
  for (const auto& e : *seq)
    if (const YamlValue* n = e.get("name"))
      if (const std::string* t = n->as_text()) into.insert(*t);
}

YamlValue text_seq(std::initializer_list<std::string_view> items) {
  YamlValue s = YamlValue::sequence();
  for (auto i : items) s.push(yaml_string(std::string(i)));
  return s;
}

// Keys keep the order of the list. The elements of an initializer_list are const, so each value is
// copied into the mapping, nested trees included.
YamlValue mapping_of(std::initializer_list<std::pair<std::string_view, YamlValue>> entries) {
  YamlValue m = YamlValue::mapping();
  for (const auto& [k, v] : entries) yaml_map_insert(m, k, v);
  return m;
}

// Sets `secret` right after `external-controller`, wherever that key stands.
void place_secret(YamlValue& root, const std::string& secret) {
  // The root must already be a mapping, as as_mapping() is dereferenced unchecked below. The
  // removal comes before the search because it moves the last entry into the freed slot, which
  // would spoil a position found earlier.
  root.remove("secret");
  auto* map = root.as_mapping();
  auto at = std::find_if(map->begin(), map->end(), [](const YamlValue::Entry& e) {
    const std::string* k = e.key.as_text();
    return k && *k == "external-controller";
  });
  // Step past the controller key, so the insert lands right behind it. Without that key the
  // iterator is already at the end and the secret goes last.
  if (at != map->end()) ++at;
  map->insert(at, YamlValue::Entry{yaml_string("secret"), yaml_string(secret)});
}

YamlValue landing_proxy(const subs::LandingItem& item, const std::string& name) {
  std::string proto = ascii_lower(trim(item.protocol));
  // Anything other than "http", an empty protocol included, is taken as socks5.
  std::string type = proto == "http" ? "http" : "socks5";
  YamlValue p = YamlValue::mapping();
  yaml_map_insert(p, "name", yaml_string(name));
  yaml_map_insert(p, "type", yaml_string(type));
  yaml_map_insert(p, "server", yaml_string(item.server));
  // A port that does not parse or exceeds 65535 leaves the key out: "1080" gives port 1080,
  // "70000" gives none.
  if (auto port = parse_u64(item.port); port && *port <= 65535)
    yaml_map_insert(p, "port", YamlValue::integer(static_cast<int64_t>(*port)));
  // A blank user name means no authentication, and then a stored password is left out as well.
  if (!trim(item.username).empty()) {
    yaml_map_insert(p, "username", yaml_string(item.username));
    yaml_map_insert(p, "password", yaml_string(item.password));
  }
  yaml_map_insert(p, "udp", YamlValue::boolean(type == "socks5" && item.udp));
  return p;
}

// The relay group: the target of the last "MATCH," rule that names one (up to the next comma).
std::optional<std::string> relay_of(const YamlValue::Sequence* rules) {
  if (!rules) return std::nullopt;
  // Walks from the end, skipping entries that are not text or name no target. "MATCH,Proxy,x"
  // gives "Proxy"; a bare "MATCH," yields an empty target and the search goes on upwards. The
  // result is a string of its own because chain_landing still uses it after rewriting the rules.
  for (auto it = rules->rbegin(); it != rules->rend(); ++it) {
    const std::string* t = it->as_text();
    if (!t) continue;
    std::string_view r = trim(*t);
    if (r.size() <= 5 || !r.starts_with("MATCH,")) continue;
    std::string_view target = r.substr(6);
    target = trim(target.substr(0, target.find(',')));
    if (!target.empty()) return std::string(target);
  }
  return std::nullopt;
}

// The rule with its target pointed at L when the target names a group; none when it stays.
std::optional<std::string> retarget_rule(std::string_view rule, const NameSet& groups, const std::string& landing) {
  size_t first = rule.find(',');
  if (first == std::string_view::npos) return std::nullopt;
  size_t start = first + 1;
  if (!iequals_ascii(rule.substr(0, first), "MATCH")) {
    size_t second = rule.find(',', start);
    if (second == std::string_view::npos) return std::nullopt;
    start = second + 1;
  }
  size_t end = rule.find(',', start);
  std::string_view target = rule.substr(start, end == std::string_view::npos ? end : end - start);
  // Only group names are redirected, so rules that go to DIRECT, REJECT or a single node keep
  // their target unless a group bears that name.
  if (target == landing || !groups.contains(target)) return std::nullopt;
  std::string out(rule);
  out.replace(start, target.size(), landing);
  return out;
}

// Traffic that rules sent to a group now goes to the landing node, which in turn dials through the
// relay group. For the relay "Proxy", the rule "DOMAIN,a.com,Proxy" points at the landing, and the
// landing gets `dialer-proxy: Proxy`.
void chain_landing(YamlValue& root, const subs::LandingItem& item) {
  std::string name = landing_proxy_name(item);
  // Counted for the closing log line alone; nothing else depends on it.
  size_t g1 = 0;
  if (auto groups = seq_of(root, "proxy-groups"))
    for (const auto& g : *groups)
      if (const YamlValue* n = g.get("name"))
        if (const std::string* t = n->as_text())
          if (*t != name && !iequals_ascii(*t, "DIRECT") && !iequals_ascii(*t, "REJECT") &&
              !iequals_ascii(*t, "GLOBAL"))
            ++g1;
  if (!root.get("proxy-groups")) yaml_map_insert(root, "proxy-groups", YamlValue::sequence());
  if (YamlValue* proxies = root.get("proxies"); proxies && proxies->as_sequence()) {
    auto& seq = *proxies->as_sequence();
    seq.insert(seq.begin(), landing_proxy(item, name));
  }
  // Collected after the insert of `proxy-groups` above, which can move the root's entries and with
  // them the strings the views refer to. The edits below touch only `proxies` and `rules`, so the
  // views stay valid. The relay has to be read before the rules are rewritten, or its MATCH rule
  // would already name the landing.
  NameSet g2;
  collect_names(seq_of(root, "proxy-groups"), g2);
  auto relay = relay_of(seq_of(root, "rules"));
  if (!relay) shell::append_app_log("[落地] 找不到中转组，落地将直连（速度可能很差）");
  // The relay must be an existing group and must not bear the landing's own name, which would make
  // the node dial through itself.
  if (relay && *relay != name && g2.contains(*relay)) {
    if (YamlValue* proxies = root.get("proxies"); proxies && proxies->as_sequence() && proxies->size() > 0) {
      // The landing was inserted at the front, so that is where it is looked for; the name is
      // compared again before the entry is changed.
      YamlValue& first = proxies->as_sequence()->front();
      const YamlValue* n = first.is_mapping() ? first.get("name") : nullptr;
      if (n && n->as_text() && *n->as_text() == name) yaml_map_insert(first, "dialer-proxy", yaml_string(*relay));
    }
  }
  size_t changed = 0;
  if (YamlValue* rules = root.get("rules"); rules && rules->as_sequence())
    for (auto& r : *rules->as_sequence())
      if (const std::string* t = r.as_text())
        if (auto changed_rule = retarget_rule(*t, g2, name)) {
          r = yaml_string(std::move(*changed_rule));
          ++changed;
        }
  shell::append_app_log(fmt::format("[config] 落地已接入链路：{} 经中转「{}」，{} 条规则出口已改指向落地（{} 个节点仍可自由切换）",
                                    name, relay.value_or("直连"), changed, g1));
}

// Drops group members the core would refuse (names nothing known); an emptied group gets DIRECT.
void filter_group_members(YamlValue& root) {
  // Names of all proxies and groups are gathered before any group is filtered, so groups may refer
  // to each other in either direction. The filter erases members but leaves the `name` strings
  // alone, which keeps these views valid. It has to run after chain_landing for the landing's name
  // to count as known.
  NameSet known(std::begin(kBuiltinTargets), std::end(kBuiltinTargets));
  collect_names(seq_of(root, "proxies"), known);
  collect_names(seq_of(root, "proxy-groups"), known);
  YamlValue* groups = root.get("proxy-groups");
  if (!groups || !groups->as_sequence()) return;
  std::vector<std::string> notes;
  for (auto& g : *groups->as_sequence()) {
    YamlValue* members = g.is_mapping() ? g.get("proxies") : nullptr;
    if (!members || !members->as_sequence()) continue;
    auto& seq = *members->as_sequence();
    size_t before = seq.size();
    std::erase_if(seq, [&](const YamlValue& m) { return !m.is_text() || !known.contains(*m.as_text()); });
    // Taken before DIRECT is added, which would skew the count. With members A and X and only A
    // known, one is removed and A stays; with X alone the group ends as DIRECT. A list that was
    // empty from the start also gets DIRECT, but no note.
    size_t removed = before - seq.size();
    if (seq.empty()) seq.push_back(yaml_string("DIRECT"));
    if (removed == 0) continue;
    const YamlValue* n = g.get("name");
    notes.push_back(fmt::format("{}组删{}项", n && n->as_text() ? *n->as_text() : "?", removed));
  }
  if (!notes.empty())
    shell::append_app_log(fmt::format("[config] ⚠ 过滤失效的组内引用：{}（订阅里节点名对不上，不过滤内核会起不来）",
                                      fmt::join(notes, "、")));
}

// The active subscription's tree; *bytes is the size of its text.
expected<YamlValue, std::string> source_document(size_t* bytes, SourceTree* given) {
  subs::SubIndex index = subs::load_sub_index();
  bool active = !index.active.empty() &&
                std::any_of(index.items.begin(), index.items.end(), [&](const subs::Sub& s) { return s.id == index.active; });
  *bytes = 0;
  if (!active) return parse_yaml(kNoSubscription);
  // The caller's tree is used only when it belongs to the active subscription and its stamp still
  // equals the file's. A default stamp is refused even when both sides are equal, as it tells
  // nothing about the content.
  if (given && given->sub_id == index.active && given->stamp != fs::file_time_type{} &&
      given->stamp == subs::sub_yaml_stamp(index.active)) {
    *bytes = given->bytes;
    // The tree is moved out, so the caller's SourceTree is spent after this build. This path skips
    // the text filter; build_from removes the listener keys from the tree in either case.
    return std::move(given->tree);
  }
  auto text = subs::read_sub_yaml(index.active);
  // An unreadable subscription is not an error: the build goes on from an empty mapping, *bytes
  // stays 0, and the default rule becomes MATCH,DIRECT.
  if (!text) return YamlValue::mapping();
  *bytes = text->size();
  std::string stripped = subs::strip_listener_keys(*text);
  release_text(*text);  // not held through the parse
  auto root = parse_yaml(stripped);
  if (!root) return unexpected("订阅配置解析失败：" + root.error());
  return root;
}

// Asking can change the settings: without wintun the switch is turned off for good, so later
// builds return at the first line until it is turned on again.
bool tun_wanted() {
  if (!shell::get_bool_setting("tun")) return false;
  if (wintun_available()) return true;
  shell::append_app_log("[config] 未找到 wintun.dll，本次跳过 TUN 并关闭开关（其余功能正常）");
  shell::set_setting("tun", false);
  return false;
}

}  // namespace

fs::path core_config_path() { return shell::data_dir() / "config.yaml"; }

bool config_built_this_run() { return CONFIG_BUILT; }

// The landing's name in the configuration, shared by its proxy entry and the rules that point at
// it, so both must come from here. A blank name falls back to the server: the name "a,b" gives
// "落地·a，b".
std::string landing_proxy_name(const subs::LandingItem& item) {
  std::string_view shown = trim(item.name).empty() ? std::string_view(item.server) : std::string_view(item.name);
  // The name is a field of the rules that point at it: a "," would end it there and a line break
  // end the rule, and the core trims a field's white space, so the name must not end in any.
  std::string name = "落地·";
  for (size_t i = 0; i < shown.size(); ++i) {
    std::string_view rest = shown.substr(i);
    if (rest[0] == ',') {
      name += "，";
    } else if (rest[0] == '\n' || rest[0] == '\r') {
      name += ' ';
      // The loop's own ++i takes one byte, so this skips the second half of the pair and "\r\n"
      // becomes one space, not two.
      if (rest.starts_with("\r\n")) ++i;
    } else if (rest.starts_with("\u0085") || rest.starts_with("\u2028") || rest.starts_with("\u2029")) {
      name += ' ';
      // In UTF-8 U+0085 takes two bytes, U+2028 and U+2029 three; the loop's ++i accounts for the
      // first. Skipping fewer would leave stray continuation bytes, and emit_yaml fails on invalid
      // UTF-8.
      i += rest.starts_with("\u0085") ? 1 : 2;
    } else {
      name += rest[0];
    }
  }
  return std::string(trim(name));
}

// Points into the given store, which must outlive the result. Null when no item has the current
// id; build_from then builds without a landing even if it is enabled.
const subs::LandingItem* current_landing_item(const subs::LandingStore& store) {
  for (const auto& i : store.items)
    if (i.id == store.current) return &i;
  return nullptr;
}

namespace {

// The build itself; bytes is the size of the subscription's text, *written (when asked) the text
// written to config.yaml.
expected<fs::path, std::string> build_from(size_t& bytes, std::string* written, SourceTree* given) {
  // 1. The source document, less the surfaces a subscription may not open.
  auto doc = source_document(&bytes, given);
  if (!doc) return unexpected(doc.error());
  YamlValue root = std::move(*doc);
  // The steps below rely on this: set() would silently turn another kind into an empty mapping,
  // and place_secret dereferences the mapping unchecked.
  if (!root.is_mapping()) return unexpected(std::string("配置根节点不是映射"));
  // The line filter misses quoted keys, "? key" forms, flow-style roots and merged keys; the tree,
  // with its merges resolved, does not.
  for (auto key : subs::inbound_keys()) root.remove(key);
  for (auto key : subs::listener_keys()) root.remove(key);
  if (YamlValue* dns = root.get("dns"); dns && dns->is_mapping()) dns->remove("listen");

  // 2. Settings.
  json settings = shell::load_settings();
  // Used unless the settings hold a text under "mode"; that text is passed on as it is.
  std::string mode = "rule";
  if (settings.is_object() && settings.contains("mode") && settings["mode"].is_string())
    mode = settings["mode"].get<std::string>();
  bool lan = shell::get_bool_setting("allow_lan");
  bool tun = tun_wanted();
  subs::LandingStore landing = subs::load_landing_store();

  // 3. The program's own listener, controller and logging keys.
  yaml_map_insert(root, "mixed-port", YamlValue::integer(kMixedPort));
  // These inserts replace whatever the subscription set under the same keys, in the key's old
  // place. The value is replaced whole, so other entries of its `profile` do not survive.
  yaml_map_insert(root, "allow-lan", YamlValue::boolean(lan));
  yaml_map_insert(root, "ipv6", YamlValue::boolean(false));
  yaml_map_insert(root, "external-controller", yaml_string(controller_address()));
  place_secret(root, controller_secret());
  yaml_map_insert(root, "mode", yaml_string(mode));
  yaml_map_insert(root, "log-level", yaml_string("warning"));
  yaml_map_insert(root, "profile", mapping_of({{"store-selected", YamlValue::boolean(!landing.enabled)},
                                               {"store-fake-ip", YamlValue::boolean(true)}}));
  if (lan) yaml_map_insert(root, "bind-address", yaml_string("*"));
  if (tun)
    yaml_map_insert(root, "tun", mapping_of({{"enable", YamlValue::boolean(true)},
                                             {"stack", yaml_string("system")},
                                             {"auto-route", YamlValue::boolean(true)},
                                             {"auto-detect-interface", YamlValue::boolean(true)}}));
  else
    root.remove("tun");

  // 4. Old chaining goes on every build.
  if (YamlValue* proxies = root.get("proxies"); proxies && proxies->as_sequence())
    for (auto& p : *proxies->as_sequence())
      if (p.is_mapping()) p.remove("dialer-proxy");

  // 5. The landing node behind the relay group.
  if (landing.enabled)
    if (const subs::LandingItem* item = current_landing_item(landing)) chain_landing(root, *item);

  // 6. A default rule.
  const YamlValue::Sequence* rules = seq_of(root, "rules");
  // Covers a missing `rules`, one of another kind and an empty one. The target is the first group
  // when it has a text name, say "MATCH,Proxy", otherwise DIRECT.
  if (!rules || rules->empty()) {
    std::string target = "DIRECT";
    if (auto groups = seq_of(root, "proxy-groups"); groups && !groups->empty())
      if (const YamlValue* n = groups->front().get("name"); n && n->as_text()) target = *n->as_text();
    yaml_map_insert(root, "rules", text_seq({"MATCH," + target}));
  }

  // 7.
  rules = seq_of(root, "rules");
  // The sequence was looked up again because the insert above may have replaced it and left the
  // earlier pointer stale.
  RULE_COUNT = rules ? rules->size() : 0;

  // 8. Bandwidth-test listeners.
  std::vector<std::pair<std::string, uint16_t>> pairs;
  {
    std::lock_guard lk(BW_TEST_LISTENERS.mu);
    // Copied so the lock is not held through the rest of the build.
    pairs = BW_TEST_LISTENERS.value;
  }
  // One loopback listener per pair, each bound to its node: the first pair, on port 20001 for
  // example, becomes `bw-0` with that node as its `proxy`. With no pairs the key is not written.
  if (!pairs.empty()) {
    YamlValue listeners = YamlValue::sequence();
    for (size_t i = 0; i < pairs.size(); ++i)
      listeners.push(mapping_of({{"name", yaml_string(fmt::format("bw-{}", i))},
                                 {"type", yaml_string("mixed")},
                                 {"port", YamlValue::integer(pairs[i].second)},
                                 {"listen", yaml_string("127.0.0.1")},
                                 {"proxy", yaml_string(pairs[i].first)}}));
    yaml_map_insert(root, "listeners", std::move(listeners));
  }

  // 9, 10. Group members the core would refuse.
  filter_group_members(root);

  // 11, 12.
  auto text = emit_yaml(root);
  if (!text) return unexpected(text.error());
  // The text is complete by now, so the tree is no longer needed; after the move below `root` must
  // not be read.
  if (bytes >= os::kLargeDocument) {
    // Freeing a large tree takes a quarter second at 50,000 nodes: it goes on beside the write and
    // the reload, and gives the memory back when done.
    auto doomed = std::make_shared<YamlValue>(std::move(root));
    // The tree is cleared by assignment inside the task, not left to the pointer's destructor,
    // because the memory can be given back only after it has been freed.
    shell::spawn_detached("config tree", [doomed] {
      *doomed = YamlValue();
      os::release_free_memory();
    });
  }
  fs::path path = core_config_path();
  if (auto w = shell::write_file_atomic(path, *text); !w) return unexpected("写配置失败：" + w.error());
  CONFIG_BUILT = true;
  // Moved out last, since the write above still needs the text. A failed build leaves *written as
  // it was.
  if (written) *written = std::move(*text);
  return path;
}

}  // namespace

expected<fs::path, std::string> build_core_config(std::string* written, SourceTree* given) {
  // Held from reading the source to the finished write, so a slower build cannot overwrite the
  // file with older data after a newer one.
  std::lock_guard build(CONFIG_BUILD_LOCK);
  size_t bytes = 0;
  auto built = build_from(bytes, written, given);
  // Done out here because build_from has returned and its local texts are freed. bytes is passed
  // by reference, so this also happens when the build fails after reading a large text.
  if (bytes >= os::kLargeDocument) os::release_free_memory();
  return built;
}

// Builds a configuration without nodes that sends everything DIRECT. Port, controller and secret
// are taken one by one from the old text where present and usable, otherwise from the program's
// values; text that does not parse simply yields the latter. The returned port and controller
// match those in the text.
DegradedConfig degraded_config(std::string_view old_text) {
  DegradedConfig dc{kMixedPort, controller_address(), ""};
  std::string secret = controller_secret();
  if (auto old = parse_yaml(old_text); old && old->is_mapping()) {
    if (const YamlValue* p = old->get("mixed-port"))
      if (auto n = p->as_integer(); n && *n >= 0) dc.port = *n;
    if (const YamlValue* c = old->get("external-controller"); c && c->as_text() && !c->as_text()->empty())
      dc.controller = *c->as_text();
    if (const YamlValue* s = old->get("secret"); s && s->as_text() && !s->as_text()->empty())
      secret = *s->as_text();
  }
  YamlValue root = mapping_of({
      {"proxies", YamlValue::sequence()},
      {"proxy-groups", YamlValue::sequence()},
      {"rules", text_seq({"MATCH,DIRECT"})},
      {"mixed-port", YamlValue::integer(dc.port)},
      {"external-controller", yaml_string(dc.controller)},
      {"secret", yaml_string(secret)},
      {"allow-lan", YamlValue::boolean(false)},
      {"mode", yaml_string("rule")},
      {"log-level", yaml_string("warning")},
      {"dns", mapping_of({{"enable", YamlValue::boolean(true)},
                          {"enhanced-mode", yaml_string("fake-ip")},
                          {"fake-ip-range", yaml_string("198.18.0.1/16")},
                          {"nameserver", text_seq({"223.5.5.5", "119.29.29.29"})}})},
  });
  // An emit failure is reported as an empty text, not as an error, so the caller has to check for
  // it.
  dc.text = emit_yaml(root).value_or("");
  return dc;
}

// Changes the secret in the existing file without a rebuild, so the subscription and the settings
// are not read again. An error before the write leaves the file untouched.
expected<void, std::string> renew_config_secret() {
  std::lock_guard build(CONFIG_BUILD_LOCK);
  fs::path path = core_config_path();
  auto text = shell::read_file_text(path);
  if (!text) return unexpected(text.error());
  auto root = parse_yaml(*text);
  if (!root) return unexpected(root.error());
  if (!root->is_mapping()) return unexpected(std::string("配置根节点不是映射"));
  // An existing key keeps its position; a missing one goes behind the controller key, as in a
  // build.
  if (root->get("secret"))
    yaml_map_insert(*root, "secret", yaml_string(controller_secret()));
  else
    place_secret(*root, controller_secret());
  auto out = emit_yaml(*root);
  if (!out) return unexpected(out.error());
  if (auto w = shell::write_file_atomic(path, *out); !w) return unexpected(w.error());
  CONFIG_BUILT = true;
  return {};
}

// Writes the text unchecked and, unlike the other two writers, leaves the built flag alone.
expected<void, std::string> write_core_config(std::string_view text) {
  std::lock_guard build(CONFIG_BUILD_LOCK);
  return shell::write_file_atomic(core_config_path(), text);
}

namespace {

size_t code_points(std::string_view s) {
  size_t n = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "密码" is 6 bytes but counts
  // as 2.
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The value after every "password" or "secret" field name (any case; "name: v", "name=v",
// "\"name\": \"v\"") becomes "***", whatever its length.
std::string mask_secret_fields(std::string text) {
  // Lowering ASCII letters keeps the length, so an offset found in this copy is valid in the
  // original, from which the output is taken.
  std::string lower = ascii_lower(text);
  std::string out;
  size_t copied = 0;
  for (size_t i = 0; i < lower.size();) {
    size_t len = lower.compare(i, 8, "password") == 0 ? 8 : lower.compare(i, 6, "secret") == 0 ? 6 : 0;
    if (len == 0) {
      ++i;
      continue;
    }
    size_t j = i + len;
    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) ++j;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    // A field name without ":" or "=" behind it is ordinary prose, such as "password is wrong",
    // and is left alone.
    if (j >= text.size() || (text[j] != ':' && text[j] != '=')) {
      i += len;
      continue;
    }
    ++j;
    while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
    size_t from = j, to = j;
    // A quoted value runs to the same quote, so blanks and commas inside it are masked too; an
    // unclosed one ends at the line break or the end of the text. An unquoted value ends at the
    // first blank or delimiter.
    if (j < text.size() && (text[j] == '"' || text[j] == '\'')) {
      from = j + 1;
      to = text.find_first_of(std::string(1, text[j]) + "\r\n", from);
      if (to == std::string::npos) to = text.size();
    } else {
      to = text.find_first_of(" \t\r\n,;&}]\"'", from);
      if (to == std::string::npos) to = text.size();
    }
    if (to > from) {
      // In "password: abc, x" the value spans offsets 10 to 13: "password: " is copied, "***"
      // added, and copying resumes at the comma. An empty value is left as it is.
      out.append(text, copied, from - copied);
      out += "***";
      copied = to;
    }
    // Continues behind the value, so a field name occurring inside it is not matched a second
    // time.
    i = std::max(to, i + len);
  }
  out.append(text, copied);
  return out;
}

}  // namespace

// Works in two passes: values behind known field names first, then known secrets wherever they
// occur. The second catches secrets that stand without a field name, such as a password inside a
// longer message.
std::string scrub_secrets(std::string text) {
  text = mask_secret_fields(std::move(text));
  std::vector<std::string> secrets{controller_secret()};
  for (const auto& i : subs::load_landing_store().items) secrets.push_back(i.password);
  // Node passwords come from the written configuration, in their scalar form, so one that reads as
  // a number is covered with its source spelling. A file that cannot be read or parsed adds none,
  // and the other secrets are still replaced.
  if (auto cfg = shell::read_file(core_config_path()))
    if (auto root = parse_yaml(*cfg))
      if (auto proxies = seq_of(*root, "proxies"))
        for (const auto& p : *proxies)
          if (const YamlValue* pw = p.get("password"))
            if (auto t = pw->scalar_text()) secrets.push_back(*t);
  // Longest first, so a password that contains another is replaced whole. A short one stays: a
  // one-letter password would otherwise turn every such letter of the text into "***".
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& s : secrets) {
    // Measured in characters, not bytes: "abc12" stays, "abc123" is replaced. This also skips
    // empty passwords, for which find would match at every position.
    if (code_points(s) < 6) continue;
    // The search resumes behind the three asterisks just written, so a replacement is not searched
    // again and the loop ends.
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 3)) text.replace(at, s.size(), "***");
  }
  return text;
}

}  // namespace qv::core
