#include "host/connections.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "os/heap.h"

namespace qv::host {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kReadChunk = 16 * 1024;
// A connection closed after its answer first has what its client still sends read and dropped, so
// the client reads the answer rather than a reset.
constexpr milliseconds kDrainLimit{2'000};
constexpr size_t kDrainBytes = 64u << 20;

struct Conn {
  os::SockHandle sock = -1;
  std::string peer;
  std::string buf;     // received and not yet used by a request
  size_t pos = 0;      // how much of buf the request being served has read
  size_t scanned = 0;  // how far buf was searched for the end of the head
  bool complete = false;
  Clock::time_point since;
  Clock::time_point body_until;  // of the request being served
  size_t served = 0;
  bool close_after = false;
  bool draining = false;
  size_t drained = 0;
  std::function<void(os::SockHandle)> take;

  // Searches what arrived since the last look for the end of the head.
  bool head_complete() {
    if (!complete) {
      size_t from = scanned >= 3 ? scanned - 3 : 0;
      complete = buf.find("\r\n\r\n", from) != std::string::npos;
      scanned = buf.size();
    }
    return complete;
  }
};

thread_local Conn* CURRENT = nullptr;

// Where the request's Accept-Encoding is kept, out of httplib's sight.
constexpr const char* kOfferedCodings = "X-Qv-Offered-Codings";

void hide_accept_encoding(httplib::Request& req) {
  req.headers.erase(kOfferedCodings);
  std::string offered;
  auto [from, to] = req.headers.equal_range("Accept-Encoding");
  for (auto it = from; it != to; ++it) offered += (offered.empty() ? "" : ",") + it->second;
  req.headers.erase("Accept-Encoding");
  if (!offered.empty()) req.headers.emplace(kOfferedCodings, offered);
}

// What httplib reads and writes for one request: the bytes the hub already received first, then
// the socket, each step within the limit.
class ConnStream : public httplib::Stream {
 public:
  ConnStream(Conn& c, milliseconds limit) : c_(c), limit_(limit) {}

  bool is_readable() const override { return c_.pos < c_.buf.size() || fill() > 0; }
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override {
    if (c_.pos >= c_.buf.size()) {
      if (size >= kReadChunk) {
        auto limit = read_limit();
        long n = limit.count() > 0 ? os::sock_recv_within(c_.sock, ptr, size, limit) : -1;
        return n >= 0 ? n : -1;
      }
      long n = fill();
      if (n <= 0) return n == 0 ? 0 : -1;
    }
    size_t n = std::min(size, c_.buf.size() - c_.pos);
    std::memcpy(ptr, c_.buf.data() + c_.pos, n);
    c_.pos += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (c_.take) return static_cast<ssize_t>(size);  // handed off: its new owner answers
    long n = os::sock_send_within(c_.sock, ptr, size, limit_);
    if (n > 0) written_ += static_cast<size_t>(n);
    return n > 0 ? n : -1;
  }

  size_t written() const { return written_; }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    auto a = os::sock_peer(c_.sock);
    ip = a.ip;
    port = a.port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    auto a = os::sock_local(c_.sock);
    ip = a.ip;
    port = a.port;
  }
  socket_t socket() const override { return static_cast<socket_t>(c_.sock); }

 private:
  // One read waits at most the per-read limit, and never past the body's deadline.
  milliseconds read_limit() const {
    auto left = std::chrono::ceil<milliseconds>(c_.body_until - Clock::now());
    return std::max(milliseconds(0), std::min(limit_, left));
  }
  long fill() const {
    // What was read is gone: a body read piece by piece never gathers in the buffer, which the
    // connection keeps for its next request.
    if (c_.pos >= c_.buf.size()) {
      c_.buf.clear();
      c_.pos = 0;
    }
    char tmp[kReadChunk];
    auto limit = read_limit();
    if (limit.count() <= 0) return -1;
    long n = os::sock_recv_within(c_.sock, tmp, sizeof tmp, limit);
    if (n > 0) c_.buf.append(tmp, static_cast<size_t>(n));
    return n;
  }
  Conn& c_;
  milliseconds limit_;
  size_t written_ = 0;
};

void close_conn(Conn& c, std::string_view last_words = {}) {
  if (!last_words.empty()) os::sock_send_now(c.sock, last_words.data(), last_words.size());
  os::sock_close(c.sock);
}

}  // namespace

struct HostHttpServer::Hub {
  using Ptr = std::unique_ptr<Conn>;
  enum class After { keep, drain, close, handed_off };

  ConnectionLimits limits;
  std::function<After(Conn&)> serve;

  std::mutex lock;
  std::condition_variable work;
  os::Waker waker;
  bool stopping = false;
  std::vector<Ptr> incoming, returning;
  std::list<Ptr> waiting;  // oldest wait first
  std::deque<Ptr> ready;
  std::map<std::string, size_t> per_peer;
  size_t total = 0;
  std::thread loop;
  std::vector<std::thread> workers;

  void start() {
    loop = std::thread([this] { run_loop(); });
    for (size_t i = 0; i < limits.workers; ++i) workers.emplace_back([this] { run_worker(); });
  }

  void stop() {
    {
      std::lock_guard g(lock);
      if (stopping) return;
      stopping = true;
    }
    waker.notify();
    work.notify_all();
    if (loop.joinable()) loop.join();
    for (auto& w : workers)
      if (w.joinable()) w.join();
    for (auto* list : {&incoming, &returning})
      for (auto& c : *list) close_conn(*c);
    for (auto& c : waiting) close_conn(*c);
    for (auto& c : ready) close_conn(*c);
  }

  void add(os::SockHandle sock) {
    auto c = std::make_unique<Conn>();
    c->sock = sock;
    c->peer = os::sock_peer(sock).ip;
    {
      std::lock_guard g(lock);
      if (!stopping) {
        incoming.push_back(std::move(c));
        c = nullptr;
      }
    }
    if (c) return close_conn(*c);
    waker.notify();
  }

  // Under the lock.
  void forget(Conn& c) {
    if (--per_peer[c.peer] == 0) per_peer.erase(c.peer);
    --total;
  }
  void drop(Ptr& c, std::string_view last_words = {}) {
    forget(*c);
    close_conn(*c, last_words);
    c.reset();
  }
  // Closes the connection that has waited longest for its head, of one peer or of any.
  bool evict_oldest(const std::string* peer) {
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      if (peer && (*it)->peer != *peer) continue;
      drop(*it);
      waiting.erase(it);
      return true;
    }
    return false;
  }
  bool admit(const std::string& peer) {
    auto count = per_peer.find(peer);
    if (count != per_peer.end() && count->second >= limits.per_peer && !evict_oldest(&peer)) return false;
    if (total >= limits.total && !evict_oldest(nullptr)) return false;
    ++per_peer[peer];
    ++total;
    return true;
  }
  // Reads what has arrived; false when the connection is to be closed (ended, failed, too long).
  bool receive(Conn& c, std::string& last_words) {
    char tmp[kReadChunk];
    while (!c.head_complete()) {
      if (c.buf.size() > limits.max_head) {
        last_words =
            "HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        return false;
      }
      long n = os::sock_recv_now(c.sock, tmp, sizeof tmp);
      if (n == os::kWouldBlock) return true;
      if (n <= 0) return false;
      c.buf.append(tmp, static_cast<size_t>(n));
    }
    return true;
  }
  milliseconds wait_limit(const Conn& c) const { return c.draining ? kDrainLimit : limits.head_deadline; }
  // Drops what arrived at a draining connection; false once it is to be closed.
  bool discard(Conn& c) {
    char tmp[kReadChunk];
    for (;;) {
      long n = os::sock_recv_now(c.sock, tmp, sizeof tmp);
      if (n == os::kWouldBlock) return true;
      if (n <= 0) return false;
      c.drained += static_cast<size_t>(n);
      if (c.drained > kDrainBytes) return false;
    }
  }
  // A connection that now waits for a head: queued for a worker once the head is complete.
  void wait_or_queue(Ptr c) {
    if (!c->draining && c->head_complete()) {
      ready.push_back(std::move(c));
      work.notify_one();
    } else {
      waiting.push_back(std::move(c));
    }
  }

  void run_loop() {
    std::vector<os::PollEntry> entries;
    std::vector<Conn*> polled;
    for (;;) {
      milliseconds limit{-1};
      {
        std::lock_guard g(lock);
        if (stopping) return;
        auto now = Clock::now();
        for (auto& c : incoming) {
          if (!admit(c->peer)) {
            close_conn(*c);
            continue;
          }
          c->since = now;
          std::string last_words;
          if (!receive(*c, last_words)) {
            drop(c, last_words);
            continue;
          }
          wait_or_queue(std::move(c));
        }
        incoming.clear();
        for (auto& c : returning) {
          c->since = now;
          c->scanned = 0;
          c->complete = false;
          wait_or_queue(std::move(c));
        }
        returning.clear();
        entries.clear();
        polled.clear();
        for (auto it = waiting.begin(); it != waiting.end();) {
          Conn& c = **it;
          auto left = std::chrono::ceil<milliseconds>(c.since + wait_limit(c) - now);
          if (left.count() <= 0) {
            bool partial = !c.draining && !c.buf.empty();
            drop(*it, partial
                          ? "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"
                          : "");
            it = waiting.erase(it);
            continue;
          }
          if (limit.count() < 0 || left < limit) limit = left;
          entries.push_back({c.sock});
          polled.push_back(&c);
          ++it;
        }
      }
      os::poll_sockets(entries, waker.handle(), limit);
      waker.drain();
      std::lock_guard g(lock);
      if (stopping) return;
      // Only this thread takes connections out of `waiting`, so the polled ones are all still there.
      for (size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].readable) continue;
        auto it =
            std::find_if(waiting.begin(), waiting.end(), [&](const Ptr& p) { return p.get() == polled[i]; });
        if (it == waiting.end()) continue;
        std::string last_words;
        bool ok = (*it)->draining ? discard(**it) : receive(**it, last_words);
        if (ok && ((*it)->draining || !(*it)->head_complete())) continue;
        Ptr c = std::move(*it);
        waiting.erase(it);
        if (!ok) {
          drop(c, last_words);
          continue;
        }
        ready.push_back(std::move(c));
        work.notify_one();
      }
    }
  }

  void run_worker() {
    for (;;) {
      Ptr c;
      {
        std::unique_lock g(lock);
        work.wait(g, [&] { return stopping || !ready.empty(); });
        if (stopping) return;
        c = std::move(ready.front());
        ready.pop_front();
      }
      // A request that fails outright costs its connection, nothing more.
      After after = After::close;
      try {
        after = serve(*c);
      } catch (...) {
      }
      std::unique_lock g(lock);
      if ((after == After::keep || after == After::drain) && !stopping) {
        c->draining = after == After::drain;
        returning.push_back(std::move(c));
        g.unlock();
        waker.notify();
        continue;
      }
      forget(*c);
      g.unlock();
      if (after == After::handed_off)
        c->take(c->sock);
      else
        close_conn(*c);
    }
  }
};

HostHttpServer::HostHttpServer(ConnectionLimits limits) : hub_(std::make_unique<Hub>()) {
  hub_->limits = limits;
  hub_->serve = [this](Conn& c) {
    ConnStream stream(c, hub_->limits.io_limit);
    c.body_until = Clock::now() + hub_->limits.body_deadline;
    bool last = c.served + 1 >= hub_->limits.requests_per_connection;
    bool closed = false;
    CURRENT = &c;
    bool ok = process_request(stream, last, closed, hide_accept_encoding);
    CURRENT = nullptr;
    // The copies a large answer was made of (the core's reply, the answer's text) are free now.
    if (stream.written() >= os::kLargeDocument) os::release_free_memory();
    ++c.served;
    c.buf.erase(0, c.pos);
    c.pos = 0;
    if (c.take) return Hub::After::handed_off;
    if (!ok) return Hub::After::close;
    return closed || last || c.close_after ? Hub::After::drain : Hub::After::keep;
  };
  // Connections are taken in by the hub as they are accepted, on the accepting thread.
  struct Inline : httplib::TaskQueue {
    void enqueue(std::function<void()> fn) override { fn(); }
    void shutdown() override {}
  };
  new_task_queue = [] { return new Inline; };
  // What the answers' Keep-Alive header tells the client.
  set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits.head_deadline).count());
  set_keep_alive_max_count(limits.requests_per_connection);
  set_socket_options([](socket_t s) { os::sock_prepare_listener(static_cast<os::SockHandle>(s)); });
}

HostHttpServer::~HostHttpServer() { shut_down(); }

int HostHttpServer::bind_loopback(uint16_t port) {
  int got = -1;
  if (port != 0 && bind_to_port("127.0.0.1", port))
    got = port;
  else if (port == 0)
    got = bind_to_any_port("127.0.0.1");
  if (got <= 0) return -1;
  os::sock_set_backlog(static_cast<os::SockHandle>(svr_sock_.load()), hub_->limits.backlog);
  hub_->start();
  return got;
}

void HostHttpServer::shut_down() {
  if (is_running()) {
    stop();
    // The accepting loop still touches this object until it has seen the socket go.
    for (int i = 0; i < 500 && is_running(); ++i) std::this_thread::sleep_for(milliseconds(2));
  }
  hub_->stop();
}

void HostHttpServer::close_after_answer(httplib::Response& res) {
  if (!res.has_header("Connection")) res.set_header("Connection", "close");
  if (CURRENT) CURRENT->close_after = true;
}

void HostHttpServer::hand_off(std::function<void(os::SockHandle)> take) {
  if (CURRENT) CURRENT->take = std::move(take);
}

std::chrono::milliseconds HostHttpServer::body_time_left() {
  if (!CURRENT) return milliseconds(0);
  return std::max(milliseconds(0), std::chrono::ceil<milliseconds>(CURRENT->body_until - Clock::now()));
}

bool HostHttpServer::accepts_coding(const httplib::Request& req, std::string_view coding) {
  for (const std::string& item : split(req.get_header_value(kOfferedCodings), ',')) {
    std::string_view it = trim(item);
    size_t semi = it.find(';');
    if (!iequals_ascii(trim(it.substr(0, semi)), coding)) continue;
    if (semi == std::string_view::npos) return true;
    // "br;q=0" refuses it; any other weight takes it.
    std::string_view q = trim(it.substr(semi + 1));
    if (!q.starts_with("q=")) return true;
    q.remove_prefix(2);
    return q.find_first_not_of("0.") != std::string_view::npos;
  }
  return false;
}

bool HostHttpServer::process_and_close_socket(socket_t sock) {
  os::sock_no_inherit(static_cast<os::SockHandle>(sock));
  // An answer's head and body go out as separate writes; waiting for the peer's delayed ack in
  // between cost every call about 40 ms.
  os::sock_no_delay(static_cast<os::SockHandle>(sock));
  hub_->add(static_cast<os::SockHandle>(sock));
  return true;
}

}  // namespace qv::host
