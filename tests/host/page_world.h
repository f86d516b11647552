#pragma once
// The page server in this process as the program runs it: the command table behind it, a UI
// thread, a session of its own. And a crowd of slow clients that each send a request head a byte
// at a time, never finish it, and come back whenever the server closes them. Used by the abuse
// tests and the page-server benchmark; the caller gives the process a private data folder first.
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "host/app_config.h"
#include "host/page_server.h"
#include "host/ui_loop.h"
#include "main/commands.h"
#include "os/heap.h"
#include "os/socket.h"

namespace qv::test {

struct PageWorld {
  std::thread ui;
  host::PageServer server;
  uint16_t port = 0;
  std::string cookie;

  explicit PageWorld(uint16_t preferred_port = 0) {
    os::map_large_blocks_apart();  // as the program does at start
    ui = std::thread([] { host::run_ui_loop(); });
    host::ServerHooks hooks;
    hooks.invoke = [](host::HostCall c) {
      return app::invoke_handler(
          app::Call{std::move(c.name), std::move(c.args), std::move(c.window), std::move(c.resolve)});
    };
    port = server.start(host::build_app_context(host::compiled_assets()), hooks, preferred_port).value_or(0);
    httplib::Client c("127.0.0.1", port);
    std::string url = server.launch_url("index.html");
    auto r = c.Get(url.substr(url.find('/', 7)));
    if (r) {
      std::string set = r->get_header_value("Set-Cookie");
      cookie = set.substr(0, set.find(';'));
    }
  }
  ~PageWorld() {
    server.stop();
    host::quit_ui_loop(0);
    ui.join();
  }

  httplib::Client client(std::chrono::milliseconds limit = std::chrono::seconds(2)) const {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(limit);
    c.set_read_timeout(limit);
    c.set_write_timeout(limit);
    c.set_default_headers({{"Cookie", cookie}});
    return c;
  }
  httplib::Result page(httplib::Client& c) const { return c.Get("/index.html"); }
  httplib::Result call(httplib::Client& c, const std::string& body) const {
    return c.Post("/__qv/invoke", {{"X-Qv-Key", server.invoke_key()}}, body, "application/json");
  }
};

class SlowCrowd {
 public:
  // n connections spread over the peer addresses given (each a 127.x address).
  SlowCrowd(uint16_t port, size_t n, std::vector<std::string> peers = {"127.0.0.1"}) : port_(port) {
    for (size_t i = 0; i < n; ++i) conns_.push_back({peers[i % peers.size()], {}});
    for (auto& c : conns_) open(c);
    thread_ = std::thread([this] {
      while (!stop_) {
        for (auto& c : conns_) {
          if (stop_) break;
          if (!c.sock.valid() || c.sock.has_input() || !c.sock.write_all("a")) open(c);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  ~SlowCrowd() {
    stop_ = true;
    thread_.join();
  }
  size_t reopened() const { return reopened_; }

 private:
  struct Conn {
    std::string peer;
    os::Socket sock;
  };
  void open(Conn& c) {
    if (c.sock.valid()) ++reopened_;
    c.sock.close();
    auto s = os::Socket::connect("127.0.0.1", port_, std::chrono::seconds(1), c.peer);
    if (!s) return;
    c.sock = std::move(*s);
    c.sock.write_all("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nX-Slow: ");
  }
  uint16_t port_;
  std::vector<Conn> conns_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> reopened_{0};
  std::thread thread_;
};

}  // namespace qv::test
