#include "host/ui_loop.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "shell/log.h"

namespace qv::host {
namespace {

// Never destroyed: other threads may still post while the process exits.
struct Loop {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<std::function<void()>> queue;
  std::optional<int> quit_code;
  std::thread::id ui_thread;
  LoopDriver driver;  // set before the loop runs, then only read
  bool stopped = false;
};
Loop& loop() {
  static Loop* l = new Loop;
  return *l;
}

// A fault on the UI thread ends the program after the fault handler.
void run_one(const std::function<void()>& fn) {
  if (!shell::run_guarded("ui thread", fn)) std::_Exit(101);
}

}  // namespace

void set_loop_driver(LoopDriver driver) { loop().driver = std::move(driver); }

void post_to_ui(std::function<void()> fn) {
  Loop& l = loop();
  {
    std::lock_guard g(l.lock);
    l.queue.push_back(std::move(fn));
  }
  l.wake.notify_one();
  if (l.driver.wake) l.driver.wake();
}

void drain_ui_queue() {
  Loop& l = loop();
  // A closure that runs a nested toolkit loop (a clipboard read) must not have the next closures
  // run inside it: they wait, one at a time, until it is done.
  static thread_local bool draining = false;
  if (draining) return;
  struct Flag {
    Flag() { draining = true; }
    ~Flag() { draining = false; }
  } flag;
  // Only what is queued now: closures that post again must let the toolkit's own events in.
  size_t budget;
  {
    std::lock_guard g(l.lock);
    budget = l.queue.size();
  }
  for (; budget > 0; --budget) {
    std::function<void()> fn;
    {
      std::lock_guard g(l.lock);
      if (l.quit_code || l.queue.empty()) break;
      fn = std::move(l.queue.front());
      l.queue.pop_front();
    }
    run_one(fn);
  }
  bool stop = false, more = false;
  {
    std::lock_guard g(l.lock);
    stop = l.quit_code.has_value() && !l.stopped;
    if (stop) l.stopped = true;
    more = !l.queue.empty() && !l.quit_code;
  }
  if (stop && l.driver.stop) l.driver.stop();
  else if (more && l.driver.wake) l.driver.wake();
}

int run_ui_loop() {
  Loop& l = loop();
  {
    std::lock_guard g(l.lock);
    l.ui_thread = std::this_thread::get_id();
    l.quit_code.reset();
    l.stopped = false;
  }
  if (l.driver.run) {
    if (l.driver.wake) l.driver.wake();
    l.driver.run();
    std::lock_guard g(l.lock);
    return l.quit_code.value_or(0);
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock g(l.lock);
      l.wake.wait(g, [&] { return l.quit_code.has_value() || !l.queue.empty(); });
      if (l.quit_code) return *l.quit_code;
      fn = std::move(l.queue.front());
      l.queue.pop_front();
    }
    run_one(fn);
  }
}

void quit_ui_loop(int code) {
  Loop& l = loop();
  {
    std::lock_guard g(l.lock);
    l.quit_code = code;
  }
  l.wake.notify_all();
  if (l.driver.wake) l.driver.wake();
}

void claim_ui_thread() {
  Loop& l = loop();
  std::lock_guard g(l.lock);
  l.ui_thread = std::this_thread::get_id();
}

bool on_ui_thread() {
  Loop& l = loop();
  std::lock_guard g(l.lock);
  return l.ui_thread == std::this_thread::get_id();
}

}  // namespace qv::host
