// bw_node_test's measurement (2 MiB from the speed-test origin, timed from the response head)
// through a listener of the stand-in core, against the same measurement straight from the origin.
// The listener is pinned to DIRECT, to a microsocks node, and to a second minicore as the node.
// Each case reports its rate and "ratio" = its rate / the origin's; everything runs on free ports.
//   bw_node_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
// Target: through a listener pinned to DIRECT, at least half the origin's rate.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "core/bandwidth.h"
#include "rig.h"

namespace {
using namespace qv;

json listener_to(const std::string& proxy, uint16_t port) {
  return json::array(
      {{{"name", "bw-0"}, {"type", "mixed"}, {"port", port}, {"listen", "127.0.0.1"}, {"proxy", proxy}}});
}

struct Peers {
  std::unique_ptr<testpeers::Origin> origin;
  std::unique_ptr<rig::Peer> socks;
  std::unique_ptr<rig::Minicore> direct, via_socks, node, via_node;
  uint16_t direct_port, socks_port, node_port;
  double origin_rate = 0;

  Peers() {
    std::filesystem::path root = rig::make_dir("qv-bwbench-");
    ::setenv("QVANE_DATA_DIR", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    origin = std::move(*testpeers::Origin::start("127.0.0.1"));
    std::string host = "127.0.0.1:" + std::to_string(origin->port());
    std::ofstream(root / "service.json")
        << json_compact(json{{"speedtest_host", host}, {"speedtest_alt_host", host}});
    ::setenv("QVANE_SERVICE_FILE", (root / "service.json").c_str(), 1);

    socks = std::move(*rig::start_microsocks("127.0.0.2", "127.0.0.2"));
    direct_port = rig::free_port();
    direct = std::move(*rig::Minicore::start(
        json{{"rules", {"MATCH,DIRECT"}}, {"listeners", listener_to("DIRECT", direct_port)}}));
    socks_port = rig::free_port();
    via_socks = std::move(*rig::Minicore::start(json{
        {"proxies", {{{"name", "S"}, {"type", "socks5"}, {"server", "127.0.0.2"}, {"port", socks->port()}}}},
        {"rules", {"MATCH,DIRECT"}},
        {"listeners", listener_to("S", socks_port)}}));
    node = std::move(*rig::Minicore::start(json{{"rules", {"MATCH,DIRECT"}}}));
    node_port = rig::free_port();
    via_node = std::move(*rig::Minicore::start(
        json{{"proxies",
              {{{"name", "N"}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", node->mixed_port()}}}},
             {"rules", {"MATCH,DIRECT"}},
             {"listeners", listener_to("N", node_port)}}));
    for (int i = 0; i < 20; ++i)
      origin_rate += static_cast<double>(core::node_download_rate(std::nullopt, 0));
    origin_rate /= 20;
  }
};

Peers& peers() {
  static Peers p;
  return p;
}

void measure(benchmark::State& state, const std::function<uint64_t()>& once) {
  Peers& p = peers();  // before any request: the service settings point at the local origin
  double sum = 0;
  for (auto _ : state) {
    uint64_t rate = once();
    if (rate == 0) state.SkipWithError("nothing measured");
    sum += static_cast<double>(rate);
  }
  double mean = state.iterations() ? sum / static_cast<double>(state.iterations()) : 0;
  state.counters["MiB/s"] = mean / (1 << 20);
  state.counters["ratio"] = p.origin_rate > 0 ? mean / p.origin_rate : 0;
}

void OriginDirect(benchmark::State& s) {
  measure(s, [] { return core::node_download_rate(std::nullopt, 0); });
}
void ListenerToDirect(benchmark::State& s) {
  measure(s, [] { return core::bw_node_test(peers().direct_port); });
}
void ListenerToMicrosocks(benchmark::State& s) {
  measure(s, [] { return core::bw_node_test(peers().socks_port); });
}
void ListenerToMinicoreNode(benchmark::State& s) {
  measure(s, [] { return core::bw_node_test(peers().node_port); });
}

BENCHMARK(OriginDirect)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(ListenerToDirect)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(ListenerToMicrosocks)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(ListenerToMinicoreNode)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
