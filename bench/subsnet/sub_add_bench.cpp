// sub_add of a realistic 2.9 MB, 5,000-node subscription (groups and 20,000 rules) served on
// loopback, end to end: download, parse, store, configuration build and the hot reload of the
// running core. The core takes the fixed ports 17890/19090, so run it alone (or inside
// "unshare -rn"); report the median:
//   sub_add_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "common/subscription.h"
#include "core/core_process.h"
#include "subs/sub_commands.h"

namespace {

void BM_SubAdd5000(benchmark::State& state) {
  char tmpl[] = "/tmp/qv-bench-XXXXXX";
  std::filesystem::path root = ::mkdtemp(tmpl);
  ::setenv("QVANE_DATA_DIR", (root / "data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);

  httplib::Server srv;
  const std::string body = qv::bench::realistic_subscription(5000);
  srv.Get("/sub", [&](const httplib::Request&, httplib::Response& w) { w.set_content(body, "text/yaml"); });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  state.counters["MB"] = static_cast<double>(body.size()) / 1e6;

  if (auto pid = qv::core::start_core(); !pid) state.SkipWithError(pid.error().c_str());
  int n = 0;
  for (auto _ : state) {
    // A new address each time, so every round adds, stores and reloads a fresh entry.
    auto r = qv::subs::sub_add("http://127.0.0.1:" + std::to_string(port) + "/sub?n=" + std::to_string(n++),
                               std::nullopt);
    if (!r || !r->ends_with("已热重载配置")) {
      state.SkipWithError((r ? *r : r.error()).c_str());
      break;
    }
  }
  qv::core::stop_core();
  srv.stop();
  t.join();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_SubAdd5000)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
