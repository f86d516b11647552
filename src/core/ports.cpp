/*
 * Reports which processes listen on a port and frees the program's own ports. A release first ends
 * the foreign listeners, waits, then asks for a fresh report and judges success by that report
 * rather than by the results of the kill calls. Only then does it bring the core back, still under
 * CORE_LIFECYCLE, which the start and restart calls take again on the same thread.
 */
#include "core/ports.h"

#include <fmt/format.h>

#include <filesystem>
#include <thread>

#include "common/text.h"
#include "core/bandwidth.h"
#include "core/config.h"
#include "core/controller.h"
#include "core/core_exe.h"
#include "core/core_process.h"
#include "os/net.h"
#include "os/process.h"
#include "os/tools.h"
#include "shell/log.h"

namespace qv::core {
using namespace std::chrono_literals;

std::atomic<bool> MIXED_PORT_CONFLICT{false};

namespace {

// Windows' idle and system processes: never ended, whatever the tools say.
constexpr uint32_t kIdlePid = 0, kSystemPid = 4;

// Cuts after the last slash of either kind: "C:\core\a.exe" gives "a.exe". An empty path gives an
// empty name, which the report replaces with kUnknownOwner.
std::string file_name_of(const std::string& path) {
  auto cut = path.find_last_of("\\/");
  return utf8_lossy(cut == std::string::npos ? path : path.substr(cut + 1));
}

// Owners that are neither this program nor its core child, copied whole from the report.
json foreign_owners(const json& report) {
  json out = json::array();
  for (const auto& o : report["owners"])
    if (!o["self"].get<bool>() && !o["core"].get<bool>()) out.push_back(o);
  return out;
}

}  // namespace

// The bandwidth range is half-open: its last port is kBwFirstPort + kBwMaxNodes - 1.
bool port_is_ours(uint16_t port) {
  return port == kMixedPort || port == kControllerPort ||
         (port >= kBwFirstPort && port < kBwFirstPort + kBwMaxNodes);
}

json find_port_owner(uint16_t port) {
  bool busy = !os::can_bind_tcp("127.0.0.1", port);
  uint32_t self = os::current_pid();
  std::optional<uint32_t> core = core_child_pid();
  json owners = json::array();
  for (uint32_t pid : parse_netstat_listening(port)) {
    std::string path = process_image_name(pid);
    std::string name = file_name_of(path);
    owners.push_back(json{{"pid", pid},
                          {"name", name.empty() ? kUnknownOwner : name},
                          {"path", path},
                          {"self", pid == self},
                          {"core", core && *core == pid}});
  }
  return json{{"port", port},
              {"busy", busy},
              {"selfPid", self},
              {"corePid", core ? json(*core) : json(nullptr)},
              {"owners", std::move(owners)}};
}

bool port_conflict() { return MIXED_PORT_CONFLICT; }

json port_release(uint16_t port) {
  json kill = json::array(), fail = json::array();
  bool ours = port_is_ours(port);
  // Held throughout, so a core started meanwhile is never taken for a foreign listener.
  std::unique_lock life(CORE_LIFECYCLE, std::defer_lock);
  // For a port that is not ours the lock is not taken, so a plain report does not wait for a start
  // or stop in progress.
  if (ours) {
    life.lock();
    uint32_t self = os::current_pid();
    std::optional<uint32_t> core = core_child_pid();
    for (uint32_t pid : parse_netstat_listening(port)) {
      // The program and its own core may hold the port rightfully; ending either here would defeat
      // the release.
      if (pid == self || (core && pid == *core) || pid == kIdlePid || pid == kSystemPid) continue;
      auto run = os::run_tool("taskkill", {"/F", "/PID", std::to_string(pid)});
      bool ok = run && run->exit_code == 0;
      shell::append_app_log(fmt::format("[端口] 结束占用的 PID {} → {}", pid, ok ? "成功" : "失败"));
      (ok ? kill : fail).push_back(pid);
    }
    // Gives the ended processes time to let go of the port before the second look.
    std::this_thread::sleep_for(700ms);
  }
  json after = find_port_owner(port);
  json still = foreign_owners(after);
  bool freed = still.empty();
  if (ours && freed) {
    MIXED_PORT_CONFLICT = false;
    // After a kill the core is restarted even if alive, because it may have come up without this
    // port. With nothing killed, a living core is left undisturbed and only a dead one is started.
    if (!kill.empty()) {
      if (auto pid = restart_core())
        shell::append_app_log(fmt::format("[端口] 已释放并重启内核 PID {}", *pid));
      else
        shell::append_app_log(fmt::format("[端口] 释放后内核仍起不来：{}", pid.error()));
    } else if (!core_alive()) {
      (void)build_core_config();
      (void)start_core();
    }
  }
  return json{{"port", port}, {"kill", kill}, {"fail", fail}, {"freed", freed}, {"still", still}, {"after", after}};
}

}  // namespace qv::core
