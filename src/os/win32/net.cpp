/*
 * Probes TCP ports with short-lived sockets: one function tries to listen on an address, the other
 * to connect to it. Both resolve the host first and use only the first address found. Their answer
 * holds for that moment, as the socket is closed before they return.
 */
#include "os/net.h"

#include "os/win32/sock_api.h"

#include <ws2tcpip.h>

#include <cstring>

namespace qv::os {
namespace {

bool resolve(const std::string& host, uint16_t port, sockaddr_storage* out, int* len) {
  win::winsock_ready();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // Passing the port as service text makes getaddrinfo store it in the address, whichever family
  // that has.
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) return false;
  std::memcpy(out, res->ai_addr, res->ai_addrlen);
  *len = static_cast<int>(res->ai_addrlen);
  ::freeaddrinfo(res);
  return true;
}

SOCKET open_socket(int family, int type) { return sockapi::open(family, type); }

}  // namespace

bool can_bind_tcp(const std::string& host, uint16_t port) {
  sockaddr_storage addr{};
  int len = 0;
  if (!resolve(host, port, &addr, &len)) return false;
  SOCKET s = open_socket(addr.ss_family, SOCK_STREAM);
  if (s == INVALID_SOCKET) return false;
  // Exclusive, so a bind never shares a port some other program listens on.
  BOOL one = TRUE;
  ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
  bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(s, 1) == 0;
  ::closesocket(s);
  return ok;
}

bool tcp_connect_ok(const std::string& host, uint16_t port, std::chrono::milliseconds limit) {
  sockaddr_storage addr{};
  int len = 0;
  if (!resolve(host, port, &addr, &len)) return false;
  SOCKET s = open_socket(addr.ss_family, SOCK_STREAM);
  if (s == INVALID_SOCKET) return false;
  u_long nonblocking = 1;
  ::ioctlsocket(s, FIONBIO, &nonblocking);
  // Stays false unless the connection is proven: a lookup, an immediate error other than
  // WSAEWOULDBLOCK and a time-out all count as no.
  bool ok = false;
  if (::connect(s, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    ok = true;
  } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
    WSAPOLLFD p{s, POLLOUT, 0};
    // The wait is in milliseconds; a negative limit would wait without end.
    if (::WSAPoll(&p, 1, static_cast<int>(limit.count())) == 1 && (p.revents & POLLOUT)) {
      int err = 0;
      int el = sizeof err;
      // Being writable only says that the attempt is over; SO_ERROR tells whether it succeeded.
      ok = ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &el) == 0 && err == 0;
    }
  }
  ::closesocket(s);
  return ok;
}

}  // namespace qv::os
