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
// The calling thread becomes the UI thread already before the loop runs on it (run_ui_loop makes it
// so in any case).
void claim_ui_thread();

// A desktop toolkit whose own loop drives the UI thread. wake is called from any thread after a
// post or a quit and must have the toolkit call drain_ui_queue on the UI thread soon; run runs the
// toolkit's loop on the UI thread until stop, which drain_ui_queue calls there once asked to quit.
struct LoopDriver {
  std::function<void()> wake;
  std::function<void()> run;
  std::function<void()> stop;
};
void set_loop_driver(LoopDriver driver);
// Runs the closures queued so far; for the driver's toolkit, on the UI thread.
void drain_ui_queue();

}  // namespace qv::host
