// landing_test_all over N landing nodes, each its own microsocks with a password, with the exit-IP
// line service on port 80 of 127.0.0.9 (the landing is off, so every node gets the raw SOCKS5 test).
// Port 80 needs a private network namespace:
//   unshare -rn sh -c 'ip link set lo up && build/bench/landing_bench'
// The nodes are tested one after another, so the time should grow linearly with N.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "ip_services.h"
#include "rig.h"
#include "subs/landing_checks.h"
#include "subs/landing_store.h"

namespace {

void BM_LandingTestAll(benchmark::State& state) {
  char tmpl[] = "/tmp/qv-bench-XXXXXX";
  std::filesystem::path root = ::mkdtemp(tmpl);
  ::setenv("QVANE_DATA_DIR", (root / "data").c_str(), 1);
  ::setenv("QVANE_SERVICE_FILE", (root / "service.json").c_str(), 1);
  std::ofstream(root / "service.json") << R"({"ip_info_host": "127.0.0.9"})";

  auto line = qv::testpeers::IpService::start("127.0.0.9", 80);
  if (!line) {
    state.SkipWithError(("line service on port 80: " + line.error() + " (run inside unshare -rn)").c_str());
    return;
  }
  std::vector<std::unique_ptr<qv::rig::Peer>> peers;
  qv::subs::LandingStore store;
  for (int i = 0; i < state.range(0); ++i) {
    auto p = qv::rig::start_microsocks("127.0.0.3", "127.0.0.3", "u", "pw-" + std::to_string(i));
    if (!p) {
      state.SkipWithError(p.error().c_str());
      return;
    }
    qv::subs::LandingItem item;
    item.id = "l" + std::to_string(i);
    item.name = "node " + std::to_string(i);
    item.server = "127.0.0.3";
    item.port = std::to_string((*p)->port());
    item.username = "u";
    item.password = "pw-" + std::to_string(i);
    store.items.push_back(item);
    peers.push_back(std::move(*p));
  }
  qv::subs::save_landing_store(qv::subs::landing_store_path(), store);

  for (auto _ : state) {
    qv::json all = qv::subs::landing_test_all();
    for (const auto& row : all["items"])
      if (!row["ok"].get<bool>()) {
        state.SkipWithError(row["msg"].get<std::string>().c_str());
        break;
      }
  }
  state.SetComplexityN(state.range(0));
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}
BENCHMARK(BM_LandingTestAll)->Arg(1)->Arg(5)->Arg(10)->Arg(20)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace
BENCHMARK_MAIN();
