/*
 * Turns SIGINT and SIGTERM into plain calls of on_exit on background threads, and fatal faults
 * into a call of the crash handler before the default action ends the process. route_exit_signals
 * blocks the two signals in the calling thread, and threads started from it afterwards inherit
 * that, so sigwait collects them; a thread that has them unblocked is served by a handler and the
 * pipe. Either route may call on_exit, and more than once.
 */
#include "os/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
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

// Signals that land on a thread where they are not blocked travel through this pipe.
int EXIT_PIPE[2] = {-1, -1};

void on_exit_signal(int sig) {
  // The interrupted code may be about to read errno.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(EXIT_PIPE[1], &b, 1);
  errno = saved;
}

}  // namespace

void route_exit_signals(std::function<void()> on_exit) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Non-blocking, so a full pipe can't stall the signal handler.
  if (::pipe2(EXIT_PIPE, O_CLOEXEC | O_NONBLOCK) == 0) {
    struct sigaction sa {};
    sa.sa_handler = on_exit_signal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // Copies on_exit because the thread below moves it away.
    std::thread([on_exit] {
      for (;;) {
        pollfd p{EXIT_PIPE[0], POLLIN, 0};
        unsigned char b = 0;
        if (::poll(&p, 1, -1) > 0 && ::read(EXIT_PIPE[0], &b, 1) == 1 && on_exit) on_exit();
      }
    }).detach();
  }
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

// Joins before returning, so the thread may use fn by pointer. False means fn did not run.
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
