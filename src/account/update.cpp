/*
 * Checks whether a newer program version exists and downloads it. Both jobs start from the
 * manifest that fetch_update_manifest returns. The download then collects the file in memory
 * through a Receiver, compares its SHA-256 with the manifest's, and only after a match writes the
 * file and its digest to the update folder. Failures come back as JSON with ok false and a
 * message. Downloads hold one mutex for their whole run; a check takes no lock.
 */
#include "account/update.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <thread>

#include "common/sha256.h"
#include "common/text.h"
#include "host/app_config.h"
#include "host/events.h"
#include "os/file.h"
#include "os/http.h"
#include "os/paths.h"
#include "shell/files.h"
#include "shell/log.h"
#include "shell/service.h"

namespace qv::account {
namespace fs = std::filesystem;
namespace http = os::http;
using namespace std::chrono_literals;
namespace {

// Caps what is reserved up front, since the manifest's size is only a claim: a claimed 1 GiB
// reserves 64 MiB, and the buffer grows from there as data arrives.
constexpr uint64_t kInitialBuffer = 64ull << 20;

// Two downloads would share the temporary sibling of the file they both write.
std::mutex UPDATE_DOWNLOAD_LOCK;

void log(std::string_view msg) { shell::append_app_log(msg); }

std::string update_host() { return shell::service_setting("update_host"); }

const json& member(const json& object, const char* key) {
  // One shared null stands for every absent member, so a reference can be returned without
  // copying. Otherwise the reference points into object, which must outlive it.
  static const json none;
  if (!object.is_object()) return none;
  auto it = object.find(key);
  return it == object.end() ? none : *it;
}

// A missing member and one of another type both read as "", so callers need to test only for
// empty.
std::string text_member(const json& m, const char* key) {
  const json& v = member(m, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

size_t utf8_length(std::string_view s) {
  // Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx: "版本" is six bytes and
  // counts as 2.
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// "文件" as an address: absolute when it begins with http, else a path on the update host. A path
// without its leading "/" gets one, so it can never run into the host name.
std::string file_url(const std::string& file) {
  if (file.size() > 3 && file.starts_with("http")) return file;
  return update_host() + (file.starts_with('/') ? "" : "/") + file;
}

// The bytes of a download and when progress was last told.
struct Receiver {
  const ProgressSink& progress;
  // Stays 0 when the manifest gives no unsigned size. It is only reported and used for the
  // reserve, never compared with got.
  uint64_t total = 0;
  std::string bytes;
  uint64_t got = 0;   // bytes taken, in whole chunks until the end
  uint64_t last = 0;  // got at the last event
  bool connected = false;
  bool over_cap = false;

  // Takes one chunk of up to kUpdateChunk bytes already in the buffer; false past the cap.
  bool take(uint64_t n) {
    // got is raised before the test, so exactly kUpdateMaxBytes still passes. Past that, bytes is
    // cut back to got - n, the part accepted before this chunk.
    got += n;
    if (got > kUpdateMaxBytes) {
      over_cap = true;
      bytes.resize(got - n);
      return false;
    }
    // Events are at least kUpdateProgressStep bytes apart, however small the chunks are.
    if (got - last >= kUpdateProgressStep) {
      progress({{"got", got}, {"total", total}});
      last = got;
    }
    return true;
  }
  // Network pieces come in any size, but got moves in whole chunks. If two and a half chunks are
  // waiting, take runs twice and the half stays in bytes, uncounted, until a later add or finish.
  bool add(std::string_view data) {
    bytes.append(data);
    while (bytes.size() - got >= kUpdateChunk)
      if (!take(kUpdateChunk)) return false;
    return true;
  }
  // Counts the tail of less than one chunk that add left over. That tail can still cross the cap,
  // so the result must be checked.
  bool finish() { return bytes.size() == got || take(bytes.size() - got); }
};

}  // namespace

std::string app_version() { return std::string(host::kVersion); }

// Asks whether current sorts before latest, number by number, hence b comes first: 1.10 is newer
// than 1.9 because 10 > 9. When one list is the beginning of the other, the longer one is newer.
bool version_is_newer(std::string_view latest, std::string_view current) {
  if (latest.empty()) return false;
  auto a = shell::parse_dotted_numbers(latest), b = shell::parse_dotted_numbers(current);
  return std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
}

expected<std::string, ManifestFailure> fetch_update_manifest() {
  std::string error;
  for (int n = 1; n <= 3; ++n) {
    if (n > 1) std::this_thread::sleep_for(1s);
    http::Request req;
    req.url = update_host() + "/up/latest-v2.json";
    req.timeout = 15s;
    req.connect_timeout = 30s;
    req.follow_redirects = true;
    req.fail_on_error_status = true;
    req.max_body = kManifestMaxBytes;
    auto r = http::perform(req);
    // A manifest over the limit is not retried, and the true flag lets callers show this text
    // without the wording about a failed connection.
    if (!r && r.error().too_large) {
      std::string text = fmt::format("更新清单超过 {} MiB，已停止接收", kManifestMaxBytes >> 20);
      log("[更新] " + text);
      return unexpected(ManifestFailure{std::move(text), true});
    }
    // A reply below 400 whose body broke off counts as an empty manifest.
    if (r || (r.error().status > 0 && r.error().status < 400)) {
      // The empty text then fails in the caller's JSON parsing, so it is reported as a bad format
      // and not as an unreachable server.
      std::string text = r ? std::move(r->body) : std::string();
      log(fmt::format("[更新] 清单已取回 {} 字节", text.size()));
      return text;
    }
    error = r.error().text;
    log(fmt::format("[更新] 第 {}/3 次取清单失败：{}", n, error));
  }
  return unexpected(ManifestFailure{error});
}

json update_check_job() {
  const std::string current = app_version();
  log("[更新] 检查开始");
  log("[更新] 请求更新清单…");
  auto text = fetch_update_manifest();
  if (!text && text.error().too_large) return {{"current", current}, {"error", text.error().text}, {"ok", false}};
  if (!text) {
    log(fmt::format("[更新] 清单请求最终失败：{}", text.error().text));
    return {{"current", current},
            {"error", fmt::format("连不上更新服务器（已重试 3 次）：{}。如果开着代理，可先关闭代理再试", text.error().text)},
            {"ok", false}};
  }
  auto read = json_read(*text);
  if (!read) return {{"current", current}, {"error", "更新信息格式不对：" + json_read_failure_text(read.error())}, {"ok", false}};
  json m = std::move(*read);
  const json& size = member(m, "大小");
  int64_t size_value = 0;
  // An unsigned value above the int64_t maximum becomes 0, as does a missing, fractional or text
  // size; a negative integer passes through unchanged.
  if (size.is_number_unsigned())
    size_value = size.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? size.get<int64_t>() : 0;
  else if (size.is_number_integer())
    size_value = size.get<int64_t>();
  const json& force = member(m, "强制");
  std::string latest = text_member(m, "版本");
  // A manifest without a version still answers ok true, with latest "" and hasUpdate false.
  return {{"current", current},
          {"file", text_member(m, "文件")},
          {"force", force.is_boolean() && force.get<bool>()},
          {"hasUpdate", version_is_newer(latest, current)},
          {"latest", latest},
          {"notes", text_member(m, "说明")},
          {"ok", true},
          {"sha256", text_member(m, "sha256")},
          {"size", size_value}};
}

void emit_update_progress(const json& payload) { host::emit_event("upd:progress", payload); }

json update_error_result(std::string_view stage, const std::string& message) {
  log(fmt::format("[更新] 失败于「{}」：{}", stage, message));
  return {{"error", message}, {"ok", false}};
}

std::string take_first8(std::string_view text) { return std::string(first_chars(text, 8)); }

fs::path update_dir() { return shell::data_dir() / "update"; }
fs::path pending_update_path() { return update_dir() / "Quillvane.exe.new"; }
fs::path pending_digest_path() { return update_dir() / "Quillvane.exe.new.sha256"; }

json update_download_job(const ProgressSink& progress) {
  // Held through the requests and the writes, so a second download waits for the first to end and
  // then runs in full.
  std::lock_guard one_at_a_time(UPDATE_DOWNLOAD_LOCK);
  log("[更新] 下载开始：取清单");
  auto text = fetch_update_manifest();
  if (!text && text.error().too_large) return update_error_result("取清单", text.error().text);
  if (!text) return update_error_result("取清单", fmt::format("连不上更新服务器（已重试 3 次）：{}", text.error().text));
  json m = json_parse_or_discarded(*text);
  if (m.is_discarded()) return update_error_result("解析清单", "更新信息格式不对");
  std::string version = text_member(m, "版本"), file = text_member(m, "文件");
  // Also stops valid JSON that is not an object, since text_member reads both members as "" there.
  if (version.empty() || file.empty()) return update_error_result("解析清单", "更新信息缺版本号或文件名");
  std::string url = file_url(file);
  log(fmt::format("[更新] 下载 {} ← {}", version, url));

  const json& size = member(m, "大小");
  Receiver rx{progress};
  if (size.is_number_unsigned()) rx.total = size.get<uint64_t>();
  rx.bytes.reserve(static_cast<size_t>(std::min(rx.total, kInitialBuffer)));

  http::Request req;
  req.url = url;
  req.connect_timeout = 10s;
  req.read_timeout = 30s;
  req.timeout = 150s;
  req.follow_redirects = true;
  req.fail_on_error_status = true;
  req.on_head = [&](const http::Response& head) {
    // Leaves connected false, so an error status is reported as a failure to connect and not as a
    // broken transfer.
    if (head.status >= 400) return false;
    rx.connected = true;
    progress({{"got", 0}, {"phase", "connected"}, {"total", rx.total}});
    return true;
  };
  req.on_data = [&](std::string_view chunk) { return rx.add(chunk); };
  auto r = http::perform(req);
  const std::string cap_text = fmt::format("下载超过 {} MB 上限，已中止（可能是清单写错了）", 200);
  if (!rx.connected) return update_error_result("连接下载地址", fmt::format("下载失败：{}", r ? "" : r.error().text));
  // Tested before r, so a transfer stopped by the cap is reported with the cap's message and not
  // as an interrupted download.
  if (rx.over_cap) return update_error_result("读取数据", cap_text);
  if (!r)
    return update_error_result("读取数据", fmt::format("下载中断（已收 {} 字节 / 共 {}）：{}", rx.bytes.size(), rx.total,
                                                       r.error().text));
  // Must come before got is logged and reported, as until now it may lack the last partial chunk.
  if (!rx.finish()) return update_error_result("读取数据", cap_text);
  log(fmt::format("[更新] 下载完成 {} 字节", rx.got));
  progress({{"done", true}, {"got", rx.got}, {"total", rx.total}});

  std::string want = text_member(m, "sha256");
  // Only tells a missing digest from a given one; the comparison below still needs the full
  // SHA-256 text, in either letter case. Nothing has been written to disk up to that point.
  if (utf8_length(want) < 32)
    return update_error_result("校验哈希", "更新清单里没有 sha256，无法确认安装包完整，已拒绝");
  std::string digest = sha256_hex(rx.bytes);
  if (!iequals_ascii(digest, want))
    return update_error_result("校验哈希",
                               fmt::format("校验失败（期望 {} 实得 {}），已丢弃", take_first8(want), take_first8(digest)));

  fs::path dir = update_dir();
  if (auto made = os::create_private_dirs(dir); !made)
    return update_error_result("建更新目录", fmt::format("建目录失败：{}", made.error()));
  fs::path path = pending_update_path();
  if (auto w = shell::write_file_atomic(path, rx.bytes); !w)
    return update_error_result("写文件", fmt::format("写 {} 失败：{}", os::path_text(path), w.error()));
  // The installation checks the file against it; without it only the file's first bytes are checked.
  if (!shell::write_file_atomic(pending_digest_path(), digest)) {
    // A digest left by an earlier download would describe other bytes than the file just written,
    // so it is removed too.
    std::error_code ec;
    fs::remove(pending_digest_path(), ec);
  }
  (void)os::write_file(dir / "version.txt", version);
  log(fmt::format("[更新] 已下载 {} → {}", version, os::path_text(path)));
  return {{"ok", true}, {"path", os::path_text(path)}, {"size", rx.got}, {"version", version}};
}

}  // namespace qv::account
