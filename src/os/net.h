#pragma once
// Small socket facilities: port probes and the local addresses.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::os {

// Tries to bind a TCP listener on host:port and releases it at once: false while another socket
// listens there or is bound to it, true for a port only closed connections linger on (TIME_WAIT).
bool can_bind_tcp(const std::string& host, uint16_t port);
// Whether a TCP connection to host:port is accepted within the limit.
bool tcp_connect_ok(const std::string& host, uint16_t port, std::chrono::milliseconds limit);

}  // namespace qv::os
