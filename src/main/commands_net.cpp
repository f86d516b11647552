/*
 * Connects the pages to the system proxy, LAN, TUN, loopback and port functions, and to the
 * bandwidth and site checks. Switches take a required boolean and report failure through outcome,
 * while queries mostly return their value as JSON directly. The site checks run as blocking jobs
 * with a fault answer each; the rest run as tasks.
 */
#include "core/bandwidth.h"
#include "core/controller.h"
#include "core/net_repair.h"
#include "core/netswitch.h"
#include "core/ports.h"
#include "core/site_check.h"
#include "core/sysproxy.h"
#include "main/command_groups.h"

namespace qv::app {

// Commands of the system network: system proxy, LAN, TUN, UWP loopback, ports, repair, bandwidth and site
// checks.
std::vector<Command> net_commands() {
  using enum ArgType;
  using enum RunsAs;
  [[maybe_unused]] constexpr bool opt = true;
  // The fault answers keep the type the page reads: an empty array for the full site check and
  // null for a single site. A page therefore cannot tell a fault in the full check from a run
  // without results; the log has the cause.
  return {
      {"bandwidth_test",
       {{"mode", text}},
       task,
       [](const Args& a) { return outcome(core::bandwidth_test(a.text("mode"))); }},
      {"bw_node_finish",
       {{"run", u64, opt}},
       task,
       [](const Args& a) { return outcome(core::bw_node_finish(a.opt_u64("run"))); }},
      {"bw_node_prepare",
       {{"names", text_list}},
       task,
       [](const Args& a) { return outcome(core::bw_node_prepare(a.text_list("names"))); }},
      {"bw_node_test",
       {{"port", u16}},
       task,
       [](const Args& a) -> Outcome { return json(core::bw_node_test(a.u16("port"))); }},
      {"lan_ip", {}, task, [](const Args&) -> Outcome { return json(core::lan_ip()); }},
      {"lan_set",
       {{"enable", boolean}},
       task,
       [](const Args& a) { return outcome(core::lan_set(a.boolean("enable"))); }},
      {"net_repair", {}, task, [](const Args&) -> Outcome { return core::net_repair(); }},
      {"port_conflict", {}, task, [](const Args&) -> Outcome { return json(core::port_conflict()); }},
      {"port_owner",
       {{"port", u16, opt}},
       task,
       [](const Args& a) -> Outcome {
         // A missing or null port means the mixed port. An explicit 0 passes the u16 check and is
         // handed on as 0, not replaced, while 70000 is refused before the body runs.
         return core::find_port_owner(a.opt_u16("port").value_or(core::kMixedPort));
       }},
      {"port_release",
       {{"port", u16, opt}},
       task,
       [](const Args& a) -> Outcome {
         // Uses the same default as port_owner, so asking for the owner and then releasing without
         // an argument both concern the same port. Change the two together.
         return core::port_release(a.opt_u16("port").value_or(core::kMixedPort));
       }},
      {"service_check",
       {},
       blocking,
       [](const Args&) -> Outcome { return core::run_site_checks(); },
       [](const std::string&) -> Outcome { return json::array(); }},
      {"service_check_one",
       {{"key", text}},
       blocking,
       [](const Args& a) -> Outcome { return core::service_check_one_job(a.text("key")); },
       [](const std::string&) -> Outcome { return json(nullptr); }},
      {"sys_proxy_get", {}, task, [](const Args&) -> Outcome { return core::sys_proxy_get(); }},
      {"sys_proxy_set",
       {{"enable", boolean}},
       task,
       [](const Args& a) { return outcome(core::sys_proxy_set(a.boolean("enable"))); }},
      {"tun_set",
       {{"enable", boolean}},
       task,
       [](const Args& a) { return outcome(core::tun_set(a.boolean("enable"))); }},
      {"uwp_get", {}, task, [](const Args&) -> Outcome { return json(core::uwp_get()); }},
      {"uwp_set",
       {{"enable", boolean}},
       task,
       [](const Args& a) { return outcome(core::uwp_set(a.boolean("enable"))); }},
  };
}

}  // namespace qv::app
