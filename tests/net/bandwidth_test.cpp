// The line test and the per-node measurement against local origins that serve a set number of bytes
// at a set pace, fail with a status, or stream without end; the proxy is the system's (tinyproxy
// here) or the one a node listener stands for.
#include "core/bandwidth.h"

#include <fmt/format.h>
#include <stdlib.h>

#include <cmath>
#include <mutex>
#include <regex>

#include "core/config.h"
#include "local_server.h"
#include "net/net_fixture.h"
#include "net/proxy_fixture.h"
#include "rig.h"
#include "subs/landing_store.h"

namespace qv::core {
namespace {
using namespace std::chrono_literals;

// What one request gets: an error status, or a body of `bytes` (endless: without end) sent in
// 16 KiB pieces at `rate` bytes a second (0: as fast as it goes).
struct Script {
  // Any status other than 200 makes serve ignore the remaining fields.
  int status = 200;
  uint64_t bytes = 0;
  bool endless = false;
  uint64_t rate = 0;
};

// Serves scripted answers to any GET path and records the target and client address of the
// requests. Server threads write those lists while the test reads them, so both sides take m_.
class ScriptedOrigin {
 public:
  explicit ScriptedOrigin(std::function<Script(const httplib::Request&)> pick) : pick_(std::move(pick)) {
    srv_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard g(m_);
        targets_.push_back(req.target);
        peers_.push_back(req.remote_addr);
      }
      // Runs after the lock is released, and after the request was recorded, so a refused request
      // shows up in targets() too.
      serve(pick_(req), res);
    });
    run_ = std::make_unique<rig::Running<httplib::Server>>(srv_);
  }
  explicit ScriptedOrigin(Script s) : ScriptedOrigin([s](const httplib::Request&) { return s; }) {}
  std::string host() const { return fmt::format("127.0.0.1:{}", run_->port); }
  // Returns a copy made under the lock, so the caller can inspect it while requests still arrive.
  std::vector<std::string> targets() const {
    std::lock_guard g(m_);
    return targets_;
  }
  std::vector<std::string> peers() const {
    std::lock_guard g(m_);
    return peers_;
  }

 private:
  static void serve(const Script& s, httplib::Response& res) {
    if (s.status != 200) {
      res.status = s.status;
      res.set_content("unavailable", "text/plain");
      return;
    }
    // Takes the script by value because httplib calls the providers after serve has returned. A
    // failed write, as when the client hangs up, returns false and ends the transfer.
    auto piece = [s](uint64_t left, httplib::DataSink& sink) {
      static const std::string block(16384, 'x');
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      if (!sink.write(block.data(), n)) return false;
      // The pause follows from the bytes just sent: 16384 bytes at 256'000 a second give 64 ms.
      if (s.rate) std::this_thread::sleep_for(std::chrono::microseconds(n * 1'000'000 / s.rate));
      return true;
    };
    // Chunked encoding needs no length up front. With UINT64_MAX left, a piece is always a full
    // block, so the stream runs until the client stops reading.
    if (s.endless) {
      res.set_chunked_content_provider("application/octet-stream", [piece](size_t, httplib::DataSink& sink) {
        return piece(UINT64_MAX, sink);
      });
      return;
    }
    // httplib calls this with a growing offset until s.bytes have been sent. For 300'000 bytes
    // that makes 18 full blocks and a last piece of 5088.
    res.set_content_provider(
        s.bytes, "application/octet-stream",
        [piece, s](size_t offset, size_t, httplib::DataSink& sink) { return piece(s.bytes - offset, sink); });
  }
  std::function<Script(const httplib::Request&)> pick_;
  httplib::Server srv_;
  std::unique_ptr<rig::Running<httplib::Server>> run_;
  mutable std::mutex m_;
  std::vector<std::string> targets_, peers_;
};

const std::string kIso = "/ubuntu-releases/22.04/ubuntu-22.04.5-live-server-amd64.iso";

// The order of the arguments is the order in which the sources are tried.
json line_sources(const ScriptedOrigin& a, const ScriptedOrigin& b, const ScriptedOrigin& c) {
  return {{"speedtest_host", a.host()}, {"mirror_host_1", b.host()}, {"mirror_host_2", c.host()}};
}

TEST(LineTest, TheFirstSourceThatDeliversEnoughIsMeasured) {
  // The sizes probe the least amount that counts: 300'000 bytes and 524'287, one short of 512 KiB,
  // are too little, while 1 MiB is enough.
  struct Case {
    const char* what;
    Script a, b, c;
    std::string src;  // "" when every source fails
    uint64_t bytes;
  } cases[] = {
      {"an error status moves on",
       {.status = 503},
       {.bytes = 1 << 20},
       {.bytes = 1 << 20},
       "华为云镜像",
       1 << 20},
      {"300 KB then the end is too little",
       {.bytes = 300'000},
       {.status = 404},
       {.bytes = 2 << 20},
       "网易镜像",
       2 << 20},
      {"nothing delivers", {.status = 503}, {.bytes = 524'287}, {.status = 500}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qv::test::TestEnv env;
    ScriptedOrigin a(c.a), b(c.b), o3(c.c);
    net_test::ServiceFile service(env, line_sources(a, b, o3));
    auto r = bandwidth_test("down");
    // The first source fails in all three cases, so both it and the second must have been asked
    // exactly once. 104857600 is 100 MiB.
    EXPECT_EQ(a.targets(), std::vector<std::string>{"/__down?bytes=104857600"});
    EXPECT_EQ(b.targets(), std::vector<std::string>{kIso});
    if (c.src.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), "所有测速源都不可达（检查网络或代理是否可用）");
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    // Compares the full key set, so an added field fails the test as well as a missing one.
    std::set<std::string> keys;
    for (auto& [k, v] : r->items()) keys.insert(k);
    EXPECT_EQ(keys, (std::set<std::string>{"bytes", "elapsed_ms", "limited", "mbps", "ms", "src"}));
    EXPECT_EQ((*r)["src"], c.src);
    EXPECT_EQ((*r)["bytes"], c.bytes);
    EXPECT_EQ((*r)["limited"], false);
    double mbps = (*r)["mbps"];
    // The rate must already be rounded to one decimal, which lets the log check below print it
    // with .1f and find the same number.
    EXPECT_EQ(mbps, std::round(mbps * 10) / 10);
    EXPECT_LE((*r)["ms"].get<uint64_t>(), (*r)["elapsed_ms"].get<uint64_t>());
    EXPECT_NE(env.read("app.log").find(fmt::format("[speed] 下行 {:.1f} Mbps · {} · ", mbps, c.src)),
              std::string::npos)
        << env.read("app.log");
    EXPECT_NE(env.read("app.log").find(fmt::format("s · {}\n", c.bytes)), std::string::npos);
  }
}

TEST(LineTest, StopsAtOneHundredMebibytesAndAfterEightSeconds) {
  qv::test::TestEnv env;
  // 300 MiB are on offer, so the client has to end the transfer itself at 100 MiB.
  ScriptedOrigin big({.bytes = 300ull << 20}), none({.status = 503});
  net_test::ServiceFile service(env, line_sources(big, none, none));
  auto fast = bandwidth_test("down");
  ASSERT_TRUE(fast) << fast.error();
  EXPECT_GE((*fast)["bytes"].get<uint64_t>(), 104'857'600u);
  // The stop comes between reads, so the last one may overshoot; less than 64 KiB of that is
  // accepted.
  EXPECT_LT((*fast)["bytes"].get<uint64_t>(), 104'857'600u + 65'536);
  EXPECT_EQ((*fast)["limited"], false);

  // 256 KB a second without end: cut by the time limit, the rate from what came.
  ScriptedOrigin slow({.endless = true, .rate = 256'000});
  net_test::ServiceFile slow_service(env, line_sources(slow, none, none));
  auto cut = bandwidth_test("down");
  ASSERT_TRUE(cut) << cut.error();
  EXPECT_EQ((*cut)["limited"], true);
  uint64_t elapsed = (*cut)["elapsed_ms"], bytes = (*cut)["bytes"];
  EXPECT_GE(elapsed, 8000u);
  EXPECT_LT(elapsed, 9500u);
  // Bits per millisecond divided by 1000 are megabits per second: 2'048'000 bytes in 8000 ms give
  // 2.048, reported as 2.0. The tolerance covers the rounding to one decimal.
  EXPECT_NEAR((*cut)["mbps"].get<double>(), bytes * 8.0 / elapsed / 1000, 0.11);
  EXPECT_EQ((*cut)["src"], "Cloudflare");
}

TEST(LineTest, GoesThroughTheSystemProxyAndNeverTheEnvironments) {
  qv::test::TestEnv env;
  ScriptedOrigin origin({.bytes = 1 << 20});
  net_test::ServiceFile service(env, line_sources(origin, origin, origin));
  auto proxy = rig::start_tinyproxy("127.0.0.4");
  ASSERT_TRUE(proxy) << proxy.error();
  // Nothing is expected to answer on port 1, so a client that honoured these variables would fail
  // both tests below.
  for (const char* var : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"}) ::setenv(var, "http://127.0.0.1:1", 1);
  test_fixture::set_registry({1, fmt::format("127.0.0.4:{}", (*proxy)->port()), ""});
  ASSERT_TRUE(bandwidth_test("down"));
  test_fixture::set_registry({0, "", ""});
  ASSERT_TRUE(bandwidth_test("down"));
  // The environment belongs to the whole process, so the variables must go before other tests run.
  for (const char* var : {"http_proxy", "HTTP_PROXY", "ALL_PROXY"}) ::unsetenv(var);
  EXPECT_EQ(origin.peers(), (std::vector<std::string>{"127.0.0.4", "127.0.0.1"}));

  auto up = bandwidth_test("up");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error(), "当前只支持下行测速");
  // Still two peers: the upload direction is refused before any request goes out.
  EXPECT_EQ(origin.peers().size(), 2u);
}

// The per-node measurement through an HTTP proxy on loopback, as a node listener would be.
TEST(NodeRate, OnlyTheFirstAnsweringSourceIsMeasured) {
  auto proxy = rig::start_tinyproxy("127.0.0.1");
  ASSERT_TRUE(proxy) << proxy.error();
  uint16_t port = (*proxy)->port();
  struct Case {
    const char* what;
    Script first, second;
    bool scores;
    size_t requests;  // at the speed-test host
  } cases[] = {
      {"an error status tries the next", {.status = 503}, {.bytes = 1 << 20}, true, 2},
      {"20 KB in 2 s scores 0 without trying others",
       {.bytes = 20'480, .rate = 10'240},
       {.bytes = 1 << 20},
       false,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    qv::test::TestEnv env;
    // The first request asks for 2 MiB, so the bytes parameter tells it from the smaller retry.
    ScriptedOrigin speed([&](const httplib::Request& req) {
      return req.get_param_value("bytes") == "2097152" ? c.first : c.second;
    });
    ScriptedOrigin alt({.bytes = 1 << 20});
    net_test::ServiceFile service(env,
                                  {{"speedtest_host", speed.host()}, {"speedtest_alt_host", alt.host()}});
    uint64_t rate = bw_node_test(port);
    EXPECT_EQ(rate > 0, c.scores) << rate;
    auto targets = speed.targets();
    ASSERT_EQ(targets.size(), c.requests);
    // Neither case may reach the alternative host, because one of the requests to the speed-test
    // host gets an answer.
    EXPECT_TRUE(alt.targets().empty());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(targets[0], m, std::regex(R"(/__down\?bytes=2097152&r=(\d+))")))
        << targets[0];
    std::string log = env.read("app.log");
    if (c.requests == 2) {
      // The retry carries the first request's r plus 7, so 1000 would be followed by 1007. The
      // number is captured from the first target because it is not known beforehand.
      EXPECT_EQ(targets[1], fmt::format("/__down?bytes=1048576&r={}", std::stoull(m[1]) + 7));
      EXPECT_NE(log.find(fmt::format("[bw] 端口 {} 源不可用：HTTP status 503", port)), std::string::npos)
          << log;
      EXPECT_NE(log.find(fmt::format("[bw] 端口 {} → 1048576 字节 / ", port)), std::string::npos) << log;
      EXPECT_NE(log.find(fmt::format(" = {} B/s", rate)), std::string::npos) << log;
    } else {
      EXPECT_NE(log.find(fmt::format("[bw] 端口 {} → 20480 字节 / ", port)), std::string::npos) << log;
      EXPECT_NE(log.find(" = 0 B/s"), std::string::npos) << log;
    }
  }
}

TEST(NodeRate, NoAnswerAnywhereScoresZero) {
  qv::test::TestEnv env;
  ScriptedOrigin alt({.status = 502});
  // Nothing listens on the free port, so the speed-test host fails on connecting while the
  // alternative answers with an error status. Both kinds must count as unavailable.
  net_test::ServiceFile service(env, {{"speedtest_host", fmt::format("127.0.0.1:{}", rig::free_port())},
                                      {"speedtest_alt_host", alt.host()}});
  EXPECT_EQ(node_download_rate(std::nullopt, 20001), 0u);
  std::string log = env.read("app.log");
  size_t lines = 0;
  // Stepping one past the last hit lets find move on to the next line. Three are expected: two
  // attempts at the speed-test host and one at the alternative.
  for (size_t at = 0; (at = log.find("[bw] 端口 20001 源不可用：", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 3u) << log;
  EXPECT_EQ(alt.targets().size(), 1u);
  EXPECT_TRUE(alt.targets()[0].starts_with("/1MB.zip?r=")) << alt.targets()[0];
  EXPECT_EQ(bw_node_test(0), 0u);
}

TEST(NodeListeners, RefusedWhileLandingIsOn) {
  qv::test::TestEnv env;
  subs::save_landing_store(subs::landing_store_path(), subs::LandingStore{true, "", {}});
  {
    // The lock ends with this block, before bw_node_prepare runs. The entry is a marker that shows
    // whether the refused call touched the listeners.
    std::lock_guard lk(BW_TEST_LISTENERS.mu);
    BW_TEST_LISTENERS.value = {{"kept", 20001}};
  }
  auto r = bw_node_prepare({"A"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "落地 IP 已开启：带宽测速会临时用节点 IP 下载数据，已禁用。要测速请先关闭落地");
  std::lock_guard lk(BW_TEST_LISTENERS.mu);
  EXPECT_EQ(BW_TEST_LISTENERS.value.size(), 1u);
  // The list is global, so the marker is removed to keep it out of later tests.
  BW_TEST_LISTENERS.value.clear();
}

}  // namespace
}  // namespace qv::core
