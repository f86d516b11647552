/*
 * Builds the table of subscription commands, each handler handing its named arguments straight to
 * one function in subs. Calls that change something go through outcome, while sub_proxies and
 * subs_list return their value directly.
 */
#include "main/command_groups.h"
#include "subs/sub_commands.h"

namespace qv::app {
// Commands of subscriptions.
std::vector<Command> subs_commands() {
  using enum ArgType;
  using enum RunsAs;
  // Marks "activate" in sub_add as optional; its handler therefore uses opt_bool, where required
  // arguments use the plain accessors.
  [[maybe_unused]] constexpr bool opt = true;
  // sub_update and subs_update_one both take an id but call different functions, so check both
  // when changing how a single subscription is updated.
  return {
      {"sub_add",
       {{"url", text}, {"activate", boolean, opt}},
       task,
       [](const Args& a) { return outcome(subs::sub_add(a.text("url"), a.opt_bool("activate"))); }},
      {"sub_delete", {{"id", text}}, task, [](const Args& a) { return outcome(subs::sub_delete(a.text("id"))); }},
      {"sub_import_file",
       {{"path", text}},
       task,
       [](const Args& a) { return outcome(subs::sub_import_file(a.text("path"))); }},
      {"sub_import_text",
       {{"name", text}, {"text", text}},
       task,
       [](const Args& a) { return outcome(subs::sub_import_text(a.text("name"), a.text("text"))); }},
      {"sub_proxies", {}, task, [](const Args&) -> Outcome { return subs::sub_proxies(); }},
      {"sub_update",
       {{"id", text}},
       task,
       [](const Args& a) { return outcome(subs::update_subscription(a.text("id"))); }},
      {"sub_use", {{"id", text}}, task, [](const Args& a) { return outcome(subs::sub_use(a.text("id"))); }},
      {"subs_list", {}, task, [](const Args&) -> Outcome { return subs::subs_list(); }},
      {"subs_update_all", {}, task, [](const Args&) { return outcome(subs::subs_update_all()); }},
      {"subs_update_one",
       {{"id", text}},
       task,
       [](const Args& a) { return outcome(subs::subs_update_one(a.text("id"))); }},
  };
}

}  // namespace qv::app
