// Throughput of a 100 MiB download from a loopback origin: from the origin alone, through the mixed
// port dialling directly, and through the mixed port with one SOCKS5 hop (microsocks, and a second
// minicore as a faster SOCKS5 server). microsocks alone is measured too: it copies through a small
// buffer and sets the pace of any path through it.
// Target: each path through the core keeps at least half of the origin-alone rate.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>

#include "rig.h"

namespace {

using namespace qv;
constexpr uint64_t kBytes = 100ull << 20;

size_t discard(char*, size_t size, size_t n, void* count) {
  *static_cast<uint64_t*>(count) += size * n;
  return size * n;
}

uint64_t download(const std::string& url, const std::string& proxy) {
  CURL* c = curl_easy_init();
  uint64_t got = 0;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 512L * 1024);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &got);
  curl_easy_perform(c);
  curl_easy_cleanup(c);
  return got;
}

struct Peers {
  std::unique_ptr<testpeers::Origin> origin;
  std::unique_ptr<rig::Peer> socks;
  std::unique_ptr<rig::Minicore> direct, hop, fast_hop, fast_server;
  Peers() {
    origin = std::move(*testpeers::Origin::start("127.0.0.1"));
    socks = std::move(*rig::start_microsocks("127.0.0.2", "127.0.0.2"));
    direct = std::move(*rig::Minicore::start(json{{"rules", {"MATCH,DIRECT"}}}));
    hop = std::move(*rig::Minicore::start(
        json{{"proxies", {{{"name", "S"}, {"type", "socks5"}, {"server", "127.0.0.2"}, {"port", socks->port()}}}},
             {"rules", {"MATCH,S"}}}));
    // A second minicore as the SOCKS5 server: a hop whose server does not set the pace.
    fast_server = std::move(*rig::Minicore::start(json{{"rules", {"MATCH,DIRECT"}}}));
    fast_hop = std::move(*rig::Minicore::start(
        json{{"proxies", {{{"name", "S"}, {"type", "socks5"}, {"server", "127.0.0.1"}, {"port", fast_server->mixed_port()}}}},
             {"rules", {"MATCH,S"}}}));
  }
};

Peers& peers() {
  static Peers p;
  return p;
}

void run(benchmark::State& state, const std::string& proxy) {
  std::string url = peers().origin->url("/__down?bytes=" + std::to_string(kBytes));
  for (auto _ : state) {
    if (download(url, proxy) != kBytes) state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBytes));
}

void OriginAlone(benchmark::State& s) { run(s, ""); }
void MixedPortDirect(benchmark::State& s) { run(s, peers().direct->proxy_url()); }
void MixedPortSocks5Hop(benchmark::State& s) { run(s, peers().hop->proxy_url()); }
void MixedPortSocks5HopMinicore(benchmark::State& s) { run(s, peers().fast_hop->proxy_url()); }
// The SOCKS5 peer's own ceiling: the same download through microsocks without the core.
void Socks5PeerAlone(benchmark::State& s) { run(s, "socks5h://127.0.0.2:" + std::to_string(peers().socks->port())); }
void MixedPortSocksDirect(benchmark::State& s) { run(s, "socks5h://127.0.0.1:" + std::to_string(peers().direct->mixed_port())); }

BENCHMARK(OriginAlone)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(MixedPortDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(MixedPortSocks5Hop)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(MixedPortSocks5HopMinicore)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(Socks5PeerAlone)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(MixedPortSocksDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
