// Against the stand-in core on the fixed ports (run it alone, or inside `unshare -rn`): a hot reload
// of the 5,000-node configuration through apply_config, and nodes_list of those 5,000 nodes. With a
// landing node on, apply_config ends with the GLOBAL pin, whose confirmation waits a fixed 300 ms
// after its PUT: the reload without it and the pin alone are reported apart.
#include <benchmark/benchmark.h>

#include "big_sub.h"
#include "core/controller.h"
#include "core/core_commands.h"
#include "core/config.h"
#include "core/core_process.h"
#include "shell/files.h"
#include "subs/landing_store.h"

namespace {
using namespace qv;

// Starts the core once on the big world; every benchmark of this program shares it.
bool core_up() {
  static const bool up = [] {
    bench::big_world("core", bench::big_subscription(5000, 20000));
    auto pid = core::start_core();
    return pid && core::core_alive();
  }();
  return up;
}

void BM_ApplyConfigHotReload(benchmark::State& state) {
  if (!core_up()) return state.SkipWithError("the core did not start");
  for (auto _ : state) {
    auto r = core::apply_config();
    if (!r || *r != "已热重载配置") state.SkipWithError(r ? r->c_str() : r.error().c_str());
  }
}

// apply_config with landing off and the mode "rule": no pin, the build, the read and the reload.
void BM_ApplyConfigWithoutPin(benchmark::State& state) {
  if (!core_up()) return state.SkipWithError("the core did not start");
  auto store = subs::load_landing_store();
  auto off = store;
  off.enabled = false;
  subs::save_landing_store(subs::landing_store_path(), off);
  for (auto _ : state) {
    auto r = core::apply_config();
    if (!r || *r != "已热重载配置") state.SkipWithError(r ? r->c_str() : r.error().c_str());
  }
  subs::save_landing_store(subs::landing_store_path(), store);
  (void)core::apply_config();
}

// The pin alone, right after a reload left GLOBAL at its default: GET, PUT, the fixed pause, GET.
void BM_PinGlobalAfterReload(benchmark::State& state) {
  if (!core_up()) return state.SkipWithError("the core did not start");
  std::string text = shell::read_file(core::core_config_path()).value_or("");
  for (auto _ : state) {
    state.PauseTiming();
    if (auto r = core::reload_core_config(text); !r) state.SkipWithError(r.error().c_str());
    state.ResumeTiming();
    core::pin_global_group();
  }
}

// The controller's share of it: the PUT of the same text alone.
void BM_ReloadOnly(benchmark::State& state) {
  if (!core_up()) return state.SkipWithError("the core did not start");
  std::string text = shell::read_file(core::core_config_path()).value_or("");
  for (auto _ : state)
    if (auto r = core::reload_core_config(text); !r) state.SkipWithError(r.error().c_str());
  state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_NodesList(benchmark::State& state) {
  if (!core_up()) return state.SkipWithError("the core did not start");
  size_t n = 0;
  for (auto _ : state) {
    auto r = core::nodes_list();
    if (!r) return state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(json_compact(*r));  // what the page receives
    n = raw_json_text(*r).size();
  }
  state.counters["bytes"] = static_cast<double>(n);
}

BENCHMARK(BM_ApplyConfigHotReload)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ApplyConfigWithoutPin)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_PinGlobalAfterReload)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ReloadOnly)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_NodesList)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  core::stop_core();
  benchmark::Shutdown();
  return 0;
}
