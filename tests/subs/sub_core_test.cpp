// Subscriptions reaching the running stand-in core: an added subscription's nodes show up in the
// core through the hot reload; deleting the last one stops the core. Uses the fixed core ports.
#include <gtest/gtest.h>

#include "common/test_env.h"
#include "core/controller.h"
#include "core/core_process.h"
#include "subs/sub_commands.h"
#include "subs/sub_server.h"
#include "subs/sub_store.h"

namespace qv::subs {
namespace {

// The names hold non-ASCII characters and a space, so they must pass unchanged through the store,
// the configuration file and the core's answers.
const std::string YAML =
    "proxies:\n"
    "  - {name: 东京 01, type: socks5, server: 127.0.0.9, port: 1080}\n"
    "  - {name: 大阪 02, type: http, server: 127.0.0.9, port: 8080}\n"
    "proxy-groups:\n"
    "  - {name: 节点选择, type: select, proxies: [东京 01, 大阪 02]}\n"
    "rules:\n"
    "  - MATCH,节点选择\n";

class SubCore : public ::testing::Test {
 protected:
  void SetUp() override {
    // No name header is sent, so the entry is named after host and port.
    srv_.http.Get("/sub", [](const httplib::Request&, httplib::Response& w) { w.set_content(YAML, "text/yaml"); });
    srv_.start();
  }
  // Runs even when an ASSERT ends the test early, and before env_ is destroyed, so no core is left
  // holding the fixed ports or using a removed data directory.
  void TearDown() override { core::stop_core(); }
  test::TestEnv env_;
  test_server::SubServer srv_;
};

TEST_F(SubCore, AddedNodesReachTheRunningCoreAndTheLastDeleteStopsIt) {
  auto pid = core::start_core();
  ASSERT_TRUE(pid) << pid.error();
  auto before = core::nodes_list();
  ASSERT_TRUE(before) << before.error();
  // Taken before the import, so the node found later must have come from it.
  EXPECT_FALSE(json_materialize(*before).contains("东京 01"));

  auto r = sub_add(srv_.url("/sub"), std::nullopt);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "已导入「127.0.0.1:" + srv_.url("").substr(17) + "」· 2 个节点 · 已热重载配置");
  auto listed = core::nodes_list();
  ASSERT_TRUE(listed) << listed.error();
  json nodes = json_materialize(*listed);
  EXPECT_TRUE(nodes.contains("东京 01"));
  EXPECT_TRUE(nodes.contains("大阪 02"));
  // The group's members must keep the order of the YAML.
  EXPECT_EQ(nodes["节点选择"]["all"], (json{"东京 01", "大阪 02"}));
  EXPECT_EQ(core::core_child_pid(), *pid) << "a hot reload keeps the same core";

  // Nothing is left to run with, so this delete must also stop the core and remove its
  // configuration.
  EXPECT_EQ(sub_delete(load_sub_index().active), "已删除，没有剩余订阅");
  EXPECT_FALSE(core::core_alive());
  EXPECT_FALSE(std::filesystem::exists(env_.data() / "config.yaml"));
}

}  // namespace
}  // namespace qv::subs
