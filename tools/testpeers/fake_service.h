#pragma once
// The fake of the service's three servers for tests (account API, resource API, update host), with a
// recording HTTP proxy and a control endpoint, all on loopback. README.md beside this file documents
// what it serves and how tests steer it.
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/expected.h"
#include "common/json.h"
#include "http_io.h"
#include "os/socket.h"

namespace qv::testpeers {

// What a route answers: a body in memory, or (stream_bytes) a generated body of that many bytes.
struct Answer {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<minicore::Header> headers;
  std::optional<uint64_t> stream_bytes;
  std::string stream_prefix;  // the generated body: this prefix, then "x" up to stream_bytes
};

// The service's own behaviour, on its state document (routes.cpp). server is "account", "resource"
// or "update"; the request's path is raw (not decoded).
json default_state();
Answer route(json& state, const std::string& server, const minicore::HttpRequest& req);
// "{ok: true, data}" and "{ok: false, code, msg}" replies.
Answer ok_reply(json data);
Answer error_reply(int status, const std::string& code, const std::string& msg);

class FakeService {
 public:
  struct Ports {
    uint16_t account = 0, resource = 0, update = 0, proxy = 0, control = 0;  // 0: a free one
  };
  static expected<std::unique_ptr<FakeService>, std::string> start(const std::string& ip, Ports ports);
  ~FakeService();
  const Ports& ports() const { return ports_; }

 private:
  struct Listening {
    std::string role;
    os::Listener listener;
    std::thread thread;
  };
  struct Fault {
    json what;
    int left = 1;
  };
  struct Chain {
    int left = 0;
    std::string final_target;
  };

  FakeService() = default;
  void accept_loop(Listening& l);
  void serve(os::Socket sock, const std::string& role);
  void tunnel(os::Socket& client, minicore::BufReader& in, const std::string& authority);
  // Answers one request of a server role; false when the connection must end.
  bool answer(os::Socket& sock, const std::string& server, minicore::HttpRequest& req, bool via_proxy);
  bool apply_fault(os::Socket& sock, const std::string& server, const minicore::HttpRequest& req, const json& f);
  Answer control(const minicore::HttpRequest& req);
  std::string role_of_port(uint16_t port) const;
  std::optional<json> take_fault(const std::string& server, const std::string& path);
  void record(const std::string& server, const minicore::HttpRequest& req, bool via_proxy);

  std::string ip_;
  Ports ports_;
  std::vector<std::unique_ptr<Listening>> listening_;
  std::mutex mu_;  // guards everything below
  json state_;
  json records_ = json::array();
  uint64_t seq_ = 0;
  std::map<std::pair<std::string, std::string>, std::deque<Fault>> faults_;
  std::map<std::string, Chain> chains_;
  uint64_t next_chain_ = 1;
  std::set<uint16_t> tunnel_ports_;  // local ports of the proxy's tunnels to our own servers
};

}  // namespace qv::testpeers
