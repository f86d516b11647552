/*
 * Probes TCP ports with short-lived sockets. Each probe turns the host into an address with
 * resolve(), opens a socket of that address's family and closes it before returning. Any failure
 * on the way, name lookup included, reads as false.
 */
#include "os/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace qv::os {
namespace {

// Takes only the first address found, so a host with several is tried on one. The address is
// copied because freeaddrinfo releases the list; sockaddr_storage has room for IPv4 and IPv6
// alike.
bool resolve(const std::string& host, uint16_t port, sockaddr_storage* out, socklen_t* len) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) return false;
  std::memcpy(out, res->ai_addr, res->ai_addrlen);
  *len = res->ai_addrlen;
  ::freeaddrinfo(res);
  return true;
}

}  // namespace

bool can_bind_tcp(const std::string& host, uint16_t port) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (!resolve(host, port, &addr, &len)) return false;
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Linux refuses a port in use even with SO_REUSEADDR; without it a just-ended listener's
  // TIME_WAIT connections would make a free port look taken.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

bool tcp_connect_ok(const std::string& host, uint16_t port, std::chrono::milliseconds limit) {
  sockaddr_storage addr{};
  socklen_t len = 0;
  if (!resolve(host, port, &addr, &len)) return false;
  // Non-blocking, so connect returns at once and poll bounds the wait; a blocking connect would
  // last until the system's own timeout.
  int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = false;
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len);
  if (r == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    // A refused connection also ends the poll, so SO_ERROR has to tell success from failure. A
    // timeout makes poll return 0 and leaves ok false.
    if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
      int err = 0;
      socklen_t el = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace qv::os
