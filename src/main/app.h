#pragma once
#include <functional>
#include <string>
#include <vector>

namespace qv::app {

// The program's entry: prepares the process, starts the long-lived threads, claims the single
// instance, runs set-up and then the UI thread's event loop until the program ends.
int app_main(int argc, char** argv);

// Runs build on the start-up thread with its 8 MiB stack and waits for it. False when the thread
// could not start or build ended in a fault; either has then been through the fault handler once.
bool build_on_config_thread(const std::function<void()>& build);

// Shows the main window (a second start handed over).
void on_second_instance(std::vector<std::string> args, std::string cwd);
// The exit path once the event loop ends: the core stopped, a system proxy that still points to
// us switched off.
void on_exit_requested();

}  // namespace qv::app
