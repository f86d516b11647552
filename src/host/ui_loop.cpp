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
};
Loop& loop() {
  static Loop* l = new Loop;
  return *l;
}

}  // namespace

void post_to_ui(std::function<void()> fn) {
  Loop& l = loop();
  {
    std::lock_guard g(l.lock);
    l.queue.push_back(std::move(fn));
  }
  l.wake.notify_one();
}

int run_ui_loop() {
  Loop& l = loop();
  {
    std::lock_guard g(l.lock);
    l.ui_thread = std::this_thread::get_id();
    l.quit_code.reset();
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
    // A fault on the UI thread ends the program after the fault handler.
    if (!shell::run_guarded("ui thread", fn)) std::_Exit(101);
  }
}

void quit_ui_loop(int code) {
  Loop& l = loop();
  {
    std::lock_guard g(l.lock);
    l.quit_code = code;
  }
  l.wake.notify_all();
}

bool on_ui_thread() {
  Loop& l = loop();
  std::lock_guard g(l.lock);
  return l.ui_thread == std::this_thread::get_id();
}

}  // namespace qv::host
