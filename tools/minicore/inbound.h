#pragma once
// The mixed inbounds: the mixed port and each configured listener. One port speaks HTTP proxy
// (CONNECT and absolute-form, keep-alive) and SOCKS5 without authentication.
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/expected.h"
#include "core_state.h"

namespace qv::minicore {

struct InboundDef {
  std::string name;  // "" for the mixed port
  std::string host;
  uint16_t port = 0;
  std::string proxy;  // "" routes by mode and rules
};

class Inbound {
 public:
  static expected<std::unique_ptr<Inbound>, std::string> open(Core& core, const InboundDef& def);
  ~Inbound();
  const InboundDef& def() const { return def_; }
  void set_proxy(const std::string& proxy);
  uint16_t port() const { return listener_.port(); }

 private:
  Inbound(Core& core, InboundDef def, os::Listener l) : core_(core), def_(std::move(def)), listener_(std::move(l)) {}
  void accept_loop();
  Core& core_;
  InboundDef def_;
  mutable std::mutex m_;
  os::Listener listener_;
  std::thread thread_;
};

// Serves one client connection of an inbound that routes to `proxy` ("" = by the rules).
void serve_client(Core& core, os::Socket client, const std::string& proxy);

// The inbounds a configuration asks for.
std::vector<InboundDef> inbound_defs(const Config& cfg);

// Keeps the open inbounds in step with the configuration: inbounds on the same address and port
// are kept, new ones are bound first, and only when every bind worked are the removed ones closed.
class InboundSet {
 public:
  explicit InboundSet(Core& core) : core_(core) {}
  expected<void, std::string> apply(const Config& cfg);

 private:
  Core& core_;
  std::vector<std::unique_ptr<Inbound>> open_;
};

}  // namespace qv::minicore
