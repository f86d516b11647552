// sync_pack over 50 subscriptions of 5,000 nodes each: the time of one pack, the resident memory it
// adds at its peak, and how much YAML it embeds. Arguments: how many of the 50 are local (they travel
// whole and make the pack larger; they come last in the index), and whether each file is a full one
// with groups and rules (about 880 KiB, over the budget on its own) or only short node lines (about
// 300 KiB: one fits). The YAML of the fetchable ones always stays within the 389,120-byte budget.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "account/sync.h"
#include "core/big_sub.h"
#include "peak_memory.h"
#include "subs/sub_store.h"

namespace {

namespace fs = std::filesystem;

fs::path make_world(int local, bool whole) {
  fs::path dir = fs::temp_directory_path() / "qv-bench-sync-pack";
  fs::remove_all(dir);
  fs::create_directories(dir / "subs");
  ::setenv("QVANE_DATA_DIR", dir.c_str(), 1);
  std::string yaml = "proxies:\n";
  if (whole)
    yaml = qv::bench::big_subscription(5000, 2000);
  else
    for (int i = 0; i < 5000; ++i) yaml += fmt::format("  - {{name: n{:04d}, type: socks5, server: 10.0.{}.{}, port: 1080}}\n", i, i / 256, i % 256);
  qv::subs::SubIndex index;
  for (int i = 0; i < 50; ++i) {
    qv::subs::Sub s;
    s.id = "s" + std::to_string(1000 + i);
    s.name = "订阅 " + std::to_string(i);
    s.url = i >= 50 - local ? "file:///home/u/sub" + std::to_string(i) + ".yaml" : "https://sub.example/" + std::to_string(i);
    s.nodes = 5000;
    index.items.push_back(s);
    std::ofstream(dir / "subs" / (s.id + ".yaml")) << yaml;
  }
  index.active = index.items[0].id;
  qv::subs::save_sub_index(qv::subs::sub_index_path(), index);
  return dir;
}

// The YAML the pack embeds for subscriptions that can be fetched again.
size_t fetchable_yaml(const qv::json& packed) {
  size_t n = 0;
  qv::json pack = qv::json::parse(packed["payload"].get<std::string>());
  for (auto& item : pack["subs"]["items"])
    if (item.contains("yaml") && item["url"].get<std::string>().starts_with("https://")) n += item["yaml"].get<std::string>().size();
  return n;
}

void BM_SyncPack(benchmark::State& state) {
  fs::path dir = make_world(static_cast<int>(state.range(0)), state.range(1) != 0);
  qv::json last;
  for (auto _ : state) {
    last = qv::account::sync_pack();
    benchmark::DoNotOptimize(last);
  }
  size_t embedded = fetchable_yaml(last);
  if (embedded > qv::account::kSyncYamlBudget) state.SkipWithError("fetchable YAML over the budget");
  state.counters["fetchable_yaml_KiB"] = embedded / 1024.0;
  state.counters["payload_MiB"] = last["size"].get<double>() / 1048576.0;
  state.counters["peak_MiB"] = qv::bench::peak_mib([] { benchmark::DoNotOptimize(qv::account::sync_pack()); });
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_SyncPack)->ArgNames({"local", "whole"})->ArgsProduct({{0, 5}, {1, 0}})->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
