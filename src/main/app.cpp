#include "main/app.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "core/core_process.h"
#include "core/sysproxy.h"
#include "core/traffic.h"
#include "host/app_config.h"
#include "host/host.h"
#include "host/ui_loop.h"
#include "main/commands.h"
#include "main/setup.h"
#include "os/heap.h"
#include "os/paths.h"
#include "os/process.h"
#include "os/signals.h"
#include "os/single_instance.h"
#include "shell/log.h"
#include "shell/migrate.h"
#include "shell/panel.h"
#include "shell/service.h"
#include "subs/ip_probe.h"
#include "subs/landing_checks.h"
#include "subs/sub_commands.h"

namespace qv::app {
namespace {

struct LongLivedThread {
  const char* name;
  void (*body)();
};

// Started in this order before any window exists; each logs its own first lines.
const std::vector<LongLivedThread> kThreads = {
    {"panel_auto_hide", shell::panel_auto_hide},
    {"traffic_monitor", core::traffic_monitor},
    {"landing_self_check", subs::landing_self_check},
    {"ip_info_refresher", subs::ip_info_refresher},
    {"sub_auto_updater", subs::sub_auto_updater},
};

// _Exit runs no destructors or atexit handlers, so static objects are not torn down while the
// detached threads may still be using them.
[[noreturn]] void fault_exit(const std::string& what) {
  shell::panic_hook(what);
  std::_Exit(101);
}

// Empty until build_app_context has run on the start-up thread; app_main dereferences it only
// after that build reported success.
std::optional<host::AppConfig> APP_CONFIG;

void build_app_context() { APP_CONFIG = host::build_app_context(host::compiled_assets()); }

void print_line(std::FILE* to, const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), to);
  std::fflush(to);
}

}  // namespace

bool build_on_config_thread(const std::function<void()>& build) {
  // Written on the other thread and read here after the wait, so the reference capture stays
  // valid. It stays false unless the guarded build completes.
  bool built = false;
  // A fault inside is reported by run_guarded, with its own cause.
  if (!os::run_with_stack(8 * 1024 * 1024, [&] { built = shell::run_guarded("build_app_context", build); })) {
    shell::panic_hook("无法创建启动配置线程");
    return false;
  }
  return built;
}

void on_second_instance(std::vector<std::string> /*args*/, std::string /*cwd*/) { show_main_window(); }

void on_exit_requested() {
  core::stop_core();
  core::system_proxy_exit_fallback();
}

int app_main(int argc, char** argv) {
  os::share_arenas();
  os::map_large_blocks_apart();
  // Ctrl-C and SIGTERM end the program through the exit path, on the UI thread. Routed before any
  // other thread exists, so none of them is interrupted by one.
  os::route_exit_signals([] { host::post_to_ui([] { host::exit_app(0); }); });

  shell::install_panic_hook();
  shell::set_panic_proxy_steps(core::panic_proxy_steps);
  if (!os::set_env("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "--disable-features=CalculateNativeWinOcclusion"))
    fault_exit("设置 WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS 失败");
  shell::migrate_legacy_data();
  for (const auto& t : kThreads) {
    if (!shell::spawn_detached(t.name, t.body)) fault_exit(std::string("无法创建线程 ") + t.name);
  }

  std::vector<std::string> args = os::program_args(argc, argv);
  std::error_code ec;
  std::string cwd = os::path_text(std::filesystem::current_path(ec));
  auto role = os::single_instance_claim(std::string(host::kIdentifier), args, cwd, [](std::vector<std::string> a, std::string c) {
    host::post_to_ui([a = std::move(a), c = std::move(c)]() mutable { on_second_instance(std::move(a), std::move(c)); });
  });
  if (role == os::InstanceRole::handed_over) {
    // Without a desktop nothing visible happens here, so the user is told where to look.
    print_line(stdout, fmt::format("{} 已在运行：已请正在运行的程序显示主窗口。", host::kProductName));
    return 0;
  }
  if (role == os::InstanceRole::busy) {
    print_line(stderr, fmt::format("{} 已在运行，但没有回应；请稍后再试。", host::kProductName));
    return 1;
  }

  if (!build_on_config_thread(build_app_context)) std::_Exit(101);

  host::Handlers handlers;
  handlers.setup = setup_app;
  handlers.page_load = [](const std::string& phase, const std::string& url) { shell::log_page_load(phase, url); };
  handlers.page_settings = [] {
    return json{{"resource_host", shell::service_setting("resource_host")}, {"sub_site", shell::service_setting("sub_site")}};
  };
  handlers.window_event = on_window_event;
  handlers.invoke = [](host::HostCall c) {
    return invoke_handler(Call{std::move(c.name), std::move(c.args), std::move(c.window), std::move(c.resolve)});
  };
  handlers.run_event = [](host::RunEvent) { on_exit_requested(); };
  auto code = host::run_app(*APP_CONFIG, std::move(handlers));
  if (!code) fault_exit("Quillvane启动失败: " + code.error());
  return *code;
}

}  // namespace qv::app
