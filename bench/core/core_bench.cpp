// Against the stand-in core on the fixed ports (run it alone, or inside `unshare -rn`): a hot reload
// of the 5,000-node configuration through apply_config, and nodes_list of those 5,000 nodes.
#include <benchmark/benchmark.h>

#include "big_sub.h"
#include "core/controller.h"
#include "core/core_commands.h"
#include "core/config.h"
#include "core/core_process.h"
#include "shell/files.h"

namespace {
using namespace qv;

// Starts the core once on the big world; every benchmark of this program shares it.
bool core_up() {
  static const bool up = [] {
    bench::big_world("core", 5000, 20000);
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
