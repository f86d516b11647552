#pragma once
// The page server's HTTP engine: cpp-httplib's request parsing and routing, with connections kept
// by the program. A connection waits for its request head in one poll loop, not on a thread, and
// only a complete head takes a worker; so idle or trickling connections cost a descriptor each,
// never a thread, and the program's own pages keep being answered.
#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "os/sockio.h"

namespace qv::host {

struct ConnectionLimits {
  // The whole request head must arrive within this, counted from when the connection began to
  // wait for it (its opening, or the end of its previous answer).
  std::chrono::milliseconds head_deadline{10'000};
  // Open connections from one peer address and in all. A new one beyond either closes the
  // connection that has waited longest for a head; when none waits, the new one is closed.
  size_t per_peer = 64;
  size_t total = 256;
  // Requests in progress at once; a call holds its worker until its command answers.
  size_t workers = 48;
  size_t max_head = 32 * 1024;
  size_t requests_per_connection = 100;
  int backlog = 512;
  // One read or write inside a request (a body, an answer).
  std::chrono::milliseconds io_limit{5'000};
  // All reads of one request's body together, counted from when a worker takes the request.
  std::chrono::milliseconds body_deadline{30'000};
};

class HostHttpServer : public httplib::Server {
 public:
  explicit HostHttpServer(ConnectionLimits limits = {});
  ~HostHttpServer() override;

  // Listens on 127.0.0.1:port (0: a free port), a port no other socket may share. Answers the
  // port, or -1.
  int bind_loopback(uint16_t port);
  // Ends listening and every connection; waits for the requests in progress.
  void shut_down();

  // For a request handler, about the connection it runs on:
  // it closes once this answer (which says so) is written;
  static void close_after_answer(httplib::Response& res);
  // the answer httplib would write is dropped, and the connection leaves the server for take,
  // which owns it from then on.
  static void hand_off(std::function<void(os::SockHandle)> take);
  // how long its body may still take to arrive.
  static std::chrono::milliseconds body_time_left();

  // Whether the request's Accept-Encoding takes the coding ("br"). httplib never sees that header:
  // it would compress every answer of a text or JSON type with Brotli at its slowest setting, more
  // than a second for a large call answer; a handler whose answer is compressed already says so.
  static bool accepts_coding(const httplib::Request& req, std::string_view coding);

 private:
  bool process_and_close_socket(socket_t sock) override;

  struct Hub;
  std::unique_ptr<Hub> hub_;
};

}  // namespace qv::host
