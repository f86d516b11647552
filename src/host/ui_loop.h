#pragma once
// The UI thread's event loop: closures posted from any thread run on it one at a time.
#include <functional>

namespace qv::host {

void post_to_ui(std::function<void()> fn);
// Runs posted closures on the calling thread (which becomes the UI thread) until quit_ui_loop;
// answers the exit code given there.
int run_ui_loop();
void quit_ui_loop(int code);
bool on_ui_thread();

}  // namespace qv::host
