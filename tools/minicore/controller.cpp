/*
 * Serves an HTTP and JSON control interface on top of a Core and an InboundSet. start() binds the
 * address and leaves two detached loops running: one accepts connections and hands them to threads
 * of their own, the other polls the switches and shuts down or rebinds the listener, with
 * listen_m_ guarding the change. On a connection, serve_http passes requests to handle(), which
 * checks the secret, logs, and picks a method by the first path segment. Methods that need the
 * configuration hold a shared snapshot of it, so a reload on another thread cannot change it under
 * them.
 */
#include "controller.h"

#include <cctype>
#include <fstream>
#include <sstream>

#include "common/text.h"
#include "os/process.h"
#include "switches.h"

namespace qv::minicore {
namespace {

constexpr const char* kVersion = "minicore v1.0.0";

bool same_secret(std::string_view a, std::string_view b) {
  // Every byte is compared, so the time taken does not tell how much of a guess was right.
  if (a.size() != b.size()) return false;
  unsigned diff = 0;
  // XOR gives zero only for equal bytes and OR keeps a bit once it is set, so diff ends at zero
  // only when every pair matches; 'a' against 'c' leaves 2.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// "/proxies/a%2Fb/delay" becomes "proxies", "a/b", "delay". Empty pieces are dropped, so a doubled
// or trailing slash changes nothing and "/" yields an empty vector, which handle() answers as the
// root.
std::vector<std::string> path_segments(const std::string& path) {
  // Split first, decode after: "%2F" stays inside a name.
  std::vector<std::string> out;
  for (auto& s : split(path, '/'))
    if (!s.empty()) out.push_back(percent_decode(s));
  return out;
}

// The first of several equal keys wins. A missing key gives nullopt, which stays distinct from a
// key with an empty value.
std::optional<std::string> query_value(const HttpRequest& req, const std::string& key) {
  for (auto& [k, v] : parse_query(req.query))
    if (k == key) return v;
  return std::nullopt;
}

// Holds a connection without answering until the client gives up.
void hold(os::Socket& sock) {
  char buf[4096];
  // What arrives is thrown away; the calling thread blocks here until the read reports the end of
  // the stream or an error.
  while (sock.read_some(buf, sizeof buf) > 0) {
  }
}

bool write_line(os::Socket& s, const std::string& line) { return write_chunk(s, line + "\n"); }

// Characters that are not hex digits are skipped, so the digits may be spaced out for reading, and
// a last digit without a partner is dropped: "7b 0a 2" gives the two bytes 7b and 0a.
std::string hex_bytes(const std::string& hex) {
  std::string out;
  std::string digits;
  for (char c : hex)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

}  // namespace

HttpReply json_reply(int status, const json& body) {
  HttpReply r;
  r.status = status;
  r.content_type = "application/json; charset=utf-8";
  r.body = json_compact(body);
  return r;
}

HttpReply message_reply(int status, const std::string& message) { return json_reply(status, json{{"message", message}}); }

expected<void, std::string> Controller::start(const std::string& host_port) {
  auto hp = split_host_port(host_port);
  if (!hp) return unexpected(hp.error());
  // Kept as members because watch_switches() binds the same address again after the switch has
  // closed it.
  host_ = hp->first;
  port_ = hp->second;
  auto l = os::Listener::bind(host_, port_);
  if (!l) return unexpected(l.error());
  {
    std::lock_guard g(listen_m_);
    listener_ = std::move(*l);
    listening_ = true;
  }
  // Both threads are detached and use this object, and the watcher loop has no exit, so the
  // Controller has to live as long as the process. They start only after a successful bind; a
  // failed one returns with nothing running.
  std::thread([this] { accept_loop(); }).detach();
  std::thread([this] { watch_switches(); }).detach();
  return {};
}

void Controller::accept_loop() {
  for (;;) {
    auto s = listener_.accept();
    if (!s) {
      // Closed by the switch: wait until it is bound again.
      std::unique_lock g(listen_m_);
      // The accept loop is the one that closes the listener and clears listening_, under the lock.
      // The watcher binds a new listener only once it sees the flag cleared, so the two do not
      // replace it at the same time.
      listener_.close();
      listening_ = false;
      return;
    }
    // If the system cannot start another thread, only this connection is lost and the loop goes on
    // accepting. The inner catch is needed too, since an exception leaving a detached thread would
    // end the process.
    try {
      std::thread([this, sock = std::move(*s)]() mutable {
        try {
          if (read_switches(core_.home()).controller == "stall") return hold(sock);
          serve_http(sock, [this](const HttpRequest& req, os::Socket& so) { return handle(req, so); });
        } catch (const std::exception&) {
        }
      }).detach();
    } catch (const std::system_error&) {
    }
  }
}

void Controller::watch_switches() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The switches are read before the lock is taken, so listen_m_ is not held during that read. A
    // change takes effect at the next round, roughly 200 ms later at most.
    bool closed = read_switches(core_.home()).controller == "closed";
    std::lock_guard g(listen_m_);
    if (closed && listening_) {
      listener_.shutdown();  // the accept loop then closes it
    } else if (!closed && !listening_) {
      auto l = os::Listener::bind(host_, port_);
      // A failed bind, for instance while another process holds the port, is tried again in the
      // next round because listening_ is still false.
      if (!l) continue;
      listener_ = std::move(*l);
      listening_ = true;
      // The earlier accept loop returned when its listener was shut down, so each successful bind
      // needs a new one.
      std::thread([this] { accept_loop(); }).detach();
    }
  }
}

bool Controller::authorized(const HttpRequest& req) const {
  auto cfg = core_.config();
  if (cfg->secret.empty()) return true;
  auto h = req.head.get("Authorization");
  return h && same_secret(*h, "Bearer " + cfg->secret);
}

// The order is what makes a refusal harmless to the Core: switches and parsing come first, then
// the inbounds, and the Core gets the configuration only when those have accepted it. reload_m_
// keeps two reloads from mixing these steps. The configuration is moved from in the last step, so
// nothing may read it afterwards.
expected<void, std::string> Controller::reload(const std::string& text) {
  std::lock_guard g(reload_m_);
  Switches sw = read_switches(core_.home());
  if (sw.refuse_reload) return unexpected(std::string("reload refused by test switch"));
  auto cfg = load_config_text(text);
  if (!cfg) return unexpected(cfg.error());
  if (sw.refuse_reload_listeners && !cfg->listeners.empty())
    return unexpected(std::string("listeners refused by test switch"));
  if (auto r = inbounds_.apply(*cfg); !r) return unexpected(r.error());
  core_.install(std::make_shared<const Config>(std::move(*cfg)));
  return {};
}

HttpReply Controller::handle(const HttpRequest& req, os::Socket& sock) {
  // Worked out before logging so that the log also records requests that fail the check; the 401
  // itself is sent further down.
  bool ok = authorized(req);
  log_request(core_.home(), req.head.method, req.head.target, req.body, ok);
  // The accept thread tests this switch only when a connection opens. Testing it here as well
  // stalls requests on connections that were already open when the switch was set.
  if (read_switches(core_.home()).controller == "stall") {
    hold(sock);
    return message_reply(503, "stalled");
  }
  if (!ok) return message_reply(401, "Unauthorized");
  auto segs = path_segments(req.path);
  const std::string& m = req.head.method;
  if (segs.empty()) return json_reply(200, json{{"hello", "minicore"}});
  if (segs[0] == "version" && segs.size() == 1 && m == "GET") return json_reply(200, json{{"meta", true}, {"version", kVersion}});
  if (segs[0] == "configs" && segs.size() == 1) return configs(req);
  if (segs[0] == "proxies") return proxies(req, segs);
  if (segs[0] == "connections") return connections(req, segs);
  if (segs[0] == "traffic" && segs.size() == 1 && m == "GET") return traffic();
  return message_reply(404, "resource not found");
}

namespace {

// The configuration text of a body that is exactly {"payload": "..."}, as the program sends a
// reload: read in one pass, where the general parser would take a second for tens of megabytes.
std::optional<std::string> sole_payload(std::string_view body) {
  auto skip = [&](size_t i) {
    while (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\n' || body[i] == '\r')) ++i;
    return i;
  };
  constexpr std::string_view key = "\"payload\"";
  size_t i = skip(0);
  if (i >= body.size() || body[i] != '{') return std::nullopt;
  i = skip(i + 1);
  // Anything but "payload" as the first key gives nullopt, and configs() then falls back to the
  // general parser, so this shortcut may refuse a body it does not recognise without failing the
  // request.
  if (body.substr(i, key.size()) != key) return std::nullopt;
  i = skip(i + key.size());
  if (i >= body.size() || body[i] != ':') return std::nullopt;
  size_t from = skip(i + 1);
  size_t to = body.find_last_not_of(" \t\n\r");
  if (to == std::string_view::npos || to <= from || body[to] != '}') return std::nullopt;
  // The first search found the closing brace, this one the last character of the value before it.
  // In {"payload": "ab"} the range runs from the opening quote to the closing quote, both
  // included, and json_string_value has to accept that whole range as one string.
  to = body.find_last_not_of(" \t\n\r", to - 1);
  if (to == std::string_view::npos || to < from) return std::nullopt;
  return json_string_value(body.substr(from, to + 1 - from));
}

}  // namespace

HttpReply Controller::configs(const HttpRequest& req) {
  const std::string& m = req.head.method;
  // An empty or unrecognised payload does not end the request here: it goes on to the general
  // parsing below, where a "path" may still supply the text.
  if (m == "PUT")
    if (auto text = sole_payload(req.body); text && !text->empty()) {
      auto r = reload(*text);
      if (!r) return message_reply(400, r.error());
      return make_reply(204);
    }
  if (m == "GET") {
    auto cfg = core_.config();
    return json_reply(200, json{{"port", 0},
                                {"socks-port", 0},
                                {"redir-port", 0},
                                {"tproxy-port", 0},
                                {"mixed-port", cfg->mixed_port},
                                {"allow-lan", cfg->allow_lan},
                                {"bind-address", cfg->bind_address},
                                {"mode", core_.mode()},
                                {"log-level", cfg->log_level},
                                {"ipv6", cfg->ipv6},
                                {"tun", json{{"enable", cfg->tun_enable}}}});
  }
  json body = json_parse_or_discarded(req.body);
  if (!body.is_object()) return message_reply(400, "Body invalid");
  if (m == "PATCH") {
    // A PATCH without "mode" changes nothing and still gets 204. A mode that is not a string
    // becomes "" and so fails the check below it.
    if (auto it = body.find("mode"); it != body.end()) {
      std::string mode = it->is_string() ? ascii_lower(it->get<std::string>()) : "";
      if (mode != "rule" && mode != "global" && mode != "direct") return message_reply(400, "Body invalid");
      if (!read_switches(core_.home()).ignore_mode) core_.set_mode(mode);
    }
    return make_reply(204);
  }
  if (m == "PUT") {
    std::string text;
    if (auto p = body.find("payload"); p != body.end() && p->is_string() && !p->get<std::string>().empty()) {
      text = p->get<std::string>();
    } else if (auto f = body.find("path"); f != body.end() && f->is_string() && !f->get<std::string>().empty()) {
      std::ifstream in(f->get<std::string>(), std::ios::binary);
      if (!in) return message_reply(400, "open " + f->get<std::string>() + ": no such file or directory");
      std::stringstream ss;
      ss << in.rdbuf();
      text = ss.str();
    } else {
      return message_reply(400, "Body invalid");
    }
    auto r = reload(text);
    if (!r) return message_reply(400, r.error());
    return make_reply(204);
  }
  return message_reply(405, "method not allowed");
}

HttpReply Controller::proxies(const HttpRequest& req, const std::vector<std::string>& segs) {
  auto cfg = core_.config();
  const std::string& m = req.head.method;
  if (segs.size() == 1 && m == "GET") return json_reply(200, json{{"proxies", core_.proxies_json(*cfg)}});
  if (segs.size() == 2 && m == "GET") {
    json p = core_.proxy_json(*cfg, segs[1]);
    return p.is_null() ? message_reply(404, "resource not found") : json_reply(200, p);
  }
  if (segs.size() == 2 && m == "PUT") {
    json body = json_parse_or_discarded(req.body);
    if (!body.is_object() || !body.contains("name") || !body["name"].is_string()) return message_reply(400, "Body invalid");
    auto r = core_.select(segs[1], body["name"].get<std::string>());
    if (!r) return message_reply(r.error().first, r.error().second);
    return make_reply(204);
  }
  if (segs.size() == 3 && segs[2] == "delay" && m == "GET") return delay(segs[1], req);
  return message_reply(404, "resource not found");
}

// Measures the time to reach a URL through the named proxy or group and records it. Checks that
// end in 400 or 404 leave the history alone; a failed measurement is recorded as 0, which
// proxy_json() reads as not alive.
HttpReply Controller::delay(const std::string& name, const HttpRequest& req) {
  auto cfg = core_.config();
  auto url = query_value(req, "url");
  auto timeout_text = query_value(req, "timeout");
  std::optional<uint64_t> timeout;
  if (timeout_text) timeout = parse_u64(*timeout_text);
  if (!url || url->empty() || !timeout || *timeout == 0 || *timeout > 3600000) return message_reply(400, "Body invalid");
  if (core_.proxy_json(*cfg, name).is_null()) return message_reply(404, "resource not found");
  auto limit = std::chrono::milliseconds(*timeout);
  auto failed = [&](bool timed_out) {
    core_.record_delay(name, 0);
    return timed_out ? message_reply(408, "Timeout") : message_reply(503, "An error occurred in the delay test");
  };
  Switches sw = read_switches(core_.home());
  if (auto it = sw.delays.find(name); it != sw.delays.end()) {
    if (it->second.kind == DelaySwitch::timeout) {
      // Waits out the full limit so that the caller sees the same delay as with a real time-out.
      std::this_thread::sleep_for(limit);
      return failed(true);
    }
    if (it->second.kind == DelaySwitch::error) return failed(false);
    core_.record_delay(name, it->second.ms);
    return json_reply(200, json{{"delay", it->second.ms}});
  }
  std::string_view u = *url;
  bool https = u.rfind("https://", 0) == 0;
  if (!https && u.rfind("http://", 0) != 0) return message_reply(400, "Body invalid");
  // The lengths of the two schemes with their slashes. After removal, "h:8080/x" splits into
  // authority "h:8080" and path "/x"; without a slash the path is "/".
  u.remove_prefix(https ? 8 : 7);
  size_t slash = u.find('/');
  std::string authority(u.substr(0, slash));
  std::string path = slash == std::string_view::npos ? "/" : std::string(u.substr(slash));
  std::string host = authority;
  uint16_t port = https ? 443 : 80;
  if (auto hp = split_host_port(authority)) {
    host = hp->first;
    port = hp->second;
  } else if (host.size() > 2 && host.front() == '[') {
    host = host.substr(1, host.size() - 2);
  }
  auto start = Clock::now();
  // One deadline covers both dialling and the request, so a slow dial leaves less time for the
  // answer.
  auto deadline = start + limit;
  auto s = core_.dial(*cfg, name, host, port, deadline);
  if (!s) return failed(is_timeout_error(s.error()) || Clock::now() >= deadline);
  // Over TLS only the way to the server is measured: this core speaks no TLS of its own.
  if (!https) {
    // Rounded up: a read timer cut short by the rounding would end before the deadline and
    // read as an error instead of the time-out.
    auto rest = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (rest.count() <= 0) return failed(true);
    s->set_timeouts(rest, rest);
    if (!s->write_all("HEAD " + path + " HTTP/1.1\r\nHost: " + authority + "\r\nConnection: close\r\n\r\n"))
      return failed(false);
    BufReader in(*s);
    auto head = in.read_head();
    if (!head || !*head) return failed(Clock::now() >= deadline);
    if (!parse_response_head(**head)) return failed(false);
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  if (ms > static_cast<int64_t>(*timeout)) return failed(true);
  // A success under one millisecond is raised to 1, since 0 in the history stands for a failure.
  if (ms < 1) ms = 1;
  core_.record_delay(name, ms);
  return json_reply(200, json{{"delay", ms}});
}

HttpReply Controller::connections(const HttpRequest& req, const std::vector<std::string>& segs) {
  const std::string& m = req.head.method;
  if (m == "GET" && segs.size() == 1) {
    json list = json::array();
    for (auto& c : core_.conns()) list.push_back(c->to_json());
    // An empty list is normally sent as []; the switch turns it into null, so that clients can be
    // tried against that form.
    if (list.empty() && read_switches(core_.home()).connections_null) list = nullptr;
    return json_reply(200, json{{"downloadTotal", core_.down_total.load()},
                                {"uploadTotal", core_.up_total.load()},
                                {"connections", list},
                                {"memory", os::process_resident_bytes(os::current_pid()).value_or(0)}});
  }
  if (m == "DELETE" && segs.size() == 1) {
    core_.close_all_conns();
    return make_reply(204);
  }
  if (m == "DELETE" && segs.size() == 2) {
    // An id that is not known is ignored by close_conn(), so the answer is 204 either way.
    core_.close_conn(segs[1]);
    return make_reply(204);
  }
  return message_reply(404, "resource not found");
}

HttpReply Controller::traffic() {
  HttpReply r;
  r.content_type = "application/json";
  r.headers.push_back({"Transfer-Encoding", "chunked"});
  r.stream = [this](os::Socket& s) {
    Switches sw = read_switches(core_.home());
    if (sw.traffic) {
      for (auto& item : *sw.traffic) {
        // Strings and other JSON values are sent with a newline added, but hex items go out
        // exactly as decoded, so they can hold half a line or bytes that are not JSON.
        std::string bytes = item.is_string() ? item.get<std::string>() + "\n"
                            : item.is_object() && item.contains("hex") && item["hex"].is_string()
                                ? hex_bytes(item["hex"].get<std::string>())
                                : json_compact(item) + "\n";
        if (!write_chunk(s, bytes)) return;
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      // With any other value the stream carries on with the real counters below.
      if (sw.traffic_after == "close") return;
      if (sw.traffic_after == "silence") return hold(s);
    }
    uint64_t last_up = core_.up_total, last_down = core_.down_total;
    uint64_t rate_up = 0, rate_down = 0;
    for (;;) {
      if (!write_line(s, json_compact(json{{"up", rate_up}, {"down", rate_down}, {"upTotal", last_up}, {"downTotal", last_down}})))
        return;
      std::this_thread::sleep_for(std::chrono::seconds(1));
      uint64_t up = core_.up_total, down = core_.down_total;
      // The totals only grow, so the difference over the one-second sleep is the rate in bytes per
      // second: 1000 followed by 1500 reports 500. The first line has no earlier sample and shows
      // 0.
      rate_up = up - last_up;
      rate_down = down - last_down;
      last_up = up;
      last_down = down;
    }
  };
  return r;
}

}  // namespace qv::minicore
