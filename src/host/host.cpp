#include "host/host.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "host/ui_loop.h"
#include "os/paths.h"
#include "shell/log.h"

namespace qv::host {
namespace {

// Never destroyed: calls still waiting for their command must not hold up the exit.
PageServer* SERVER = nullptr;
AppConfig CONFIG;

uint16_t preferred_port() {
  auto v = os::env_text("QVANE_UI_PORT");
  if (!v) return kDefaultPagePort;
  char* end = nullptr;
  long p = std::strtol(v->c_str(), &end, 10);
  return end && *end == '\0' && p >= 0 && p <= 65535 ? static_cast<uint16_t>(p) : kDefaultPagePort;
}

// Headless: a window that appears is a page to open. The address carries a one-time ticket, so
// it goes to standard output only, never into a log.
void print_open_hint(const WindowState& w) {
  std::string url = SERVER->launch_url(w.spec.url);
  std::string text = fmt::format("{}（{}）已就绪，请在本机浏览器中打开：\n  {}\n该地址只能打开一次；再次启动程序时，这里会给出新的地址。\n",
                                 w.spec.title, w.spec.label, url);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void headless_observer(const WindowState&, const WindowState& after, WindowChange change) {
  if (after.spec.label == "main" && after.visible && change != WindowChange::other) print_open_hint(after);
}

}  // namespace

const AppConfig& app_config() { return CONFIG; }
uint16_t page_port() { return SERVER ? SERVER->port() : 0; }

void exit_app(int code) { quit_ui_loop(code); }

expected<int, std::string> run_app(const AppConfig& config, Handlers handlers) {
  CONFIG = config;
  SERVER = new PageServer();
  ServerHooks hooks{handlers.invoke, handlers.page_load, handlers.page_settings};
  auto port = SERVER->start(CONFIG, hooks, preferred_port());
  if (!port) return unexpected("页面服务启动失败：" + port.error());
  shell::append_app_log(fmt::format("[host] 页面服务 http://127.0.0.1:{}/", *port));

  set_window_event_handler(handlers.window_event);
  set_window_observer(headless_observer);
  for (auto& w : CONFIG.windows) {
    if (auto ok = create_window(w); !ok) return unexpected(ok.error());
  }

  post_to_ui([setup = handlers.setup] {
    if (!setup) return;
    if (auto ok = setup(); !ok) {
      shell::panic_hook("set-up failed: " + ok.error());
      std::_Exit(101);
    }
  });
  int code = run_ui_loop();
  if (handlers.run_event) shell::run_guarded("run event", [&] { handlers.run_event(RunEvent::exit); });
  return code;
}

}  // namespace qv::host
