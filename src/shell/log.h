#pragma once
// The run log, the fault handler and the thread wrapper every thread body runs in.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qv::shell {

// One line "[SystemTime { intervals: N }] msg" into the run log (or app.log before it is chosen).
// Never fails the caller and never waits on a lock.
void append_app_log(std::string_view msg);
// Chooses the run log once, and prunes logs/ to the nine newest older run logs.
void open_run_log();
// The run log once chosen.
std::optional<std::filesystem::path> log_file_path();
// "run-YYYYMMDD-HHMMSS.log" for a time in seconds since 1970, at UTC+8.
std::string run_log_name(uint64_t unix_seconds);
// The line format, for a given interval count.
std::string log_line(uint64_t intervals, std::string_view msg);

// The process-wide fault handler: logs "[panic] ...", puts the system proxy back and writes
// Quillvane-panic.log in the temporary folder.
void panic_hook(std::string_view description);
void install_panic_hook();
// The system-proxy steps of the fault handler, set by the system-proxy code once it exists.
void set_panic_proxy_steps(std::function<void()> steps);

void log_page_load(std::string_view phase, std::string_view url);

// Runs fn; an exception is a fault: panic_hook with where and the message. Answers whether fn
// finished without one.
bool run_guarded(std::string_view where, const std::function<void()>& fn);
// A detached thread whose body runs guarded: a fault ends that thread only.
bool spawn_detached(std::string where, std::function<void()> fn);

// Command bodies.
std::string read_run_log(std::optional<uint64_t> tail);
void diag(std::string_view msg);
void log_layout(double content, double viewport, double scroll);
std::string layout_text(double viewport, double scroll);

}  // namespace qv::shell
