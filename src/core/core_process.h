#pragma once
// The one core child process: start with the quick-death check, the "-t" diagnosis and the
// direct-only fallback configuration, stop, restart, liveness, and the ending of leftover cores.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "common/expected.h"
#include "os/process.h"

namespace qv::core {

// A value behind its own mutex; every use is a short copy in or out.
template <class T>
struct Locked {
  std::mutex mu;
  T value{};
};

extern Locked<std::optional<os::Child>> CORE_CHILD;
extern std::atomic<bool> CORE_RUNNING;
extern std::atomic<bool> CORE_EVER_STARTED;
extern std::atomic<bool> CORE_STOP_REQUESTED;
extern std::atomic<uint64_t> CORE_STARTED_AT_MS;
extern Locked<std::optional<std::string>> DEGRADED_REASON;

// Serialises start, stop and restart (and the sequences of callers that build, reload and restart
// in one go), so two starts can never orphan a core or mistake each other for a dead core.
// Recursive: restart_core holds it over its own stop and start. Taken before CORE_CHILD, never
// while holding it.
extern std::recursive_mutex CORE_LIFECYCLE;

expected<uint32_t, std::string> spawn_core_process(const std::filesystem::path& exe,
                                                   const std::filesystem::path& config_path,
                                                   const std::filesystem::path& data_dir);
expected<uint32_t, std::string> start_core();
void stop_core();
expected<uint32_t, std::string> restart_core();
bool core_alive();
bool wait_core_running();
void kill_leftover_cores(uint32_t keep_pid);

// Liveness as the status commands read it: only tries CORE_CHILD (a stop may hold it while it
// waits) and then answers CORE_RUNNING; otherwise refreshes CORE_RUNNING.
bool core_status();

// While the core runs the direct-only configuration: the failure a change that ended there
// answers, "内核拒绝了新配置，已改为只保留直连：{reason}" with the core's reason; none otherwise.
std::optional<std::string> degraded_failure();

// The PID of the held child, or none.
std::optional<uint32_t> core_child_pid();

// The "-t" run's output reduced to the lines that matter, at most 400 characters.
std::string diagnostic_text(std::string_view out, std::string_view err);

}  // namespace qv::core
