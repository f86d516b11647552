#include "host/host.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "host/gtk/gtk_host.h"
#include "host/win32/win_host.h"
#include "host/ui_loop.h"
#include "os/paths.h"
#include "shell/log.h"

namespace qv::host {
namespace {

// Never destroyed: calls still waiting for their command must not hold up the exit.
PageServer* SERVER = nullptr;
AppConfig CONFIG;
std::optional<HostKind> REQUESTED;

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

bool test_hooks() { return os::env_text("QVANE_HOST_TEST_HOOKS") == "1"; }

bool display_present() {
  for (auto* v : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (auto d = os::env_text(v); d && !d->empty()) return true;
  return false;
}

void headless_observer(const WindowState&, const WindowState& after, WindowChange change) {
  bool appeared = change == WindowChange::created || change == WindowChange::shown;
  if (after.spec.label == "main" && after.visible && appeared) print_open_hint(after);
}

HostKind default_host() {
  if (windows_host_built()) return HostKind::windows;
  return display_present() && gtk_host_built() ? HostKind::gtk : HostKind::headless;
}

// The desktop host when there is a display (or it is asked for); headless otherwise.
expected<HostKind, std::string> start_host() {
  bool forced = REQUESTED.has_value();
  HostKind want = REQUESTED.value_or(default_host());
  if (want != HostKind::headless) {
    auto ok = want == HostKind::gtk ? start_gtk_host(*SERVER, CONFIG) : start_windows_host(*SERVER, CONFIG);
    if (ok) {
      // Tests reach the bridge through an address of their own, as headless.
      if (test_hooks()) add_window_observer(headless_observer);
      return want;
    }
    if (forced) return unexpected("桌面窗口无法启动：" + ok.error());
    shell::append_app_log("[host] 桌面窗口无法启动，改用浏览器打开：" + ok.error());
  }
  set_window_observer(headless_observer);
  return HostKind::headless;
}

}  // namespace

void request_host(HostKind kind) { REQUESTED = kind; }

void request_host_from_args(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i], v;
    if (a.starts_with("--host=")) v = a.substr(7);
    else if (a == "--host" && i + 1 < argc) v = argv[++i];
    else continue;
    if (v == "gtk") request_host(HostKind::gtk);
    else if (v == "windows") request_host(HostKind::windows);
    else if (v == "headless") request_host(HostKind::headless);
    else std::fprintf(stderr, "未知的窗口方式：%.*s（可选 gtk、windows 或 headless），按有无桌面自动选择\n", int(v.size()), v.data());
  }
}

const AppConfig& app_config() { return CONFIG; }
uint16_t page_port() { return SERVER ? SERVER->port() : 0; }

void exit_app(int code) { quit_ui_loop(code); }

expected<int, std::string> run_app(const AppConfig& config, Handlers handlers) {
  // The windows are made here, before the loop, by the thread that runs it.
  claim_ui_thread();
  CONFIG = config;
  SERVER = new PageServer();
  ServerHooks hooks{handlers.invoke, handlers.page_load, handlers.page_settings};
  auto port = SERVER->start(CONFIG, hooks, preferred_port());
  if (!port) return unexpected("页面服务启动失败：" + port.error());
  shell::append_app_log(fmt::format("[host] 页面服务 http://127.0.0.1:{}/", *port));

  set_window_event_handler(handlers.window_event);
  auto kind = start_host();
  if (!kind) return unexpected(kind.error());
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
