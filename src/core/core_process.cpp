#include "core/core_process.h"

#include <fmt/format.h>

#include <thread>

#include "common/text.h"
#include "core/config.h"
#include "core/controller.h"
#include "core/core_exe.h"
#include "core/traffic.h"
#include "os/paths.h"
#include "shell/files.h"
#include "shell/log.h"
#include "shell/settings.h"

namespace qv::core {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

Locked<std::optional<os::Child>> CORE_CHILD;
std::atomic<bool> CORE_RUNNING{false};
std::atomic<bool> CORE_EVER_STARTED{false};
std::atomic<bool> CORE_STOP_REQUESTED{false};
std::atomic<uint64_t> CORE_STARTED_AT_MS{0};
Locked<std::optional<std::string>> DEGRADED_REASON;
std::recursive_mutex CORE_LIFECYCLE;

namespace {

// How long a stop waits for the ended core, and the diagnosis for the "-t" run.
constexpr auto kStopWait = 3s;
constexpr auto kDiagnoseLimit = 10s;

void set_degraded(std::optional<std::string> reason) {
  std::lock_guard lk(DEGRADED_REASON.mu);
  DEGRADED_REASON.value = std::move(reason);
}

// Ends a child and reaps it, waiting a bounded time.
void end_child(os::Child& child) {
  child.terminate();
  child.wait_for(kStopWait);
}

// Sleeps first, so it needs a thread of its own: the pins reach a core that has had 1.5 s to come
// up, and start_core does not wait for them.
void global_group_pin_later() {
  std::this_thread::sleep_for(1500ms);
  pin_global_if_landing_enabled();
  if (shell::get_mode_setting() == "global") pin_global_group();
}

void copy_geodata(const fs::path& core_dir, const fs::path& d) {
  for (const char* name : {"Country.mmdb", "GeoSite.dat", "geosite.dat"}) {
    std::error_code ec;
    fs::path src = core_dir / "geo" / name;
    // Only missing files are filled in, so a copy already in the data directory is kept; a failed
    // copy lands in ec and does not stop the start. Where file names ignore case, the second
    // GeoSite spelling finds the first one's copy and is passed over.
    if (!fs::exists(d / name, ec) && fs::exists(src, ec)) fs::copy_file(src, d / name, ec);
  }
}

std::string diagnose(const fs::path& exe, const fs::path& cfg, const fs::path& d) {
  auto run = os::run_captured(exe, {"-t", "-f", os::path_text(cfg), "-d", os::path_text(d)}, kDiagnoseLimit);
  if (!run) return "诊断执行失败：" + run.error();
  return diagnostic_text(run->out, run->err);
}

// Reads the old file, writes the fallback over it and logs how that went.
void write_degraded_config(const fs::path& cfg) {
  DegradedConfig dc = degraded_config(shell::read_file(cfg).value_or(""));
  if (auto w = write_core_config(dc.text); !w) {
    shell::append_app_log(fmt::format("[core] ✗ 降级配置写不进去：{}", w.error()));
    return;
  }
  shell::append_app_log(fmt::format("[core] 降级配置已写入（端口 {}，控制接口 {}，{} 字节）", dc.port,
                                    dc.controller, dc.text.size()));
}

}  // namespace

std::string diagnostic_text(std::string_view out, std::string_view err) {
  std::string text = utf8_lossy(err);
  if (trim(text).empty()) text = utf8_lossy(out);
  std::string picked;
  for (auto& line : split(text, '\n')) {
    std::string_view l = line;
    if (l.ends_with('\r')) l.remove_suffix(1);
    if (l.find("error") == std::string_view::npos && l.find("failed") == std::string_view::npos &&
        l.find("not found") == std::string_view::npos)
      continue;
    if (!picked.empty()) picked += " | ";
    picked += l;
  }
  if (!picked.empty()) text = std::move(picked);
  text = scrub_secrets(std::move(text));
  return std::string(first_chars(text, 400));
}

expected<uint32_t, std::string> spawn_core_process(const fs::path& exe, const fs::path& config_path,
                                                   const fs::path& data_dir) {
  auto child = os::spawn_hidden(exe, {"-f", os::path_text(config_path), "-d", os::path_text(data_dir)});
  if (!child) return unexpected("启动失败：" + child.error());
  uint32_t pid = child->pid();
  {
    std::lock_guard lk(CORE_CHILD.mu);
    // A core still held would keep the ports and make the new one fail: end it rather than
    // dropping it unended.
    if (CORE_CHILD.value) end_child(*CORE_CHILD.value);
    CORE_CHILD.value = std::move(*child);
  }
  CORE_STARTED_AT_MS = shell::now_millis();
  CORE_RUNNING = true;
  CORE_EVER_STARTED = true;
  // A restart passes through stop_core, which sets this; the new core begins with no stop
  // requested.
  CORE_STOP_REQUESTED = false;
  shell::append_app_log(fmt::format("[core] 启动 PID {}", pid));
  return pid;
}

expected<uint32_t, std::string> start_core() {
  std::lock_guard life(CORE_LIFECYCLE);
  auto exe = find_core_exe();
  if (!exe) return unexpected(std::string("找不到内核文件 mihomo.exe"));
  fs::path d = shell::data_dir();
  fs::path cfg = core_config_path();
  std::error_code ec;
  std::optional<std::string> kept_failed;
  // Three cases: with no file one is built, and a failed build ends the start; a file from an
  // earlier run gets a new secret; a file built in this run is used as it is.
  if (!fs::exists(cfg, ec)) {
    if (auto b = build_core_config(); !b) return unexpected(b.error());
  } else if (!config_built_this_run()) {
    // A file left by an earlier run is kept; only its secret, that run's, is replaced.
    if (auto r = renew_config_secret(); r) {
      shell::append_app_log("[core] 沿用已有的 config.yaml，已换上本次的控制密钥");
    } else {
      kept_failed = "已有的 config.yaml 换不了控制密钥：" + scrub_secrets(r.error());
      shell::append_app_log(fmt::format("[core] ⚠ {}，改用降级配置", *kept_failed));
      write_degraded_config(cfg);
    }
  }
  if (auto again = find_core_exe()) copy_geodata(again->parent_path(), d);

  auto pid = spawn_core_process(*exe, cfg, d);
  if (!pid) return pid;
  shell::spawn_detached("global_group_pin_later", global_group_pin_later);
  std::this_thread::sleep_for(500ms);
  if (core_alive()) {
    // Normally empty, which clears the reason of an earlier start. When set, the core is running
    // on the fallback, and the start still counts as a success.
    set_degraded(kept_failed);
    return pid;
  }

  // The diagnosis has to run before the fallback overwrites cfg, or it would test the fallback
  // instead of the configuration that failed.
  std::string reason = diagnose(*exe, cfg, d);
  shell::append_app_log(fmt::format("[core] ⚠ 按原配置启动后立即退出：{}", reason));
  write_degraded_config(cfg);
  shell::append_app_log("[core] 已改写为降级配置（只保留直连），重新启动…");
  pid = spawn_core_process(*exe, cfg, d);
  if (!pid) return pid;
  std::this_thread::sleep_for(500ms);
  if (core_alive()) {
    set_degraded(reason);
    shell::append_app_log(fmt::format("[core] 已用降级配置启动 PID {}（仅直连）", *pid));
    return pid;
  }
  shell::append_app_log(fmt::format("[core] ✗ 连降级配置都起不来：{}", reason));
  return unexpected("内核连降级配置都起不来：" + reason);
}

void stop_core() {
  std::lock_guard life(CORE_LIFECYCLE);
  // Set before the child is ended, so a reader that sees the core go already finds the stop
  // requested.
  CORE_STOP_REQUESTED = true;
  {
    std::lock_guard lk(CORE_CHILD.mu);
    if (CORE_CHILD.value) {
      end_child(*CORE_CHILD.value);
      CORE_CHILD.value.reset();
    }
  }
  CORE_STARTED_AT_MS = 0;
  CORE_RUNNING = false;
  TRAFFIC_UP = 0;
  TRAFFIC_DOWN = 0;
}

// The stop comes before the build, so the core is down while the configuration is made. A failed
// build does not end the restart: start_core goes on with the file on disk, or tries its own build
// when there is none.
expected<uint32_t, std::string> restart_core() {
  std::lock_guard life(CORE_LIFECYCLE);
  stop_core();
  std::this_thread::sleep_for(350ms);
  if (auto b = build_core_config(); !b)
    shell::append_app_log(fmt::format("[core] 重启前重新生成配置失败（沿用磁盘上那份）：{}", b.error()));
  return start_core();
}

bool core_alive() {
  std::lock_guard lk(CORE_CHILD.mu);
  if (!CORE_CHILD.value) return false;
  // try_wait is empty while the process runs. An ended child is dropped here, so core_child_pid no
  // longer reports its PID; CORE_RUNNING is left to core_status and the start and stop paths.
  if (!CORE_CHILD.value->try_wait()) return true;
  CORE_CHILD.value.reset();
  return false;
}

bool core_status() {
  std::unique_lock lk(CORE_CHILD.mu, std::try_to_lock);
  if (!lk.owns_lock()) return CORE_RUNNING;
  bool alive = false;
  if (CORE_CHILD.value) {
    alive = !CORE_CHILD.value->try_wait();
    if (!alive) CORE_CHILD.value.reset();
  }
  CORE_RUNNING = alive;
  return alive;
}

std::optional<std::string> degraded_failure() {
  std::lock_guard lk(DEGRADED_REASON.mu);
  if (!DEGRADED_REASON.value) return std::nullopt;
  return "内核拒绝了新配置，已改为只保留直连：" + *DEGRADED_REASON.value;
}

std::optional<uint32_t> core_child_pid() {
  std::lock_guard lk(CORE_CHILD.mu);
  if (!CORE_CHILD.value) return std::nullopt;
  return CORE_CHILD.value->pid();
}

bool wait_core_running() {
  auto start = std::chrono::steady_clock::now();
  for (;;) {
    // Tested before each look, so a core that never appears gives false after about 8 s.
    if (std::chrono::steady_clock::now() - start > 7999ms) return false;
    if (core_alive()) {
      // One sighting is not enough: a core that dies within these 300 ms gives false, and the
      // polling is not taken up again.
      std::this_thread::sleep_for(300ms);
      return core_alive();
    }
    std::this_thread::sleep_for(150ms);
  }
}

void kill_leftover_cores(uint32_t keep_pid) {
  auto exe = find_core_exe();
  if (!exe) return;
  // Canonical folder with a trailing separator, so "内核2" never matches "内核".
  std::error_code ec;
  fs::path dir = fs::weakly_canonical(exe->parent_path(), ec);
  if (ec) dir = exe->parent_path();
  std::string folder = ascii_lower(os::path_text(dir));
  if (folder.empty()) return;
  if (!folder.ends_with(static_cast<char>(fs::path::preferred_separator))) folder += fs::path::preferred_separator;
  std::string name = ascii_lower(core_exe_name());
  int ended = 0;
  for (const auto& p : os::list_processes()) {
    // A keep_pid of 0 spares no core, since PID 0 is skipped in any case.
    if (p.pid == 0 || p.pid == keep_pid || ascii_lower(p.name) != name) continue;
    if (!os::process_is_ours(p.pid)) continue;
    auto image = os::process_image_path(p.pid);
    // The name alone does not prove that a process belongs here: a core of the same name running
    // from another folder is left alone, and so is one whose path cannot be read.
    if (!image || !ascii_lower(os::path_text(*image)).starts_with(folder)) continue;
    if (!os::terminate_pid(p.pid)) continue;
    shell::append_app_log(fmt::format("[core] 结束遗留内核 PID {}", p.pid));
    ++ended;
  }
  if (ended > 0) std::this_thread::sleep_for(300ms);
}

}  // namespace qv::core
