// qv-service: the fake of the service's servers for tests (README.md beside it).
//   qv-service [--listen IP] [--account-port N] [--resource-port N] [--update-port N]
//              [--proxy-port N] [--control-port N]
// Port 0 (the default) picks a free one. Once every port accepts connections it prints one line
//   {"account":A,"control":C,"proxy":P,"resource":R,"update":U}
// and serves until it is ended, or until the process that started it is gone.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "common/text.h"
#include "fake_service.h"

int main(int argc, char** argv) {
  qv::os::init_network();
  const pid_t parent = ::getppid();
  std::string ip = "127.0.0.1";
  qv::testpeers::FakeService::Ports ports;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    auto port = static_cast<uint16_t>(qv::parse_u64(argv[i + 1]).value_or(0));
    if (a == "--listen") ip = argv[i + 1];
    else if (a == "--account-port") ports.account = port;
    else if (a == "--resource-port") ports.resource = port;
    else if (a == "--update-port") ports.update = port;
    else if (a == "--proxy-port") ports.proxy = port;
    else if (a == "--control-port") ports.control = port;
    else {
      std::fprintf(stderr, "qv-service: unknown option %s\n", a.c_str());
      return 2;
    }
  }
  auto s = qv::testpeers::FakeService::start(ip, ports);
  if (!s) {
    std::fprintf(stderr, "qv-service: %s\n", s.error().c_str());
    return 1;
  }
  const auto& p = (*s)->ports();
  std::printf("{\"account\":%u,\"control\":%u,\"proxy\":%u,\"resource\":%u,\"update\":%u}\n", p.account, p.control,
              p.proxy, p.resource, p.update);
  std::fflush(stdout);
  // A test that ends without stopping us leaves us to init (or a subreaper): then we go too.
  while (::getppid() == parent) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::_Exit(0);
}
