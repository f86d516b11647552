// Start-up of the real program, headless, in a private world: the time from the spawn until the
// core's controller gave its first answer (GET /version with the run's secret) and the first page was
// served through the launch ticket, and the native side's resident memory once it has been idle for
// a few seconds. Also reported: when the first command answered (calls wait for the set-up).
//
// Uses the fixed core ports: run it alone, or in a private network namespace:
//   unshare -rn sh -c 'ip link set lo up && build/bench/host_startup_bench'
#include <benchmark/benchmark.h>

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

}  // namespace

BENCHMARK_MAIN();
