/*
 * Implements TCP sockets and listeners over Winsock for the portable Socket and Listener classes.
 * Each object owns one handle, kept as an int in fd_ with -1 for none; moving hands it over and
 * close may be repeated. Socket::connect tries the resolved addresses in turn under one deadline,
 * with the socket non-blocking only while connecting. Listener::bind opens the port and accept
 * yields a Socket per connection. Listener::shutdown ends a waiting accept from another thread by
 * clearing fd_ and closing the handle.
 */
#include "os/socket.h"

#include "os/win32/win.h"

#include <ws2tcpip.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "os/pump_copy.h"
#include "os/sock_shared.h"

namespace qv::os {
namespace {

// Socket handles fit the int the portable classes keep (Windows keeps handle values below 2^24).
SOCKET sock(int fd) { return static_cast<SOCKET>(fd); }
// Keeps "no socket" negative, which the fd_ checks below depend on.
int fd_of(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }

std::string sys_error(int err) { return win::error_message(static_cast<DWORD>(err)); }

SOCKET open_socket(int family) { return sockapi::open(family, SOCK_STREAM); }


// Waits for a non-blocking connect to finish; answers 0 or the error.
int finish_connect(SOCKET s, std::chrono::milliseconds limit) {
  WSAPOLLFD p{s, POLLOUT, 0};
  // A limit of zero or less waits without end, so callers must sort out an expired deadline first.
  int r = ::WSAPoll(&p, 1, limit.count() > 0 ? static_cast<int>(limit.count()) : -1);
  if (r == 0) return WSAETIMEDOUT;
  if (r < 0) return ::WSAGetLastError();
  int err = 0;
  int len = sizeof err;
  // The poll only tells that the attempt is over; SO_ERROR tells how it went.
  if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return ::WSAGetLastError();
  // Woken without an error and yet not writable: counted as refused rather than as connected.
  if (err == 0 && !(p.revents & POLLOUT)) return WSAECONNREFUSED;
  return err;
}

// Takes a literal address only, and only of the socket's own family. Port 0 lets the system choose
// the local port.
bool bind_local(SOCKET s, int family, const std::string& ip) {
  ListenAddress l;
  if (ip_family(ip) == 0 || !listen_address(ip, 0, &l) || l.family != family) return false;
  return ::bind(s, reinterpret_cast<sockaddr*>(&l.ss), l.len) == 0;
}

void set_blocking(SOCKET s, bool blocking) {
  u_long v = blocking ? 0 : 1;
  ::ioctlsocket(s, FIONBIO, &v);
}

}  // namespace

// Winsock has no SIGPIPE: a write to a closed peer fails by itself.
void init_network() { win::winsock_ready(); }

Socket::~Socket() { close(); }

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    close();
    // The source gives up its handle, so that only one of the two objects closes it.
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

expected<Socket, std::string> Socket::connect(const std::string& host, uint16_t port,
                                              std::chrono::milliseconds limit, const std::string& bind_ip) {
  win::winsock_ready();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  // Asks only for addresses that a socket bound to bind_ip could reach.
  if (!bind_ip.empty()) hints.ai_family = ip_family(bind_ip) == 6 ? AF_INET6 : AF_INET;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0 || !res)
    return unexpected("dial tcp " + host_port_text(host, port) + ": lookup " + host + ": " +
                      (gai != 0 ? sys_error(gai) : std::string("no address")));
  // The clock starts after the name lookup, which the limit does not cover. All addresses share
  // the deadline: with 3000 ms, a first address that fails after 2000 leaves about 1000 for the
  // next.
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string last = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    SOCKET s = open_socket(ai->ai_family);
    if (s == INVALID_SOCKET) {
      last = sys_error(::WSAGetLastError());
      continue;
    }
    if (!bind_ip.empty() && !bind_local(s, ai->ai_family, bind_ip)) {
      last = "bind " + bind_ip + ": " + sys_error(::WSAGetLastError());
      ::closesocket(s);
      continue;
    }
    // A blocking connect could not be cut short at the deadline.
    set_blocking(s, false);
    int err = 0;
    if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
      err = ::WSAGetLastError();
      if (err == WSAEWOULDBLOCK) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Nothing left must be caught here, since finish_connect would take zero as no limit.
        err = left.count() <= 0 ? WSAETIMEDOUT : finish_connect(s, left);
      }
    }
    if (err == 0) {
      // read_some and write_all expect a blocking socket; otherwise a mere lack of data would look
      // like a failure.
      set_blocking(s, true);
      ::freeaddrinfo(res);
      Socket out(fd_of(s));
      out.set_nodelay();
      return out;
    }
    // Only the last address's error reaches the caller.
    last = err == WSAETIMEDOUT ? "i/o timeout" : sys_error(err);
    ::closesocket(s);
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  ::freeaddrinfo(res);
  return unexpected("dial tcp " + host_port_text(host, port) + ": " + last);
}

// Zero means the peer has finished sending, -1 an error. The cap of 1 GiB keeps the length within
// recv's int.
long Socket::read_some(char* buf, size_t n) {
  int r = ::recv(sock(fd_), buf, static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
  return r >= 0 ? static_cast<long>(r) : -1;
}

// False covers both an error and an early end, and buf may then be partly filled. Zero bytes
// succeed without a read.
bool Socket::read_exact(char* buf, size_t n) {
  while (n > 0) {
    long r = read_some(buf, n);
    if (r <= 0) return false;
    buf += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool Socket::write_all(std::string_view data) {
  while (!data.empty()) {
    // send may take less than offered: if 4 of 10 bytes go out, the next round offers the other 6.
    // After a failure, part of the data may already be sent.
    int r = ::send(sock(fd_), data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)), 0);
    if (r <= 0) return false;
    data.remove_prefix(static_cast<size_t>(r));
  }
  return true;
}

void Socket::set_timeouts(std::chrono::milliseconds recv, std::chrono::milliseconds send) {
  // Winsock wants these as a DWORD of milliseconds, not a timeval; zero means no timeout.
  DWORD r = static_cast<DWORD>(recv.count()), s = static_cast<DWORD>(send.count());
  ::setsockopt(sock(fd_), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&r), sizeof r);
  ::setsockopt(sock(fd_), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&s), sizeof s);
}

void Socket::set_nodelay() {
  BOOL one = TRUE;
  ::setsockopt(sock(fd_), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

// Call it right after the failure and on the same thread: the next Winsock call may replace the
// code.
std::string Socket::last_error() { return sys_error(::WSAGetLastError()); }

// Also true when the peer has closed or the connection failed, because a read would then return at
// once.
bool Socket::has_input() {
  WSAPOLLFD p{sock(fd_), POLLIN, 0};
  return ::WSAPoll(&p, 1, 0) > 0;
}

bool Socket::peer_closed() {
  WSAPOLLFD p{sock(fd_), POLLIN, 0};
  // Nothing pending means no sign of a close, so the connection counts as open.
  if (::WSAPoll(&p, 1, 0) <= 0) return false;
  if (p.revents & (POLLHUP | POLLERR)) return true;
  char c;
  // The peek leaves the byte for the next read, and cannot wait as the poll has just reported
  // input.
  int r = ::recv(sock(fd_), &c, 1, MSG_PEEK);
  return r == 0 || (r < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK);
}

void Socket::shutdown_write() {
  // The peer sees end of input after the data already sent, while we can go on receiving.
  if (fd_ >= 0) ::shutdown(sock(fd_), SD_SEND);
}

// Keeps fd_, so the handle still has to be closed.
void Socket::shutdown_both() {
  if (fd_ < 0) return;
  ::shutdown(sock(fd_), SD_BOTH);
  // A receive already waiting is not woken by the shutdown alone on Windows.
  ::CancelIoEx(reinterpret_cast<HANDLE>(sock(fd_)), nullptr);
}

void Socket::close() {
  if (fd_ >= 0) ::closesocket(sock(fd_));
  fd_ = -1;
}

Endpoint Socket::local() const {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (fd_ < 0 || ::getsockname(sock(fd_), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return endpoint_of(ss);
}

Endpoint Socket::peer() const {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (fd_ < 0 || ::getpeername(sock(fd_), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return endpoint_of(ss);
}

// Windows has no splice: the bytes pass through user space.
PumpEnd pump(Socket& from, Socket& to, uint64_t limit, const std::function<void(size_t)>& on_bytes) {
  return pump_copy(from, to, limit, on_bytes);
}

Listener::~Listener() { close(); }

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

expected<Listener, std::string> Listener::bind(const std::string& host, uint16_t port) {
  win::winsock_ready();
  std::string what = "listen tcp " + host_port_text(host == "*" ? "" : host, port);
  ListenAddress addr;
  if (!listen_address(host, port, &addr)) return unexpected(what + ": lookup failed");
  SOCKET s = open_socket(addr.family);
  // Only the wildcard falls back; a specific IPv6 address must fail instead of listening
  // elsewhere.
  if (s == INVALID_SOCKET && addr.any) {  // no IPv6 here: every IPv4 interface instead
    addr = any_ipv4(port);
    s = open_socket(addr.family);
  }
  if (s == INVALID_SOCKET) return unexpected(what + ": " + sys_error(::WSAGetLastError()));
  // No SO_REUSEADDR: on Windows it would let this bind take a port another listener holds. Without
  // it a port whose earlier connections linger in TIME_WAIT can still be bound.
  DWORD zero = 0;
  // Windows makes IPv6 sockets IPv6-only by default; turning that off lets the one wildcard
  // listener take IPv4 clients too.
  if (addr.family == AF_INET6 && addr.any)
    ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&zero), sizeof zero);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr.ss), addr.len) != 0 || ::listen(s, 512) != 0) {
    // Saved first, as closesocket may change the last error.
    int err = ::WSAGetLastError();
    ::closesocket(s);
    return unexpected(what + ": bind: " + sys_error(err));
  }
  Listener l;
  l.fd_ = fd_of(s);
  return l;
}

expected<Socket, std::string> Listener::accept() {
  for (;;) {
    // One copy serves both the check and the call, since shutdown may clear fd_ in between.
    int fd = fd_;
    if (fd < 0) return unexpected(sys_error(WSAENOTSOCK));
    SOCKET c = ::accept(sock(fd), nullptr, nullptr);
    if (c != INVALID_SOCKET) {
      // Accepted sockets take the listener's attributes, but say so plainly.
      ::SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
      Socket s(fd_of(c));
      s.set_nodelay();
      return s;
    }
    int err = ::WSAGetLastError();
    // An aborted handshake or a shortage: the listener itself is still good.
    if (err == WSAECONNRESET || err == WSAEINTR) {
      // A cleared fd_ means the wake-up came from shutdown, so the loop ends instead of retrying.
      if (fd_ < 0) return unexpected(sys_error(err));
      continue;
    }
    if (err == WSAEMFILE || err == WSAENOBUFS) {
      // The waiting connection would make accept fail again at once; the pause keeps the loop from
      // spinning until handles or buffers are free.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    return unexpected(sys_error(err));
  }
}

void Listener::shutdown() {
  // A listening socket's shutdown does not wake a waiting accept on Windows; closing it does.
  int fd = fd_;
  // Cleared before the close: an accept woken by it must already find -1, or it would retry on a
  // dead handle.
  fd_ = -1;
  if (fd >= 0) ::closesocket(sock(fd));
}

void Listener::close() {
  if (fd_ >= 0) ::closesocket(sock(fd_));
  fd_ = -1;
}

// Asks the system, so after a bind to port 0 it gives the port actually assigned. Zero means not
// listening or the query failed.
uint16_t Listener::port() const {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (fd_ < 0 || ::getsockname(sock(fd_), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return endpoint_of(ss).port;
}

}  // namespace qv::os
