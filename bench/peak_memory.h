#pragma once
// The resident memory a piece of work adds at its peak, measured once in a forked child so that
// nothing the benchmark did before is counted.
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace qv::bench {

inline long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(line.find(':') + 1));
  return -1;
}

// MiB above the resident memory at the start of work(); -1 when it could not be measured.
template <class Work>
double peak_mib(Work work) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the high-water mark
    long base = status_kib("VmRSS:");
    work();
    long peak = status_kib("VmHWM:") - base;
    (void)!::write(fds[1], &peak, sizeof peak);
    ::_exit(0);
  }
  long peak = -1;
  ::close(fds[1]);
  (void)!::read(fds[0], &peak, sizeof peak);
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return peak < 0 ? -1 : peak / 1024.0;
}

}  // namespace qv::bench
