// The parts of socket.h and net.h that are the same on every platform; the calls themselves come
// from the platform's sock_api.h.
#include "os/socket.h"

#include <algorithm>
#include <cstring>

#include "os/net.h"
#include "os/pump_copy.h"
#include "os/sock_shared.h"

namespace qv::os {

// Alternates one read and one full write through a 256 KiB buffer. A limit of 300000 allows a
// first read of up to 262144 bytes and, if that comes back full, at most 37856 after it, so
// nothing past the limit is taken from the source. A limit of 0 reads nothing and ends as done.
PumpEnd pump_copy(Socket& from, Socket& to, uint64_t limit, const std::function<void(size_t)>& on_bytes) {
  std::string buf(256 * 1024, '\0');
  uint64_t left = limit;
  while (left > 0) {
    long n = from.read_some(buf.data(), static_cast<size_t>(std::min<uint64_t>(left, buf.size())));
    // End of stream is the normal finish of an unlimited copy, but means missing bytes when a
    // limit was given.
    if (n == 0) return limit == UINT64_MAX ? PumpEnd::done : PumpEnd::eof;
    if (n < 0) return PumpEnd::read_failed;
    // Counted as read, before the peer can see them, so a reader of the counters is never behind it.
    if (on_bytes) on_bytes(static_cast<size_t>(n));
    if (!to.write_all(std::string_view(buf.data(), static_cast<size_t>(n)))) return PumpEnd::write_failed;
    // UINT64_MAX stands for no limit and is not counted down, so only the stream's end or a
    // failure leaves the loop.
    if (limit != UINT64_MAX) left -= static_cast<uint64_t>(n);
  }
  return PumpEnd::done;
}

// A family other than IPv4 or IPv6 gives empty text and port 0, because neither branch touches
// them.
Endpoint endpoint_of(const sockaddr_storage& ss) {
  Endpoint e;
  char text[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    e.port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
    else ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    e.port = ntohs(a->sin6_port);
  }
  e.ip = text;
  return e;
}

ListenAddress any_ipv4(uint16_t port) {
  ListenAddress l;
  auto* a = reinterpret_cast<sockaddr_in*>(&l.ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  a->sin_addr.s_addr = htonl(INADDR_ANY);
  l.len = sizeof *a;
  l.family = AF_INET;
  l.any = true;
  return l;
}

// Numeric hosts and the wildcard are filled in directly; getaddrinfo is asked only for names, and
// its first result is used. On failure *out is left as it was.
bool listen_address(const std::string& host, uint16_t port, ListenAddress* out) {
  sockapi::ready();
  ListenAddress l;
  l.any = host.empty() || host == "*";
  // The wildcard starts as IPv6. A name passes through here as AF_INET for the moment and gets its
  // real family from the lookup below.
  l.family = l.any ? AF_INET6 : (ip_family(host) == 6 ? AF_INET6 : AF_INET);
  if (!l.any && ip_family(host) == 0) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    std::memcpy(&l.ss, res->ai_addr, res->ai_addrlen);
    l.len = static_cast<sockapi::Len>(res->ai_addrlen);
    l.family = res->ai_family;
    ::freeaddrinfo(res);
    // The lookup was given no service, so the port must be written into the result, at the place
    // its family keeps it.
    if (l.family == AF_INET) reinterpret_cast<sockaddr_in*>(&l.ss)->sin_port = htons(port);
    else reinterpret_cast<sockaddr_in6*>(&l.ss)->sin6_port = htons(port);
  } else if (l.family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&l.ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    l.len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&l.ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (l.any) a->sin6_addr = in6addr_any;
    else ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    l.len = sizeof *a;
  }
  *out = l;
  return true;
}

// Numeric text comes back unchanged, without a lookup. For a name, going through endpoint_of turns
// a mapped IPv6 result into plain IPv4 text.
std::string resolve_ip(const std::string& host) {
  if (ip_family(host) != 0) return host;
  sockapi::ready();
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return {};
  sockaddr_storage ss{};
  std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
  ::freeaddrinfo(res);
  return endpoint_of(ss).ip;
}

std::string host_port_text(std::string_view host, uint16_t port) {
  std::string h(host);
  // A colon marks an IPv6 literal: ::1 with port 80 gives [::1]:80. Pass the host without
  // brackets, or it gets a second pair.
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

int ip_family(std::string_view text) {
  sockapi::ready();
  // inet_pton needs terminated text, which a string_view does not promise, hence the copy.
  std::string t(text);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, t.c_str(), buf) == 1) return 4;
  if (::inet_pton(AF_INET6, t.c_str(), buf) == 1) return 6;
  return 0;
}

std::string ip_bytes(std::string_view text) {
  sockapi::ready();
  std::string t(text);
  unsigned char buf[16];
  if (::inet_pton(AF_INET, t.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (::inet_pton(AF_INET6, t.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return {};
}

std::string ip_text(std::string_view bytes) {
  sockapi::ready();
  char text[INET6_ADDRSTRLEN] = "";
  if (bytes.size() == 4) ::inet_ntop(AF_INET, bytes.data(), text, sizeof text);
  else if (bytes.size() == 16) ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  return text;
}

// Connecting a UDP socket sends no packet; it only makes the system choose a route, and
// getsockname then tells the local address of that route. Takes numeric IPv4 only.
std::optional<std::string> udp_source_address(const std::string& ip, uint16_t port) {
  sockapi::Native s = sockapi::open(AF_INET, SOCK_DGRAM);
  if (s == sockapi::kInvalid) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  sockaddr_in local{};
  sockapi::Len len = sizeof local;
  char text[INET_ADDRSTRLEN] = "";
  bool ok = ::inet_pton(AF_INET, ip.c_str(), &to.sin_addr) == 1 &&
            ::bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 &&
            ::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
            ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
            ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) != nullptr;
  // The chain above stops at its first failure, and every outcome passes here, so the socket is
  // closed once.
  sockapi::close(s);
  if (!ok) return std::nullopt;
  return std::string(text);
}

}  // namespace qv::os
