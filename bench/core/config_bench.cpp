// build_core_config on a 5,000-node, 20,000-rule subscription with a landing node, beside a bare
// parse and emit of the same file: the ratio of the two is what the build itself costs. Then the
// native steps of a large import, at 5,000 and 50,000 realistic nodes: reading and checking the
// file (import_subscription_file), and the build of the configuration from it.
#include <benchmark/benchmark.h>

#include "big_sub.h"
#include "common/subscription.h"
#include "common/yaml.h"
#include "core/config.h"
#include "shell/files.h"
#include "subs/sub_commands.h"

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
  auto dir = bench::big_world("config", bench::big_subscription(5000, 20000));
  for (auto _ : state) {
    auto built = core::build_core_config();
    if (!built) state.SkipWithError(built.error().c_str());
  }
  std::filesystem::remove_all(dir);
}

void BM_ImportSubscriptionFile(benchmark::State& state) {
  auto dir = bench::big_world("import", "proxies: []\n");
  auto path = dir / "big-import.yaml";
  std::ofstream(path) << bench::realistic_subscription(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto parsed = subs::import_subscription_file(path.string());
    if (!parsed) state.SkipWithError(parsed.error().c_str());
  }
  state.SetBytesProcessed(state.iterations() * std::filesystem::file_size(path));
  std::filesystem::remove_all(dir);
}

void BM_BuildRealisticConfig(benchmark::State& state) {
  auto dir = bench::big_world("realistic", bench::realistic_subscription(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    auto built = core::build_core_config();
    if (!built) state.SkipWithError(built.error().c_str());
  }
  std::filesystem::remove_all(dir);
}

BENCHMARK(BM_ImportSubscriptionFile)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildRealisticConfig)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseEmit)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_BuildCoreConfig)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
