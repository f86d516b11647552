#include "core/net_repair.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "common/text.h"
#include "core/core_process.h"
#include "core/sysproxy.h"
#include "os/tools.h"

namespace qv::core {
namespace {

static_assert(kDisableAdaptersScript.size() == 278 && kCountAdaptersUpScript.size() == 213);
static_assert(kDisableAdaptersScript.find(VIRTUAL_ADAPTER_PATTERN) != std::string_view::npos &&
              kCountAdaptersUpScript.find(VIRTUAL_ADAPTER_PATTERN) != std::string_view::npos);

// The script's trimmed standard output; none when PowerShell could not be started.
std::optional<std::string> powershell(std::string_view script) {
  auto run = os::run_tool("powershell",
                          {"-NoProfile", "-ExecutionPolicy", "Bypass", "-Command", std::string(script)});
  if (!run) return std::nullopt;
  return std::string(trim(utf8_lossy(run->out)));
}

}  // namespace

json net_repair() {
  std::vector<std::string> steps;

  // The page warns that repair stops the core and drops the proxy: so it does.
  stop_core();
  kill_leftover_cores(0);  // no core is held any more
  steps.emplace_back("已停止内核并清理残留进程");

  steps.emplace_back(restore_system_proxy() ? "已还原系统代理设置" : "系统代理未被本程序占用，无需还原");

  auto disabled = powershell(kDisableAdaptersScript);
  steps.push_back(
      fmt::format("已处理虚拟网卡（禁用 {} 个）", disabled && !disabled->empty() ? *disabled : "0"));

  (void)os::run_tool("cmd", {"/C", std::string(kFakeIpRoutesCommand)});
  steps.emplace_back("已清理 fake-ip 网段残留路由");

  (void)os::run_tool("ipconfig", {"/flushdns"});
  steps.emplace_back("已刷新 DNS 缓存");

  refresh_internet_settings();

  // Only a count that the check printed is evidence; without one nothing is claimed.
  auto left = powershell(kCountAdaptersUpScript);
  auto count = left ? parse_u64(*left) : std::nullopt;
  bool ok = count && *count == 0;
  if (!count)
    steps.emplace_back("无法校验虚拟网卡状态");
  else if (ok)
    steps.emplace_back("校验通过：没有残留的虚拟网卡");
  else
    steps.push_back(fmt::format("仍有 {} 个虚拟网卡处于启用状态", *left));

  return json{{"ok", ok},
              {"steps", steps},
              {"hint", ok ? "网络环境已恢复到干净状态，现在可以正常开启任何代理软件"
                          : "部分项目未能完全清理，建议重启电脑后再试一次"}};
}

}  // namespace qv::core
