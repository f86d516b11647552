#pragma once
// Sockets handled by their native handle, for servers that wait on many connections in one loop:
// reads and writes that never block (or block up to a limit), a poll over a set, and a waker that
// ends a poll from another thread. No call raises a signal.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qv::os {

using SockHandle = std::intptr_t;

// Bytes moved (> 0); 0 at the end of the stream (reads only); kWouldBlock when nothing can move now
// or within the limit; kFailed on an error.
inline constexpr long kWouldBlock = -2;
inline constexpr long kFailed = -1;

long sock_recv_now(SockHandle s, char* buf, size_t n);
long sock_recv_within(SockHandle s, char* buf, size_t n, std::chrono::milliseconds limit);
long sock_send_now(SockHandle s, const char* buf, size_t n);
long sock_send_within(SockHandle s, const char* buf, size_t n, std::chrono::milliseconds limit);
void sock_close(SockHandle s);
// Not inherited by child processes.
void sock_no_inherit(SockHandle s);
struct SockAddr {
  std::string ip;  // numeric text, "" when unknown
  uint16_t port = 0;
};
SockAddr sock_peer(SockHandle s);
SockAddr sock_local(SockHandle s);
// A listening socket's options: its address can be bound again while connections of an earlier
// owner linger, but never by a second listener at the same time; not inherited by child processes.
void sock_prepare_listener(SockHandle s);
// Listening again on a listening socket sets its queue of pending connections.
bool sock_set_backlog(SockHandle s, int backlog);

struct PollEntry {
  SockHandle sock;
  bool want_read = true;
  bool want_write = false;
  // Out: the socket can be read (data, end of stream or an error) / written.
  bool readable = false;
  bool writable = false;
};

// Waits until an entry is ready, the waker is notified or the limit passes (negative: no limit).
void poll_sockets(std::vector<PollEntry>& entries, SockHandle waker, std::chrono::milliseconds limit);

// Ends a poll_sockets on another thread. Never destroyed while a poll may use it.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  void notify();
  // Called by the polling thread after it woke.
  void drain();
  SockHandle handle() const { return handle_; }

 private:
  SockHandle handle_;
};

}  // namespace qv::os
