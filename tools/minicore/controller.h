#pragma once
// The REST controller: version, configs (mode switch and reload), proxies (selection and delay
// tests), connections and the traffic stream, with the secret checked on every request.
#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "common/expected.h"
#include "core_state.h"
#include "http_io.h"
#include "inbound.h"

namespace qv::minicore {

class Controller {
 public:
  Controller(Core& core, InboundSet& inbounds) : core_(core), inbounds_(inbounds) {}
  // Binds the address and serves on background threads; a watcher follows the "controller" switch.
  expected<void, std::string> start(const std::string& host_port);
  // Applies a new configuration as a whole, or refuses it and changes nothing.
  expected<void, std::string> reload(const std::string& text);

  HttpReply handle(const HttpRequest& req, os::Socket& sock);

 private:
  void accept_loop();
  void watch_switches();
  bool authorized(const HttpRequest& req) const;
  HttpReply configs(const HttpRequest& req);
  HttpReply proxies(const HttpRequest& req, const std::vector<std::string>& segs);
  HttpReply delay(const std::string& name, const HttpRequest& req);
  HttpReply connections(const HttpRequest& req, const std::vector<std::string>& segs);
  HttpReply traffic();

  Core& core_;
  InboundSet& inbounds_;
  std::mutex reload_m_;
  std::mutex listen_m_;
  std::string host_;
  uint16_t port_ = 0;
  os::Listener listener_;
  std::atomic<bool> listening_{false};
};

HttpReply json_reply(int status, const json& body);
HttpReply message_reply(int status, const std::string& message);

}  // namespace qv::minicore
