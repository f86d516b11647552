#include "os/script_host.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include "common/text.h"
#include "os/paths.h"
#include "os/tools.h"

extern char** environ;

namespace qv::os {
namespace fs = std::filesystem;
namespace {

constexpr const char* kHelperSwitch = "--qv-relaunch-after";

// Starts the helper with our standard output and error, so a program started from a terminal
// shows its new address there again.
expected<void, std::string> spawn_helper(const ScriptJob& job) {
  std::string exe = job.program.string(), pid = std::to_string(job.old_pid);
  std::string swap_in = job.swap_in.string(), swap_aside = job.swap_aside.string();
  std::vector<char*> argv{exe.data(), const_cast<char*>(kHelperSwitch), pid.data(), exe.data()};
  if (!swap_in.empty()) argv.insert(argv.end(), {swap_in.data(), swap_aside.data()});
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // Nothing else of ours: a connection still open here would keep its page waiting for the answer,
  // and the new instance must not hold the old one's sockets.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def, none;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t child = 0;
  int rc = posix_spawn(&child, exe.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return unexpected(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
  return {};
}

// Alive and not merely waiting to be reaped.
bool process_running(pid_t pid) {
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
}

// apply.ps1's swap. False when the program keeps its old file (or none could be put back).
bool swap_update(const fs::path& program, const fs::path& in, const fs::path& aside) {
  std::error_code ec;
  fs::remove(aside, ec);
  fs::rename(program, aside, ec);
  if (ec) return false;
  fs::rename(in, program, ec);
  if (ec == std::errc::cross_device_link) {
    fs::path part = fs::path(program) += ".tmp";
    ec.clear();
    fs::copy_file(in, part, fs::copy_options::overwrite_existing, ec);
    if (!ec) fs::rename(part, program, ec);
    std::error_code ignored;
    fs::remove(ec ? part : in, ignored);
  }
  if (ec) {
    fs::rename(aside, program, ec);
    return false;
  }
  // The moved file was written private; it runs with the old one's permissions.
  fs::permissions(program, fs::status(aside, ec).permissions(), ec);
  return true;
}

}  // namespace

fs::path script_host_path(ScriptHost host) {
  fs::path sys = system_library_dir();
  return host == ScriptHost::wscript ? sys / "wscript.exe" : sys / "WindowsPowerShell" / "v1.0" / "powershell.exe";
}

expected<void, std::string> start_script_host(ScriptHost host, const std::vector<std::string>& args,
                                              const ScriptJob& job) {
  if (auto ok = start_tool(path_text(script_host_path(host)), args); !ok) return ok;
  return spawn_helper(job);
}

std::optional<int> run_relaunch_helper(int argc, char** argv) {
  if ((argc != 4 && argc != 6) || std::strcmp(argv[1], kHelperSwitch) != 0) return std::nullopt;
  auto pid = parse_u64(argv[2]);
  // The scripts' own pause, then the bounded wait for the old process.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (pid && *pid > 0 && process_running(static_cast<pid_t>(*pid)) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (argc == 6 && !swap_update(argv[3], argv[4], argv[5])) return 1;
  char* args[] = {argv[3], nullptr};
  ::execv(argv[3], args);
  return 127;
}

}  // namespace qv::os
