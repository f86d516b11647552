#include "main/command_groups.h"

namespace qv::app {

// Commands of the proxy core: process, controller, modes, nodes, connections and traffic.
std::vector<Command> core_commands() {
  using enum ArgType;
  using enum RunsAs;
  [[maybe_unused]] constexpr bool opt = true;
  return {
      {"conn_close", {{"id", text}}, task, nullptr},
      {"conn_close_all", {}, task, nullptr},
      {"connections_list", {}, task, nullptr},
      {"core_degraded", {}, direct, nullptr},
      {"core_restart", {}, task, nullptr},
      {"core_start", {}, task, nullptr},
      {"core_status", {}, task, nullptr},
      {"core_stop", {}, task, nullptr},
      {"core_version", {}, task, nullptr},
      {"core_watch", {}, task, nullptr},
      {"get_traffic", {}, task, nullptr},
      {"mode_get", {}, task, nullptr},
      {"mode_set", {{"mode", text}}, task, nullptr},
      {"node_select", {{"group", text}, {"name", text}}, task, nullptr},
      {"nodes_list", {}, task, nullptr},
      {"proc_mem", {}, task, nullptr},
      {"speed_test_node", {{"name", text}}, task, nullptr},
      {"stats_get", {}, task, nullptr},
  };
}

}  // namespace qv::app
