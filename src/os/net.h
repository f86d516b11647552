#pragma once
// Small socket facilities: port probes and the local addresses.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qv::os {

// Tries to bind a TCP listener on host:port and releases it at once. Linux sets SO_REUSEADDR, so a
// port left in TIME_WAIT by a process just ended counts as free (a live listener still blocks);
// Windows must not, since there it lets a bind steal a port in use.
bool can_bind_tcp(const std::string& host, uint16_t port);
// Whether a TCP connection to host:port is accepted within the limit.
bool tcp_connect_ok(const std::string& host, uint16_t port, std::chrono::milliseconds limit);
// The local IPv4 address a UDP socket bound to 0.0.0.0:0 and connected to ip:port sends from
// (connecting sends nothing); none when there is no route.
std::optional<std::string> udp_source_address(const std::string& ip, uint16_t port);

}  // namespace qv::os
