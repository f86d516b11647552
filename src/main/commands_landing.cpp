/*
 * Makes the landing node operations and IP probes callable from the pages. Editing, selecting and
 * testing run as tasks, while the carrier look-up, health check and single probe go to the
 * blocking pool. Results from functions that can fail pass through outcome. The health check and
 * the probe replace a fault with a result of the usual shape, so the page shows a failed
 * measurement and not an error.
 */
#include "main/command_groups.h"
#include "subs/ip_lookup.h"
#include "subs/ip_probe.h"
#include "subs/landing_checks.h"
#include "subs/landing_commands.h"
#include "subs/landing_store.h"

namespace qv::app {

// Commands of landing nodes and IP probes.
std::vector<Command> landing_commands() {
  using enum ArgType;
  using enum RunsAs;
  [[maybe_unused]] constexpr bool opt = true;
  // The two fault answers use ok differently: landing_health gives a number beside total, so a
  // fault reads as 0 of 3, while landing_probe gives a boolean. detect_carrier has no fault answer
  // and falls back to the general error text.
  return {
      // Up to three 4 s look-ups: on the blocking pool, so no window waits for it.
      {"detect_carrier", {}, blocking, [](const Args&) { return outcome(subs::detect_carrier()); }},
      {"ip_probe_now", {}, task, [](const Args&) -> Outcome { return subs::ip_probe_now(); }},
      {"ip_refresh", {}, task, [](const Args&) -> Outcome { return subs::ip_refresh(); }},
      {"landing_check", {}, task, [](const Args&) -> Outcome { return subs::landing_check(); }},
      {"landing_delete",
       {{"id", text}},
       task,
       [](const Args& a) { return outcome(subs::landing_delete(a.text("id"))); }},
      {"landing_health",
       {{"id", text}},
       blocking,
       [](const Args& a) -> Outcome { return subs::landing_health_job(a.text("id")); },
       [](const std::string&) -> Outcome { return json{{"ok", 0}, {"total", 3}, {"avgMs", 0}}; }},
      {"landing_probe",
       {{"id", text}},
       blocking,
       [](const Args& a) -> Outcome { return subs::landing_probe_job(a.text("id")); },
       [](const std::string&) -> Outcome { return json{{"ok", false}, {"ms", 0}}; }},
      {"landing_save",
       {{"id", text},
        {"name", text},
        {"server", text},
        {"port", text},
        {"username", text},
        {"password", text},
        {"protocol", text, opt}},
       task,
       [](const Args& a) {
         // The port is passed on as text, so a page that sends the number 8080 is refused with
         // "invalid type: integer, expected a string". Only protocol may be left out; the
         // credentials must be present, though an empty string passes the check.
         return outcome(subs::save_landing_item(a.text("id"), a.text("name"), a.text("server"), a.text("port"),
                                                a.text("username"), a.text("password"), a.opt_text("protocol")));
       }},
      {"landing_select",
       {{"id", text}},
       task,
       [](const Args& a) { return outcome(subs::landing_select(a.text("id"))); }},
      {"landing_state", {}, task, [](const Args&) -> Outcome { return subs::landing_state(); }},
      {"landing_test",
       {{"server", text},
        {"port", text},
        {"username", text, opt},
        {"password", text, opt},
        {"protocol", text, opt}},
       task,
       [](const Args& a) {
         // Unlike in landing_save, the user name and password may be missing or null here and then
         // arrive as none.
         return outcome(subs::test_landing_proxy(a.text("server"), a.text("port"), a.opt_text("username"),
                                                 a.opt_text("password"), a.opt_text("protocol")));
       }},
      {"landing_test_all", {}, task, [](const Args&) -> Outcome { return subs::landing_test_all(); }},
      {"landing_toggle",
       {{"enable", boolean}},
       task,
       [](const Args& a) { return outcome(subs::landing_toggle(a.boolean("enable"))); }},
  };
}

}  // namespace qv::app
