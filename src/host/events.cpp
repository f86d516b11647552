#include "host/events.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace qv::host {

struct EventStream::State {
  std::mutex lock;
  std::condition_variable wake;
  std::deque<json> queue;
};

std::shared_ptr<EventStream::State> EventStream::make_state() { return std::make_shared<State>(); }

namespace {

// A stream nobody reads any more must not grow without bound.
constexpr size_t kMaxQueued = 1000;

// Never destroyed, like the window model.
struct Streams {
  std::mutex lock;
  std::vector<std::shared_ptr<EventStream>> list;
};
Streams& all() {
  static Streams* s = new Streams;
  return *s;
}
std::mutex& lock = all().lock;
std::vector<std::shared_ptr<EventStream>>& streams = all().list;

}  // namespace

void EventStream::push(json event) {
  {
    std::lock_guard g(state_->lock);
    if (state_->queue.size() >= kMaxQueued) state_->queue.pop_front();
    state_->queue.push_back(std::move(event));
  }
  state_->wake.notify_all();
}

std::optional<json> EventStream::next(std::chrono::milliseconds wait) {
  std::unique_lock g(state_->lock);
  if (!state_->wake.wait_for(g, wait, [&] { return !state_->queue.empty(); })) return std::nullopt;
  json e = std::move(state_->queue.front());
  state_->queue.pop_front();
  return e;
}

std::shared_ptr<EventStream> subscribe_events(const std::string& label) {
  auto s = std::make_shared<EventStream>(label);
  std::lock_guard g(lock);
  streams.push_back(s);
  return s;
}

void unsubscribe_events(const std::shared_ptr<EventStream>& stream) {
  std::lock_guard g(lock);
  streams.erase(std::remove(streams.begin(), streams.end(), stream), streams.end());
}

void emit_event(const std::string& name, const json& payload, const std::optional<std::string>& target) {
  json e = {{"event", name}, {"payload", payload}};
  std::lock_guard g(lock);
  for (auto& s : streams) {
    if (!target || s->label() == *target) s->push(e);
  }
}

void emit_drag_drop(const std::string& label, DragDropKind kind, const std::vector<std::string>& paths,
                    double x, double y) {
  static const char* names[] = {"enter", "over", "drop", "leave"};
  json payload = {{"type", names[static_cast<int>(kind)]}, {"position", {{"x", x}, {"y", y}}}};
  if (kind == DragDropKind::enter || kind == DragDropKind::drop) payload["paths"] = paths;
  emit_event(kDragDropEvent, payload, label);
}

}  // namespace qv::host
