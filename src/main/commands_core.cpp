/*
 * Exposes the proxy core's process, modes, nodes, connections and traffic figures to the pages as
 * one command group. The bodies are thin: they read string arguments, call into the core and
 * convert what comes back. Functions that may fail go through outcome, so their error text reaches
 * the page, and plain values become JSON directly. Apart from the degraded state, which is
 * answered directly on the calling thread, the commands run as tasks.
 */
#include "core/controller.h"
#include "core/core_commands.h"
#include "core/core_process.h"
#include "core/traffic.h"
#include "main/command_groups.h"

namespace qv::app {
// Commands of the proxy core: process, controller, modes, nodes, connections and traffic.
std::vector<Command> core_commands() {
  using enum ArgType;
  using enum RunsAs;
  // The attribute keeps the build free of a warning in a group whose arguments are all required.
  [[maybe_unused]] constexpr bool opt = true;
  // No entry gives a fault answer, so a body that throws is answered with the general internal
  // error text.
  return {
      {"conn_close", {{"id", text}}, task, [](const Args& a) { return outcome(core::conn_close(a.text("id"))); }},
      {"conn_close_all", {}, task, [](const Args&) { return outcome(core::conn_close_all()); }},
      {"connections_list", {}, task, [](const Args&) { return outcome(core::connections_list()); }},
      {"core_degraded", {}, direct,
       [](const Args&) -> Outcome {
         // An empty result becomes JSON null, so the page can tell "nothing to report" from a
         // value without handling an error.
         auto r = core::core_degraded();
         return r ? json(*r) : json(nullptr);
       }},
      {"core_restart", {}, task, [](const Args&) { return outcome(core::core_restart()); }},
      {"core_start", {}, task, [](const Args&) { return outcome(core::core_start()); }},
      {"core_status", {}, task, [](const Args&) -> Outcome { return json(core::core_status()); }},
      {"core_stop", {}, task, [](const Args&) -> Outcome { return json(core::core_stop()); }},
      {"core_version", {}, task, [](const Args&) -> Outcome { return json(core::core_version()); }},
      {"core_watch", {}, task, [](const Args&) -> Outcome { return json(core::core_watch()); }},
      {"get_traffic", {}, task, [](const Args&) -> Outcome { return core::get_traffic(); }},
      {"mode_get", {}, task, [](const Args&) -> Outcome { return json(core::mode_get()); }},
      {"mode_set", {{"mode", text}}, task, [](const Args& a) { return outcome(core::mode_set(a.text("mode"))); }},
      {"node_select", {{"group", text}, {"name", text}}, task,
       [](const Args& a) { return outcome(core::node_select(a.text("group"), a.text("name"))); }},
      {"nodes_list", {}, task, [](const Args&) { return outcome(core::nodes_list()); }},
      {"proc_mem", {}, task, [](const Args&) -> Outcome { return json(core::proc_mem()); }},
      {"speed_test_node", {{"name", text}}, task,
       [](const Args& a) -> Outcome { return json(core::speed_test_node(a.text("name"))); }},
      {"stats_get", {}, task, [](const Args&) -> Outcome { return core::stats_get(); }},
  };
}

}  // namespace qv::app
