#include "main/command_groups.h"

namespace qv::app {

// Commands of subscriptions.
std::vector<Command> subs_commands() {
  using enum ArgType;
  using enum RunsAs;
  [[maybe_unused]] constexpr bool opt = true;
  return {
      {"sub_add", {{"url", text}, {"activate", boolean, opt}}, task, nullptr},
      {"sub_delete", {{"id", text}}, task, nullptr},
      {"sub_import_file", {{"path", text}}, task, nullptr},
      {"sub_import_text", {{"name", text}, {"text", text}}, task, nullptr},
      {"sub_proxies", {}, task, nullptr},
      {"sub_update", {{"id", text}}, task, nullptr},
      {"sub_use", {{"id", text}}, task, nullptr},
      {"subs_list", {}, task, nullptr},
      {"subs_update_all", {}, task, nullptr},
      {"subs_update_one", {{"id", text}}, task, nullptr},
  };
}

}  // namespace qv::app
