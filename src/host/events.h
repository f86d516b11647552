#pragma once
// Application events to the pages: named events with a JSON payload, to every window or to one,
// and the file drag-and-drop events of a window. The page server streams them to each page.
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "os/sockio.h"

namespace qv::host {

// Sends name with payload to every window, or only to the window with the label target.
void emit_event(const std::string& name, const json& payload, const std::optional<std::string>& target = {});

enum class DragDropKind { enter, over, drop, leave };
// A drag-and-drop of files over the window: the paths (enter, drop) and the position.
void emit_drag_drop(const std::string& label, DragDropKind kind, const std::vector<std::string>& paths,
                    double x = 0, double y = 0);
// The event name drag-and-drop events travel under.
inline constexpr const char* kDragDropEvent = "qv://drag-drop";

// Takes a connection whose request asked for the event stream of the window label: sends the
// answer's head, then every event meant for that window, and a ping when nothing came for a while.
// All streams are served by one thread; the oldest streams are closed beyond a fixed number, and a
// stream whose page stops reading is closed once too much waits for it.
void adopt_event_stream(os::SockHandle sock, const std::string& label);
// Streams open now (tests).
size_t event_stream_count();

}  // namespace qv::host
