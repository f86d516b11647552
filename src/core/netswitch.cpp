#include "core/netswitch.h"

#include <fmt/format.h>

#include <mutex>
#include <thread>

#include "core/config.h"
#include "core/core_commands.h"
#include "core/core_exe.h"
#include "core/core_process.h"
#include "os/net.h"
#include "os/tools.h"
#include "shell/log.h"
#include "shell/settings.h"

namespace qv::core {
using namespace std::chrono_literals;

namespace {

// One restart with TUN on. A start that fell back to the direct-only configuration runs without
// TUN, so it counts as failed too.
bool tun_start_attempt() {
  // The order saves time: a failed or degraded start answers at once, and only a normal one goes
  // on to wait_core_running, which can take about 8 s.
  auto pid = restart_core();
  return pid && !core_degraded() && wait_core_running();
}

expected<std::string, std::string> tun_on() {
  if (!wintun_available())
    return unexpected(
        std::string("缺少 wintun.dll，无法启用 TUN。把 wintun.dll 放到内核目录或系统目录后重试"));
  // No apply or other start may slip in between the attempts.
  std::lock_guard life(CORE_LIFECYCLE);
  bool before = shell::get_bool_setting("tun");
  shell::set_setting("tun", true);
  if (auto built = build_core_config(); !built) {
    shell::set_setting("tun", before);
    return unexpected("生成配置失败：" + built.error());
  }
  if (!core_alive()) return std::string("TUN 已开启");
  if (tun_start_attempt()) return std::string("TUN 已开启");
  shell::append_app_log("[tun] 首次启动没起来，驱动可能刚装载，重试一次…");
  std::this_thread::sleep_for(600ms);
  if (tun_start_attempt()) {
    shell::append_app_log("[tun] 重试后启动成功（首次失败多为 wintun 驱动装载慢）");
    return std::string("TUN 已开启");
  }
  shell::set_setting("tun", false);
  (void)build_core_config();
  (void)restart_core();
  shell::append_app_log("[tun] TUN 两次都没起来，已回滚为非 TUN 模式");
  // Without TUN too the core took only the direct-only configuration: the network is not as before.
  if (auto d = degraded_failure()) return unexpected(*d);
  return unexpected(
      std::string("TUN 启动失败：内核起不来。常见原因：内核文件缺失/损坏、端口被占用、或没有管理员权限（TUN "
                  "需要管理员权限才能创建虚拟网卡）。已回滚，网络未中断。"));
}

}  // namespace

std::string lan_ip() {
  auto ip = os::udp_source_address("8.8.8.8", 80);
  if (!ip || *ip == "0.0.0.0") return "127.0.0.1";
  return *ip;
}

expected<std::string, std::string> lan_set(bool enable) {
  shell::set_setting("allow_lan", enable);
  auto applied = apply_config();
  if (!applied) return unexpected(applied.error());
  return fmt::format("局域网代理{} · {}", enable ? "已开启" : "已关闭", *applied);
}

expected<std::string, std::string> tun_set(bool enable) {
  if (enable) return tun_on();
  shell::set_setting("tun", false);
  auto applied = apply_config();
  if (!applied) return unexpected(applied.error());
  return "TUN 已关闭 · " + *applied;
}

bool uwp_get() { return shell::get_bool_setting("uwp_loopback"); }

expected<std::string, std::string> uwp_set(bool enable) {
  int done = 0;
  for (std::string_view family : UWP_LOOPBACK_FAMILIES) {
    auto run = os::run_tool("CheckNetIsolation.exe",
                            {"LoopbackExempt", enable ? "-a" : "-d", "-n=" + std::string(family)});
    if (run && run->exit_code == 0) ++done;
  }
  // One success is enough: if 3 of the 8 calls succeed, the setting is stored and the answer names
  // 3. Only when none does is the setting left as it was.
  if (done == 0)
    return unexpected(
        std::string("放行失败：CheckNetIsolation 需要管理员权限，请右键「以管理员身份运行」后重试"));
  shell::set_setting("uwp_loopback", enable);
  return fmt::format("{} {} 个 UWP 应用{}", enable ? "已放行" : "已取消", done,
                     enable ? "，重启应用后生效" : "");
}

}  // namespace qv::core
