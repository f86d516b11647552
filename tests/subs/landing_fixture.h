#pragma once
// The exit-IP line service where the landing tests expect it: port 80 of a loopback address of its
// own, named as the first IP-information service in service.json. Binding port 80 needs the private
// network namespace the tests run in; without one the test is skipped.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "common/json.h"
#include "common/test_env.h"
#include "ip_services.h"
#include "subs/landing_store.h"

namespace qv::subs::test {

inline constexpr const char* kLineIp = "127.0.0.9";

class LineService {
 public:
  // Call from SetUp; skips the test when port 80 cannot be had.
  void start(const qv::test::TestEnv& env) {
    env_ = &env;
    ::setenv("QVANE_SERVICE_FILE", (env.root() / "service.json").c_str(), 1);
    auto s = testpeers::IpService::start(kLineIp, 80);
    if (!s) GTEST_SKIP() << "no private network namespace to bind port 80 in: " << s.error();
    service = std::move(*s);
    use_host(kLineIp);
  }
  ~LineService() { ::unsetenv("QVANE_SERVICE_FILE"); }
  // Names another host as the line service's.
  void use_host(const std::string& host) const { env_->write("../service.json", json{{"ip_info_host", host}}.dump()); }

  std::unique_ptr<testpeers::IpService> service;

 private:
  const qv::test::TestEnv* env_ = nullptr;
};

inline LandingItem landing_node(std::string id, std::string name, std::string server, uint16_t port,
                                std::string user = "", std::string pass = "", std::string protocol = "socks5") {
  LandingItem i;
  i.id = std::move(id);
  i.name = std::move(name);
  i.server = std::move(server);
  i.port = std::to_string(port);
  i.username = std::move(user);
  i.password = std::move(pass);
  i.protocol = std::move(protocol);
  return i;
}

}  // namespace qv::subs::test
