#include "os/heap.h"

#include <gtest/gtest.h>

#ifdef __GLIBC__
#include <malloc.h>
#include <stdio.h>

#include <barrier>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "os/paths.h"
#include "os/process.h"

namespace qv::os {
namespace {
using namespace std::chrono_literals;

// The arenas the allocator has made so far, as malloc_info lists them.
int arena_count() {
  char* text = nullptr;
  size_t size = 0;
  FILE* f = ::open_memstream(&text, &size);
  if (!f) return -1;
  ::malloc_info(0, f);
  ::fclose(f);
  std::string xml(text, size);
  ::free(text);
  int n = 0;
  for (size_t at = xml.find("<heap nr="); at != std::string::npos; at = xml.find("<heap nr=", at + 1)) ++n;
  return n;
}

// Many threads at work at once share the bounded arenas. It runs in a fresh copy of this program:
// threads that other tests started before would already have fixed the bound.
TEST(Heap, ManyThreadsShareTheBoundedArenas) {
  ASSERT_TRUE(set_env("QV_HEAP_INNER", "1"));
  auto run = run_captured(executable_path(), {"--gtest_filter=HeapInner.*"}, 60s);
  unset_env("QV_HEAP_INNER");
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
  EXPECT_NE(run->out.find("[  PASSED  ] 1 test"), std::string::npos) << run->out;
}

TEST(HeapInner, ManyThreadsShareTheBoundedArenas) {
  if (!env_text("QV_HEAP_INNER")) GTEST_SKIP() << "runs inside Heap.ManyThreadsShareTheBoundedArenas only";
  share_arenas();
  constexpr int kThreads = 4 * kArenas;
  std::barrier all_hold(kThreads + 1);
  std::vector<std::jthread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&] {
      std::vector<char> held(4096);  // takes this thread's arena
      all_hold.arrive_and_wait();
      all_hold.arrive_and_wait();
    });
  all_hold.arrive_and_wait();
  int arenas = arena_count();
  all_hold.arrive_and_wait();
  EXPECT_GE(arenas, 1);
  EXPECT_LE(arenas, kArenas);
}

}  // namespace
}  // namespace qv::os
#endif
