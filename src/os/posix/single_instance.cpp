#include "os/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/json.h"
#include "os/paths.h"

namespace qv::os {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What one start sends; a client that sends it slowly or never closes is cut off at the deadline.
constexpr auto kReadDeadline = 2s;
constexpr size_t kMaxMessage = 1 << 20;
// How long a later start waits for the holder of the claim to listen.
constexpr auto kClaimWait = 5s;

bool socket_address(const std::string& path, sockaddr_un* addr) {
  if (path.size() >= sizeof addr->sun_path) return false;
  std::memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_UNIX;
  std::memcpy(addr->sun_path, path.c_str(), path.size() + 1);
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

// Reads until the peer's end, the size limit or the deadline.
std::string read_until(int fd, Clock::time_point deadline) {
  std::string msg;
  char buf[4096];
  while (msg.size() < kMaxMessage) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    msg.append(buf, static_cast<size_t>(n));
  }
  return msg;
}

void serve(int listener, HandOver on_second) {
  for (;;) {
    int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // Only this user's own starts may hand over.
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
      ::close(c);
      continue;
    }
    std::string msg = read_until(c, Clock::now() + kReadDeadline);
    send_all(c, "ok");
    ::close(c);
    json v = json_parse_or_discarded(msg);
    std::vector<std::string> args;
    std::string cwd;
    if (v.is_object()) {
      if (v.contains("args") && v["args"].is_array())
        for (auto& a : v["args"])
          if (a.is_string()) args.push_back(a.get<std::string>());
      if (v.contains("cwd") && v["cwd"].is_string()) cwd = v["cwd"].get<std::string>();
    }
    if (on_second) on_second(std::move(args), std::move(cwd));
  }
}

// A later start: gives the first its message. False when nobody listens.
bool hand_over(const sockaddr_un& addr, const std::string& message) {
  int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c < 0) return false;
  if (::connect(c, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(c);
    return false;
  }
  send_all(c, message);
  ::shutdown(c, SHUT_WR);
  read_until(c, Clock::now() + kReadDeadline);  // the first's "ok"
  ::close(c);
  return true;
}

}  // namespace

InstanceRole single_instance_claim(const std::string& id, const std::vector<std::string>& args,
                                   const std::string& cwd, HandOver on_second) {
  auto dir = handover_dir();
  sockaddr_un addr{};
  if (!socket_address((dir / (id + ".sock")).string(), &addr)) return InstanceRole::first;
  // Kept open for the whole run (never inherited by the core): whoever holds its lock is the first.
  int lock = ::open((dir / (id + ".lock")).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock < 0) return InstanceRole::first;

  std::string message = json_compact(json{{"args", args}, {"cwd", cwd}});
  auto give_up = Clock::now() + kClaimWait;
  while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    // Another start holds the claim; it listens once it has bound the socket.
    if (hand_over(addr, message)) {
      ::close(lock);
      return InstanceRole::handed_over;
    }
    if (Clock::now() >= give_up) {
      ::close(lock);
      return InstanceRole::busy;
    }
    std::this_thread::sleep_for(20ms);
  }

  // The claim is ours: a socket file still there was left by a run that ended.
  ::unlink(addr.sun_path);
  int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (l < 0) return InstanceRole::first;
  if (::bind(l, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(l, 32) != 0) {
    ::close(l);
    return InstanceRole::first;
  }
  ::chmod(addr.sun_path, 0600);
  std::thread(serve, l, std::move(on_second)).detach();
  return InstanceRole::first;
}

}  // namespace qv::os
