// The page server while other local programs hold 200 slow connections open (each sending a request
// head a byte at a time and coming back whenever it is closed): the median time of a page request
// (GET /index.html, fresh connection each) and of a call (settings_get through the command table),
// next to the same without the crowd. Everything on loopback, in a private data folder.
//
//   build/bench/host_page_server_bench [rounds]
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/page_world.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Medians {
  double page, call;
  int failed;
};

Medians measure(const qv::test::PageWorld& w, int rounds) {
  std::vector<double> page, call;
  int failed = 0;
  for (int i = 0; i < rounds; ++i) {
    auto c = w.client(std::chrono::seconds(5));
    auto t0 = Clock::now();
    auto p = w.page(c);
    auto t1 = Clock::now();
    auto r = w.call(c, R"({"cmd":"settings_get","args":{}})");
    auto t2 = Clock::now();
    if (!p || p->status != 200 || !r || r->status != 200) ++failed;
    page.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    call.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  return {median_ms(page), median_ms(call), failed};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  std::string tmpl = (fs::temp_directory_path() / "qvbench-XXXXXX").string();
  fs::path root = ::mkdtemp(tmpl.data());
  for (auto* d : {"data", "home", "tmp", "run"}) fs::create_directories(root / d);
  fs::permissions(root / "run", fs::perms::owner_all);
  ::setenv("QVANE_DATA_DIR", (root / "data").c_str(), 1);
  ::setenv("HOME", (root / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root / "home" / ".config").c_str(), 1);
  ::setenv("TMPDIR", (root / "tmp").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
  {
    qv::test::PageWorld w;
    if (w.cookie.empty()) {
      std::fprintf(stderr, "no session\n");
      return 1;
    }
    Medians quiet = measure(w, rounds);
    Medians busy{};
    size_t reopened = 0;
    {
      qv::test::SlowCrowd crowd(w.port, 200);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      busy = measure(w, rounds);
      reopened = crowd.reopened();
    }
    std::printf("rounds: %d\n", rounds);
    std::printf("without slow connections: page request median %.2f ms, call median %.2f ms\n", quiet.page,
                quiet.call);
    std::printf(
        "with 200 slow connections: page request median %.2f ms, call median %.2f ms (%d failed; the crowd "
        "reconnected %zu times)\n",
        busy.page, busy.call, busy.failed + quiet.failed, reopened);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
