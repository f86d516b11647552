// The update check and download against the fake update host: the manifest read with exact type
// checks, progress in whole steps, one failure per stage with the file left as it was, the size cap
// to the byte, and two downloads at once.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "account/update.h"
#include "common/call_command.h"
#include "common/sha256.h"
#include "service_world.h"

namespace qv::account {
namespace {

namespace fs = std::filesystem;
using test::count_of;

// Builds the bytes the fake host sends for a file given as size and prefix: the prefix, then 'x'
// up to the size. A size of 5 gives "MZxxx" and a size of 1 gives "M"; the min keeps the unsigned
// subtraction from wrapping in that second case.
std::string generated(uint64_t size, const std::string& prefix = "MZ") {
  return prefix.substr(0, size) + std::string(size - std::min<uint64_t>(size, prefix.size()), 'x');
}

std::string upper(std::string s) {
  // The cast to unsigned char comes first because toupper is undefined for a negative char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A test sets the host's files, manifest or faults through the fake, runs a check or download job,
// then compares the returned JSON, the progress events, the log and the files under the data
// folder.
class Update : public test::ServiceWorld {
 protected:
  // The update host serves only this file; the manifest is made from it unless given.
  void serve(const std::string& path, const json& spec, const std::optional<json>& manifest = std::nullopt) const {
    json files = fake->state()["update"]["files"];
    // Patching a path to null is what drops it from the host, so a file from an earlier call
    // cannot answer a later request. Only existing keys are assigned, so the loop does not grow
    // the object it walks.
    for (auto& [k, _] : files.items()) files[k] = nullptr;
    files[path] = spec;
    // A given manifest travels as text, not as a nested object, the same form manifest_text uses.
    // Without one, null clears whatever an earlier call left, and the fake goes back to building
    // its own.
    fake->patch_state({{"update", {{"files", files}, {"manifest", manifest ? json(json_compact(*manifest)) : json()}}}});
  }
  // Takes raw text so that a test can serve something that is not JSON at all. The served files
  // stay as they are.
  void manifest_text(const std::string& text) const { fake->patch_state({{"update", {{"manifest", text}}}}); }
  // Every field is valid and agrees with the bytes, so a test can spoil one field and know which
  // one caused the failure.
  json manifest_for(const std::string& file, const std::string& bytes, const std::string& version = "2.0.90") const {
    return {{"版本", version}, {"说明", "修复"}, {"大小", bytes.size()}, {"强制", false}, {"文件", file},
            {"sha256", sha256_hex(bytes)}};
  }
  void fault_file(const std::string& path, json f) const {
    f["server"] = "update";
    f["path"] = path;
    fake->fault(f);
  }

  // Events pile up across calls; a test that counts them over several downloads has to clear the
  // vector first.
  json download() {
    return update_download_job([this](const json& p) {
      // Two downloads may report from different threads, and an unguarded push_back on the shared
      // vector would be a data race.
      std::lock_guard g(mu);
      events.push_back(p);
    });
  }
  fs::path pending() const { return env.data() / "update" / "Quillvane.exe.new"; }

  std::mutex mu;
  std::vector<json> events;
};

TEST(UpdateVersion, DottedNumbersDecide) {
  struct {
    const char* latest;
    bool newer;
  } cases[] = {{"2.0.89", false}, {"2.0.89.1", true}, {"2.0.90", true}, {"2.0", false},   {"1.9.99", false},
               {"", false},       {"3", true},        {"v2.1", false},  {"2.1.x", true}, {" 2 . 1 ", true}};
  for (auto& c : cases) EXPECT_EQ(version_is_newer(c.latest, "2.0.89"), c.newer) << c.latest;
  EXPECT_EQ(take_first8("0123456789"), "01234567");
  // Eight characters are kept, not eight bytes: each of these takes three bytes in UTF-8, so a
  // byte cut would split the third one.
  EXPECT_EQ(take_first8("校验哈希失败了没有啊"), "校验哈希失败了没");
  EXPECT_EQ(take_first8("abc"), "abc");
}

TEST_F(Update, TheCheckReadsTheManifestWithExactTypes) {
  const json fail = {{"current", "2.0.89"}, {"ok", false}};
  // Holds the complete reply with its defaults, so each case names only the members that differ,
  // and an unexpected extra member still fails the comparison.
  auto ok = [](json members = json::object()) {
    json r = {{"current", "2.0.89"}, {"file", ""},  {"force", false}, {"hasUpdate", false}, {"latest", ""},
              {"notes", ""},         {"ok", true}, {"sha256", ""},   {"size", 0}};
    r.update(members);
    return r;
  };
  // A member of the wrong type falls back to its default without failing the check: the number 2.1
  // is no version, and the string "true" does not force. A size must be an integer that fits
  // int64, so 1.5e7 and 18446744073709551615 become 0, while -5 and INT64_MAX pass through. An
  // empty array counts as a manifest with no members.
  struct {
    std::string manifest;
    json want;  // an error text ends in "…" when only its start is fixed
  } cases[] = {
      {R"({"版本":"2.0.90","说明":"修复若干问题","大小":12345,"强制":true,"文件":"/files/x.exe","sha256":"ABCDEF"})",
       ok({{"file", "/files/x.exe"}, {"force", true}, {"hasUpdate", true}, {"latest", "2.0.90"}, {"notes", "修复若干问题"},
           {"sha256", "ABCDEF"}, {"size", 12345}})},
      {R"({"版本":"2.0.89"})", ok({{"latest", "2.0.89"}})},
      {"[]", ok()},
      {R"({"版本":2.1,"说明":null,"大小":-5,"强制":"true","文件":["x"],"sha256":7})", ok({{"size", -5}})},
      {R"({"大小":1.5e7})", ok()},
      {R"({"大小":18446744073709551615})", ok()},
      {R"({"大小":9223372036854775807})", ok({{"size", INT64_MAX}})},
      {"<html>not json</html>", fail},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    manifest_text(c.manifest);
    json r = update_check_job();
    if (c.want["ok"] == false) {
      // Only the start of the error is fixed, so it is checked here and removed before the rest is
      // compared whole.
      EXPECT_TRUE(r["error"].get<std::string>().starts_with("更新信息格式不对：")) << r;
      r.erase("error");
    }
    EXPECT_EQ(r, c.want);
  }
  for (auto& req : fake->requests("update")) EXPECT_EQ(req["target"], "/up/latest-v2.json");
  EXPECT_EQ(fake->requests("account").size(), 0u) << "QVANE_API_BASE does not move the update host";
}

TEST_F(Update, TheManifestIsTriedThreeTimes) {
  // Two failures leave the third and last attempt to succeed, so the check is still ok and the log
  // holds two failure lines.
  fake->fault({{"server", "update"}, {"path", "/up/latest-v2.json"}, {"kind", "status"}, {"status", 503}, {"times", 2}});
  json r = update_check_job();
  EXPECT_EQ(r["ok"], true) << r;
  EXPECT_EQ(count_of(log(), "次取清单失败：HTTP status 503"), 2u);
  EXPECT_EQ(count_of(log(), "[更新] 清单已取回 "), 1u);

  fake->fault({{"server", "update"}, {"path", "/up/latest-v2.json"}, {"kind", "close"}, {"times", 3}});
  r = update_check_job();
  EXPECT_EQ(r["ok"], false);
  std::string e = r["error"];
  EXPECT_TRUE(e.starts_with("连不上更新服务器（已重试 3 次）：") && e.ends_with("。如果开着代理，可先关闭代理再试")) << e;
  // The log still holds the first check. Attempts 1 and 2 failed in both checks and so appear
  // twice; attempt 3 failed only in the second.
  for (int n = 1; n <= 3; ++n) EXPECT_EQ(count_of(log(), fmt::format("[更新] 第 {}/3 次取清单失败：", n)), n < 3 ? 2u : 1u);
  EXPECT_EQ(count_of(log(), "[更新] 清单请求最终失败："), 1u);

  fake->fault({{"server", "update"}, {"path", "/up/latest-v2.json"}, {"kind", "status"}, {"status", 404}, {"times", 3}});
  json d = download();
  EXPECT_TRUE(d["error"].get<std::string>().starts_with("连不上更新服务器（已重试 3 次）：HTTP status 404")) << d;
  EXPECT_EQ(count_of(log(), "[更新] 失败于「取清单」：连不上更新服务器"), 1u);
  // The manifest stage comes before the connection to the file, so no progress, not even
  // "connected", is sent.
  EXPECT_TRUE(events.empty());
}

TEST_F(Update, AManifestPastItsLimitIsRefusedAtOnceAndNoErrorQuotesMuchOfIt) {
  const std::string over = "更新清单超过 1 MiB，已停止接收";
  const std::string open = R"({"版本":"2.0.90","说明":")";
  struct Case {
    json stream;
    std::string error;  // "" = the reader's text, at most 200 characters of it
  } cases[] = {
      {{{"bytes", 256u << 20}, {"prefix", open}}, over},
      {{{"bytes", 256u << 20}, {"prefix", open}, {"chunked", true}}, over},
      {{{"bytes", (1u << 20) + 1}, {"prefix", open}}, over},
      {{{"bytes", 1u << 20}, {"prefix", open}}, ""},  // the limit itself is read
      {{{"bytes", 300000}, {"prefix", "x"}}, ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.stream.dump());
    for (bool check : {true, false}) {
      json f = c.stream;
      f.update({{"server", "update"}, {"path", "/up/latest-v2.json"}, {"kind", "stream"}});
      fake->fault(f);
      fake->clear_requests();
      json r;
      size_t grew = test::growth_during([&] { r = check ? update_check_job() : download(); });
      ASSERT_EQ(r["ok"], false) << r.dump().substr(0, 300);
      std::string e = r["error"];
      EXPECT_LT(grew, 48u << 20) << "held " << (grew >> 20) << " MiB";
      EXPECT_EQ(fake->requests("update").size(), 1u);
      if (!check) {
        EXPECT_EQ(e, c.error.empty() ? "更新信息格式不对" : c.error);
        continue;
      }
      if (!c.error.empty()) {
        EXPECT_EQ(e, c.error);
        continue;
      }
      const std::string head = "更新信息格式不对：";
      ASSERT_TRUE(e.starts_with(head)) << e.substr(0, 300);
      EXPECT_LE(e.size() - head.size(), 200u * 3) << "at most 200 characters after the prefix: " << e.substr(0, 300);
    }
  }
  EXPECT_LT(log().size(), 64u << 10) << "the log quotes none of it";
}

TEST_F(Update, ADownloadReportsWholeStepsAndLeavesTheVerifiedFile) {
  // 600,000 is two steps of 262,144 plus 75,712 left over. That gives two step events, and the
  // remainder shows up only in the final "done" event.
  const uint64_t size = 600'000;
  serve("/files/Quillvane-2.0.90.exe", {{"size", size}, {"prefix", "MZ"}});
  // Proxies from the environment are never used: this one does not exist.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY"}) ::setenv(v, "http://127.0.0.1:1", 1);
  json r = download();
  // Cleared before the first assertion, so a failure there cannot leave the dead proxy set for
  // later tests.
  for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY"}) ::unsetenv(v);
  ASSERT_EQ(r["ok"], true) << r;
  const std::string bytes = generated(size);
  // The version here equals the running one, so the download job does not itself insist on a newer
  // version.
  EXPECT_EQ(r, json({{"ok", true}, {"path", pending().string()}, {"size", size}, {"version", "2.0.89"}}));
  EXPECT_EQ(events, (std::vector<json>{{{"got", 0}, {"phase", "connected"}, {"total", size}},
                                       {{"got", 262'144}, {"total", size}},
                                       {{"got", 524'288}, {"total", size}},
                                       {{"done", true}, {"got", size}, {"total", size}}}));
  EXPECT_EQ(test::slurp(pending()), bytes);
  // The version and the digest are left beside the file, each in a small text file of its own.
  EXPECT_EQ(env.read("update/version.txt"), "2.0.89");
  EXPECT_EQ(env.read("update/Quillvane.exe.new.sha256"), sha256_hex(bytes));
  std::string url = fake->origin("update") + "/files/Quillvane-2.0.90.exe";
  for (const char* line : {"[更新] 下载开始：取清单", "[更新] 下载完成 600000 字节"}) EXPECT_EQ(count_of(log(), line), 1u) << line;
  EXPECT_EQ(count_of(log(), "[更新] 下载 2.0.89 ← " + url), 1u);
  EXPECT_EQ(count_of(log(), "[更新] 已下载 2.0.89 → " + pending().string()), 1u);
}

TEST_F(Update, WhereTheFileIsFetchedFrom) {
  const std::string bytes = "MZ" + std::string(1000, 'z');
  struct {
    std::string file;
    std::string target;  // as the update host received it
  } cases[] = {
      {"/files/a.exe", "/files/a.exe"},
      {"files/a.exe", "/files/a.exe"},
      {"@127.0.0.1:9/a.exe", "/@127.0.0.1:9/a.exe"},
      {"", ""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.file);
    // An empty entry stands for a full URL, which is used as given.
    std::string file = c.file.empty() ? fake->origin("update") + "/files/a.exe" : c.file;
    serve("/files/a.exe", {{"text", bytes}}, manifest_for(file, bytes));
    fake->clear_requests();
    json r = download();
    json reqs = fake->requests("update");
    // The manifest comes first and the file second, so reqs[1] is the download itself.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1]["target"], c.target.empty() ? "/files/a.exe" : c.target);
    // The "@" path reaches the right host, but nothing is served under it, so that download has to
    // fail.
    EXPECT_EQ(r["ok"], c.target != "/@127.0.0.1:9/a.exe") << r;
  }
  // Letter case of the expected digest does not matter.
  json m = manifest_for("/files/a.exe", bytes);
  m["sha256"] = upper(m["sha256"]);
  serve("/files/a.exe", {{"text", bytes}}, m);
  EXPECT_EQ(download()["ok"], true);
}

TEST_F(Update, EachStageFailsWithItsOwnTextAndLeavesTheEarlierFile) {
  // 300,000 bytes pass one step of 262,144, so a body received whole sends three events:
  // connected, one step and done.
  const std::string bytes = generated(300'000);
  const std::string digest = sha256_hex(bytes);
  struct Case {
    const char* stage;
    std::function<void()> setup;
    std::string error;  // a prefix
    size_t events = 0;  // progress events sent before the failure
  };
  const std::string file = "/files/q.exe";
  json good = manifest_for(file, bytes);
  // Copies the good manifest and replaces only the named members, leaving the original intact for
  // the next case.
  auto with = [&](json patch) {
    json m = good;
    m.update(patch);
    return m;
  };
  // Cases run in the order of the stages. The body cut at 270,000 has passed one step, hence two
  // events. The digest cases count three, because "done" is sent before the digest is checked. A
  // digest of 31 characters is treated as missing, and one with a "0" appended still mismatches
  // although both shortened digests in the message look the same.
  const Case cases[] = {
      {"解析清单", [&] { manifest_text("{not json"); }, "更新信息格式不对"},
      {"解析清单", [&] { manifest_text("[]"); }, "更新信息缺版本号或文件名"},
      {"解析清单", [&] { serve(file, {{"text", bytes}}, with({{"版本", ""}})); }, "更新信息缺版本号或文件名"},
      {"解析清单", [&] { serve(file, {{"text", bytes}}, with({{"文件", 5}})); }, "更新信息缺版本号或文件名"},
      {"连接下载地址", [&] { serve(file, {{"text", bytes}}, with({{"文件", "/files/gone.exe"}})); },
       "下载失败：HTTP status 404"},
      {"连接下载地址", [&] { serve(file, {{"text", bytes}}, with({{"文件", "http://127.0.0.1:1/x.exe"}})); }, "下载失败："},
      {"读取数据",
       [&] {
         serve(file, {{"text", bytes}}, good);
         fault_file(file, {{"kind", "stream"}, {"bytes", 300'000}, {"prefix", "MZ"}, {"cut_at", 270'000}});
       },
       "下载中断（已收 270000 字节 / 共 300000）：", 2},
      {"校验哈希", [&] { serve(file, {{"text", bytes}}, with({{"sha256", nullptr}})); },
       "更新清单里没有 sha256，无法确认安装包完整，已拒绝", 3},
      {"校验哈希", [&] { serve(file, {{"text", bytes}}, with({{"sha256", digest.substr(0, 31)}})); },
       "更新清单里没有 sha256，无法确认安装包完整，已拒绝", 3},
      {"校验哈希", [&] { serve(file, {{"text", bytes}}, with({{"sha256", "0123456789" + digest.substr(10)}})); },
       "校验失败（期望 01234567 实得 " + digest.substr(0, 8) + "），已丢弃", 3},
      {"校验哈希", [&] { serve(file, {{"text", bytes}}, with({{"sha256", digest + "0"}})); },
       "校验失败（期望 " + digest.substr(0, 8) + " 实得 " + digest.substr(0, 8) + "），已丢弃", 3},
  };
  // An earlier download is put in place so that each failure can be shown to leave it untouched.
  env.write("update/Quillvane.exe.new", "MZ earlier");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    events.clear();
    c.setup();
    // Remembers where the log ends, so that the counts below see only this case's lines.
    size_t logged = log().size();
    json r = download();
    EXPECT_EQ(r["ok"], false) << r;
    std::string e = r.value("error", "");
    EXPECT_TRUE(e.starts_with(c.error)) << e;
    std::string lines = log().substr(logged);
    EXPECT_EQ(count_of(lines, "[更新] 失败于「"), 1u);
    // The logged line carries the stage and exactly the error text returned to the caller.
    EXPECT_EQ(count_of(lines, fmt::format("[更新] 失败于「{}」：{}\n", c.stage, e)), 1u);
    EXPECT_EQ(events.size(), c.events);
    EXPECT_EQ(env.read("update/Quillvane.exe.new"), "MZ earlier");
    EXPECT_FALSE(fs::exists(env.data() / "update" / "version.txt"));
  }
}

TEST_F(Update, TheFolderAndTheFileMustBeWritable) {
  const std::string bytes = generated(1000);
  serve("/files/q.exe", {{"text", bytes}});
  // A plain file under the folder's name makes creating the folder fail.
  env.write("update", "a file where the folder goes");
  json r = download();
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("建目录失败：")) << r;
  EXPECT_EQ(count_of(log(), "[更新] 失败于「建更新目录」："), 1u);

  fs::remove(env.data() / "update");
  // A directory in the place of Quillvane.exe.tmp blocks the write, yet the message names the
  // final path, which must not exist afterwards.
  fs::create_directories(env.data() / "update" / "Quillvane.exe.tmp");
  r = download();
  EXPECT_TRUE(r["error"].get<std::string>().starts_with("写 " + pending().string() + " 失败：")) << r;
  EXPECT_EQ(count_of(log(), "[更新] 失败于「写文件」："), 1u);
  EXPECT_FALSE(fs::exists(pending()));
}

TEST_F(Update, TheCapIsExactlyTwoHundredMebibytes) {
  for (uint64_t size : {kUpdateMaxBytes, kUpdateMaxBytes + 1}) {
    SCOPED_TRACE(size);
    events.clear();
    serve("/files/big.exe", {{"size", size}, {"prefix", "MZ"}});
    json r = download();
    if (size == kUpdateMaxBytes) {
      ASSERT_EQ(r["ok"], true) << r;
      EXPECT_EQ(fs::file_size(pending()), kUpdateMaxBytes);
      // 200 MiB is 800 steps of 262,144, so with "connected" and "done" there are 802 events. The
      // last step already reports the full size, and "done" still follows it.
      EXPECT_EQ(events.size(), 2 + kUpdateMaxBytes / kUpdateProgressStep);
      EXPECT_EQ(events.back(), json({{"done", true}, {"got", size}, {"total", size}}));
      // Removed so that the next round can prove that an oversized download leaves nothing behind.
      fs::remove(pending());
    } else {
      EXPECT_EQ(r, json({{"error", "下载超过 200 MB 上限，已中止（可能是清单写错了）"}, {"ok", false}}));
      EXPECT_FALSE(fs::exists(pending()));
      // The last event stands at the cap while the total is one byte more: the download is stopped
      // by the bytes received, not refused beforehand for its announced size.
      EXPECT_EQ(events.back(), json({{"got", kUpdateMaxBytes}, {"total", size}}));
    }
  }
}

TEST_F(Update, TwoDownloadsAtOnceLeaveOneIntactFile) {
  const uint64_t size = 3'000'000;
  serve("/files/q.exe", {{"size", size}, {"prefix", "MZ"}});
  json a, b;
  std::thread t1([&] { a = download(); });
  std::thread t2([&] { b = download(); });
  t1.join();
  t2.join();
  EXPECT_EQ(a["ok"], true) << a;
  EXPECT_EQ(b["ok"], true) << b;
  // Writes mixed from both threads would change the digest even if the length came out right.
  EXPECT_EQ(sha256_hex(test::slurp(pending())), sha256_hex(generated(size)));
  // One after the other: the second starts once the first has written its file.
  std::string l = log();
  auto first_done = l.find("[更新] 已下载");
  // Searching from one past the first start line finds the second. If the jobs overlapped, it
  // would come before the first "finished" line.
  auto second_start = l.find("[更新] 下载开始", l.find("[更新] 下载开始") + 1);
  EXPECT_LT(first_done, second_start);
}

TEST_F(Update, ThroughTheCommandTable) {
  auto v = test::call_command("app_version", json::object());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, "2.0.89");
  manifest_text(R"({"版本":"2.0.90"})");
  auto c = test::call_command("update_check", json::object());
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)["hasUpdate"], true);
  // An empty array parses but has neither version nor file name, so the download ends before it
  // connects to any file.
  manifest_text("[]");
  auto d = test::call_command("update_download", json::object());
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, json({{"error", "更新信息缺版本号或文件名"}, {"ok", false}}));
  // A job that ends in a fault still answers in the result's own shape.
  auto faulted = [](const char* name) { return app::find_command(name)->on_fault("boom"); };
  EXPECT_EQ(*faulted("update_check"), json({{"error", "boom"}, {"ok", false}}));
  // The download adds its own prefix to the fault text and also logs it, while the check passes
  // the text on bare.
  EXPECT_EQ(*faulted("update_download"), json({{"error", "下载线程异常：boom"}, {"ok", false}}));
  EXPECT_EQ(count_of(log(), "[更新] 下载线程异常：boom"), 1u);
}

}  // namespace
}  // namespace qv::account
