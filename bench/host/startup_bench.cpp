// Start-up of the real program, headless, in a private world: the time from the spawn until the
// core runs (its controller accepts connections) and the first page was served through the launch
// ticket, and the native side's resident memory once it has been idle for a few seconds. Also
// reported: when the first command answered (calls wait for the set-up to finish).
//
// The same with the gtk host on a virtual display of its own (Xvfb, when the program was built with
// the host): the time from the spawn until the main window's first frame after its page loaded
// (the host's "首帧已绘制" line), and the memory once idle: the program's resident size, and the
// proportional size of the program with the web engine's processes it started.
//
// Uses the fixed core ports: run it alone, or in a private network namespace:
//   unshare -rn sh -c 'ip link set lo up && build/bench/host_startup_bench'
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "os/net.h"
#include "os/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

fs::path runtime_dir() { return fs::path(QV_RUNTIME_DIR); }

struct World {
  fs::path root;
  World() {
    std::string tmpl = (fs::temp_directory_path() / "qvbench-XXXXXX").string();
    root = ::mkdtemp(tmpl.data());
    for (auto* d : {"install", "data", "xdg", "tmp", "home", "run"}) fs::create_directories(root / d);
    fs::permissions(root / "run", fs::perms::owner_all);
    fs::copy_file(runtime_dir() / "quillvane", root / "install" / "quillvane");
    if (fs::exists(runtime_dir() / "内核"))
      fs::copy(runtime_dir() / "内核", root / "install" / "内核", fs::copy_options::recursive);
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Starts the program with its standard output on a pipe; answers its pid and the pipe. display:
// the gtk host on that display.
std::pair<pid_t, int> spawn(const World& w, const std::string& display = "") {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, -1};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::setenv("QVANE_DATA_DIR", (w.root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (w.root / "xdg").c_str(), 1);
    ::setenv("HOME", (w.root / "home").c_str(), 1);
    ::setenv("TMPDIR", (w.root / "tmp").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (w.root / "run").c_str(), 1);
    ::setenv("QVANE_UI_PORT", "0", 1);
    std::string exe = (w.root / "install" / "quillvane").string();
    if (!display.empty()) {
      ::setenv("DISPLAY", display.c_str(), 1);
      ::setenv("NO_AT_BRIDGE", "1", 1);
      ::execl(exe.c_str(), exe.c_str(), "--host=gtk", nullptr);
    } else {
      ::unsetenv("DISPLAY");
      ::unsetenv("WAYLAND_DISPLAY");
      ::execl(exe.c_str(), exe.c_str(), nullptr);
    }
    ::_exit(127);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

std::string read_address(int fd) {
  std::string out;
  char buf[512];
  std::regex url(R"(http://127\.0\.0\.1:(\d+)(/\S*qv_ticket=[0-9a-f]+))");
  std::smatch m;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return "";
    out.append(buf, static_cast<size_t>(n));
    if (std::regex_search(out, m, url)) return m[0];
  }
}

void Startup(benchmark::State& state) {
  double rss_sum = 0, page_sum = 0, core_sum = 0, answer_sum = 0;
  int runs = 0, starts = 0;
  for (auto _ : state) {
    World w;
    auto t0 = Clock::now();
    auto [pid, fd] = spawn(w);
    std::string address = read_address(fd);
    if (address.empty()) {
      state.SkipWithError("no address on standard output");
      break;
    }
    std::smatch m;
    std::regex_search(address, m, std::regex(R"(:(\d+)(/.*))"));
    httplib::Client c("127.0.0.1", std::stoi(m[1]));
    auto first = c.Get(m[2].str());
    std::string cookie = first ? first->get_header_value("Set-Cookie") : "";
    cookie = cookie.substr(0, cookie.find(';'));
    auto page = c.Get("/index.html", {{"Cookie", cookie}});
    auto page_at = Clock::now();
    if (!page || page->status != 200) {
      state.SkipWithError("the first page was not served");
      break;
    }
    auto core_at = Clock::now();
    while (!qv::os::tcp_connect_ok("127.0.0.1", 19090, 50ms) && Clock::now() - t0 < 30s) {
      std::this_thread::sleep_for(2ms);
      core_at = Clock::now();
    }
    std::smatch key;
    std::regex_search(page->body, key, std::regex(R"re("key":"([0-9a-f]+)")re"));
    auto answer = c.Post("/__qv/invoke", {{"Cookie", cookie}, {"X-Qv-Key", key[1].str()}},
                         R"({"cmd":"settings_get","args":{}})", "application/json");
    auto answer_at = Clock::now();
    if (!answer || answer->body.find("\"ok\":true") == std::string::npos) {
      state.SkipWithError("the first command did not answer");
      break;
    }
    answer_sum += std::chrono::duration<double, std::milli>(answer_at - t0).count();
    auto done = std::max(page_at, core_at);
    state.SetIterationTime(std::chrono::duration<double>(done - t0).count());
    page_sum += std::chrono::duration<double, std::milli>(page_at - t0).count();
    core_sum += std::chrono::duration<double, std::milli>(core_at - t0).count();
    ++starts;

    std::this_thread::sleep_for(5s);
    if (auto rss = qv::os::process_resident_bytes(static_cast<uint32_t>(pid))) {
      rss_sum += static_cast<double>(*rss) / (1 << 20);
      ++runs;
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(fd);
  }
  if (starts) {
    state.counters["page_ms"] = page_sum / starts;
    state.counters["core_ms"] = core_sum / starts;
    state.counters["first_answer_ms"] = answer_sum / starts;
  }
  if (runs) state.counters["idle_rss_MiB"] = rss_sum / runs;
}
BENCHMARK(Startup)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

// An Xvfb display for the whole run, ended with the program. No socket file: only the abstract
// socket of this network namespace, so no display elsewhere on the machine is disturbed.
struct VirtualDisplay {
  pid_t pid = -1;
  std::string name;
  VirtualDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);  // may be descriptor 3 itself
      if (fds[1] != 3) {
        ::dup2(fds[1], 3);
        ::close(fds[1]);
      }
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-nolisten", "unix", nullptr);
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[32] = {};
    ssize_t n = ::read(fds[0], buf, sizeof buf - 1);
    ::close(fds[0]);
    if (n > 0) name = ":" + std::string(buf, static_cast<size_t>(n)).substr(0, std::string(buf).find('\n'));
  }
  ~VirtualDisplay() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

bool log_has(const World& w, const std::string& needle) {
  std::error_code ec;
  for (auto& f : fs::directory_iterator(w.root / "data" / "logs", ec)) {
    std::ifstream in(f.path());
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find(needle) != std::string::npos) return true;
  }
  return false;
}

// Proportional set size: shared pages split between the processes that map them, so the sizes of
// several processes add up to what they take together.
double pss_mib(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Pss:", 0) == 0) return std::stod(line.substr(4)) / 1024;
  return 0;
}

// What the program and the web engine's processes it started take together.
double with_web_engine_mib(pid_t pid) {
  double sum = pss_mib(pid);
  for (auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    auto open = line.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    std::string comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 2));
    char state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != pid || comm.rfind("WebKit", 0) != 0) continue;
    sum += pss_mib(std::stol(name));
  }
  return sum;
}

void GtkStartup(benchmark::State& state) {
  if (!fs::exists(runtime_dir() / "qv_xtool")) {
    state.SkipWithError("the program was built without the desktop host");
    return;
  }
  VirtualDisplay display;
  if (display.name.empty()) {
    state.SkipWithError("Xvfb did not start (install xvfb: scripts/setup)");
    return;
  }
  double paint_sum = 0, rss_sum = 0, engine_sum = 0;
  int starts = 0, runs = 0;
  for (auto _ : state) {
    World w;
    auto t0 = Clock::now();
    auto [pid, fd] = spawn(w, display.name);
    auto painted = Clock::now();
    while (!log_has(w, "[host] 首帧已绘制：main") && Clock::now() - t0 < 60s) {
      std::this_thread::sleep_for(5ms);
      painted = Clock::now();
    }
    if (painted - t0 >= 60s) {
      state.SkipWithError("no first frame of the main window");
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(painted - t0).count());
    paint_sum += std::chrono::duration<double, std::milli>(painted - t0).count();
    ++starts;
    std::this_thread::sleep_for(5s);
    if (auto rss = qv::os::process_resident_bytes(static_cast<uint32_t>(pid))) {
      rss_sum += static_cast<double>(*rss) / (1 << 20);
      engine_sum += with_web_engine_mib(pid);
      ++runs;
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ::close(fd);
  }
  if (starts) state.counters["first_paint_ms"] = paint_sum / starts;
  if (runs) {
    state.counters["idle_rss_MiB"] = rss_sum / runs;
    state.counters["with_web_engine_pss_MiB"] = engine_sum / runs;
  }
}
BENCHMARK(GtkStartup)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
