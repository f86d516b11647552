/*
 * Builds the table that ties each shell command's name to its argument list, its way of running
 * and a handler. A handler reads its arguments from Args by the names declared in its own entry,
 * calls into shell, os or this namespace, and turns the result into an Outcome. Functions without
 * a result go through null_after and so answer null, those that answer a value return it directly,
 * and the rest pass through null_or_error or outcome. No handler captures anything, so the table
 * depends on no local state.
 */
#include "main/command_groups.h"
#include "main/exit.h"
#include "shell/autostart.h"
#include "shell/clipboard.h"
#include "shell/files.h"
#include "shell/log.h"
#include "shell/main_window.h"
#include "shell/panel.h"
#include "os/paths.h"
#include "os/tools.h"
#include "shell/settings.h"

namespace qv::app {
namespace {

// Takes a plain function pointer, so only functions without arguments fit; panel_hide, for
// example, runs to its end before null is answered.
Outcome null_after(void (*fn)()) {
  fn();
  return nullptr;
}

// Shared by data_dir_get and open_data_dir, so both answer the folder in the same form.
std::string data_dir_text() { return os::path_text(shell::data_dir()); }

}  // namespace

// Commands of the shell: windows, panel, settings, logs and small commands.
std::vector<Command> shell_commands() {
  using enum ArgType;
  using enum RunsAs;
  // Third field of an argument entry. An argument marked with it is read through an opt_ accessor,
  // as "tail" is with opt_u64.
  [[maybe_unused]] constexpr bool opt = true;
  return {
      {"app_exit", {}, task, [](const Args&) { return null_after(app_exit); }},
      {"app_restart", {}, direct, [](const Args&) { return null_or_error(app_restart()); }},
      {"autostart_get", {}, task, [](const Args&) -> Outcome { return shell::autostart_get(); }},
      {"autostart_set",
       {{"enable", boolean}},
       task,
       [](const Args& a) { return outcome(shell::autostart_set(a.boolean("enable"))); }},
      {"clip_get_text", {}, task, [](const Args&) -> Outcome { return shell::clip_get_text(); }},
      {"clipboard_read", {}, direct, [](const Args&) -> Outcome { return shell::clipboard_read(); }},
      {"clipboard_write",
       {{"text", text}},
       direct,
       [](const Args& a) { return null_or_error(shell::clipboard_write(a.text("text"))); }},
      {"config_path",
       {},
       task,
       [](const Args&) -> Outcome { return os::path_text(shell::data_dir() / "config.yaml"); }},
      {"data_dir_get", {}, task, [](const Args&) -> Outcome { return data_dir_text(); }},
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
         // All three values are numbers passed by position, so a swap would compile unnoticed;
         // keep content, viewport, scroll.
         shell::log_layout(a.number("content"), a.number("viewport"), a.number("scroll"));
         return nullptr;
       }},
      {"open_data_dir",
       {},
       task,
       [](const Args&) -> Outcome {
         std::string dir = data_dir_text();
         // Whether Explorer starts or not, the folder is the answer.
         (void)os::start_tool("explorer", {dir});
         return dir;
       }},
      {"panel_hide", {}, task, [](const Args&) { return null_after(shell::panel_hide); }},
      {"panel_show", {}, task, [](const Args&) { return null_after(shell::panel_show); }},
      {"read_run_log",
       {{"tail", u64, opt}},
       direct,
       [](const Args& a) -> Outcome { return shell::read_run_log(a.opt_u64("tail")); }},
      {"settings_get", {}, task, [](const Args&) -> Outcome { return shell::settings_get(); }},
      {"settings_set",
       {{"v", any}},
       task,
       [](const Args& a) -> Outcome {
         // The two returns below have different types, which is why the lambda spells out Outcome.
         // The error has to be handled before *r is read.
         auto r = shell::settings_set(a.any("v"));
         if (!r) return unexpected(r.error());
         return json(*r);
       }},
      {"ui_resize", {{"dir", text}}, task, [](const Args& a) { return null_or_error(shell::ui_resize(a.text("dir"))); }},
      {"win_close", {}, task, [](const Args&) { return null_after(shell::win_close); }},
      {"win_max", {}, task, [](const Args&) { return null_after(shell::win_max); }},
      {"win_min", {}, task, [](const Args&) { return null_after(shell::win_min); }},
      {"win_show", {}, task, [](const Args&) { return null_after(shell::show_main_window); }},
  };
}

}  // namespace qv::app
