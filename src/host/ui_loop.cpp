#include "host/ui_loop.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "shell/log.h"

namespace qv::host {
namespace {

std::mutex lock;
std::condition_variable wake;
std::deque<std::function<void()>> queue;
std::optional<int> quit_code;
std::thread::id ui_thread;

}  // namespace

void post_to_ui(std::function<void()> fn) {
  {
    std::lock_guard g(lock);
    queue.push_back(std::move(fn));
  }
  wake.notify_one();
}

int run_ui_loop() {
  {
    std::lock_guard g(lock);
    ui_thread = std::this_thread::get_id();
    quit_code.reset();
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock g(lock);
      wake.wait(g, [] { return quit_code.has_value() || !queue.empty(); });
      if (quit_code) return *quit_code;
      fn = std::move(queue.front());
      queue.pop_front();
    }
    // A fault on the UI thread ends the program after the fault handler.
    if (!shell::run_guarded("ui thread", fn)) std::_Exit(101);
  }
}

void quit_ui_loop(int code) {
  {
    std::lock_guard g(lock);
    quit_code = code;
  }
  wake.notify_all();
}

bool on_ui_thread() {
  std::lock_guard g(lock);
  return ui_thread == std::this_thread::get_id();
}

}  // namespace qv::host
