#pragma once
// How a change reaches the running core (apply_config), and the core commands of the pages.
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/json.h"

namespace qv::core {

// The code of the state core_watch last reported: 0 running, 1 unresponsive, 2 dead, 3 stopped,
// 4 none; 0xFF before the first report.
extern std::atomic<uint8_t> CORE_WATCH_LAST;

// Rebuilds config.yaml and hot-reloads it, restarting the core when the reload is refused:
// "配置已保存（内核未运行）", "已热重载配置" or "已重启内核生效". Build and restart errors fail, and
// so does a restart that fell back to the direct-only configuration (degraded_failure's text).
// A given tree is the build's (see build_core_config).
struct SourceTree;
expected<std::string, std::string> apply_config(SourceTree* given = nullptr);

// Command bodies.
expected<std::string, std::string> core_start();
std::string core_stop();
expected<std::string, std::string> core_restart();
// "starting", "running", "unresponsive", "dead", "stopped" or "none".
std::string core_watch();
std::optional<std::string> core_degraded();
std::string core_version();
double proc_mem();
// The memory figure of a "tasklist /FO CSV /NH" line, in megabytes; 0 when it does not read.
double tasklist_mem_mb(std::string_view out);
json stats_get();

}  // namespace qv::core
