/*
 * Ends the program in two ways that share on_exit_requested and a final exit_app(0). The restart
 * also writes and starts a script that is given this process's id, and ends the loop only once
 * that script has been launched.
 */
#include "main/exit.h"

#include <fmt/format.h>

#include <filesystem>

#include "host/host.h"
#include "host/window.h"
#include "main/app.h"
#include "os/file.h"
#include "os/paths.h"
#include "os/process.h"
#include "shell/files.h"
#include "shell/launch_script.h"
#include "shell/log.h"
#include "shell/main_window.h"

namespace qv::app {
namespace fs = std::filesystem;

void app_exit() {
  // Geometry can only be taken while the window still exists, so this comes before the shutdown
  // steps.
  if (host::window_exists("main")) shell::save_window_geometry();
  on_exit_requested();
  shell::append_app_log("[app] 退出");
  host::exit_app(0);
}

expected<void, std::string> app_restart() {
  on_exit_requested();
  shell::append_app_log("[app] 切换界面模式，重启");
  fs::path exe = os::executable_path();
  if (exe.empty()) return unexpected(std::string("无法取得程序自身的路径"));
  fs::path dir = shell::data_dir() / "update";
  std::error_code ec;
  // The error code keeps this from throwing; a folder that could not be made shows up as a failed
  // write of the script below.
  fs::create_directories(dir, ec);
  fs::path ps1 = dir / "restart.ps1", vbs = dir / "restart.vbs";
  uint32_t pid = os::current_pid();
  if (auto ok = os::write_file(ps1, shell::restart_ps1_bytes(exe, pid)); !ok)
    return unexpected(fmt::format("写重启脚本失败：{}", ok.error()));
  bool vbs_written = os::write_file(vbs, shell::vbs_launcher_bytes(ps1)).has_value();
  // Without its launcher the script is started by PowerShell directly, not through a missing file.
  auto host = shell::launch_script(vbs, ps1, vbs_written, {exe, pid, {}, {}});
  if (!host) return unexpected(fmt::format("启动重启脚本失败：{}", host.error()));
  if (*host == os::ScriptHost::powershell) shell::append_app_log("[app] wscript 不可用，已直接调用脚本宿主");
  shell::append_app_log("[app] 已挂起重启脚本，本进程即将退出");
  host::exit_app(0);
  return {};
}

}  // namespace qv::app
