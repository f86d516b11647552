#pragma once
// The window shell: runs the application from its configuration. It starts the page server,
// creates the configuration's windows, runs the set-up hook on the UI thread and then the UI
// thread's event loop until the program exits. On a desktop (a display, and the program built with
// its desktop host) every window is a real one showing its page; without one it runs headless:
// every window is a page the user opens in a browser on this machine, and it prints the address to
// open. "--host=gtk", "--host=windows" or "--host=headless" on the command line forces one.
#include <functional>
#include <string>

#include "common/expected.h"
#include "host/app_config.h"
#include "host/page_server.h"
#include "host/window.h"

namespace qv::host {

enum class RunEvent { exit };

enum class HostKind { headless, gtk, windows };
// Reads "--host=gtk" / "--host=windows" / "--host=headless" (also as two arguments); other arguments are left alone.
void request_host_from_args(int argc, char** argv);
void request_host(HostKind kind);

struct Handlers {
  std::function<expected<void, std::string>()> setup;
  std::function<void(const std::string& phase, const std::string& url)> page_load;
  std::function<json()> page_settings;  // see ServerHooks
  WindowEventHandler window_event;
  std::function<bool(HostCall)> invoke;
  std::function<void(RunEvent)> run_event;
};

// Answers the exit code given to exit_app. Fails only when the shell cannot start (the page server
// cannot listen). A failed set-up ends the program through the fault handler.
expected<int, std::string> run_app(const AppConfig& config, Handlers handlers);
// Ends the event loop; the run event `exit` follows on the UI thread.
void exit_app(int code);

// Once run_app has started: the configuration and the page server's port.
const AppConfig& app_config();
uint16_t page_port();

}  // namespace qv::host
