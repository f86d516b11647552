#include "os/signals.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <string>
#include <thread>

namespace qv::os {
namespace {

void (*crash_handler)(const char*) = nullptr;

void on_crash_signal(int sig) {
  // Best effort: the process is already broken, but the log line and the proxy restore matter most.
  std::string what = std::string("signal ") + std::to_string(sig) + " (" + ::strsignal(sig) + ")";
  if (crash_handler) crash_handler(what.c_str());
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void route_exit_signals(std::function<void()> on_exit) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([set, on_exit = std::move(on_exit)] {
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) == 0 && on_exit) on_exit();
    }
  }).detach();
}

void on_crash(void (*handler)(const char*)) {
  crash_handler = handler;
  for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, on_crash_signal);
}

bool run_with_stack(size_t stack_bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void* p) -> void* {
        (*static_cast<const std::function<void()>*>(p))();
        return nullptr;
      },
      const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(t, nullptr);
  return true;
}

}  // namespace qv::os
