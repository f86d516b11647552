#pragma once
// Application events to the pages: named events with a JSON payload, to every window or to one,
// and the file drag-and-drop events of a window. The page server streams them to each page.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace qv::host {

// Sends name with payload to every window, or only to the window with the label target.
void emit_event(const std::string& name, const json& payload, const std::optional<std::string>& target = {});

enum class DragDropKind { enter, over, drop, leave };
// A drag-and-drop of files over the window: the paths (enter, drop) and the position.
void emit_drag_drop(const std::string& label, DragDropKind kind, const std::vector<std::string>& paths,
                    double x = 0, double y = 0);
// The event name drag-and-drop events travel under.
inline constexpr const char* kDragDropEvent = "qv://drag-drop";

// One page's stream: the events meant for its window, in order.
class EventStream {
 public:
  explicit EventStream(std::string label) : label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  // The next event as {"event", "payload"}, or none when nothing came within the wait.
  std::optional<json> next(std::chrono::milliseconds wait);
  void push(json event);

 private:
  std::string label_;
  struct State;
  std::shared_ptr<State> state_ = make_state();
  static std::shared_ptr<State> make_state();
};

std::shared_ptr<EventStream> subscribe_events(const std::string& label);
void unsubscribe_events(const std::shared_ptr<EventStream>& stream);

}  // namespace qv::host
