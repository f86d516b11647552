// build_core_config on a 5,000-node, 20,000-rule subscription with a landing node, beside a bare
// parse and emit of the same file: the ratio of the two is what the build itself costs.
#include <benchmark/benchmark.h>

#include "big_sub.h"
#include "common/yaml.h"
#include "core/config.h"
#include "shell/files.h"

namespace {
using namespace qv;

void BM_ParseEmit(benchmark::State& state) {
  std::string text = bench::big_subscription(5000, 20000);
  for (auto _ : state) {
    auto root = parse_yaml(text);
    benchmark::DoNotOptimize(emit_yaml(*root));
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_BuildCoreConfig(benchmark::State& state) {
  auto dir = bench::big_world("config", 5000, 20000);
  for (auto _ : state) {
    auto built = core::build_core_config();
    if (!built) state.SkipWithError(built.error().c_str());
  }
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_ParseEmit)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BuildCoreConfig)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
