#include "main/command_groups.h"
#include "subs/landing_store.h"

namespace qv::app {

// Commands of landing nodes and IP probes.
std::vector<Command> landing_commands() {
  using enum ArgType;
  using enum RunsAs;
  [[maybe_unused]] constexpr bool opt = true;
  return {
      {"detect_carrier", {}, direct, nullptr},
      {"ip_probe_now", {}, task, nullptr},
      {"ip_refresh", {}, task, nullptr},
      {"landing_check", {}, task, nullptr},
      {"landing_delete", {{"id", text}}, task, nullptr},
      {"landing_health", {{"id", text}}, blocking, nullptr},
      {"landing_probe", {{"id", text}}, blocking, nullptr},
      {"landing_save",
       {{"id", text},
        {"name", text},
        {"server", text},
        {"port", text},
        {"username", text},
        {"password", text},
        {"protocol", text, opt}},
       task,
       nullptr},
      {"landing_select", {{"id", text}}, task, nullptr},
      {"landing_state", {}, task, [](const Args&) -> Outcome { return subs::landing_state(); }},
      {"landing_test",
       {{"server", text},
        {"port", text},
        {"username", text, opt},
        {"password", text, opt},
        {"protocol", text, opt}},
       task,
       nullptr},
      {"landing_test_all", {}, task, nullptr},
      {"landing_toggle", {{"enable", boolean}}, task, nullptr},
  };
}

}  // namespace qv::app
