#pragma once
// A private world with the stand-in core: its test switches and request log in the data directory,
// and the core stopped again when the test ends. Tests on these fixed ports take the CTest
// RESOURCE_LOCK core_ports.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/test_env.h"
#include "core/core_process.h"
#include "subs/sub_store.h"

namespace qv::core::test {

// Makes "s1" the active subscription, with yaml as its file (none: the file is missing).
inline void use_subscription(const qv::test::TestEnv& env, const std::optional<std::string>& yaml) {
  subs::SubIndex index;
  index.active = "s1";
  subs::Sub sub;
  sub.id = "s1";
  sub.name = "one";
  index.items.push_back(sub);
  subs::save_sub_index(subs::sub_index_path(), index);
  if (yaml) env.write("subs/s1.yaml", *yaml);
}

// A subscription whose one group, 中转, takes everything through a single SOCKS5 relay.
inline std::string relay_subscription(const std::string& server, uint16_t port) {
  return "proxies:\n  - {name: relay-1, type: socks5, server: " + server + ", port: " + std::to_string(port) +
         "}\nproxy-groups:\n  - {name: 中转, type: select, proxies: [relay-1]}\nrules:\n  - MATCH,中转\n";
}

class CoreTest : public testing::Test {
 protected:
  void SetUp() override { switches(json::object()); }
  void TearDown() override { stop_core(); }

  // minicore.json: read by the core at every start and request. The request log stays on.
  void switches(json s) const {
    s["request_log"] = true;
    env.write("minicore.json", json_pretty(s));
  }

  // The controller requests the core logged, in order: {"authorized","body","method","path"}.
  std::vector<json> requests() const {
    std::vector<json> out;
    std::string text = env.read("requests.log");
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
      out.push_back(json::parse(text.substr(start, nl - start)));
    return out;
  }
  void clear_requests() const { env.write("requests.log", ""); }
  std::vector<json> requests_to(std::string_view method, std::string_view path_prefix) const {
    std::vector<json> out;
    for (auto& r : requests())
      if (r["method"] == method && std::string_view(r["path"].get_ref<const std::string&>()).starts_with(path_prefix))
        out.push_back(r);
    return out;
  }

  std::string log() const { return env.read("app.log"); }
  bool logged(std::string_view line) const { return log().find(line) != std::string::npos; }

  qv::test::TestEnv env;
};

// Polls until pred holds or the limit passes; answers the last result.
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace qv::core::test
