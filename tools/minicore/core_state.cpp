/*
 * Holds the running state behind the proxies: the current configuration, mode, group selections,
 * open connections and delay history, guarded by one mutex in the Core. A connection is routed to
 * a target name by route(), and dial() follows that name through groups, relays and dialer proxies
 * until it has a socket to the destination. Lookups take the configuration as an argument, so a
 * caller works on one snapshot from config() even if install() replaces it meanwhile. ConnHandle
 * enters a connection in the Core for its own lifetime and feeds both its counters and the totals.
 */
#include "core_state.h"

#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "common/random.h"
#include "switches.h"
#include "upstream.h"

namespace qv::minicore {
namespace fs = std::filesystem;
namespace {

constexpr int kMaxDepth = 16;
constexpr size_t kHistoryKeep = 10;

fs::path selection_cache(const fs::path& home) { return home / "minicore-selected.json"; }

// Rounded up and at least 1 ms: 0.3 ms left becomes 1, and so does a deadline already past. Zero
// must not come out of here, because it is the value dial() sets to lift the limits.
std::chrono::milliseconds left(Clock::time_point deadline) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return ms.count() > 0 ? ms : std::chrono::milliseconds(1);
}

}  // namespace

// Errors travel as text, so a time-out is recognised by its wording. The "i/o timeout" that
// dial_depth() and dial_proxy() write must keep matching this.
bool is_timeout_error(const std::string& e) {
  return e.find("i/o timeout") != std::string::npos || e.find("timed out") != std::string::npos;
}

std::string rfc3339_now() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count();
  std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // The fraction is padded to nine digits, so 5,000,000 ns prints as .005000000 and not as
  // .5000000.
  return fmt::format("{}.{:09d}Z", buf, nanos);
}

std::string new_uuid() {
  std::string h = random_hex(16);
  h[12] = '4';
  // Position 12 carries the UUID version, 4, and position 16 the variant, which must be 8, 9, a or
  // b. The two low bits of the random digit choose among them: 'e' is 14, 14 & 3 is 2, giving 'a'.
  h[16] = "89ab"[std::stoi(h.substr(16, 1), nullptr, 16) & 3];
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// ---- tracked connections

void TrackedConn::attach(os::Socket* s) {
  std::lock_guard g(m_);
  sockets_.push_back(s);
  if (killed_) s->shutdown_both();
}

void TrackedConn::detach(os::Socket* s) {
  std::lock_guard g(m_);
  std::erase(sockets_, s);
}

void TrackedConn::kill() {
  std::lock_guard g(m_);
  killed_ = true;
  // Done under m_, so a detach() on another thread waits and the pointers stay valid during the
  // loop. The sockets are only shut down here; their owner still has to detach them.
  for (auto* s : sockets_) s->shutdown_both();
}

void TrackedConn::set_dst_ip(const std::string& ip) {
  std::lock_guard g(m_);
  info_.dst_ip = ip;
}

json TrackedConn::to_json() const {
  std::lock_guard g(m_);
  json meta = {{"network", "tcp"},
               {"type", info_.type},
               {"sourceIP", info_.source.ip},
               {"sourcePort", std::to_string(info_.source.port)},
               {"destinationIP", info_.dst_ip},
               {"destinationPort", std::to_string(info_.dst_port)},
               {"host", info_.host},
               {"dnsMode", "normal"},
               {"processPath", ""}};
  return json{{"id", id_},
              {"metadata", meta},
              {"upload", upload.load()},
              {"download", download.load()},
              {"start", start_},
              {"chains", info_.chains},
              {"rule", info_.route.rule},
              {"rulePayload", info_.route.payload}};
}

ConnHandle::ConnHandle(Core& core, ConnInfo info) : core_(core), conn_(core.add_conn(std::move(info))) {}
// Removal from the Core's list happens here, not in kill(), so a killed connection stays listed
// until its handle goes away.
ConnHandle::~ConnHandle() { core_.remove_conn(conn_->id()); }

void ConnHandle::add_up(size_t n) {
  conn_->upload += n;
  // The Core's total is counted separately because it has to outlast the connection, whose own
  // counter disappears with it.
  core_.up_total += n;
}

void ConnHandle::add_down(size_t n) {
  conn_->download += n;
  core_.down_total += n;
}

// ---- core

Core::Core(fs::path home) : home_(std::move(home)) {}

std::shared_ptr<const Config> Core::config() const {
  std::lock_guard g(m_);
  return cfg_;
}

void Core::install(std::shared_ptr<const Config> cfg) {
  std::shared_ptr<const Config> old;
  {
    std::lock_guard g(m_);
    old = std::exchange(cfg_, cfg);
    // Installing resets the mode to the one in the file, so a mode set through set_mode() lasts
    // only until the next reload.
    mode_ = cfg->mode;
    // Selections survive only where the file asks for it and the member still exists.
    if (!cfg->store_selected) selected_.clear();
    std::erase_if(selected_, [&](auto& kv) {
      auto* grp = cfg->group(kv.first);
      return !grp || std::find(grp->members.begin(), grp->members.end(), kv.second) == grp->members.end();
    });
  }
  // Outside the block because loading takes m_ itself. Where the cache names a valid member, it
  // replaces the selection kept in memory.
  if (cfg->store_selected) load_selection_cache(*cfg);
  // A configuration of 50,000 nodes takes a while to free: the reload's answer does not wait for it.
  if (old && old.use_count() == 1 && old->proxies.size() + old->rules.size() > 10'000)
    std::thread([old = std::move(old)] {}).detach();
}

std::string Core::mode() const {
  std::lock_guard g(m_);
  return mode_;
}

void Core::set_mode(const std::string& m) {
  std::lock_guard g(m_);
  mode_ = m;
}

// Only a "select" group has a stored choice; without one it uses its first member. The other types
// do no measuring here and resolve to their first member too. An empty group gives "".
std::string Core::now(const Config& cfg, const GroupDef& grp) const {
  if (grp.members.empty()) return "";
  if (grp.type == "select") {
    std::lock_guard g(m_);
    auto it = selected_.find(grp.name);
    if (it != selected_.end()) return it->second;
  }
  return grp.members.front();
}

// The error pair is an HTTP status and its message, which the controller sends on unchanged.
expected<void, std::pair<int, std::string>> Core::select(const std::string& group, const std::string& member) {
  auto cfg = config();
  auto* grp = cfg->group(group);
  if (!grp) return unexpected(std::make_pair(404, std::string("resource not found")));
  if (grp->type != "select") return unexpected(std::make_pair(400, std::string("Must be a Selector")));
  if (std::find(grp->members.begin(), grp->members.end(), member) == grp->members.end())
    return unexpected(std::make_pair(400, std::string("Selector update error: proxy not exist")));
  {
    std::lock_guard g(m_);
    selected_[group] = member;
  }
  if (cfg->store_selected) save_selection_cache();
  return {};
}

void Core::load_selection_cache(const Config& cfg) {
  std::ifstream in(selection_cache(home_), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  json j = json_parse_or_discarded(ss.str());
  // A missing or unreadable cache ends up as empty text, which does not parse to an object, so the
  // selections are left as they were.
  if (!j.is_object()) return;
  std::lock_guard g(m_);
  for (auto& [group, member] : j.items()) {
    auto* grp = cfg.group(group);
    // The cache may come from an earlier configuration, so entries for groups that are gone, are
    // no longer selectors or lack the member are passed over.
    if (!grp || grp->type != "select" || !member.is_string()) continue;
    std::string m = member.get<std::string>();
    if (std::find(grp->members.begin(), grp->members.end(), m) != grp->members.end()) selected_[group] = m;
  }
}

void Core::save_selection_cache() const {
  json j = json::object();
  {
    std::lock_guard g(m_);
    for (auto& [k, v] : selected_) j[k] = v;
  }
  fs::path p = selection_cache(home_);
  fs::path tmp = p;
  // The text goes to a neighbouring file that is then renamed over the cache, so a reader arriving
  // during the write still finds the previous one. A failed rename raises no error, and the
  // selection then holds in memory only.
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << json_pretty(j);
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
}

// A forced target comes before the mode, and the mode before the rules. The first matching rule
// decides, except that a PASS target lets the search go on; if no rule decides, the connection
// goes out directly.
Route Core::route(const Config& cfg, const std::string& host, const std::string& dst_ip, uint16_t port,
                  const os::Endpoint& src, const std::string& forced) const {
  if (!forced.empty()) return {forced, "", ""};
  std::string m = mode();
  if (m == "direct") return {"DIRECT", "", ""};
  if (m == "global") return {"GLOBAL", "", ""};
  MatchInput in{host, dst_ip, port, src.ip, src.port};
  bool resolved = !dst_ip.empty();
  for (auto& r : cfg.rules) {
    // The name is looked up only when a rule that needs an address is reached, so earlier matches
    // cost no lookup. The flag is set even if the lookup finds nothing, so it is made once per
    // connection at most.
    if (!resolved && rule_needs_ip(r)) {
      in.dst_ip = os::resolve_ip(host);
      resolved = true;
    }
    if (!rule_matches(r, in)) continue;
    if (r.target == "PASS") continue;
    return {r.target, rule_display_name(r), r.payload};
  }
  return {"DIRECT", "", ""};
}

// The newest name goes to the front, so the list ends with the starting one: G choosing A choosing
// node n gives n, A, G. A relay ends the walk because it has no single current member, and
// kMaxDepth ends it for groups that contain each other.
std::vector<std::string> Core::chain_names(const Config& cfg, const std::string& name) const {
  std::vector<std::string> out;
  std::string cur = name;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    out.insert(out.begin(), cur);
    auto* grp = cfg.group(cur);
    if (!grp || grp->type == "relay") break;
    cur = now(cfg, *grp);
  }
  return out;
}

// Follows groups down to one configured proxy. Built-in names, nested relays and chains that are
// too deep give nullptr, which the relay code reports as an error.
const ProxyDef* Core::leaf(const Config& cfg, const std::string& name, int depth) const {
  if (depth > kMaxDepth) return nullptr;
  if (auto* p = cfg.proxy(name)) return p;
  if (auto* grp = cfg.group(name); grp && grp->type != "relay") return leaf(cfg, now(cfg, *grp), depth + 1);
  return nullptr;
}

expected<os::Socket, std::string> Core::dial(const Config& cfg, const std::string& name, const std::string& host,
                                             uint16_t port, Clock::time_point deadline) const {
  auto s = dial_depth(cfg, name, host, port, deadline, 0);
  // The handshakes leave timeouts based on the deadline on the socket. They are lifted here so
  // that they do not cut off the traffic that follows.
  if (s) s->set_timeouts(std::chrono::milliseconds(0), std::chrono::milliseconds(0));
  return s;
}

expected<os::Socket, std::string> Core::dial_depth(const Config& cfg, const std::string& name, const std::string& host,
                                                   uint16_t port, Clock::time_point deadline, int depth) const {
  if (depth > kMaxDepth) return unexpected(fmt::format("{}: too many nested proxies", name));
  if (Clock::now() >= deadline) return unexpected(std::string("dial tcp ") + os::host_port_text(host, port) + ": i/o timeout");
  // Built-in names are tested before the configuration is searched, so a proxy or group of the
  // same name cannot take their place.
  if (name == "REJECT" || name == "REJECT-DROP") return unexpected(std::string(kRejected));
  if (name == "DIRECT" || name == "COMPATIBLE" || name == "PASS") return os::Socket::connect(host, port, left(deadline));
  if (auto* p = cfg.proxy(name)) return dial_proxy(cfg, *p, host, port, deadline, depth);
  auto* grp = cfg.group(name);
  if (!grp) return unexpected(fmt::format("proxy [{}] not found", name));
  if (grp->type != "relay") return dial_depth(cfg, now(cfg, *grp), host, port, deadline, depth + 1);
  // A relay goes through its members in order: the first is dialled as usual, each next one is reached
  // through the one before it, and the last one reaches the target.
  std::vector<const ProxyDef*> hops;
  for (auto& m : grp->members) {
    // These members add no hop. If nothing else is in the relay, hops stays empty and the target
    // is connected directly.
    if (m == "DIRECT" || m == "COMPATIBLE" || m == "PASS") continue;
    if (m == "REJECT" || m == "REJECT-DROP") return unexpected(std::string(kRejected));
    const ProxyDef* p = leaf(cfg, m, depth + 1);
    if (!p) return unexpected(fmt::format("relay {}: member {} leads to no proxy", name, m));
    hops.push_back(p);
  }
  if (hops.empty()) return os::Socket::connect(host, port, left(deadline));
  // With hops A, B, C and target T, this connects to A and asks it for B's server; the loop then
  // asks B for C's server and C for T. A single hop is asked for T straight away.
  auto s = dial_proxy(cfg, *hops[0], hops.size() > 1 ? hops[1]->server : host, hops.size() > 1 ? hops[1]->port : port,
                      deadline, depth + 1);
  for (size_t i = 1; s && i < hops.size(); ++i) {
    const std::string& h = i + 1 < hops.size() ? hops[i + 1]->server : host;
    uint16_t pt = i + 1 < hops.size() ? hops[i + 1]->port : port;
    // Worked out again for each hop, so the whole chain shares one deadline instead of getting the
    // full time at every step.
    s->set_timeouts(left(deadline), left(deadline));
    auto r = hops[i]->type == "socks5" ? socks5_connect(*s, *hops[i], h, pt) : http_connect(*s, *hops[i], h, pt);
    if (!r) return unexpected(r.error());
  }
  return s;
}

expected<os::Socket, std::string> Core::dial_proxy(const Config& cfg, const ProxyDef& p, const std::string& host,
                                                   uint16_t port, Clock::time_point deadline, int depth) const {
  if (!p.dialable()) {
    if (read_switches(home_).unsupported_as_direct) return os::Socket::connect(host, port, left(deadline));
    return unexpected(fmt::format("{}: proxy type {} is not supported by this core", p.name, p.type));
  }
  auto s = p.dialer_proxy.empty() ? os::Socket::connect(p.server, p.port, left(deadline))
                                  : dial_depth(cfg, p.dialer_proxy, p.server, p.port, deadline, depth + 1);
  if (!s) return s;
  s->set_timeouts(left(deadline), left(deadline));
  auto r = p.type == "socks5" ? socks5_connect(*s, p, host, port) : http_connect(*s, p, host, port);
  // A handshake cut off by its timer may fail with some other text, so the wording that
  // is_timeout_error() looks for is added once the deadline has passed.
  if (!r) return unexpected(Clock::now() >= deadline ? r.error() + ": i/o timeout" : r.error());
  return s;
}

std::shared_ptr<TrackedConn> Core::add_conn(ConnInfo info) {
  auto c = std::make_shared<TrackedConn>(new_uuid(), std::move(info), rfc3339_now());
  std::lock_guard g(m_);
  conns_[c->id()] = c;
  return c;
}

void Core::remove_conn(const std::string& id) {
  std::lock_guard g(m_);
  conns_.erase(id);
}

// Returns a copy of the shared pointers, so callers can walk the list without m_ while connections
// come and go; one removed meanwhile stays valid until the copy is gone.
std::vector<std::shared_ptr<TrackedConn>> Core::conns() const {
  std::lock_guard g(m_);
  std::vector<std::shared_ptr<TrackedConn>> out;
  for (auto& [id, c] : conns_) out.push_back(c);
  return out;
}

void Core::close_conn(const std::string& id) {
  std::shared_ptr<TrackedConn> c;
  {
    std::lock_guard g(m_);
    auto it = conns_.find(id);
    if (it != conns_.end()) c = it->second;
  }
  // Called after m_ is released, so shutting down sockets does not hold up the rest of the Core.
  if (c) c->kill();
}

void Core::close_all_conns() {
  for (auto& c : conns()) c->kill();
}

void Core::record_delay(const std::string& name, int64_t delay) {
  std::lock_guard g(m_);
  auto& h = history_[name];
  h.push_back({rfc3339_now(), delay});
  while (h.size() > kHistoryKeep) h.pop_front();
}

std::vector<DelayRecord> Core::history(const std::string& name) const {
  std::lock_guard g(m_);
  auto it = history_.find(name);
  if (it == history_.end()) return {};
  return {it->second.begin(), it->second.end()};
}

// Gives null for a name that is no group, proxy or built-in, which the controller uses as its test
// for existence. A name without history counts as alive; otherwise the latest record decides, and
// 0 means it failed.
json Core::proxy_json(const Config& cfg, const std::string& name) const {
  json hist = json::array();
  auto h = history(name);
  for (auto& r : h) hist.push_back({{"time", r.time}, {"delay", r.delay}});
  bool alive = h.empty() || h.back().delay > 0;
  json p = {{"name", name}, {"history", hist}, {"alive", alive}, {"udp", false}};
  if (auto* grp = cfg.group(name)) {
    p["type"] = group_type_name(grp->type);
    p["all"] = grp->members;
    // A relay uses all its members in turn, so it has no current one to report.
    if (grp->type != "relay") p["now"] = now(cfg, *grp);
    p["udp"] = true;
  } else if (auto* px = cfg.proxy(name)) {
    p["type"] = proxy_type_name(px->type);
    p["udp"] = px->udp;
    if (!px->dialer_proxy.empty()) p["dialer-proxy"] = px->dialer_proxy;
  } else if (is_builtin(name)) {
    p["type"] = builtin_type(name);
    p["udp"] = name == "DIRECT" || name == "COMPATIBLE" || name == "PASS";
  } else {
    return nullptr;
  }
  return p;
}

json Core::proxies_json(const Config& cfg) const {
  json all = json::object();
  for (const char* b : {"DIRECT", "REJECT", "REJECT-DROP", "PASS", "COMPATIBLE"}) all[b] = proxy_json(cfg, b);
  for (auto& p : cfg.proxies) all[p.name] = proxy_json(cfg, p.name);
  for (auto& g : cfg.groups) all[g.name] = proxy_json(cfg, g.name);
  return all;
}

}  // namespace qv::minicore
