#pragma once
// A cpp-httplib server (plain or TLS) on an ephemeral loopback port, serving on its own thread for
// the holder's lifetime. Users link cpp-httplib (and OpenSSL::SSL for TLS) themselves.
#include <httplib.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>

namespace qv::rig {

template <class S>
struct Running {
  S& srv;
  int port = 0;
  std::thread th;
  explicit Running(S& s) : srv(s) {
    port = srv.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Running() {
    srv.stop();
    th.join();
  }
  std::string url(std::string_view path, std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
};

}  // namespace qv::rig
