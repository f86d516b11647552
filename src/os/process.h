#pragma once
// Child processes, always without a console window, and look-ups of other processes.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"

namespace qv::os {

// A started child that is left running. Its standard streams go nowhere.
class Child {
 public:
  Child() = default;
  explicit Child(uint32_t pid) : pid_(pid) {}
  // Windows: with the process handle taken at the start, so the PID cannot name another process
  // while this child (or a copy) is held.
  Child(uint32_t pid, std::shared_ptr<void> handle) : pid_(pid), handle_(std::move(handle)) {}
  uint32_t pid() const { return pid_; }
  // The exit code once it has ended (128 + signal number when a signal ended it); none while it runs.
  std::optional<int> try_wait();
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  int wait();
  // Ends it at once (TerminateProcess).
  bool terminate();

 private:
  uint32_t pid_ = 0;
  std::optional<int> status_;
  std::shared_ptr<void> handle_;
};

expected<Child, std::string> spawn_hidden(const std::filesystem::path& exe,
                                          const std::vector<std::string>& args,
                                          const std::filesystem::path& cwd = {});

struct Captured {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Runs to completion with both streams captured. With a limit, a child still running then is ended
// and the call fails with "timed out".
expected<Captured, std::string> run_captured(
    const std::filesystem::path& exe, const std::vector<std::string>& args,
    std::optional<std::chrono::milliseconds> limit = std::nullopt);

struct ProcessEntry {
  uint32_t pid = 0;
  std::string name;  // the image's file name
};

std::vector<ProcessEntry> list_processes();
// Full image path; none when it cannot be read (gone, or another user's).
std::optional<std::filesystem::path> process_image_path(uint32_t pid);
// Whether the process belongs to the current user.
bool process_is_ours(uint32_t pid);
bool terminate_pid(uint32_t pid);
uint32_t current_pid();
// The arguments this program was started with, its own name left out, as UTF-8. Windows takes them
// from the wide command line: argv there is in the ANSI code page and loses other characters.
std::vector<std::string> program_args(int argc, char** argv);
// How an executable image of this platform begins: "MZ" on Windows, "\x7F" "ELF" on Linux.
std::string_view executable_magic();
// Resident memory of a process in bytes; none when unknown.
std::optional<uint64_t> process_resident_bytes(uint32_t pid);

}  // namespace qv::os
