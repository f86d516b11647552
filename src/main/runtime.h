#pragma once
// The task runtime: one worker per processor for command tasks, and a separate pool for blocking jobs.
#include <functional>

namespace qv::app {

void spawn_task(std::function<void()> fn);
void spawn_blocking(std::function<void()> fn);

}  // namespace qv::app
