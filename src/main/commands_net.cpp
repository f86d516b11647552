#include "core/sysproxy.h"
#include "main/command_groups.h"

namespace qv::app {

// Commands of the system network: system proxy, LAN, TUN, UWP loopback, ports, repair, bandwidth and site
// checks.
std::vector<Command> net_commands() {
  using enum ArgType;
  using enum RunsAs;
  [[maybe_unused]] constexpr bool opt = true;
  return {
      {"bandwidth_test", {{"mode", text}}, task, nullptr},
      {"bw_node_finish", {}, task, nullptr},
      {"bw_node_prepare", {{"names", text_list}}, task, nullptr},
      {"bw_node_test", {{"port", u16}}, task, nullptr},
      {"lan_ip", {}, task, nullptr},
      {"lan_set", {{"enable", boolean}}, task, nullptr},
      {"net_repair", {}, task, nullptr},
      {"port_conflict", {}, task, nullptr},
      {"port_owner", {{"port", u16, opt}}, task, nullptr},
      {"port_release", {{"port", u16, opt}}, task, nullptr},
      {"service_check", {}, blocking, nullptr},
      {"service_check_one", {{"key", text}}, blocking, nullptr},
      {"sys_proxy_get", {}, task, [](const Args&) -> Outcome { return core::sys_proxy_get(); }},
      {"sys_proxy_set",
       {{"enable", boolean}},
       task,
       [](const Args& a) { return outcome(core::sys_proxy_set(a.boolean("enable"))); }},
      {"tun_set", {{"enable", boolean}}, task, nullptr},
      {"uwp_get", {}, task, nullptr},
      {"uwp_set", {{"enable", boolean}}, task, nullptr},
  };
}

}  // namespace qv::app
