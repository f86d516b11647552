#include "core/core_commands.h"

#include <fmt/format.h>

#include <charconv>
#include <thread>

#include "common/text.h"
#include "core/config.h"
#include "core/controller.h"
#include "core/core_exe.h"
#include "core/core_process.h"
#include "os/heap.h"
#include "os/tools.h"
#include "shell/files.h"
#include "shell/log.h"
#include "shell/settings.h"
#include "subs/ip_probe.h"

namespace qv::core {
using namespace std::chrono_literals;

// 0xFF matches none of core_watch's states (0 to 4), so a failure seen by the first check counts
// as a change and is logged.
std::atomic<uint8_t> CORE_WATCH_LAST{0xFF};

namespace {

void clear_degraded() {
  std::lock_guard lk(DEGRADED_REASON.mu);
  DEGRADED_REASON.value.reset();
}

void pin_after_change() {
  // With landing on and global mode set, both calls run; once the first has succeeded, the second
  // finds GLOBAL in place and sends nothing.
  pin_global_if_landing_enabled();
  if (shell::get_mode_setting() == "global") pin_global_group();
}

// Whether a process listening on the controller port is a core (by its image's file name).
bool core_holds_controller_port() {
  std::string want = core_exe_name();
  for (uint32_t pid : parse_netstat_listening(kControllerPort)) {
    std::string image = process_image_name(pid);
    auto cut = image.find_last_of("\\/");
    // Keeps what follows the last separator, "C:\app\x.exe" giving "x.exe", or the whole name
    // without one. The view points into image and must not outlive this iteration.
    std::string_view file = cut == std::string::npos ? std::string_view(image) : std::string_view(image).substr(cut + 1);
    if (iequals_ascii(file, want)) return true;
  }
  return false;
}

}  // namespace

expected<std::string, std::string> apply_config(SourceTree* given) {
  bool reloaded = false;
  size_t bytes = 0;
  {
    std::lock_guard life(CORE_LIFECYCLE);
    std::string text;
    auto built = build_core_config(&text, given);
    if (!built) return unexpected(built.error());
    if (!core_alive()) {
      clear_degraded();
      return std::string("配置已保存（内核未运行）");
    }
    bytes = text.size();
    expected<void, std::string> reload = reload_core_config(std::move(text));
    if (reload) {
      clear_degraded();
      reloaded = true;
    } else {
      shell::append_app_log(fmt::format("[config] 热重载失败 {}，改为重启内核", scrub_secrets(reload.error())));
      if (auto r = restart_core(); !r) return unexpected(r.error());
      // The restart fell back to direct only: the change is not in force.
      if (auto d = degraded_failure()) return unexpected(*d);
    }
  }
  // The reload's copies of a large configuration are free now.
  if (bytes >= os::kLargeDocument) os::release_free_memory();
  if (!reloaded) std::this_thread::sleep_for(600ms);
  pin_after_change();
  return std::string(reloaded ? "已热重载配置" : "已重启内核生效");
}

namespace {

// Builds, then starts (or restarts) under the lifecycle lock; a start that fell back to direct
// only fails with that, and a core that is gone 700 ms later with died_text, though each got a PID.
expected<std::string, std::string> build_and_run(expected<uint32_t, std::string> (*run)(), const char* died_text,
                                                 bool unless_running) {
  uint32_t pid = 0;
  {
    std::lock_guard life(CORE_LIFECYCLE);
    if (unless_running && core_alive()) return std::string("已在运行");
    if (auto b = build_core_config(); !b) return unexpected(b.error());
    auto started = run();
    if (!started) return unexpected(started.error());
    if (auto d = degraded_failure()) return unexpected(*d);
    pid = *started;
  }
  std::this_thread::sleep_for(700ms);
  if (!core_alive()) return unexpected(std::string(died_text));
  return std::to_string(pid);
}

}  // namespace

expected<std::string, std::string> core_start() {
  return build_and_run(start_core, "内核启动后立即退出，请检查配置或端口占用", true);
}

std::string core_stop() {
  stop_core();
  return "已停止";
}

expected<std::string, std::string> core_restart() { return build_and_run(restart_core, "重启后内核退出", false); }

std::string core_watch() {
  uint64_t started = CORE_STARTED_AT_MS, now = shell::now_millis();
  // A start time ahead of the clock counts as 0 ms ago; the unsigned subtraction would otherwise
  // wrap to a huge age. Started at 10000 and now 12500 gives 2500, hence "starting".
  uint64_t ago = started > now ? 0 : now - started;
  if (ago < 3000) return "starting";

  enum : uint8_t { running, unresponsive, dead, stopped, none };
  // Indexed by the state, so both lists must keep the same order.
  static const char* const words[] = {"running", "unresponsive", "dead", "stopped", "none"};
  uint8_t state;
  if (core_status()) {
    // A live process up to 5 s old counts as running without a probe, giving its controller time
    // to open the port.
    if (started != 0 && ago < 5000) state = running;
    else state = controller_port_open() ? running : unresponsive;
  } else if (CORE_STOP_REQUESTED) {
    state = stopped;
  } else if (CORE_EVER_STARTED) {
    state = dead;
  } else if (!controller_port_open()) {
    state = none;
  } else {
    // No core was started in this run, yet something holds the port: it counts as running only if
    // its image is a core.
    state = core_holds_controller_port() ? running : none;
  }
  // Storing and fetching in one step lets only one of several concurrent checks see the change.
  // Dead twice in a row logs once; dead, running, dead logs twice.
  uint8_t before = CORE_WATCH_LAST.exchange(state);
  if ((state == unresponsive || state == dead) && before != state)
    shell::append_app_log(fmt::format("[core] 内核异常：{}（进程已不在或控制接口无响应）", words[state]));
  return words[state];
}

std::optional<std::string> core_degraded() {
  std::lock_guard lk(DEGRADED_REASON.mu);
  return DEGRADED_REASON.value;
}

std::string core_version() {
  if (!core_alive()) return "";
  auto v = controller_get("/version");
  if (!v || !v->is_object()) return "";
  auto it = v->find("version");
  return it != v->end() && it->is_string() ? it->get<std::string>() : "";
}

// Reads the last CSV field: a row ending in "45,120 K" is stripped to 45120 and gives 44.0625.
double tasklist_mem_mb(std::string_view out) {
  std::string_view s = trim(out);
  if (auto cut = s.rfind("\",\""); cut != std::string_view::npos) s = s.substr(cut + 3);
  s = trim(s);
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  s = trim(s);
  while (s.ends_with(" K")) s.remove_suffix(2);
  std::string digits;
  for (char c : s)
    if (c != ',') digits += c;
  double kb = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), kb);
  // The whole remainder must be a number, so other output, such as the notice that no task
  // matches, gives 0.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) return 0;
  return kb / 1024;
}

double proc_mem() {
  auto pid = core_child_pid();
  if (!pid) return 0;
  auto run = os::run_tool("tasklist", {"/FI", fmt::format("PID eq {}", *pid), "/FO", "CSV", "/NH"});
  if (!run) return 0;
  return tasklist_mem_mb(utf8_lossy(run->out));
}

json stats_get() {
  // Reads cached results and starts no probe. Cached text that is not JSON is answered as null.
  json info = json_parse_or_discarded(subs::read_cache(subs::IP_INFO_CACHE));
  return json{{"exit_ip", subs::read_cache(subs::EXIT_IP_CACHE)},
              {"ip_info", info.is_discarded() ? json(nullptr) : info},
              {"rules", RULE_COUNT.load()}};
}

}  // namespace qv::core
