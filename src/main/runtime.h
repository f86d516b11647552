#pragma once
// The task runtime: one worker per processor for command tasks, and a separate pool for blocking jobs.
#include <functional>
#include <string>

namespace qv::app {

void spawn_task(std::function<void()> fn);
void spawn_blocking(std::function<void()> fn);
// Runs fn on the blocking pool and waits for it. Answers false when fn ended with an exception,
// whose message is then put in *what.
bool run_blocking(const std::function<void()>& fn, std::string* what);

}  // namespace qv::app
