// What a page feels through the bridge, measured against the real program with the stand-in core:
// a cheap call's latency on a kept-alive connection, nodes_list of 5,000 nodes with the browser's
// Accept-Encoding, sub_import_file of 5,000 and 50,000 nodes with the hot reload, sub_use of the
// large one, and the native side's resident memory idle before and after (and its peak during) the
// large work. A small timing program: it prints one figure a line.
//
//   unshare -rn sh -c 'ip link set lo up && build/bench/host_bridge_bench'
#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/program.h"
#include "common/subscription.h"

namespace {
using namespace qv::bench;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kBrowserEncodings = "gzip, deflate, br, zstd";

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void line(const char* what, double value, const char* unit) { std::printf("%-44s %10.2f %s\n", what, value, unit); }

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bridge_bench: %s\n", what.c_str());
  std::exit(1);
}

// Idle for a while with no calls, as with the page closed; prints the resident size then, and its
// anonymous part (without the pages of the program's files and libraries).
void idle_rss(const Program& p, const std::string& when) {
  std::this_thread::sleep_for(6s);
  line(("resident idle " + when).c_str(), rss_mib(p.pid()), "MiB");
  line("  of it anonymous", rss_anon_mib(p.pid()), "MiB");
}

// The high-water mark, and the same less the file pages resident now (libraries do not come and go).
void peak(const Program& p, const std::string& when) {
  line(("resident peak " + when).c_str(), peak_mib(p.pid()), "MiB");
  line("  less the file pages", peak_mib(p.pid()) - (rss_mib(p.pid()) - rss_anon_mib(p.pid())), "MiB");
}

std::string write_subscription(const World& w, int nodes) {
  auto path = w.root / ("sub-" + std::to_string(nodes) + ".yaml");
  std::ofstream(path) << realistic_subscription(nodes);
  return path.string();
}

struct Imported {
  std::string id;
  double ms;
};

Imported import(Session& s, const std::string& path) {
  auto a = s.invoke("sub_import_file", {{"path", path}});
  if (!a.ok) fail("sub_import_file: " + a.value.dump());
  if (a.value.value("apply", "") != "已热重载配置") fail("the import was not hot-reloaded: " + a.value.dump());
  return {a.value["id"].get<std::string>(), a.ms};
}

}  // namespace

int main() {
  World w;
  Program p(w);
  auto addr = p.address();
  if (!addr) fail("no address on standard output");
  Session s(addr->first, addr->second);
  if (!s.ready()) fail("the page was not served");
  if (!wait_until([&] { auto a = s.invoke("core_status"); return a.ok && a.value == true; }, 20s))
    fail("the core did not start");
  std::string small = write_subscription(w, 5000), large = write_subscription(w, 50000);

  idle_rss(p, "before any import");

  std::vector<double> cheap;
  for (int i = 0; i < 1000; ++i) cheap.push_back(s.invoke("core_status").ms);
  line("cheap call (core_status) p50", percentile(cheap, 0.50), "ms");
  line("cheap call (core_status) p99", percentile(cheap, 0.99), "ms");

  reset_peak(p.pid());
  Imported five = import(s, small);
  line("sub_import_file 5,000 nodes", five.ms, "ms");
  idle_rss(p, "after 5,000 nodes");
  peak(p, "during the 5,000 import");

  for (const char* enc : {kBrowserEncodings, ""}) {
    std::vector<double> ms;
    size_t wire = 0;
    for (int i = 0; i < 15; ++i) {
      auto a = s.invoke("nodes_list", json::object(), enc);
      if (!a.ok || a.value.size() < 5000) fail("nodes_list: " + a.value.dump().substr(0, 200));
      ms.push_back(a.ms);
      wire = a.wire_bytes;
    }
    std::string name = std::string("nodes_list 5,000, Accept-Encoding ") + (*enc ? "of a browser" : "none");
    line((name + ", median").c_str(), percentile(ms, 0.5), "ms");
    line((name + ", bytes").c_str(), static_cast<double>(wire) / 1024, "KiB");
  }

  reset_peak(p.pid());
  std::vector<double> imports;
  Imported big{};
  for (int i = 0; i < 3; ++i) {
    big = import(s, large);
    imports.push_back(big.ms);
  }
  line("sub_import_file 50,000 nodes, median of 3", percentile(imports, 0.5), "ms");
  idle_rss(p, "after 50,000 nodes");
  peak(p, "during the 50,000 imports");

  std::vector<double> uses;
  for (int i = 0; i < 3; ++i) {
    auto back = s.invoke("sub_use", {{"id", five.id}});
    auto a = s.invoke("sub_use", {{"id", big.id}});
    if (!back.ok || !a.ok || a.value != "已热重载配置") fail("sub_use: " + a.value.dump());
    uses.push_back(a.ms);
  }
  line("sub_use of the 50,000-node one, median of 3", percentile(uses, 0.5), "ms");
  idle_rss(p, "after sub_use");
  return 0;
}
