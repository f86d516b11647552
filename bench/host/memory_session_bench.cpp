// The resident memory of a long session: the real program with the stand-in core imports a 50,000-
// and a 5,000-node subscription in turn, twice each, then switches between the last two ten times,
// so that the 5,000-node one is active at the end.
// After each step it reads back what the page reads after a switch (the list, the nodes as the
// core has them, the counters), as a browser asks for them; then it waits for the resident size to
// settle and prints it. At the end: the size with each subscription active last, and the peak
// (VmHWM) of the whole session. A measuring program.
//
// Each argument is a runtime folder (as built: bin/), optionally labelled "label=folder"; each is
// measured in turn in one run, so two builds can be set side by side. None: this build's own.
//
//   unshare -rn sh -c 'ip link set lo up && build/bench/host_memory_session_bench base=/tmp/base/bin'
#include <stdlib.h>

#include <cstdio>
#include <vector>

#include "common/program.h"
#include "common/subscription.h"

namespace {
using namespace qv::bench;
using namespace std::chrono_literals;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "memory_session_bench: %s\n", what.c_str());
  std::exit(1);
}

// Waits until the resident size has changed by less than 0.25 MiB over a second (a large tree is
// freed beside the reload), at most 8 s; the size then.
double settled_rss(pid_t pid) {
  std::vector<double> seen;
  auto end = Clock::now() + 8s;
  while (Clock::now() < end) {
    seen.push_back(rss_mib(pid));
    if (seen.size() > 10 && std::abs(seen.back() - seen[seen.size() - 11]) < 0.25) break;
    std::this_thread::sleep_for(100ms);
  }
  return seen.back();
}

struct Figures {
  double last_small = 0, last_large = 0, peak = 0;
};

Figures measure(const std::string& label) {
  World w;
  Program p(w);
  auto addr = p.address();
  if (!addr) fail(label + ": no address on standard output");
  Session s(addr->first, addr->second);
  if (!s.ready()) fail(label + ": the page was not served");
  if (!wait_until([&] { auto a = s.invoke("core_status"); return a.ok && a.value == true; }, 20s))
    fail(label + ": the core did not start");
  const int sizes[] = {5000, 50000};
  std::string files[2];
  for (int k = 0; k < 2; ++k) {
    files[k] = (w.root / ("sub-" + std::to_string(sizes[k]) + ".yaml")).string();
    std::ofstream(files[k]) << realistic_subscription(sizes[k]);
  }
  std::printf("\n[%s] %s\n", label.c_str(), program_dir().c_str());
  std::printf("%-28s %10s %10s %10s\n", "step", "ms", "RSS MiB", "anon MiB");
  std::printf("%-28s %10s %10.1f %10.1f\n", "started", "", settled_rss(p.pid()), rss_anon_mib(p.pid()));

  Figures f;
  auto step = [&](const std::string& what, int k, const Answer& a) {
    if (!a.ok) fail(label + ": " + what + ": " + a.value.dump().substr(0, 200));
    for (const char* cmd : {"subs_list", "core_status", "nodes_list", "stats_get"})
      if (Answer r = s.invoke(cmd, nlohmann::json::object(), "gzip, deflate, br, zstd"); !r.ok)
        fail(label + ": " + cmd + ": " + r.value.dump().substr(0, 200));
    double rss = settled_rss(p.pid());
    (k == 0 ? f.last_small : f.last_large) = rss;
    std::printf("%-28s %10.0f %10.1f %10.1f\n", what.c_str(), a.ms, rss, rss_anon_mib(p.pid()));
    std::fflush(stdout);
  };
  std::string ids[2];
  for (int i = 0; i < 4; ++i) {
    int k = (i + 1) % 2;
    Answer a = s.invoke("sub_import_file", {{"path", files[k]}});
    if (a.ok) ids[k] = a.value.value("id", "");
    step("sub_import_file " + std::to_string(sizes[k]), k, a);
  }
  for (int i = 1; i <= 10; ++i) {
    int k = i % 2;
    step("sub_use " + std::to_string(sizes[k]) + " (" + std::to_string(i) + ")", k,
         s.invoke("sub_use", {{"id", ids[k]}}));
  }
  f.peak = peak_mib(p.pid());
  std::printf("%-28s %21.1f\n", "at the end, 5,000 active", f.last_small);
  std::printf("%-28s %21.1f\n", "last with 50,000 active", f.last_large);
  std::printf("%-28s %21.1f\n", "peak (VmHWM)", f.peak);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::pair<std::string, std::string>> runs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto eq = a.find('=');
    runs.emplace_back(eq == std::string::npos ? a : a.substr(0, eq),
                      eq == std::string::npos ? a : a.substr(eq + 1));
  }
  if (runs.empty()) runs.emplace_back("this build", "");
  std::vector<Figures> all;
  for (const auto& [label, dir] : runs) {
    if (!dir.empty()) ::setenv("QV_BENCH_RUNTIME_DIR", dir.c_str(), 1);
    all.push_back(measure(label));
  }
  std::printf("\n%-20s %14s %14s %10s\n", "MiB", "5,000 active", "50,000 active", "peak");
  for (size_t i = 0; i < runs.size(); ++i)
    std::printf("%-20s %14.1f %14.1f %10.1f\n", runs[i].first.c_str(), all[i].last_small, all[i].last_large,
                all[i].peak);
  return 0;
}
