// Start-up of the real program, headless, in a private world: the time from the spawn until the
// core's controller gave its first answer (GET /version with the run's secret) and the first page was
// served through the launch ticket, and the native side's resident memory once it has been idle for
// a few seconds. Also reported: when the first command answered (calls wait for the set-up).
//
// The same with the gtk host on a virtual display of its own (Xvfb, when the program was built with
// the host): the time from the spawn until the main window's first frame after its page loaded
// (the host's "首帧已绘制" line), and the memory once idle: the program's resident size, and the
// proportional size of the program with the web engine's processes it started.
//
// Uses the fixed core ports: run it alone, or in a private network namespace:
//   unshare -rn sh -c 'ip link set lo up && build/bench/host_startup_bench'
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include "common/program.h"

namespace {
using namespace qv::bench;
using namespace std::chrono_literals;

// Whether the controller answers /version with this run's secret (the secret appears with config.yaml).
bool controller_answers(const Program& p) {
  std::string secret = p.controller_secret();
  if (secret.empty()) return false;
  httplib::Client c("127.0.0.1", 19090);
  c.set_connection_timeout(0, 50'000);
  auto r = c.Get("/version", {{"Authorization", "Bearer " + secret}});
  return r && r->status == 200 && r->body.find("version") != std::string::npos;
}

void Startup(benchmark::State& state) {
  double rss_sum = 0, page_sum = 0, core_sum = 0, answer_sum = 0;
  int runs = 0;
  for (auto _ : state) {
    World w;
    auto t0 = Clock::now();
    Program p(w);
    auto addr = p.address();
    if (!addr) {
      state.SkipWithError("no address on standard output");
      break;
    }
    Session s(addr->first, addr->second);
    double page_ms = ms_since(t0);
    if (!s.ready()) {
      state.SkipWithError("the first page was not served");
      break;
    }
    if (!wait_until([&] { return controller_answers(p); }, 30s, 2ms)) {
      state.SkipWithError("the controller never answered");
      break;
    }
    double core_ms = ms_since(t0);
    auto answer = s.invoke("settings_get");
    double answer_ms = ms_since(t0);
    if (!answer.ok) {
      state.SkipWithError("the first command did not answer");
      break;
    }
    state.SetIterationTime(std::max(page_ms, core_ms) / 1000);
    page_sum += page_ms;
    core_sum += core_ms;
    answer_sum += answer_ms;
    std::this_thread::sleep_for(5s);
    rss_sum += rss_mib(p.pid());
    ++runs;
  }
  if (runs) {
    state.counters["page_ms"] = page_sum / runs;
    state.counters["controller_answer_ms"] = core_sum / runs;
    state.counters["first_command_ms"] = answer_sum / runs;
    state.counters["idle_rss_MiB"] = rss_sum / runs;
  }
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
  for (auto& f : fs::directory_iterator(w.data() / "logs", ec)) {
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
  if (!fs::exists(program_dir() / "qv_xtool")) {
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
    Program p(w, display.name);
    pid_t pid = p.pid();
    auto painted = Clock::now();
    while (!log_has(w, "[host] 首帧已绘制：main") && Clock::now() - t0 < 60s) {
      std::this_thread::sleep_for(5ms);
      painted = Clock::now();
    }
    if (painted - t0 >= 60s) {
      state.SkipWithError("no first frame of the main window");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(painted - t0).count());
    paint_sum += std::chrono::duration<double, std::milli>(painted - t0).count();
    ++starts;
    std::this_thread::sleep_for(5s);
    rss_sum += rss_mib(pid);
    engine_sum += with_web_engine_mib(pid);
    ++runs;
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
