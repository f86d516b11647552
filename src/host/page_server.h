#pragma once
// The loopback page server every window loads its pages from: the asset table with the bridge put
// in front of each HTML page's scripts, the bridge's calls (commands, window operations, events,
// page reports) and the event stream. Listens on 127.0.0.1 only, behind the access guard.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/expected.h"
#include "common/json.h"
#include "host/app_config.h"

namespace qv::host {

// One command call from a page. resolve is called exactly once, from any thread.
struct HostCall {
  std::string name;
  json args;
  std::string window;
  std::function<void(const expected<json, std::string>&)> resolve;
};

struct ServerHooks {
  // Runs on the UI thread; false when the name is not a command.
  std::function<bool(HostCall)> invoke;
  // "Started" / "Finished" and the page's full address; runs on the UI thread.
  std::function<void(const std::string& phase, const std::string& url)> page_load;
  // The addresses of the service's own sites that the pages reach by themselves (pictures, relative
  // subscription links), handed to every page with the bridge; read afresh for each page.
  std::function<json()> page_settings;
};

struct PageCount {
  int open = 0;   // loaded and not gone again (closed, reloaded away)
  int loads = 0;  // loaded in all
};

class PageServer {
 public:
  PageServer();
  ~PageServer();
  // Listens on 127.0.0.1:preferred_port, or an ephemeral port when that is taken (or 0).
  expected<uint16_t, std::string> start(const AppConfig& config, ServerHooks hooks, uint16_t preferred_port);
  uint16_t port() const;
  // The address that opens page (e.g. "index.html") once, with a fresh launch ticket.
  std::string launch_url(const std::string& page);
  // The pages of a window as they report themselves.
  PageCount pages(const std::string& label) const;
  // The per-run invoke key (tests that speak to the server directly).
  const std::string& invoke_key() const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The HTML page with the bridge script (for this run's key and windows) put before its first
// script, or at the end of its head when it has none.
std::string inject_bridge(const std::string& html, const std::string& bridge_script);
// Where a redeemed launch ticket sends the page: its target without the ticket, always a path on
// this server (exactly one leading "/").
std::string ticket_redirect_location(std::string_view target);
// The bridge script tag for a key and the windows' pages.
std::string bridge_script_tag(const std::string& key, const json& windows, const json& service = json::object());

inline constexpr uint16_t kDefaultPagePort = 17880;

}  // namespace qv::host
