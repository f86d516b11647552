#include "main/app.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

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
#include "os/paths.h"
#include "os/single_instance.h"
#include "shell/log.h"
#include "shell/migrate.h"

namespace qv::app {
namespace {

struct LongLivedThread {
  const char* name;
  void (*body)();
};

// Started in this order before any window exists; each logs its own first lines.
const std::vector<LongLivedThread> kThreads = {
    {"traffic_monitor", core::traffic_monitor},
};

[[noreturn]] void fault_exit(const std::string& what) {
  shell::panic_hook(what);
  std::_Exit(101);
}

// Runs fn on a thread with an 8 MiB stack and waits for it.
bool run_on_big_stack(void (*fn)()) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t t;
  struct Box {
    void (*fn)();
    bool ok = false;
  } box{fn};
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        auto* b = static_cast<Box*>(p);
        b->ok = shell::run_guarded("build_app_context", b->fn);
        return nullptr;
      },
      &box);
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(t, nullptr);
  return box.ok;
}

std::optional<host::AppConfig> APP_CONFIG;

void build_app_context() { APP_CONFIG = host::build_app_context(host::compiled_assets()); }

// SIGINT and SIGTERM end the program through the exit path, on the UI thread.
void watch_exit_signals() {
  shell::spawn_detached("signals", [] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      host::post_to_ui([] { host::exit_app(0); });
    }
  });
}

}  // namespace

void on_second_instance(std::vector<std::string> /*args*/, std::string /*cwd*/) { show_main_window(); }

void on_exit_requested() {
  core::stop_core();
  core::system_proxy_exit_fallback();
}

int app_main(int argc, char** argv) {
  // Blocked in every thread from here on; one thread waits for them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  shell::install_panic_hook();
  shell::set_panic_proxy_steps(core::panic_proxy_steps);
  if (!os::set_env("WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "--disable-features=CalculateNativeWinOcclusion"))
    fault_exit("设置 WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS 失败");
  shell::migrate_legacy_data();
  for (const auto& t : kThreads) {
    if (!shell::spawn_detached(t.name, t.body)) fault_exit(std::string("无法创建线程 ") + t.name);
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  std::error_code ec;
  std::string cwd = os::path_text(std::filesystem::current_path(ec));
  if (os::single_instance_claim(std::string(host::kIdentifier), args, cwd, [](std::vector<std::string> a, std::string c) {
        host::post_to_ui([a = std::move(a), c = std::move(c)]() mutable {
          on_second_instance(std::move(a), std::move(c));
        });
      }) == os::InstanceRole::handed_over)
    return 0;

  if (!run_on_big_stack(build_app_context)) fault_exit("Quillvane启动失败: 应用配置构建失败");

  watch_exit_signals();
  host::Handlers handlers;
  handlers.setup = setup_app;
  handlers.page_load = [](const std::string& phase, const std::string& url) { shell::log_page_load(phase, url); };
  handlers.invoke = [](host::HostCall c) {
    return invoke_handler(Call{std::move(c.name), std::move(c.args), std::move(c.window), std::move(c.resolve)});
  };
  handlers.run_event = [](host::RunEvent) { on_exit_requested(); };
  auto code = host::run_app(*APP_CONFIG, std::move(handlers));
  if (!code) fault_exit("Quillvane启动失败: " + code.error());
  return *code;
}

}  // namespace qv::app
