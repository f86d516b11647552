/*
 * Gives plain socket handles non-blocking and time-limited I/O, and waits on many of them at once.
 * Each send or receive is a single attempt, whose outcome is folded into a byte count, kWouldBlock
 * or kFailed. Handles stay the caller's to close. Waker is an event descriptor that poll_sockets
 * watches beside the sockets, so another thread can end the wait with notify(); the polling side
 * must then drain() it, or later polls return at once.
 */
#include "os/sockio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "os/sock_shared.h"
#include <cerrno>
#include <cstring>

namespace qv::os {
namespace {

int fd_of(SockHandle s) { return static_cast<int>(s); }

bool wait_for(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  int r;
  do r = ::poll(&p, 1, static_cast<int>(limit.count()));
  while (r < 0 && errno == EINTR);
  // Errors and hang-ups also count as ready; the send or receive that follows reports them.
  return r > 0;
}

SockAddr address_of(SockHandle s, int (*get)(int, sockaddr*, socklen_t*)) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (get(fd_of(s), reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  Endpoint e = endpoint_of(ss);
  return {e.ip, e.port};
}

// Must run right after the system call, while errno is still its own. An interrupted call counts
// as kWouldBlock, so the caller just tries again, and a receive of 0 passes through as end of
// stream.
long result(ssize_t n) {
  if (n >= 0) return static_cast<long>(n);
  return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kWouldBlock : kFailed;
}

}  // namespace

long sock_recv_now(SockHandle s, char* buf, size_t n) {
  // The flag applies to this call only, so the socket itself may stay in blocking mode.
  return result(::recv(fd_of(s), buf, n, MSG_DONTWAIT));
}

long sock_recv_within(SockHandle s, char* buf, size_t n, std::chrono::milliseconds limit) {
  long r = sock_recv_now(s, buf, n);
  if (r != kWouldBlock) return r;
  // Running out of time looks the same as having no data yet: both are kWouldBlock.
  if (!wait_for(fd_of(s), POLLIN, limit)) return kWouldBlock;
  return sock_recv_now(s, buf, n);
}

long sock_send_now(SockHandle s, const char* buf, size_t n) {
  return result(::send(fd_of(s), buf, n, MSG_DONTWAIT | MSG_NOSIGNAL));
}

long sock_send_within(SockHandle s, const char* buf, size_t n, std::chrono::milliseconds limit) {
  long r = sock_send_now(s, buf, n);
  if (r != kWouldBlock) return r;
  if (!wait_for(fd_of(s), POLLOUT, limit)) return kWouldBlock;
  return sock_send_now(s, buf, n);
}

void sock_close(SockHandle s) {
  ::shutdown(fd_of(s), SHUT_RDWR);
  ::close(fd_of(s));
}

void sock_no_inherit(SockHandle s) {
  // The present flags are read first so that setting close-on-exec keeps the others.
  int flags = ::fcntl(fd_of(s), F_GETFD);
  if (flags >= 0) ::fcntl(fd_of(s), F_SETFD, flags | FD_CLOEXEC);
}

void sock_no_delay(SockHandle s) {
  int yes = 1;
  ::setsockopt(fd_of(s), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
}

SockAddr sock_peer(SockHandle s) { return address_of(s, ::getpeername); }
SockAddr sock_local(SockHandle s) { return address_of(s, ::getsockname); }

void sock_prepare_listener(SockHandle s) {
  // SO_REUSEADDR on Linux lets a restart bind through TIME_WAIT yet refuses a port someone listens
  // on; SO_REUSEPORT would let a second program share the port and take half the connections.
  int yes = 1;
  ::setsockopt(fd_of(s), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sock_no_inherit(s);
}

bool sock_set_backlog(SockHandle s, int backlog) { return ::listen(fd_of(s), backlog) == 0; }

void poll_sockets(std::vector<PollEntry>& entries, SockHandle waker, std::chrono::milliseconds limit) {
  std::vector<pollfd> fds;
  fds.reserve(entries.size() + 1);
  // The waker takes slot 0, so entry i is answered by fds[i + 1].
  fds.push_back({fd_of(waker), POLLIN, 0});
  for (auto& e : entries) {
    short ev = static_cast<short>((e.want_read ? POLLIN : 0) | (e.want_write ? POLLOUT : 0));
    fds.push_back({fd_of(e.sock), ev, 0});
  }
  // Negative waits without end. Longer limits are cut to 2^30 ms, about 12 days, so the value fits
  // poll's int.
  int ms = limit.count() < 0 ? -1 : static_cast<int>(std::min<long long>(limit.count(), 1 << 30));
  int r = ::poll(fds.data(), fds.size(), ms);
  for (size_t i = 0; i < entries.size(); ++i) {
    // After a timeout or a failed poll every flag is cleared, so no answer from an earlier round
    // survives.
    short got = r > 0 ? fds[i + 1].revents : 0;
    // Hang-ups and errors are reported even for an entry that wanted neither direction, and mark
    // it readable so that its owner reads and finds out.
    entries[i].readable = (got & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    entries[i].writable = (got & (POLLOUT | POLLERR | POLLHUP)) != 0;
  }
}

Waker::Waker() : handle_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
Waker::~Waker() { ::close(fd_of(handle_)); }

// Adds 1 to the event counter. Several calls before a drain() add up to a single wake-up.
void Waker::notify() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd_of(handle_), &one, sizeof one);
}

void Waker::drain() {
  uint64_t v;
  // One read takes the whole count and resets it to 0. With nothing pending it returns at once,
  // because the descriptor is non-blocking.
  [[maybe_unused]] ssize_t n = ::read(fd_of(handle_), &v, sizeof v);
}

}  // namespace qv::os
