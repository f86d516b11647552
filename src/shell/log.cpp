#include "shell/log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/text.h"
#include "os/file.h"
#include "os/paths.h"
#include "os/signals.h"
#include "shell/files.h"

namespace qv::shell {
namespace fs = std::filesystem;
namespace {

constexpr uint64_t kLogLimit = 2'097'152;
constexpr uint64_t kDiagLimit = 524'288;
// Longest single message: one call can neither flush the history nor grow a file past its cap.
constexpr size_t kMessageLimit = 8192;
constexpr std::string_view kMessageCut = "…（已截断）";

// Set once during set-up and then only read, without a lock.
std::atomic<const fs::path*> LOG_FILE_PATH{nullptr};

// Guards panic_proxy_steps. The setter waits for it, while panic_hook only tries it.
std::mutex panic_steps_lock;
std::function<void()> panic_proxy_steps;

// Proleptic Gregorian date from days since 1970-01-01.
void civil_from_days(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
  // Moves day 0 to 0000-03-01, so that a leap day is the last day of its counted year. Day 0 of
  // 1970 becomes 719468: era 4, year 369 of it, day 306, which gives month 1, day 1 and 1969 + 1 =
  // 1970.
  z += 719468;
  // An era is 400 years or 146097 days. Integer division rounds toward zero, so negative values
  // are shifted first to round down.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t yy = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, so January and February are 10 and 11 and belong to the
  // following calendar year.
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = yy + (*m <= 2);
}

std::string fmt_round(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

}  // namespace

std::string log_line(uint64_t intervals, std::string_view msg) {
  std::string line = "[SystemTime { intervals: " + std::to_string(intervals) + " }] ";
  line.append(msg);
  line += '\n';
  return line;
}

void append_app_log(std::string_view msg) {
  const fs::path* set = LOG_FILE_PATH.load(std::memory_order_acquire);
  fs::path path = set ? *set : data_dir() / "app.log";
  // Past the limit the file is first cut to the marker; the line follows it.
  os::append_file(path, log_line(system_time_intervals(), clip_bytes(msg, kMessageLimit, kMessageCut)), kLogLimit,
                  "[日志超过 2MB，已截断]\n");
}

std::string run_log_name(uint64_t unix_seconds) {
  // Adding eight hours before splitting makes the date change at midnight UTC+8. Input 0 gives
  // run-19700101-080000.log, and 57600 gives run-19700102-000000.log.
  uint64_t s = unix_seconds + 28'800;
  int64_t days = static_cast<int64_t>(s / 86'400);
  uint64_t sod = s % 86'400;
  int64_t y;
  unsigned m, d;
  civil_from_days(days, &y, &m, &d);
  char buf[64];
  // The zero padding makes name order equal time order, which the pruning in open_run_log relies
  // on.
  std::snprintf(buf, sizeof buf, "run-%04lld%02u%02u-%02u%02u%02u.log", static_cast<long long>(y), m, d,
                static_cast<unsigned>(sod / 3600), static_cast<unsigned>((sod % 3600) / 60),
                static_cast<unsigned>(sod % 60));
  return buf;
}

void open_run_log() {
  fs::path logs = data_dir() / "logs";
  (void)os::create_private_dirs(logs);
  std::error_code ec;
  uint64_t ms = now_millis();
  // A later call keeps the path already chosen and only prunes again.
  if (!LOG_FILE_PATH.load(std::memory_order_acquire)) {
    // Leaked on purpose: readers on other threads keep the pointer for the rest of the run.
    auto* p = new fs::path(logs / run_log_name(ms / 1000));
    const fs::path* expected_null = nullptr;
    // When two threads get here together, one publishes its path; the other deletes its own, which
    // no reader has seen.
    if (!LOG_FILE_PATH.compare_exchange_strong(expected_null, p)) delete p;
  }
  std::vector<fs::path> runs;
  fs::directory_iterator it(logs, ec);
  if (ec) return;
  // An entry that cannot be read is skipped; the listing goes on while the folder still gives entries.
  for (int failures = 0; it != fs::directory_iterator() && failures < 64;) {
    // Converting a name can throw; such an entry counts as a failure, and 64 failures end the
    // listing.
    try {
      std::string name = os::path_text(it->path().filename());
      if (valid_utf8(name) && name.starts_with("run-") && name.ends_with(".log")) runs.push_back(it->path());
    } catch (const std::exception&) {
      ++failures;
    }
    it.increment(ec);
    if (ec) ++failures;
  }
  std::sort(runs.begin(), runs.end());
  // The check also keeps the unsigned subtraction from wrapping. With 12 logs the first 3 names,
  // the oldest, are removed; a failed removal is ignored.
  if (runs.size() > 9)
    for (size_t i = 0; i < runs.size() - 9; ++i) fs::remove(runs[i], ec);
}

std::optional<fs::path> log_file_path() {
  const fs::path* p = LOG_FILE_PATH.load(std::memory_order_acquire);
  if (!p) return std::nullopt;
  return *p;
}

void set_panic_proxy_steps(std::function<void()> steps) {
  std::lock_guard g(panic_steps_lock);
  panic_proxy_steps = std::move(steps);
}

void panic_hook(std::string_view description) {
  // Logged before the steps run, so the fault is on record even if they do not return.
  append_app_log("[panic] " + std::string(description));
  std::function<void()> steps;
  {
    // A fault must not wait for a lock another thread may hold, so the steps are skipped when it
    // is taken. They are copied here and called after the lock is released.
    std::unique_lock g(panic_steps_lock, std::try_to_lock);
    if (g.owns_lock()) steps = panic_proxy_steps;
  }
  if (steps) {
    // An exception from the steps is dropped so that the panic file below is still written.
    try {
      steps();
    } catch (...) {
    }
  }
  os::replace_file_nofollow(os::temp_dir() / "Quillvane-panic.log",
                            "PANIC SystemTime { intervals: " + std::to_string(system_time_intervals()) + " }\n" +
                                std::string(description) + "\n");
}

namespace {

[[noreturn]] void on_terminate() {
  std::string what = "terminate called";
  if (auto e = std::current_exception()) {
    try {
      // Rethrowing is how the message of an exception of unknown type is recovered.
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = std::string("uncaught exception: ") + ex.what();
    } catch (...) {
      what = "uncaught exception of unknown type";
    }
  }
  panic_hook(what);
  // A terminate handler must not return. _Exit ends the process with code 101 without running
  // destructors or atexit handlers.
  std::_Exit(101);
}


}  // namespace

void install_panic_hook() {
  std::set_terminate(on_terminate);
  os::on_crash([](const char* what) { panic_hook(what); });
}

void log_page_load(std::string_view phase, std::string_view url) {
  append_app_log("[ui] page_load " + std::string(phase) + " " + std::string(url));
}

// The process goes on after a caught exception, although panic_hook has run its steps; the caller
// learns of it only through the false result.
bool run_guarded(std::string_view where, const std::function<void()>& fn) {
  try {
    fn();
    return true;
  } catch (const std::exception& e) {
    panic_hook(std::string(where) + ": " + e.what());
  } catch (...) {
    panic_hook(std::string(where) + ": unknown exception");
  }
  return false;
}

bool spawn_detached(std::string where, std::function<void()> fn) {
  try {
    // An exception leaving a thread body would call std::terminate and so end the process through
    // on_terminate; run_guarded stops it here.
    std::thread([where = std::move(where), fn = std::move(fn)] { run_guarded(where, fn); }).detach();
    // True says only that the thread started, not that fn succeeded.
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::string read_run_log(std::optional<uint64_t> tail) {
  // No tail means 600 lines; other values are held within 1 to 5000.
  uint64_t n = tail.value_or(600);
  if (n == 0) n = 1;
  if (n > 5000) n = 5000;
  auto path = log_file_path();
  if (!path) return "";
  // Bytes that are not UTF-8 are shown as U+FFFD rather than losing the whole log.
  std::string text = utf8_lossy(read_file(*path).value_or(""));
  std::vector<std::string_view> lines;
  std::string_view rest = text;
  while (!rest.empty()) {
    // The pieces are views into text, which has to outlive them. A final newline adds no empty
    // line, and "\r" is dropped only before a "\n".
    size_t p = rest.find('\n');
    std::string_view line = rest.substr(0, p);
    if (p != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (p == std::string_view::npos) break;
    rest.remove_prefix(p + 1);
  }
  // With 700 lines and n at 600, output starts at index 100; a shorter log is returned whole.
  size_t from = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out.append(lines[i]);
  }
  return out;
}

void diag(std::string_view msg) {
  os::append_file(data_dir() / "diag.log", clip_bytes(msg, kMessageLimit, kMessageCut) + "\n", kDiagLimit, "");
}

std::string layout_text(double viewport, double scroll) {
  // A difference of up to one pixel counts as no scrolling: 600.6 against 600 does not overflow,
  // 650 reports 50px.
  double d = scroll - viewport;
  if (d > 1)
    return "溢出 " + fmt_round(d) + "px（内容 " + fmt_round(scroll) + " / 可视 " + fmt_round(viewport) + "）";
  return "无滚动（内容 " + fmt_round(scroll) + " / 可视 " + fmt_round(viewport) + "）";
}

void log_layout(double /*content*/, double viewport, double scroll) {
  (void)os::write_file(data_dir() / "layout.txt", layout_text(viewport, scroll));
}

}  // namespace qv::shell
