/*
 * Starts helper programs as child processes on loopback ports and talks to them, so that tests run
 * against real peers. A free port can be lost between asking and binding, so a start that picks
 * its own ports makes up to five attempts, passing the ports by arguments or a configuration file
 * written just before the spawn. A Peer owns the running child, and dropping or replacing that
 * Peer is what ends the program. FakeService and Minicore each hold one Peer and send their
 * requests through http(); only the endless traffic stream is read from a raw socket.
 */
#include "rig.h"

#include <curl/curl.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/random.h"
#include "common/text.h"
#include "http_io.h"
#include "os/socket.h"

namespace qv::rig {
namespace fs = std::filesystem;
namespace {

// A file that cannot be opened gives "", which Minicore::requests() relies on when no log has been
// written yet.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temporary stream is flushed and closed at the end of the statement, so a child spawned on
// the next line reads the whole file.
void spit(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

// Starts a peer on a free port, trying again when another test took the port in between.
template <class Spawn>
expected<std::unique_ptr<Peer>, std::string> start_on_free_port(const std::string& ip, Spawn&& spawn) {
  // Only a peer that never answers is worth another port; a failed spawn would fail again and
  // returns at once. A failed peer is destroyed at the end of its round, so its child is gone
  // before the next one starts. With wait_port's default of 5 s, five silent attempts take about
  // 25 s.
  std::string last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    uint16_t port = free_port(ip);
    auto child = spawn(port);
    if (!child) return unexpected(child.error());
    auto peer = std::make_unique<Peer>(*child, ip, port);
    if (wait_port(ip, port)) return peer;
    last = peer->exited() ? "exited at once" : "never listened";
  }
  return unexpected("peer on " + ip + ": " + last);
}

// libcurl may call this many times for one answer, so it appends. Returning anything but the full
// byte count would make libcurl abort the transfer with a write error.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

// Port 0 lets the system choose. The listener goes away on return, so another process may take the
// port before the caller's peer binds it. 0 means the bind failed.
uint16_t free_port(const std::string& ip) {
  auto l = os::Listener::bind(ip, 0);
  return l ? l->port() : 0;
}

bool wait_port(const std::string& ip, uint16_t port, std::chrono::milliseconds limit) {
  // The time is checked only before each try, so a call can overrun the limit by one connect (200
  // ms) and one pause (20 ms). The steady clock keeps changes of the system time out of it.
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (os::Socket::connect(ip, port, std::chrono::milliseconds(200))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

fs::path make_dir(const std::string& prefix) {
  // mkdtemp replaces the six X in place, hence the writable string. An empty path means the folder
  // could not be made.
  std::string tmpl = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) return {};
  return tmpl;
}

Peer::~Peer() { kill(); }

void Peer::kill() {
  // A child that has already ended must not be signalled. try_wait answers an optional, so an exit
  // code of 0 counts as ended too.
  if (child_.pid() == 0 || child_.try_wait()) return;
  child_.terminate();
  // Waiting after the signal reaps the child, so no zombie is left and its ports are released
  // before the caller goes on.
  child_.wait();
}

expected<std::unique_ptr<Peer>, std::string> start_microsocks(const std::string& listen_ip, const std::string& bind_ip,
                                                              const std::string& user, const std::string& pass) {
  return start_on_free_port(listen_ip, [&](uint16_t port) {
    std::vector<std::string> args = {"-i", listen_ip, "-p", std::to_string(port)};
    if (!bind_ip.empty()) args.insert(args.end(), {"-b", bind_ip});
    // Without a user the password is ignored and microsocks runs without authentication.
    if (!user.empty()) args.insert(args.end(), {"-u", user, "-P", pass});
    return os::spawn_hidden("/usr/bin/microsocks", args);
  });
}

expected<std::unique_ptr<Peer>, std::string> start_tinyproxy(const std::string& listen_ip, const std::string& user,
                                                             const std::string& pass, const std::string& allow_from) {
  // Made once, outside the lambda: a retry overwrites the same tinyproxy.conf with its new port.
  fs::path dir = make_dir("tinyproxy-");
  return start_on_free_port(listen_ip, [&](uint16_t port) {
    std::string conf = "Port " + std::to_string(port) + "\nListen " + listen_ip + "\nBind " + listen_ip +
                       "\nTimeout 60\nMaxClients 100\nLogLevel Critical\nDisableViaHeader Yes\n";
    if (!user.empty()) conf += "BasicAuth " + user + " " + pass + "\n";
    // With no Allow line at all tinyproxy serves every client; the first one turns the rule into a
    // list of who may connect.
    if (!allow_from.empty()) conf += "Allow " + allow_from + "\n";
    spit(dir / "tinyproxy.conf", conf);
    // -d keeps tinyproxy in the foreground. Otherwise the spawned process would fork and exit, and
    // Peer would watch and kill the wrong pid.
    return os::spawn_hidden("/usr/bin/tinyproxy", {"-d", "-c", (dir / "tinyproxy.conf").string()});
  });
}

HttpResult http(const std::string& url, const HttpOptions& o) {
  HttpResult r;
  CURL* c = curl_easy_init();
  if (!c) return {0, "", "curl_easy_init failed"};
  curl_slist* headers = nullptr;
  for (auto& h : o.headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Set even when empty: an empty string switches proxies off, while leaving the option out would
  // let libcurl read http_proxy and its like from the environment.
  curl_easy_setopt(c, CURLOPT_PROXY, o.proxy.c_str());
  // Overrides no_proxy from the environment, which could otherwise bypass the chosen proxy for
  // 127.0.0.1.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");
  if (o.tunnel) curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, o.timeout_ms);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // HEAD needs NOBODY; sent as a custom verb, libcurl would wait for a body that never comes.
  if (o.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  else if (o.method != "GET") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, o.method.c_str());
  if (!o.body.empty() || o.method == "PUT" || o.method == "POST" || o.method == "PATCH") {
    // libcurl keeps this pointer without copying, so o.body must live until the transfer ends. The
    // explicit size lets a body hold NUL bytes, and an empty POST, PUT or PATCH still sends a
    // length of 0.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, o.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(o.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  // Read after a failure as well: a transfer that breaks off in the body has both a status and an
  // error. It must come before the cleanup, which frees the handle.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

expected<std::unique_ptr<FakeService>, std::string> FakeService::start() {
  std::unique_ptr<FakeService> f(new FakeService());
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::vector<std::string> args;
    for (const char* role : {"account", "resource", "update", "proxy", "control"}) {
      // Every attempt draws all five ports anew, since any of them may be the one that was taken.
      // A role becomes an argument pair such as "--account-port" "41001".
      f->ports_[role] = free_port();
      args.insert(args.end(), {std::string("--") + role + "-port", std::to_string(f->ports_[role])});
    }
    auto child = os::spawn_hidden(QV_SERVICE_EXE, args);
    if (!child) return unexpected("qv-service: " + child.error());
    // Assigning also destroys the Peer of the previous attempt, which ends its child.
    f->peer_ = std::make_unique<Peer>(*child, "127.0.0.1", f->ports_["control"]);
    if (wait_port("127.0.0.1", f->ports_["control"])) return f;
  }
  return unexpected(std::string("qv-service never listened"));
}

uint16_t FakeService::port(const std::string& role) const {
  auto it = ports_.find(role);
  return it == ports_.end() ? 0 : it->second;
}

std::string FakeService::origin(const std::string& role) const {
  return "http://127.0.0.1:" + std::to_string(port(role));
}

std::string FakeService::service_json() const {
  return json_compact(json{{"account_host", origin("account")},
                           {"resource_host", origin("resource")},
                           {"update_host", origin("update")}});
}

HttpResult FakeService::control(const std::string& method, const std::string& path, const std::string& body) const {
  HttpOptions o;
  o.method = method;
  o.body = body;
  return http(origin("control") + path, o);
}

json FakeService::requests(const std::string& server) const {
  json v = json_parse_or_discarded(control("GET", "/requests" + (server.empty() ? "" : "?server=" + server)).body);
  // No answer or text that is not JSON parses to a discarded value and ends up as an empty array,
  // so an empty result alone does not prove that the service is up.
  return v.is_object() ? v["requests"] : json::array();
}

void FakeService::clear_requests() const { control("DELETE", "/requests"); }

void FakeService::fault(const json& what) const { control("POST", "/faults", json_compact(what)); }

json FakeService::state() const { return json_parse_or_discarded(control("GET", "/state").body); }

void FakeService::patch_state(const json& patch) const { control("POST", "/state", json_compact(patch)); }

fs::path Minicore::exe() { return QV_MINICORE_EXE; }

expected<std::unique_ptr<Minicore>, std::string> Minicore::start(json config, const Options& o) {
  std::unique_ptr<Minicore> m(new Minicore());
  m->home_ = o.home.empty() ? make_dir("minicore-") : o.home;
  fs::create_directories(m->home_);
  // Ports are filled in only when the document sets neither. With either one set it runs as
  // written, and only once, because a retry would meet the same port again.
  bool own_ports = !config.contains("mixed-port") && !config.contains("external-controller");
  if (!config.contains("secret")) config["secret"] = random_hex(16);
  m->secret_ = config["secret"].get<std::string>();
  // Given switches replace the file. Without them an existing minicore.json in a reused home is
  // kept, and a missing one is written with the request log on.
  if (!o.switches.is_null()) m->set_switches(o.switches);
  else if (!fs::exists(m->home_ / "minicore.json")) m->set_switches(json::object());
  std::string last;
  for (int attempt = 0; attempt < (own_ports ? 5 : 1); ++attempt) {
    if (own_ports) {
      config["mixed-port"] = free_port();
      config["external-controller"] = "127.0.0.1:" + std::to_string(free_port());
    }
    m->config_ = config;
    m->mixed_port_ = config.value("mixed-port", 0);
    std::string ctl = config.value("external-controller", std::string());
    m->controller_port_ = static_cast<uint16_t>(parse_u64(ctl.substr(ctl.rfind(':') + 1)).value_or(0));
    spit(m->config_path(), json_pretty(config) + "\n");
    auto child = os::spawn_hidden(exe(), {"-f", m->config_path().string(), "-d", m->home_.string()});
    if (!child) return unexpected("minicore: " + child.error());
    m->peer_ = std::make_unique<Peer>(*child, "127.0.0.1", m->mixed_port_);
    // Without waiting, the process may still be starting or about to fail; the caller watches it
    // through process().
    if (!o.wait) return m;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Unlike wait_port, this stops as soon as the child exits, so a refused configuration is
    // reported by its exit code without sitting out the 5 s.
    while (std::chrono::steady_clock::now() < until && !m->peer_->exited()) {
      if (os::Socket::connect("127.0.0.1", m->controller_port_, std::chrono::milliseconds(200))) return m;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto code = m->peer_->exited();
    last = code ? "exited with " + std::to_string(*code) : "controller never listened";
  }
  return unexpected("minicore: " + last);
}

Minicore::~Minicore() = default;

HttpResult Minicore::api(const std::string& method, const std::string& path, const std::string& body) const {
  HttpOptions o;
  o.method = method;
  o.body = body;
  o.headers = {"Authorization: Bearer " + secret_, "Content-Type: application/json"};
  return http("http://127.0.0.1:" + std::to_string(controller_port_) + path, o);
}

// The stream has no end, so http() would return only at its timeout; this reads the chunked body
// by hand and stops at n lines. The result is shorter than n when the connection fails or the
// stream breaks off.
std::vector<json> Minicore::traffic_lines(size_t n) const {
  std::vector<json> out;
  auto s = os::Socket::connect("127.0.0.1", controller_port_, std::chrono::seconds(2));
  if (!s) return out;
  s->set_timeouts(std::chrono::seconds(8), std::chrono::seconds(2));
  if (!s->write_all("GET /traffic HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + secret_ + "\r\n\r\n")) return out;
  minicore::BufReader in(*s);
  auto head = in.read_head();
  if (!head || !*head) return out;
  std::string pending;
  while (out.size() < n) {
    auto size_line = in.read_line();
    if (!size_line) break;
    // The chunk size is hexadecimal and stoul stops at the first other character. "1a" means 26
    // bytes of data, and 28 are read because a CRLF follows the data. A size of 0 marks the end of
    // the body.
    size_t size = std::stoul(*size_line, nullptr, 16);
    std::string data(size + 2, '\0');
    if (size == 0 || !in.read_exact(data.data(), data.size())) break;
    pending += data.substr(0, size);
    size_t nl;
    // Chunks need not match lines: "1\n2" followed by "3\n" gives the lines "1" and "23", with the
    // unfinished "2" waiting in pending.
    while ((nl = pending.find('\n')) != std::string::npos && out.size() < n) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      json v = json_parse_or_discarded(line);
      out.push_back(v.is_discarded() ? json(line) : v);
    }
  }
  return out;
}

void Minicore::set_switches(const json& s) const {
  // The file is rewritten as a whole, so switches from an earlier call that are missing in s are
  // lost.
  json all = s;
  if (!all.contains("request_log")) all["request_log"] = true;
  spit(home_ / "minicore.json", json_pretty(all));
}

std::vector<json> Minicore::requests() const {
  std::vector<json> out;
  for (auto& line : split(slurp(home_ / "requests.log"), '\n'))
    if (!line.empty()) out.push_back(json_parse_or_discarded(line));
  return out;
}

expected<os::Captured, std::string> minicore_test_config(const std::string& text) {
  // A new folder serves as both configuration place and home, so no state from another run can
  // affect the verdict.
  fs::path dir = make_dir("minicore-t-");
  spit(dir / "config.yaml", text);
  return os::run_captured(Minicore::exe(), {"-t", "-f", (dir / "config.yaml").string(), "-d", dir.string()},
                          std::chrono::seconds(20));
}

}  // namespace qv::rig
