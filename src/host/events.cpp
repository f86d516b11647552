/*
 * Turns named events into server-sent event frames and feeds them to the pages' open connections.
 * Emitting and adopting threads only append bytes to a stream's buffer under one lock and wake the
 * pump; a single pump thread does the polling, reading, sending and closing. A stream that fails
 * or falls too far behind is merely marked dead, and the pump closes its socket at the start of
 * its next round. Nothing is kept for later: an event reaches only streams adopted before it.
 */
#include "host/events.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "shell/log.h"

namespace qv::host {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Pages open one stream each (main, panel); reloads leave old ones behind until they close.
constexpr size_t kMaxStreams = 32;
// Room for the largest event a page may emit (a call body) and then some.
constexpr size_t kMaxPending = 17u << 20;
constexpr auto kPingEvery = 15s;

constexpr std::string_view kHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\nConnection: "
    "close\r\n\r\n";

struct Stream {
  os::SockHandle sock;
  std::string label;
  std::string out;
  // Adoption time at first, then the last send that moved bytes; queueing does not change it. The
  // ping is timed from here.
  Clock::time_point last_write;
  bool dead = false;
};

// Never destroyed: events may still be emitted while the process exits.
struct Pump {
  std::mutex lock;
  std::vector<std::unique_ptr<Stream>> streams;  // oldest first; only the pump thread removes
  os::Waker waker;
  bool started = false;

  void queue(Stream& s, std::string_view bytes) {
    if (s.dead) return;
    // A frame is queued whole or not at all. With 17,825,792 bytes allowed, 17,825,000 waiting
    // plus a 1,000-byte frame ends the stream.
    if (s.out.size() + bytes.size() > kMaxPending) {
      s.dead = true;
      return;
    }
    s.out.append(bytes);
  }

  // Under the lock.
  void close_dead() {
    std::erase_if(streams, [](const std::unique_ptr<Stream>& s) {
      if (s->dead) os::sock_close(s->sock);
      return s->dead;
    });
  }

  size_t live() const {
    size_t n = 0;
    for (auto& s : streams) n += s->dead ? 0 : 1;
    return n;
  }

  void run() {
    std::vector<os::PollEntry> entries;
    std::vector<Stream*> polled;
    for (;;) {
      auto limit = std::chrono::milliseconds(-1);
      {
        std::lock_guard g(lock);
        close_dead();
        auto now = Clock::now();
        entries.clear();
        polled.clear();
        for (auto& s : streams) {
          if (s->out.empty() && now - s->last_write >= kPingEvery) queue(*s, ": ping\n\n");
          entries.push_back({s->sock, true, !s->out.empty()});
          polled.push_back(s.get());
          // Rounded up so the poll does not end a fraction of a millisecond early and spin; 14.2 s
          // after the last write this gives 800 ms.
          auto due = std::chrono::ceil<std::chrono::milliseconds>(s->last_write + kPingEvery - now);
          if (limit.count() < 0 || due < limit) limit = std::max(due, std::chrono::milliseconds(0));
        }
      }
      os::poll_sockets(entries, waker.handle(), limit);
      waker.drain();
      std::lock_guard g(lock);
      // Walks the snapshot, not streams, which may have grown while the lock was free. The
      // pointers still hold: each Stream sits on the heap and only this thread erases.
      for (size_t i = 0; i < entries.size(); ++i) {
        Stream& s = *polled[i];
        if (entries[i].readable) {
          // A page sends nothing on its stream: what comes is its end.
          char tmp[512];
          long n = os::sock_recv_now(s.sock, tmp, sizeof tmp);
          if (n == 0 || n == os::kFailed) s.dead = true;
        }
        if (!s.dead && entries[i].writable && !s.out.empty()) {
          long n = os::sock_send_now(s.sock, s.out.data(), s.out.size());
          if (n > 0) {
            // After a partial send the rest stays at the front, so frames keep their order.
            s.out.erase(0, static_cast<size_t>(n));
            s.last_write = Clock::now();
          } else if (n == os::kFailed) {
            s.dead = true;
          }
        }
      }
    }
  }
};

Pump& pump() {
  static Pump* p = new Pump;
  return *p;
}

}  // namespace

void adopt_event_stream(os::SockHandle sock, const std::string& label) {
  Pump& p = pump();
  auto s = std::make_unique<Stream>(Stream{sock, label, std::string(kHead), Clock::now()});
  bool start = false;
  {
    std::lock_guard g(p.lock);
    p.streams.push_back(std::move(s));
    // Beyond the limit the oldest go; the pump thread closes them.
    for (size_t i = 0, n = p.live(); n > kMaxStreams; ++i)
      if (!p.streams[i]->dead) p.streams[i]->dead = true, --n;
    // Read and set under the lock, so two adoptions at once start one thread.
    start = !p.started;
    p.started = true;
  }
  if (start) shell::spawn_detached("event streams", [&p] { p.run(); });
  p.waker.notify();
}

size_t event_stream_count() {
  Pump& p = pump();
  std::lock_guard g(p.lock);
  return p.live();
}

void emit_event(const std::string& name, const json& payload, const std::optional<std::string>& target) {
  std::string frame = "data: " + json_compact(json{{"event", name}, {"payload", payload}}) + "\n\n";
  Pump& p = pump();
  {
    std::lock_guard g(p.lock);
    for (auto& s : p.streams)
      if (!target || s->label == *target) p.queue(*s, frame);
  }
  p.waker.notify();
}

void emit_drag_drop(const std::string& label, DragDropKind kind, const std::vector<std::string>& paths,
                    double x, double y) {
  // Indexed by the enum value, so this order must follow DragDropKind.
  static const char* names[] = {"enter", "over", "drop", "leave"};
  json payload = {{"type", names[static_cast<int>(kind)]}, {"position", {{"x", x}, {"y", y}}}};
  if (kind == DragDropKind::enter || kind == DragDropKind::drop) payload["paths"] = paths;
  emit_event(kDragDropEvent, payload, label);
}

}  // namespace qv::host
