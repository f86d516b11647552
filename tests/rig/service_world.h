#pragma once
// A test world wired to the fake service: its own data directory and OS state (TestEnv), the fake on
// free ports, QVANE_API_BASE at its account API and service.json at its resource and update hosts.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "common/test_env.h"
#include "core/sysproxy.h"
#include "os/registry.h"
#include "rig.h"

namespace qv::test {

class ServiceWorld : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = rig::FakeService::start();
    ASSERT_TRUE(f) << f.error();
    fake = std::move(*f);
    write_service_file(fake->service_json());
    ::setenv("QVANE_SERVICE_FILE", (env.root() / "service.json").c_str(), 1);
    ::setenv("QVANE_API_BASE", fake->account_base().c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : {"QVANE_SERVICE_FILE", "QVANE_API_BASE"}) ::unsetenv(v);
  }

  void write_service_file(const std::string& text) const { env.write("../service.json", text); }
  // The run log's lines so far (app.log: tests choose no run log).
  std::string log() const { return env.read("app.log"); }
  // The system proxy in the registry stand-in: the fake's recording proxy, or off.
  void system_proxy(bool on) const {
    ASSERT_TRUE(os::registry_set_dword(core::kInternetSettingsKey, "ProxyEnable", on ? 1 : 0));
    ASSERT_TRUE(os::registry_set_string(core::kInternetSettingsKey, "ProxyServer",
                                        "127.0.0.1:" + std::to_string(fake->port("proxy"))));
  }

  TestEnv env;
  std::unique_ptr<rig::FakeService> fake;
};

// How many times needle occurs in hay.
inline size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace qv::test
