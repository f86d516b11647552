#pragma once
// Subscription servers on loopback for tests: a scripted one (routes set by the test, every request
// target and User-Agent recorded), and a gated one that drops every connection not coming from one
// address, so the direct route is dead and only a proxy leaving from that address gets an answer.
#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "os/socket.h"

namespace qv::subs::test_server {

class SubServer {
 public:
  httplib::Server http;

  void start() {
    // The download client keeps its connections: a short keep-alive lets the server stop quickly.
    http.set_keep_alive_timeout(1);
    // Recorded before the answer goes out (a logger runs after it), so a client that has its answer
    // always finds its request here.
    http.set_pre_routing_handler([this](const httplib::Request& r, httplib::Response&) {
      std::lock_guard g(lock_);
      std::string target = r.path;
      if (!r.params.empty()) target += "?" + raw_query(r.target);
      targets_.push_back(target);
      agents_.push_back(r.get_header_value("User-Agent"));
      return httplib::Server::HandlerResponse::Unhandled;
    });
    port_ = http.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { http.listen_after_bind(); });
    while (!http.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SubServer() {
    http.stop();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Request targets (path and raw query) in arrival order.
  std::vector<std::string> targets() const {
    std::lock_guard g(lock_);
    return targets_;
  }
  std::vector<std::string> agents() const {
    std::lock_guard g(lock_);
    return agents_;
  }

 private:
  static std::string raw_query(const std::string& target) {
    size_t q = target.find('?');
    return q == std::string::npos ? "" : target.substr(q + 1);
  }
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex lock_;
  std::vector<std::string> targets_, agents_;
};

// Answers one fixed HTTP response, but only to connections from allowed_ip; others are closed at once.
class GatedServer {
 public:
  GatedServer(std::string allowed_ip, std::string response)
      : allowed_(std::move(allowed_ip)), response_(std::move(response)) {
    listener_ = os::Listener::bind("127.0.0.1", 0).value();
    thread_ = std::thread([this] { serve(); });
  }
  ~GatedServer() {
    listener_.shutdown();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + path;
  }
  int refused() const { return refused_; }

 private:
  void serve() {
    for (;;) {
      auto s = listener_.accept();
      if (!s) return;
      if (s->peer().ip != allowed_) {
        ++refused_;
        continue;  // closed as it goes out of scope, before any answer
      }
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        long n = s->read_some(buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      s->write_all(response_);
    }
  }
  std::string allowed_, response_;
  os::Listener listener_;
  std::thread thread_;
  std::atomic<int> refused_{0};
};

// A complete HTTP/1.1 answer with a body.
inline std::string http_response(const std::string& body, const std::string& extra_headers = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + extra_headers + "\r\n" + body;
}

}  // namespace qv::subs::test_server
