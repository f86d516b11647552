#pragma once
// Shared by the socket backends: addresses to and from their text.
#include <string>

#include "os/socket.h"
#include "sock_api.h"

namespace qv::os {

// IPv4-mapped IPv6 addresses read as IPv4.
Endpoint endpoint_of(const sockaddr_storage& ss);

// The address a listener on host:port binds ("" or "*": every interface, IPv6 and IPv4). Fails with
// the reason when host does not resolve.
struct ListenAddress {
  sockaddr_storage ss{};
  sockapi::Len len = 0;
  int family = 0;
  bool any = false;
};
bool listen_address(const std::string& host, uint16_t port, ListenAddress* out);
// The IPv4 wildcard, where the system has no IPv6.
ListenAddress any_ipv4(uint16_t port);

}  // namespace qv::os
