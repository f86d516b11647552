#pragma once
// Download-speed tests. The line test fetches a large file through the system proxy for up to 8 s;
// the per-node test gives the core one extra listener per node, each pinned to that node, and
// fetches a small file through each in turn. Received data is counted and dropped at once.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "common/json.h"
#include "os/http.h"

namespace qv::core {

inline constexpr uint16_t kBwFirstPort = 20001;
inline constexpr size_t kBwMaxNodes = 80;

// {bytes, elapsed_ms, limited, mbps, ms, src} of the first of the three sources that delivers.
expected<json, std::string> bandwidth_test(std::string_view mode);

// Opens a listener on 20001 + i for the i-th name and answers [{name, port, run}]. Each call is a
// new run; its number lets bw_node_finish leave a newer run's listeners alone.
expected<json, std::string> bw_node_prepare(const std::vector<std::string>& names);
// Bytes per second through the listener on port; 0 when nothing usable came.
uint64_t bw_node_test(uint16_t port);
// The same measurement through any proxy (none: direct), for comparisons.
uint64_t node_download_rate(const std::optional<os::http::Proxy>& proxy, uint16_t port_for_log);
// Removes the listeners; with a run that is not the latest, the listeners are already another
// run's and stay.
expected<std::string, std::string> bw_node_finish(std::optional<uint64_t> run);

}  // namespace qv::core
