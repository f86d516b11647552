#pragma once
// Real peers on loopback for tests: minicore, microsocks, tinyproxy, the origin server and the fake
// service, each on free ports, each ended when its handle goes away. Addresses such as 127.0.0.2 and
// 127.0.0.3 all reach loopback on Linux, so a peer bound to one of them shows which hop a request
// left from.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/expected.h"
#include "common/json.h"
#include "origin.h"
#include "os/process.h"

namespace qv::rig {

// A TCP port nobody listens on at the moment of asking.
uint16_t free_port(const std::string& ip = "127.0.0.1");
// Whether ip:port accepts a connection before the time is up.
bool wait_port(const std::string& ip, uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(5));
// A fresh folder under the test's temporary folder.
std::filesystem::path make_dir(const std::string& prefix);

// A started program, ended (SIGKILL) and reaped when this goes away.
class Peer {
 public:
  Peer(os::Child child, std::string ip, uint16_t port) : child_(child), ip_(std::move(ip)), port_(port) {}
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  const std::string& ip() const { return ip_; }
  uint16_t port() const { return port_; }
  uint32_t pid() const { return child_.pid(); }
  // Exit code once it has ended; none while it runs.
  std::optional<int> exited() { return child_.try_wait(); }
  void kill();

 private:
  os::Child child_;
  std::string ip_;
  uint16_t port_;
};

// microsocks on listen_ip, connecting out from bind_ip ("" = the system's choice), with user and
// password when user is not empty.
expected<std::unique_ptr<Peer>, std::string> start_microsocks(const std::string& listen_ip = "127.0.0.1",
                                                              const std::string& bind_ip = "",
                                                              const std::string& user = "",
                                                              const std::string& pass = "");
// tinyproxy on listen_ip, connecting out from the same address, with Basic authorisation when user is
// not empty; allow_from ("" = anyone) limits which client addresses it serves.
expected<std::unique_ptr<Peer>, std::string> start_tinyproxy(const std::string& listen_ip = "127.0.0.1",
                                                             const std::string& user = "",
                                                             const std::string& pass = "",
                                                             const std::string& allow_from = "");

struct HttpResult {
  long status = 0;  // 0 when no answer came
  std::string body;
  std::string error;
};
struct HttpOptions {
  std::string method = "GET";
  std::string body;
  std::vector<std::string> headers;
  std::string proxy;  // "http://127.0.0.1:P", "socks5h://127.0.0.1:P"; "" for none
  bool tunnel = false;  // CONNECT through an HTTP proxy even for http:// URLs
  long timeout_ms = 10000;
};
// One request with libcurl; environment proxies are never used.
HttpResult http(const std::string& url, const HttpOptions& o = {});

// The fake of the service's servers (tools/testpeers/README.md) on free loopback ports, steered
// through its control endpoint; ended when this goes away.
class FakeService {
 public:
  static expected<std::unique_ptr<FakeService>, std::string> start();
  // role: "account", "resource", "update", "proxy" or "control".
  uint16_t port(const std::string& role) const;
  // "http://127.0.0.1:P" of a role.
  std::string origin(const std::string& role) const;
  // The value for QVANE_API_BASE.
  std::string account_base() const { return origin("account") + "/api/v1"; }
  // service.json text pointing the program's service hosts here.
  std::string service_json() const;

  // Every request recorded so far (of one server when given), oldest first.
  json requests(const std::string& server = "") const;
  void clear_requests() const;
  // Queues a one-shot fault: {"server", "path", "kind", ...} as the README gives them.
  void fault(const json& what) const;
  json state() const;
  // A JSON merge patch of the state document.
  void patch_state(const json& patch) const;

 private:
  FakeService() = default;
  HttpResult control(const std::string& method, const std::string& path, const std::string& body = "") const;
  std::unique_ptr<Peer> peer_;
  std::map<std::string, uint16_t> ports_;
};

// minicore in its own home folder, run on a configuration given as a document. The mixed port, the
// controller address and the secret are filled in (free ports, a random secret) unless the document
// sets them.
class Minicore {
 public:
  struct Options {
    std::filesystem::path home;  // "" = a fresh folder
    json switches;               // written to minicore.json (see set_switches); null keeps a file there
    bool wait = true;            // wait for the controller to accept
  };
  static expected<std::unique_ptr<Minicore>, std::string> start(json config, const Options& o);
  static expected<std::unique_ptr<Minicore>, std::string> start(json config) { return start(std::move(config), Options{}); }
  ~Minicore();

  static std::filesystem::path exe();
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path config_path() const { return home_ / "config.yaml"; }
  const json& config() const { return config_; }
  uint16_t mixed_port() const { return mixed_port_; }
  uint16_t controller_port() const { return controller_port_; }
  const std::string& secret() const { return secret_; }
  std::string proxy_url() const { return "http://127.0.0.1:" + std::to_string(mixed_port_); }
  Peer& process() { return *peer_; }

  // A controller request with the secret.
  HttpResult api(const std::string& method, const std::string& path, const std::string& body = "") const;
  // The first n lines of /traffic, parsed (a line that is not JSON is kept as a string).
  std::vector<json> traffic_lines(size_t n) const;
  // Writes minicore.json; the request log stays on unless s sets "request_log" to false.
  void set_switches(const json& s) const;
  // The controller request log, one parsed line each.
  std::vector<json> requests() const;

 private:
  Minicore() = default;
  std::filesystem::path home_;
  json config_;
  uint16_t mixed_port_ = 0, controller_port_ = 0;
  std::string secret_;
  std::unique_ptr<Peer> peer_;
};

// A self-signed certificate for IP 127.0.0.1 and its key, as PEM files; the certificate file also
// serves as the CA file that trusts it.
void make_test_cert(const std::filesystem::path& cert, const std::filesystem::path& key);

// Runs "mihomo -t -f cfg -d home" on a configuration text: exit code and both streams.
expected<os::Captured, std::string> minicore_test_config(const std::string& text);

}  // namespace qv::rig
