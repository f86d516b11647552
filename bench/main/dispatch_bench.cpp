// One command round trip: the page's call through the table, onto the task runtime, and its answer.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <future>

#include "main/commands.h"

namespace {
using namespace qv;

void round_trip(benchmark::State& state, const char* name, const json& args) {
  auto dir = std::filesystem::temp_directory_path() / "qv-dispatch-bench";
  ::setenv("QVANE_DATA_DIR", dir.c_str(), 1);
  for (auto _ : state) {
    std::promise<app::Outcome> p;
    auto f = p.get_future();
    app::invoke_handler(app::Call{name, args, "main", [&](const app::Outcome& o) { p.set_value(o); }});
    benchmark::DoNotOptimize(f.get());
  }
  std::filesystem::remove_all(dir);
}

// A task whose arguments are refused: the table, the runtime and the answer, no body.
void BM_TaskRoundTrip(benchmark::State& s) { round_trip(s, "sub_use", json::object()); }
// A task that reads settings.json and fills in the defaults.
void BM_SettingsGet(benchmark::State& s) { round_trip(s, "settings_get", json::object()); }
// A direct command, answered on the calling thread.
void BM_DirectRoundTrip(benchmark::State& s) { round_trip(s, "read_run_log", json::object()); }

BENCHMARK(BM_TaskRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_SettingsGet)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_DirectRoundTrip)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
