#pragma once
// Process signals and threads with a chosen stack size.
#include <cstddef>
#include <functional>

namespace qv::os {

// Blocks the "please end" signals (Ctrl-C, SIGTERM) in the calling thread and every thread it starts
// later, then waits for them on a thread of its own and calls on_exit for each. A thread that a
// library started earlier, with the signals open, hands them over to that thread as well.
void route_exit_signals(std::function<void()> on_exit);
// Calls handler with a short description when the process crashes (bad memory access and the like).
void on_crash(void (*handler)(const char* description));
// Runs fn on a new thread with the given stack size and waits for it; false when it cannot start.
bool run_with_stack(size_t stack_bytes, const std::function<void()>& fn);

}  // namespace qv::os
