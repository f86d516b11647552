#pragma once
// A small origin server for tests, on loopback:
//   HEAD/GET /generate_204      204, no body
//   GET /line/?fields=query     the caller's address, one line of text
//   GET /__down?bytes=N         N bytes (also /1MB.zip: 1 MiB)
//   any /echo                   the request as JSON: method, target, headers, body_bytes, peer
// Binding it to 127.0.0.2 or another loopback address lets a test tell which hop a request left from.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "common/expected.h"
#include "os/socket.h"

namespace qv::testpeers {

class Origin {
 public:
  // Port 0 picks a free one.
  static expected<std::unique_ptr<Origin>, std::string> start(const std::string& ip = "127.0.0.1", uint16_t port = 0);
  ~Origin();
  const std::string& ip() const { return ip_; }
  uint16_t port() const { return port_; }
  // "http://ip:port" followed by path.
  std::string url(const std::string& path) const;
  // Requests served so far.
  uint64_t requests() const { return requests_; }

 private:
  Origin() = default;
  void accept_loop();
  std::string ip_;
  uint16_t port_ = 0;
  os::Listener listener_;
  std::thread thread_;
  std::atomic<uint64_t> requests_{0};
};

}  // namespace qv::testpeers
