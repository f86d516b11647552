// minicore: the project's stand-in for the proxy core.
//   mihomo -f <config> -d <home>       run until ended
//   mihomo -t -f <config> -d <home>    test the configuration and exit
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "config.h"
#include "controller.h"
#include "core_state.h"
#include "inbound.h"
#include "os/socket.h"
#include "switches.h"

namespace fs = std::filesystem;
using namespace qv::minicore;

namespace {

int usage() {
  std::fprintf(stderr, "usage: mihomo [-t] [-f config.yaml] [-d home]\n");
  return 2;
}

int fatal(const std::string& what) {
  std::fprintf(stderr, "level=fatal msg=\"%s\"\n", what.c_str());
  return 1;
}

}  // namespace

// Everything built here lives in main's own frame and main never returns after a successful start,
// so the core, the inbounds and the controller exist until the process is ended from outside. Exit
// codes are 2 for bad arguments and 1 for a failed test or start.
int main(int argc, char** argv) {
  qv::os::init_network();
  bool test = false;
  fs::path config_path, home;
  // An -f or -d given last, with no value after it, fails its test and falls through to the usage
  // text.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-t") test = true;
    else if (a == "-f" && i + 1 < argc) config_path = argv[++i];
    else if (a == "-d" && i + 1 < argc) home = argv[++i];
    else if (a == "-v") {
      std::printf("minicore v1.0.0\n");
      return 0;
    } else {
      return usage();
    }
  }
  // The error_code overloads keep a filesystem problem from throwing out of main.
  std::error_code ec;
  if (home.empty()) home = fs::current_path(ec);
  home = fs::absolute(home, ec);
  if (config_path.empty()) config_path = home / "config.yaml";
  config_path = fs::absolute(config_path, ec);

  auto cfg = load_config_file(config_path);
  if (test) {
    if (!cfg) {
      std::fprintf(stderr, "level=error msg=\"%s\"\nconfiguration file %s test failed\n", cfg.error().c_str(),
                   config_path.string().c_str());
      return 1;
    }
    std::printf("configuration file %s test is successful\n", config_path.string().c_str());
    return 0;
  }
  if (!cfg) return fatal("Parse config error: " + cfg.error());
  fs::create_directories(home, ec);
  // Comes after the parse check, so a broken configuration does not use up a counted start, and
  // the -t branch has already returned without touching the counters.
  if (auto refused = consume_start_failure(home, cfg->tun_enable)) return fatal(*refused);

  Core core(home);
  InboundSet inbounds(core);
  if (auto r = inbounds.apply(*cfg); !r) return fatal("Start Mixed(http+socks) server error: " + r.error());
  // Copied first because the next statement moves the configuration away.
  std::string controller_addr = cfg->controller;
  core.install(std::make_shared<const Config>(std::move(*cfg)));
  Controller controller(core, inbounds);
  if (!controller_addr.empty()) {
    if (auto r = controller.start(controller_addr); !r) return fatal("External controller listen error: " + r.error());
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
