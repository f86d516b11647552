/*
 * Starts, waits for, kills and lists processes with posix_spawn, waitpid and /proc. spawn_hidden
 * and run_captured prepare the child's streams and hand them to spawn, which sets signals, process
 * group and working directory. The new pid is then held by a Child, which keeps the decoded exit
 * code in status_ once the process is reaped, so later calls answer from there without touching a
 * pid the kernel may have reused. The /proc readers expect that a process can vanish between two
 * reads.
 */
#include "os/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "os/paths.h"
#include "os/posix/proc.h"

extern char** environ;

namespace qv::os {
namespace fs = std::filesystem;
namespace {

// One int for both ways to end: exit(3) gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

std::vector<char*> argv_of(const fs::path& exe, const std::vector<std::string>& args,
                           std::vector<std::string>& store) {
  // argv's pointers go into store, so store must outlive argv and stay unchanged. All strings are
  // in place before the first pointer is taken, as growing the vector could move them.
  store.clear();
  store.push_back(exe.string());
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

// posix_spawn with the child's streams set up by the caller.
expected<pid_t, std::string> spawn(const fs::path& exe, const std::vector<std::string>& args,
                                   const fs::path& cwd, posix_spawn_file_actions_t* fa) {
  std::vector<std::string> store;
  auto argv = argv_of(exe, args, store);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(fa, cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling and its own process group, so a Ctrl-C aimed at
  // us does not reach it.
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  sigaddset(&def, SIGINT);
  sigaddset(&def, SIGTERM);
  posix_spawnattr_setsigdefault(&attr, &def);
  sigset_t none;
  sigemptyset(&none);
  // A blocked mask survives exec; with SIGINT and SIGTERM blocked in the parent, the child would
  // otherwise never receive them.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setpgroup(&attr, 0);
  // Each attribute set above is ignored unless its flag is given here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, exe.c_str(), fa, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return unexpected(std::string(std::strerror(rc)) + " (os error " + std::to_string(rc) + ")");
  return pid;
}

std::string read_small_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

std::optional<int> Child::try_wait() {
  if (status_) return status_;
  if (pid_ == 0) return std::nullopt;
  int st = 0;
  pid_t r = ::waitpid(static_cast<pid_t>(pid_), &st, WNOHANG);
  if (r == static_cast<pid_t>(pid_)) status_ = decode_status(st);
  else if (r < 0 && errno == ECHILD) status_ = -1;  // not our child any more (reaped elsewhere)
  return status_;
}

// Checks every 5 ms, and once before looking at the clock, so a zero limit still notices a
// finished child. On nullopt the child goes on running.
std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto s = try_wait()) return s;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

int Child::wait() {
  if (status_) return *status_;
  int st = 0;
  while (::waitpid(static_cast<pid_t>(pid_), &st, 0) < 0) {
    if (errno != EINTR) { status_ = -1; return -1; }
  }
  status_ = decode_status(st);
  return *status_;
}

// try_wait comes first so that a pid already reaped isn't signalled; an unreaped child keeps its
// pid even after it ends. True means the signal was sent, and the caller still has to wait.
bool Child::terminate() {
  if (pid_ == 0 || try_wait()) return false;
  return ::kill(static_cast<pid_t>(pid_), SIGKILL) == 0;
}

expected<Child, std::string> spawn_hidden(const fs::path& exe, const std::vector<std::string>& args,
                                          const fs::path& cwd) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto pid = spawn(exe, args, cwd, &fa);
  posix_spawn_file_actions_destroy(&fa);
  if (!pid) return unexpected(pid.error());
  return Child(static_cast<uint32_t>(*pid));
}

expected<Captured, std::string> run_captured(const fs::path& exe, const std::vector<std::string>& args,
                                             std::optional<std::chrono::milliseconds> limit) {
  int out[2], err[2];
  // Close-on-exec keeps the pipes' own descriptors out of the child; the copies dup2 makes at 1
  // and 2 do not carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return unexpected(std::string(std::strerror(errno)));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]); ::close(out[1]);
    return unexpected(std::string(std::strerror(errno)));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  auto pid = spawn(exe, args, {}, &fa);
  // The write ends are closed below because read reports the end of a pipe only when no writer is
  // left, ourselves included.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  ::close(err[1]);
  if (!pid) {
    ::close(out[0]); ::close(err[0]);
    return unexpected(pid.error());
  }
  Captured c;
  auto until = limit ? std::chrono::steady_clock::now() + *limit : std::chrono::steady_clock::time_point::max();
  bool timed_out = false;
  // Both pipes are polled together: reading one to its end first could hang when the child fills
  // the other and stops.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    int wait_ms = -1;
    if (limit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0) { timed_out = true; break; }
      wait_ms = static_cast<int>(left);
    }
    int r = ::poll(fds, 2, wait_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    for (int i = 0; i < 2; ++i) {
      // A closed stream has fd -1, which poll skips. POLLHUP leads to a read too, since data may
      // still wait in the pipe before the 0 that ends it.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) (i == 0 ? c.out : c.err).append(buf, static_cast<size_t>(n));
      else { ::close(fds[i].fd); fds[i].fd = -1; --open_fds; }
    }
  }
  for (auto& f : fds) if (f.fd >= 0) ::close(f.fd);
  Child child(static_cast<uint32_t>(*pid));
  if (timed_out) {
    child.terminate();
    child.wait();
    return unexpected(std::string("timed out"));
  }
  c.exit_code = child.wait();
  return c;
}

namespace posix {

std::vector<uint32_t> proc_pids() {
  std::vector<uint32_t> pids;
  DIR* d = ::opendir("/proc");
  if (!d) return pids;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(e->d_name, &end, 10);
    // Takes names that strtoul reads to the end: "1234" passes, "self" stops at its first letter.
    if (end && *end == '\0' && pid != 0) pids.push_back(static_cast<uint32_t>(pid));
  }
  ::closedir(d);
  return pids;
}

}  // namespace posix

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  for (uint32_t pid : posix::proc_pids()) {
    std::string name;
    if (auto img = process_image_path(pid)) name = img->filename().string();
    // Kernel threads have no image, and other users' links may be unreadable; comm still names
    // them. A process gone by now gives no name and is left out.
    if (name.empty()) {
      name = read_small_file(fs::path("/proc") / std::to_string(pid) / "comm");
      while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    }
    if (!name.empty()) out.push_back({pid, name});
  }
  return out;
}

std::optional<fs::path> process_image_path(uint32_t pid) {
  std::error_code ec;
  fs::path p = fs::read_symlink(fs::path("/proc") / std::to_string(pid) / "exe", ec);
  if (ec || p.empty()) return std::nullopt;
  // A replaced or deleted image reads as "<path> (deleted)".
  std::string s = p.string();
  const std::string tag = " (deleted)";
  if (s.size() > tag.size() && s.compare(s.size() - tag.size(), tag.size(), tag) == 0)
    p = s.substr(0, s.size() - tag.size());
  return p;
}

bool process_is_ours(uint32_t pid) {
  struct stat st {};
  if (::stat((fs::path("/proc") / std::to_string(pid)).c_str(), &st) != 0) return false;
  return st.st_uid == ::geteuid();
}

// kill with pid 0 would hit our whole process group.
bool terminate_pid(uint32_t pid) { return pid != 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0; }

uint32_t current_pid() { return static_cast<uint32_t>(::getpid()); }

std::vector<std::string> program_args(int argc, char** argv) {
  return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>();
}

// Split in two because E is a hex digit and would be read as part of \x7F.
std::string_view executable_magic() { return "\x7F" "ELF"; }

std::optional<uint64_t> process_resident_bytes(uint32_t pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) {
      // After the 6 characters of the label comes a count in kB: "VmRSS: 2048 kB" gives 2048 *
      // 1024 = 2097152.
      std::istringstream ss(line.substr(6));
      uint64_t kb = 0;
      if (ss >> kb) return kb * 1024;
    }
  }
  return std::nullopt;
}

}  // namespace qv::os
