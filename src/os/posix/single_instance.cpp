#include "os/single_instance.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "common/json.h"
#include "os/paths.h"

namespace qv::os {
namespace {

bool socket_address(const std::string& id, sockaddr_un* addr) {
  std::string p = (temp_dir() / (id + ".sock")).string();
  if (p.size() >= sizeof addr->sun_path) return false;
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, p.c_str(), p.size() + 1);
  return true;
}

bool send_all(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

void serve(int listener, HandOver on_second) {
  for (;;) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // Only this user's own starts may hand over.
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      ::close(c);
      continue;
    }
    std::string msg;
    char buf[4096];
    ssize_t n;
    while (msg.size() < (1 << 20) && (n = ::recv(c, buf, sizeof buf, 0)) > 0) msg.append(buf, static_cast<size_t>(n));
    send_all(c, "ok");
    ::close(c);
    json v = json_parse_or_discarded(msg);
    std::vector<std::string> args;
    std::string cwd;
    if (v.is_object()) {
      if (v.contains("args") && v["args"].is_array())
        for (auto& a : v["args"]) if (a.is_string()) args.push_back(a.get<std::string>());
      if (v.contains("cwd") && v["cwd"].is_string()) cwd = v["cwd"].get<std::string>();
    }
    if (on_second) on_second(std::move(args), std::move(cwd));
  }
}

}  // namespace

InstanceRole single_instance_claim(const std::string& id, const std::vector<std::string>& args,
                                   const std::string& cwd, HandOver on_second) {
  sockaddr_un addr{};
  if (!socket_address(id, &addr)) return InstanceRole::first;

  int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c >= 0 && ::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    send_all(c, json_compact(json{{"args", args}, {"cwd", cwd}}));
    ::shutdown(c, SHUT_WR);
    char ack[4];
    ::recv(c, ack, sizeof ack, 0);
    ::close(c);
    return InstanceRole::handed_over;
  }
  if (c >= 0) ::close(c);

  // Nobody listens: a socket file left by a run that ended is stale.
  ::unlink(addr.sun_path);
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l < 0) return InstanceRole::first;
  if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 8) != 0) {
    ::close(l);
    return InstanceRole::first;
  }
  ::chmod(addr.sun_path, 0600);
  std::thread(serve, l, std::move(on_second)).detach();
  return InstanceRole::first;
}

}  // namespace qv::os
