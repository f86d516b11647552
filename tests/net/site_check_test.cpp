// Site checks against nine local HTTPS sites with a test CA that the service settings name: status,
// redirect and stall decide ok and ms; the nine run side by side, directly or through the system
// proxy (tinyproxy here), and never through a proxy from the environment.
#include "core/site_check.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>

#include "local_server.h"
#include "net/net_fixture.h"
#include "net/proxy_fixture.h"
#include "rig.h"

namespace qv::core {
namespace {
using namespace std::chrono_literals;

struct Site {
  const char* key;
  int status;
  std::chrono::milliseconds delay;
  bool redirect;
  bool ok;
};

// key order as in the table; every one answers only its own path.
const Site kSites[] = {
    {"google", 204, 0ms, false, true},     {"github", 200, 1500ms, false, true},
    {"youtube", 200, 0ms, true, true},     {"chatgpt", 403, 0ms, false, false},
    {"claude", 503, 0ms, false, false},    {"gemini", 200, 5000ms, false, false},
    {"netflix", 200, 1500ms, false, true}, {"disney", 200, 0ms, false, true},
    {"prime", 200, 0ms, false, true},
};
const char* const kNames[] = {"Google", "GitHub",  "YouTube", "ChatGPT",    "Claude",
                              "Gemini", "Netflix", "Disney+", "Prime Video"};

class SiteChecks : public testing::Test {
 protected:
  void SetUp() override {
    cert = env.root() / "ca.pem";
    rig::make_test_cert(cert, env.root() / "key.pem");
    json settings{{"ca_file", cert.string()}};
    for (size_t i = 0; i < 9; ++i) {
      const Site& s = kSites[i];
      servers[i] = std::make_unique<httplib::SSLServer>(cert.c_str(), (env.root() / "key.pem").c_str());
      std::string path = i == 0 ? "/generate_204" : "/";
      servers[i]->Get(path, [this, s, i](const httplib::Request&, httplib::Response& res) {
        ++hits[i];
        std::this_thread::sleep_for(s.delay);
        if (s.redirect) return res.set_redirect("/final");
        res.status = s.status;
        if (s.status != 204) res.set_content("page", "text/html");
      });
      servers[i]->Get("/final", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("page", "text/html");
      });
      running[i] = std::make_unique<rig::Running<httplib::SSLServer>>(*servers[i]);
      settings[fmt::format("site_{}", s.key)] = fmt::format("127.0.0.1:{}", running[i]->port);
    }
    service = std::make_unique<net_test::ServiceFile>(env, settings);
  }
  void TearDown() override {
    for (const char* var : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) ::unsetenv(var);
  }
  // Runs the batch and checks every result; answers the wall time.
  std::chrono::milliseconds check_batch() {
    auto start = std::chrono::steady_clock::now();
    json r = run_site_checks();
    auto wall =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(r.size(), 9u);
    for (size_t i = 0; i < r.size() && i < 9; ++i) {
      SCOPED_TRACE(kSites[i].key);
      EXPECT_EQ(r[i]["key"], kSites[i].key);
      EXPECT_EQ(r[i]["name"], kNames[i]);
      EXPECT_EQ(r[i]["ok"], kSites[i].ok);
      uint64_t ms = r[i]["ms"];
      if (!kSites[i].ok)
        EXPECT_EQ(ms, 0u);
      else
        EXPECT_TRUE(ms >= static_cast<uint64_t>(kSites[i].delay.count()) && ms < 4000) << ms;
      EXPECT_EQ(r[i].size(), 4u);
    }
    return wall;
  }
  std::string log() const { return env.read("app.log"); }

  qv::test::TestEnv env;
  std::filesystem::path cert;
  std::unique_ptr<httplib::SSLServer> servers[9];
  std::unique_ptr<rig::Running<httplib::SSLServer>> running[9];
  std::atomic<int> hits[9] = {};
  std::unique_ptr<net_test::ServiceFile> service;
};

TEST_F(SiteChecks, NineAtOnceDirectlyThenThroughTheSystemProxy) {
  for (const char* var : {"https_proxy", "HTTPS_PROXY", "ALL_PROXY"}) ::setenv(var, "http://127.0.0.1:1", 1);
  auto wall = check_batch();
  // The stalled site is cut at 4 s and holds back no other; one after another would take 7 s.
  EXPECT_GE(wall, 3900ms);
  EXPECT_LT(wall, 5500ms);
  EXPECT_NE(log().find("[svc] 检测完成 可用 6/9 出口=直连\n"), std::string::npos) << log();

  auto proxy = rig::start_tinyproxy("127.0.0.1");
  ASSERT_TRUE(proxy) << proxy.error();
  std::string address = fmt::format("127.0.0.1:{}", (*proxy)->port());
  test_fixture::set_registry({1, address, "<local>"});
  check_batch();
  EXPECT_NE(log().find("[svc] 检测完成 可用 6/9 出口=" + address + "\n"), std::string::npos) << log();
}

TEST_F(SiteChecks, OneSiteByItsExactKey) {
  json one = service_check_one_job("github");
  EXPECT_EQ(one["ok"], true);
  EXPECT_GE(one["ms"].get<uint64_t>(), 1500u);
  for (const char* key : {"Google", "bing", ""}) {
    EXPECT_EQ(service_check_one_job(key), (json{{"key", key}, {"ms", 0}, {"name", key}, {"ok", false}}));
  }
  EXPECT_EQ(hits[0], 0) << "an unknown key sends nothing";
  EXPECT_EQ(log(), "") << "only the batch logs";

  // TLS stays verified: without the test CA no site is reachable.
  service.reset();
  service = std::make_unique<net_test::ServiceFile>(
      env, json{{"site_disney", fmt::format("127.0.0.1:{}", running[7]->port)}});
  EXPECT_EQ(service_check_one_job("disney")["ok"], false);
}

}  // namespace
}  // namespace qv::core
