/*
 * Gives blocking Winsock sockets calls that return at once or within a time limit, and a poll that
 * a waker can cut short. The timed calls try the transfer first, wait with WSAPoll only after a
 * would-block result, then try once more. Each transfer runs through one helper that makes the
 * socket non-blocking, saves the error and sets it back to blocking. The waker sits in the first
 * slot of each poll: notify makes it readable and drain empties it again.
 */
#include "os/sockio.h"

#include "os/win32/win.h"

#include <ws2tcpip.h>

#include <algorithm>

#include "os/sock_shared.h"

namespace qv::os {
namespace {

SOCKET sock(SockHandle s) { return static_cast<SOCKET>(s); }

bool wait_for(SockHandle s, short events, std::chrono::milliseconds limit) {
  WSAPOLLFD p{sock(s), events, 0};
  // WSAPoll answers 0 on a timeout and a negative number on failure, so both read as not ready. A
  // negative limit waits without end.
  return ::WSAPoll(&p, 1, static_cast<int>(limit.count())) > 0;
}

// Windows has no per-call "don't wait" flag: the socket is switched to non-blocking for the call.
template <class Fn>
long now(SockHandle s, Fn call) {
  u_long on = 1, off = 0;
  ::ioctlsocket(sock(s), FIONBIO, &on);
  int n = call();
  // Read before the second ioctlsocket, which may overwrite the thread's last error.
  int err = n < 0 ? ::WSAGetLastError() : 0;
  ::ioctlsocket(sock(s), FIONBIO, &off);
  if (n >= 0) return n;
  return err == WSAEWOULDBLOCK || err == WSAEINTR ? kWouldBlock : kFailed;
}

SockAddr address_of(SockHandle s, int (*get)(SOCKET, sockaddr*, int*)) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (get(sock(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  Endpoint e = endpoint_of(ss);
  return {e.ip, e.port};
}

// recv and send take an int length, so a 3 GiB buffer is offered as 1 GiB. Callers must go by the
// returned count.
int clamp(size_t n) { return static_cast<int>(std::min<size_t>(n, 1 << 30)); }

}  // namespace

long sock_recv_now(SockHandle s, char* buf, size_t n) {
  return now(s, [&] { return ::recv(sock(s), buf, clamp(n), 0); });
}

long sock_recv_within(SockHandle s, char* buf, size_t n, std::chrono::milliseconds limit) {
  long r = sock_recv_now(s, buf, n);
  if (r != kWouldBlock) return r;
  // A timeout and a failed poll both come back as kWouldBlock; a socket in error counts as ready,
  // and the second recv then reports it.
  if (!wait_for(s, POLLIN, limit)) return kWouldBlock;
  return sock_recv_now(s, buf, n);
}

long sock_send_now(SockHandle s, const char* buf, size_t n) {
  return now(s, [&] { return ::send(sock(s), buf, clamp(n), 0); });
}

long sock_send_within(SockHandle s, const char* buf, size_t n, std::chrono::milliseconds limit) {
  long r = sock_send_now(s, buf, n);
  if (r != kWouldBlock) return r;
  if (!wait_for(s, POLLOUT, limit)) return kWouldBlock;
  return sock_send_now(s, buf, n);
}

void sock_close(SockHandle s) {
  ::shutdown(sock(s), SD_BOTH);
  ::closesocket(sock(s));
}

void sock_no_inherit(SockHandle s) { ::SetHandleInformation(reinterpret_cast<HANDLE>(sock(s)), HANDLE_FLAG_INHERIT, 0); }

void sock_no_delay(SockHandle s) {
  BOOL yes = TRUE;
  ::setsockopt(sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
}

SockAddr sock_peer(SockHandle s) { return address_of(s, ::getpeername); }
SockAddr sock_local(SockHandle s) { return address_of(s, ::getsockname); }

void sock_prepare_listener(SockHandle s) {
  // No SO_REUSEADDR: on Windows it would let this listener take a port another one holds. Without
  // it a port whose earlier connections linger in TIME_WAIT can still be bound.
  sock_no_inherit(s);
}

bool sock_set_backlog(SockHandle s, int backlog) { return ::listen(sock(s), backlog) == 0; }

void poll_sockets(std::vector<PollEntry>& entries, SockHandle waker, std::chrono::milliseconds limit) {
  std::vector<WSAPOLLFD> fds;
  fds.reserve(entries.size() + 1);
  // The waker takes slot 0, which is why entry i is found at fds[i + 1] below.
  fds.push_back({sock(waker), POLLIN, 0});
  for (auto& e : entries) {
    short ev = static_cast<short>((e.want_read ? POLLIN : 0) | (e.want_write ? POLLOUT : 0));
    fds.push_back({sock(e.sock), ev, 0});
  }
  // Any negative limit means no limit; others are capped at 2^30 ms, about 12 days, to fit the
  // int.
  int ms = limit.count() < 0 ? -1 : static_cast<int>(std::min<long long>(limit.count(), 1 << 30));
  int r = ::WSAPoll(fds.data(), static_cast<ULONG>(fds.size()), ms);
  for (size_t i = 0; i < entries.size(); ++i) {
    // After a timeout or a failed poll the flags of every entry are cleared, so no old answer
    // survives.
    short got = r > 0 ? fds[i + 1].revents : 0;
    // Hang-ups and errors count as readable even without want_read, so the owner's next read meets
    // the end or the error.
    entries[i].readable = (got & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    entries[i].writable = (got & (POLLOUT | POLLERR | POLLHUP)) != 0;
  }
}

// A UDP socket on loopback connected to itself: a byte sent wakes any poll that includes it.
Waker::Waker() : handle_(-1) {
  win::winsock_ready();
  SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof a;
  // Port 0 lets the system choose one, getsockname writes it back into a, and connect then aims
  // the socket at itself. The order matters, and a failure at any step leaves handle_ at -1.
  if (s != INVALID_SOCKET && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0 &&
      ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    // Stays non-blocking for good: drain reads until recv fails and would hang on an empty queue
    // otherwise.
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
    handle_ = static_cast<SockHandle>(s);
  } else if (s != INVALID_SOCKET) {
    ::closesocket(s);
  }
}

Waker::~Waker() {
  if (handle_ != -1) ::closesocket(sock(handle_));
}

void Waker::notify() {
  char one = 1;
  ::send(sock(handle_), &one, 1, 0);
}

void Waker::drain() {
  char buf[64];
  while (::recv(sock(handle_), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace qv::os
