// qv-origin: the test origin as a program, for the page tests.
//   qv-origin [--listen IP] [--port N]
// Prints "listening IP:PORT" once it accepts connections, then serves until ended.
#include <cstdio>
#include <string>
#include <thread>

#include "common/text.h"
#include "origin.h"

int main(int argc, char** argv) {
  qv::os::init_network();
  std::string ip = "127.0.0.1";
  uint16_t port = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--listen") ip = argv[i + 1];
    else if (a == "--port") port = static_cast<uint16_t>(qv::parse_u64(argv[i + 1]).value_or(0));
  }
  auto o = qv::testpeers::Origin::start(ip, port);
  if (!o) {
    std::fprintf(stderr, "qv-origin: %s\n", o.error().c_str());
    return 1;
  }
  std::printf("listening %s\n", qv::os::host_port_text(ip, (*o)->port()).c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}
