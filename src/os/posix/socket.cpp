/*
 * Opens, accepts and moves data over TCP connections on Linux descriptors. Socket and Listener
 * each own one descriptor, with -1 for none, and moving one hands the descriptor over.
 * Socket::connect tries the resolved addresses in non-blocking mode under one deadline, then puts
 * the winner back in blocking mode, so the read and write loops can simply wait. pump passes bytes
 * from one socket to another through a kernel pipe. init_network belongs before any pump, because
 * splice has no flag of its own to hold back SIGPIPE.
 */
#include "os/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "os/pump_copy.h"
#include "os/sock_shared.h"

namespace qv::os {
namespace {

std::string sys_error(int err) { return std::strerror(err); }


// Waits for a non-blocking connect to finish; answers 0 or the errno.
int finish_connect(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLOUT, 0};
  int ms = limit.count() > 0 ? static_cast<int>(limit.count()) : -1;
  int r;
  do r = ::poll(&p, 1, ms); while (r < 0 && errno == EINTR);
  if (r == 0) return ETIMEDOUT;
  if (r < 0) return errno;
  // Writable only means the attempt is over. SO_ERROR tells how it ended: 0 for connected,
  // otherwise an errno such as ECONNREFUSED.
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// Fixes the source address of an outgoing connection. Port 0 leaves the source port to the kernel,
// and an address of the other family than the socket's is refused before bind is tried.
bool bind_local(int fd, int family, const std::string& ip) {
  ListenAddress l;
  if (ip_family(ip) == 0 || !listen_address(ip, 0, &l) || l.family != family) return false;
  return ::bind(fd, reinterpret_cast<sockaddr*>(&l.ss), l.len) == 0;
}

}  // namespace

// With the signal ignored, writing to a connection the peer has closed fails with EPIPE instead of
// ending the process.
void init_network() { ::signal(SIGPIPE, SIG_IGN); }

Socket::~Socket() { close(); }

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    close();
    // The source is set to -1 so that its destructor does not close the descriptor that now
    // belongs here.
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

expected<Socket, std::string> Socket::connect(const std::string& host, uint16_t port,
                                              std::chrono::milliseconds limit, const std::string& bind_ip) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  // A fixed source address limits the lookup to its own family, since an IPv4 source cannot reach
  // an IPv6 target. Without one, both families are tried in the resolver's order.
  if (!bind_ip.empty()) hints.ai_family = ip_family(bind_ip) == 6 ? AF_INET6 : AF_INET;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (gai != 0 || !res) return unexpected("dial tcp " + host_port_text(host, port) + ": lookup " + host + ": " +
                                          (gai != 0 ? ::gai_strerror(gai) : "no address"));
  // The clock starts after the lookup, so name resolution does not count against limit. All
  // addresses share this one deadline: with 5 s, a first address that uses 3 s leaves 2 s for the
  // rest.
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Holds the reason of the latest failed attempt, which is the one the final error names.
  std::string last = "no address";
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) { last = sys_error(errno); continue; }
    if (!bind_ip.empty() && !bind_local(fd, ai->ai_family, bind_ip)) {
      last = "bind " + bind_ip + ": " + sys_error(errno);
      ::close(fd);
      continue;
    }
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        // Whole milliseconds are rounded toward zero, so 0.4 ms left becomes 0 and counts as a
        // timeout without polling.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        err = left.count() <= 0 ? ETIMEDOUT : finish_connect(fd, left);
      }
    }
    if (err == 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      ::freeaddrinfo(res);
      // From here the Socket owns the descriptor and closes it on every way out.
      Socket s(fd);
      s.set_nodelay();
      return s;
    }
    last = err == ETIMEDOUT ? "i/o timeout" : sys_error(err);
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) break;
  }
  ::freeaddrinfo(res);
  return unexpected("dial tcp " + host_port_text(host, port) + ": " + last);
}

// Answers the bytes read, 0 when the peer has ended its side, or -1 with errno set. A receive
// timeout from set_timeouts also arrives as -1, with errno EAGAIN.
long Socket::read_some(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd_, buf, n, 0);
    if (r >= 0) return static_cast<long>(r);
    if (errno != EINTR) return -1;
  }
}

// False covers both an early end and an error. Bytes read before that are already taken from the
// stream, so the call cannot simply be repeated.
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
    ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // send may take only part of the data: if 600 of 1000 bytes go, the next round offers the last
    // 400.
    data.remove_prefix(static_cast<size_t>(r));
  }
  return true;
}

// Reads the calling thread's errno, so it must follow the failed call directly, before another
// system call can change it.
std::string Socket::last_error() { return sys_error(errno); }

void Socket::set_timeouts(std::chrono::milliseconds recv, std::chrono::milliseconds send) {
  auto tv = [](std::chrono::milliseconds ms) {
    timeval t{};
    t.tv_sec = static_cast<time_t>(ms.count() / 1000);
    // The rest below a second goes in as microseconds: 1500 ms becomes 1 s and 500000 us. Zero in
    // both fields turns the timeout off.
    t.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
    return t;
  };
  timeval r = tv(recv), s = tv(send);
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &r, sizeof r);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &s, sizeof s);
}

void Socket::set_nodelay() {
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Looks without waiting and without consuming anything. Unread data hides a close behind it: the
// peek then yields 1 and the answer is false until that data has been read.
bool Socket::peer_closed() {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char c;
  ssize_t r = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Also true at end of stream or on a socket error, since poll reports those too. The next read
// then answers without blocking but may bring no bytes.
bool Socket::has_input() {
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

void Socket::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

// Wakes a thread blocked on this socket while the descriptor stays open, so its number cannot be
// reused under that thread. close() releases it later.
void Socket::shutdown_both() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Endpoint Socket::local() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return endpoint_of(ss);
}

Endpoint Socket::peer() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return endpoint_of(ss);
}

// A limit of UINT64_MAX means until the sender ends, and that end is then done. With any other
// limit an end before the last byte is eof. A limit of 0 moves nothing and answers done.
PumpEnd pump(Socket& from, Socket& to, uint64_t limit, const std::function<void(size_t)>& on_bytes) {
  constexpr size_t kPiece = 1 << 20;
  int p[2];
  // No pipe to splice through: copy in user space.
  if (::pipe2(p, O_CLOEXEC) != 0) return pump_copy(from, to, limit, on_bytes);
  ::fcntl(p[1], F_SETPIPE_SZ, static_cast<int>(kPiece));
  PumpEnd end = PumpEnd::done;
  uint64_t left = limit;
  while (left > 0) {
    // splice needs a pipe on one side, so bytes go socket to pipe, then pipe to socket, without a
    // copy through user memory.
    ssize_t in = ::splice(from.fd_, nullptr, p[1], nullptr, static_cast<size_t>(std::min<uint64_t>(left, kPiece)),
                          SPLICE_F_MOVE);
    if (in < 0 && errno == EINTR) continue;
    if (in == 0) {
      end = limit == UINT64_MAX ? PumpEnd::done : PumpEnd::eof;
      break;
    }
    if (in < 0) {
      end = PumpEnd::read_failed;
      break;
    }
    // Counted as read, before the peer can see them, so a reader of the counters is never behind it.
    if (on_bytes) on_bytes(static_cast<size_t>(in));
    ssize_t out_left = in;
    // The pipe is emptied before the next read. Bytes left in it would otherwise be lost when it
    // is closed, or fill it and block the next splice.
    while (out_left > 0) {
      ssize_t out = ::splice(p[0], nullptr, to.fd_, nullptr, static_cast<size_t>(out_left), SPLICE_F_MOVE);
      if (out < 0 && errno == EINTR) continue;
      if (out <= 0) {
        ::close(p[0]);
        ::close(p[1]);
        return PumpEnd::write_failed;
      }
      out_left -= out;
    }
    if (limit != UINT64_MAX) left -= static_cast<uint64_t>(in);
  }
  ::close(p[0]);
  ::close(p[1]);
  return end;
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
  std::string what = "listen tcp " + host_port_text(host == "*" ? "" : host, port);
  ListenAddress addr;
  if (!listen_address(host, port, &addr)) return unexpected(what + ": lookup failed");
  int fd = ::socket(addr.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && addr.any) {  // no IPv6 on this machine: every IPv4 interface instead
    addr = any_ipv4(port);
    fd = ::socket(addr.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return unexpected(what + ": " + sys_error(errno));
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Lets the one IPv6 wildcard socket take IPv4 connections as well, whatever the system default
  // is.
  if (addr.family == AF_INET6 && addr.any) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr.ss), addr.len) != 0 || ::listen(fd, 512) != 0) {
    // Kept before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return unexpected(what + ": bind: " + sys_error(err));
  }
  Listener l;
  l.fd_ = fd;
  return l;
}

expected<Socket, std::string> Listener::accept() {
  for (;;) {
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      Socket s(fd);
      s.set_nodelay();
      return s;
    }
    // Out of descriptors or an aborted handshake: the listener itself is still good.
    if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
    // The waiting connection stays queued, so an immediate retry would fail again and spin. The
    // empty poll is a 50 ms sleep that gives descriptors or memory time to come free.
    if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
      ::poll(nullptr, 0, 50);
      continue;
    }
    return unexpected(sys_error(errno));
  }
}

// On Linux this makes a blocked accept() fail with EINVAL, which ends its loop with an error. The
// descriptor stays valid until close().
void Listener::shutdown() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Listener::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// Asks the kernel, so after binding to port 0 this is the port it picked. Answers 0 when nothing
// is open.
uint16_t Listener::port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  return endpoint_of(ss).port;
}

}  // namespace qv::os
