#pragma once
// Fake public IP services for tests, on loopback. One server answers every path the program asks of
// the IP-information, country and check-IP services; each test starts one per service it needs:
//   GET /line/?fields=query        the caller's address and a line feed
//   GET /json/...                  the first information service's JSON (by default a success naming
//                                  the caller's address)
//   GET /                          the second information service's or the country service's JSON
//   GET /checkip, /dyndns/getip    check-IP text (by default "Current IP Address: " and the caller's)
// An answer may be scripted per path; "{peer}" in its body becomes the caller's address, and it may be
// padded to any size without being held. With a
// certificate it speaks HTTPS.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/expected.h"

namespace httplib {
class Server;
}

namespace qv::testpeers {

class IpService {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string type = "application/json";
    std::chrono::milliseconds delay{0};
    // Above the body's size: the body, then "x" up to this many bytes, made as it is sent (chunked).
    uint64_t padded_to = 0;
  };
  struct Tls {
    std::filesystem::path cert, key;
  };

  // Port 0 picks a free one.
  static expected<std::unique_ptr<IpService>, std::string> start(const std::string& ip, uint16_t port = 0,
                                                                 const Tls* tls = nullptr);
  ~IpService();

  // As a host setting names it: "ip:port", or "ip" alone on port 80.
  std::string host() const;
  uint16_t port() const { return port_; }
  // Replaces the answer for one path ("/json/", "/", "/checkip", ...).
  void answer(const std::string& path, Answer a);
  // Request targets in arrival order.
  std::vector<std::string> targets() const;

 private:
  IpService() = default;
  std::string ip_;
  uint16_t port_ = 0;
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
  mutable std::mutex lock_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> targets_;
};

}  // namespace qv::testpeers
