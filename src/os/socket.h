#pragma once
// Blocking TCP sockets for the stand-in core, the test peers and port probes: connect with a time-out,
// listen, accept, read, write, half-close. Every call reports failure instead of raising a signal.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace qv::os {

struct Endpoint {
  std::string ip;  // numeric text, IPv6 without brackets
  uint16_t port = 0;
};

// Writes to a peer that went away must fail, not end the process. Call once at start.
void init_network();

// How pump() ended.
enum class PumpEnd { done, eof, read_failed, write_failed };

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket();
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Resolves host (name or numeric) and tries each address until one accepts within the limit.
  // bind_ip, when given, is the local address the connection leaves from.
  static expected<Socket, std::string> connect(const std::string& host, uint16_t port,
                                               std::chrono::milliseconds limit,
                                               const std::string& bind_ip = {});

  bool valid() const { return fd_ >= 0; }
  // Bytes read (0 at end of stream); -1 on error or time-out.
  long read_some(char* buf, size_t n);
  // Exactly n bytes; false on an early end of stream, an error or a time-out.
  bool read_exact(char* buf, size_t n);
  bool write_all(std::string_view data);
  // The system's description of why the last read or write on this thread failed.
  static std::string last_error();
  // Zero means no limit.
  void set_timeouts(std::chrono::milliseconds recv, std::chrono::milliseconds send);
  void set_nodelay();
  // Whether the peer has already closed its side (checked without waiting), for idle keep-alives.
  bool peer_closed();
  // Whether anything came from the peer, data or its end (checked without waiting).
  bool has_input();
  void shutdown_write();
  // Wakes any thread blocked on this socket; the descriptor stays open until close().
  void shutdown_both();
  void close();
  Endpoint local() const;
  Endpoint peer() const;

 private:
  friend PumpEnd pump(Socket&, Socket&, uint64_t, const std::function<void(size_t)>&);
  int fd_ = -1;
};

// Moves bytes from one socket to the other inside the kernel where it can (Linux: splice), until
// `limit` bytes have moved (done) or the stream ends (done when limit is UINT64_MAX, else eof).
// on_bytes hears of each piece as it leaves.
PumpEnd pump(Socket& from, Socket& to, uint64_t limit, const std::function<void(size_t)>& on_bytes);

class Listener {
 public:
  Listener() = default;
  ~Listener();
  Listener(Listener&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Listener& operator=(Listener&& o) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // host "" or "*" listens on every interface (IPv6 and IPv4 where the system allows both).
  // Port 0 picks a free port. The address can be bound again right after an earlier owner died.
  static expected<Listener, std::string> bind(const std::string& host, uint16_t port);

  bool valid() const { return fd_ >= 0; }
  // Blocks; fails once shutdown() was called.
  expected<Socket, std::string> accept();
  // Wakes a blocked accept() and refuses new connections; close() releases the descriptor.
  void shutdown();
  void close();
  uint16_t port() const;

 private:
  int fd_ = -1;
};

// The first address a name resolves to, as numeric text; "" when it does not resolve.
std::string resolve_ip(const std::string& host);
// "host:port" text for messages and requests: IPv6 literals in brackets.
std::string host_port_text(std::string_view host, uint16_t port);
// Whether text is a numeric IPv4 or IPv6 address; family 4 or 6, 0 when not.
int ip_family(std::string_view text);
// The 4 or 16 address bytes of a numeric address; empty when text is not one.
std::string ip_bytes(std::string_view text);
// Numeric text of 4 or 16 address bytes.
std::string ip_text(std::string_view bytes);

}  // namespace qv::os
