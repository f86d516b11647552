/*
 * Keeps one entry per tray icon id, holding its spec and handler, behind a single lock. Creating
 * an icon stores it and then tells the observer; a reported event looks up the handler and posts
 * it to the UI thread.
 */
#include "host/tray.h"

#include <map>
#include <mutex>

#include "host/ui_loop.h"

namespace qv::host {
namespace {

struct Entry {
  TraySpec spec;
  TrayHandler handler;
};

// Never destroyed, like the window model.
struct Icons {
  std::mutex lock;
  std::map<std::string, Entry> icons;
  std::function<void(const TraySpec&)> observer;
};
Icons& all() {
  static Icons* i = new Icons;
  return *i;
}
std::mutex& lock = all().lock;
std::map<std::string, Entry>& icons = all().icons;

}  // namespace

void set_tray_observer(std::function<void(const TraySpec&)> observer) {
  std::lock_guard g(lock);
  all().observer = std::move(observer);
}

expected<void, std::string> create_tray_icon(const TraySpec& spec, TrayHandler on_event) {
  std::function<void(const TraySpec&)> obs;
  {
    std::lock_guard g(lock);
    if (icons.count(spec.id)) return unexpected("a tray icon with the id `" + spec.id + "` already exists");
    icons[spec.id] = {spec, std::move(on_event)};
    // Copied so that the observer runs after the lock is released and may itself call back into
    // these functions.
    obs = all().observer;
  }
  if (obs) obs(spec);
  return {};
}

std::optional<TraySpec> tray_icon(const std::string& id) {
  std::lock_guard g(lock);
  auto it = icons.find(id);
  if (it == icons.end()) return std::nullopt;
  return it->second.spec;
}

bool report_tray_event(const TrayEvent& event) {
  TrayHandler h;
  {
    std::lock_guard g(lock);
    auto it = icons.find(event.id);
    if (it == icons.end()) return false;
    h = it->second.handler;
  }
  // The closure owns its copies, so a reset before it runs does not affect it.
  if (h) post_to_ui([h, event] { h(event); });
  return true;
}

void reset_tray_icons() {
  std::lock_guard g(lock);
  icons.clear();
}

}  // namespace qv::host
