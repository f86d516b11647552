#pragma once
// Client side of the upstream proxy protocols: after these, the socket leads to host:port.
#include <string>

#include "common/expected.h"
#include "config.h"
#include "os/socket.h"

namespace qv::minicore {

// SOCKS5 (RFC 1928) with user and password (RFC 1929) when the proxy has a username.
expected<void, std::string> socks5_connect(os::Socket& s, const ProxyDef& p, const std::string& host, uint16_t port);
// HTTP CONNECT with Basic proxy authorisation when the proxy has a username; any 2xx succeeds.
expected<void, std::string> http_connect(os::Socket& s, const ProxyDef& p, const std::string& host, uint16_t port);

}  // namespace qv::minicore
