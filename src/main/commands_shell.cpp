#include "main/command_groups.h"
#include "shell/log.h"
#include "shell/settings.h"

namespace qv::app {

// Commands of the shell: windows, panel, settings, logs and small commands.
std::vector<Command> shell_commands() {
  using enum ArgType;
  using enum RunsAs;
  [[maybe_unused]] constexpr bool opt = true;
  return {
      {"app_exit", {}, task, nullptr},
      {"app_restart", {}, direct, nullptr},
      {"autostart_get", {}, task, nullptr},
      {"autostart_set", {{"enable", boolean}}, task, nullptr},
      {"clip_get_text", {}, task, nullptr},
      {"clipboard_read", {}, direct, nullptr},
      {"clipboard_write", {{"text", text}}, direct, nullptr},
      {"config_path", {}, task, nullptr},
      {"data_dir_get", {}, task, nullptr},
      {"diag",
       {{"msg", text}},
       task,
       [](const Args& a) -> Outcome {
         shell::diag(a.text("msg"));
         return nullptr;
       }},
      {"log_layout",
       {{"content", number}, {"viewport", number}, {"scroll", number}},
       task,
       [](const Args& a) -> Outcome {
         shell::log_layout(a.number("content"), a.number("viewport"), a.number("scroll"));
         return nullptr;
       }},
      {"open_data_dir", {}, task, nullptr},
      {"panel_hide", {}, task, nullptr},
      {"panel_show", {}, task, nullptr},
      {"read_run_log",
       {{"tail", u64, opt}},
       direct,
       [](const Args& a) -> Outcome { return shell::read_run_log(a.opt_u64("tail")); }},
      {"settings_get", {}, task, [](const Args&) -> Outcome { return shell::settings_get(); }},
      {"settings_set",
       {{"v", any}},
       task,
       [](const Args& a) -> Outcome {
         auto r = shell::settings_set(a.any("v"));
         if (!r) return unexpected(r.error());
         return json(*r);
       }},
      {"ui_resize", {{"dir", text}}, task, nullptr},
      {"win_close", {}, task, nullptr},
      {"win_max", {}, task, nullptr},
      {"win_min", {}, task, nullptr},
      {"win_show", {}, task, nullptr},
  };
}

}  // namespace qv::app
