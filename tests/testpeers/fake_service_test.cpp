// The fake service's own interface, which other tests build on: the faults not exercised by the
// client tests, the update host's files and manifest, the state patch, and ending with its parent.
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/text.h"
#include "os/process.h"
#include "rig.h"

namespace qv::rig {
namespace {

using namespace std::chrono_literals;

class Fake : public ::testing::Test {
 protected:
  void SetUp() override {
    // The service is started afresh for each test, so faults, patches and recorded requests don't
    // carry over. A fatal failure here keeps the test body from running, so the tests can use
    // `fake` without a null check.
    auto f = FakeService::start();
    ASSERT_TRUE(f) << f.error();
    fake = std::move(*f);
  }
  // The default timeout is ample for plain requests; the fault test passes a shorter one to cut a
  // stall off.
  HttpResult get(const std::string& role, const std::string& path, long timeout_ms = 5000) const {
    HttpOptions o;
    o.timeout_ms = timeout_ms;
    return http(fake->origin(role) + path, o);
  }
  std::unique_ptr<FakeService> fake;
};

std::string sha256_hex(std::string_view bytes) {
  unsigned char d[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

TEST_F(Fake, FaultsAnswerOnceEachInTheirOwnWay) {
  const std::string p = "/up/latest-v2.json";
  struct {
    json what;
    long status;       // 0: no reply
    size_t body_size;  // of what arrived
    bool error;
  } cases[] = {
      {{{"kind", "stream"}, {"bytes", 300000}, {"prefix", "MZ"}}, 200, 300000, false},
      {{{"kind", "stream"}, {"bytes", 300000}, {"cut_at", 1000}}, 200, 1000, true},
      {{{"kind", "stall"}, {"ms", 3000}, {"status", 200}, {"body", std::string(100, 'b')}, {"send", 10}}, 200, 10, true},
      {{{"kind", "delay"}, {"ms", 300}, {"status", 418}, {"body", "teapot"}}, 418, 6, false},
      {{{"kind", "status"}, {"status", 503}, {"body", {{"msg", "维护"}}}}, 503, 16, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what.dump());
    c.what["server"] = "update";
    c.what["path"] = p;
    // Each fault is set just before the one request that uses it up, so a fault left over would
    // show in the next case.
    fake->fault(c.what);
    // 1000 ms lies between the 300 ms delay, which must still get its answer, and the 3000 ms
    // stall, which must end in an error with 10 of its 100 bytes received.
    auto r = get("update", p, 1000);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body.size(), c.body_size);
    EXPECT_EQ(!r.error.empty(), c.error) << r.error;
    if (c.what.value("prefix", "") == "MZ") EXPECT_TRUE(r.body.starts_with("MZx"));
  }
  // Used up: the normal manifest again.
  auto r = get("update", p);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(json::parse(r.body)["版本"], "2.0.89");
  // Requests answered by a fault are recorded too: five cases and the last plain one make 6.
  EXPECT_EQ(fake->requests("update").size(), std::size(cases) + 1);
}

TEST_F(Fake, TheManifestDescribesTheFirstFileWhateverItsForm) {
  fake->patch_state({{"update", {{"files", {{"/files/Quillvane.exe", {{"size", 1 << 20}, {"prefix", "MZ"}}}}}}}});
  json m = json::parse(get("update", "/up/latest-v2.json").body);
  auto file = get("update", m["文件"].get<std::string>());
  ASSERT_EQ(file.status, 200);
  EXPECT_EQ(m["大小"], file.body.size());
  EXPECT_EQ(m["sha256"], sha256_hex(file.body));

  // A manifest given as text is served as it stands, here in place of the generated object.
  fake->patch_state({{"update", {{"manifest", "[]"}}}});
  EXPECT_EQ(get("update", "/up/latest-v2.json").body, "[]");
  fake->patch_state({{"update", {{"manifest", nullptr}}}});
  EXPECT_NE(get("update", "/up/latest-v2.json").body, "[]");
}

TEST_F(Fake, ItEndsOnceItsParentIsGone) {
  // The shell prints the service's pid, stays its parent for half a second, then exits. The
  // service's own output is discarded, so that only the pid is captured.
  auto shell = os::run_captured("/bin/sh", {"-c", std::string(QV_RUNTIME_DIR) + "/qv-service >/dev/null 2>&1 & echo $!; sleep 0.5"},
                                std::chrono::milliseconds(5000));
  ASSERT_TRUE(shell) << shell.error();
  auto pid = parse_u64(trim(shell->out));
  ASSERT_TRUE(pid) << shell->out;
  // A zombie counts as ended, since it may wait long to be reaped. The command name in stat may
  // itself hold ")", hence the search from the right: in "12 (a) S 1" the state is two characters
  // after the last one.
  auto running = [&] {
    std::ifstream stat("/proc/" + std::to_string(*pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    auto close = line.rfind(')');
    return close != std::string::npos && line.substr(close + 2, 1) != "Z";
  };
  auto until = std::chrono::steady_clock::now() + 5s;
  while (running() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(running());
}

}  // namespace
}  // namespace qv::rig
