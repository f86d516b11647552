/*
 * Asks an upstream proxy, over a socket that is already connected, to open a tunnel to host and
 * port. Both functions write a request and read exactly the reply to it, so on success the next
 * byte on the socket belongs to the tunnel. On failure the exchange may have stopped halfway, and
 * the socket is then no use as a tunnel.
 */
#include "upstream.h"

#include "http_io.h"

namespace qv::minicore {
namespace {

std::string socks_error(uint8_t code) {
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
    default: return "unknown error " + std::to_string(code);
  }
}

}  // namespace

// The steps are the greeting, an optional login, then the connect request, each waiting for its
// reply before the next is sent. Just one login method is offered: 2 (username and password) when
// a username is set, otherwise 0 (none).
expected<void, std::string> socks5_connect(os::Socket& s, const ProxyDef& p, const std::string& host, uint16_t port) {
  std::string where = "socks5 " + p.name + ": ";
  bool auth = !p.username.empty();
  // The explicit length is needed because the second text holds a zero byte, at which a plain C
  // string would end.
  std::string hello = auth ? std::string("\x05\x01\x02", 3) : std::string("\x05\x01\x00", 3);
  if (!s.write_all(hello)) return unexpected(where + "write failed");
  char reply[2];
  if (!s.read_exact(reply, 2) || reply[0] != 5) return unexpected(where + "bad greeting reply");
  if (static_cast<uint8_t>(reply[1]) == 0xFF) return unexpected(where + "no acceptable authentication method");
  if (reply[1] == 2) {
    // Each length travels in a single byte, so a longer value could not be expressed.
    if (p.username.size() > 255 || p.password.size() > 255) return unexpected(where + "username or password too long");
    std::string req = "\x01";
    req += static_cast<char>(p.username.size());
    req += p.username;
    req += static_cast<char>(p.password.size());
    req += p.password;
    if (!s.write_all(req)) return unexpected(where + "write failed");
    char st[2];
    if (!s.read_exact(st, 2)) return unexpected(where + "authentication reply missing");
    if (st[1] != 0) return unexpected(where + "authentication failed");
  } else if (reply[1] != 0) {
    return unexpected(where + "unsupported authentication method");
  }
  std::string req("\x05\x01\x00", 3);
  // An empty result means the host is a name. It is then sent as type 3 with a length byte,
  // leaving the lookup to the proxy.
  std::string addr = os::ip_bytes(host);
  if (addr.size() == 4) req += '\x01' + addr;
  else if (addr.size() == 16) req += '\x04' + addr;
  else {
    if (host.size() > 255) return unexpected(where + "host name too long");
    req += '\x03';
    req += static_cast<char>(host.size());
    req += host;
  }
  // The port goes high byte first: 443 is 0x01BB and is sent as 01 BB.
  req += static_cast<char>(port >> 8);
  req += static_cast<char>(port & 0xFF);
  if (!s.write_all(req)) return unexpected(where + "write failed");
  char head[4];
  if (!s.read_exact(head, 4) || head[0] != 5) return unexpected(where + "bad connect reply");
  if (head[1] != 0) return unexpected(where + "connect " + os::host_port_text(host, port) + ": " + socks_error(static_cast<uint8_t>(head[1])));
  // The reply ends with an address whose size depends on its type, and a name carries its own
  // length byte. Its value is not used, but it must be read off or it would appear as the first
  // tunnel data.
  size_t len = head[3] == 1 ? 4 : head[3] == 4 ? 16 : 0;
  if (head[3] == 3) {
    char n;
    if (!s.read_exact(&n, 1)) return unexpected(where + "bad connect reply");
    len = static_cast<uint8_t>(n);
  } else if (len == 0) {
    return unexpected(where + "bad address type in reply");
  }
  // The two extra bytes are the port, so an IPv4 reply has 6 bytes left here.
  std::string rest(len + 2, '\0');
  if (!s.read_exact(rest.data(), rest.size())) return unexpected(where + "bad connect reply");
  return {};
}

// Credentials are sent with the first request and only when a username is set; there is no second
// try after a 407 reply.
expected<void, std::string> http_connect(os::Socket& s, const ProxyDef& p, const std::string& host, uint16_t port) {
  std::string where = "http " + p.name + ": ";
  std::string hp = os::host_port_text(host, port);
  std::string req = "CONNECT " + hp + " HTTP/1.1\r\nHost: " + hp + "\r\n";
  if (!p.username.empty()) req += "Proxy-Authorization: Basic " + base64_encode(p.username + ":" + p.password) + "\r\n";
  req += "\r\n";
  if (!s.write_all(req)) return unexpected(where + "write failed");
  // Byte by byte, so nothing after the head is taken from the tunnel.
  std::string head;
  char c;
  // The limit keeps a peer that never sends the blank line from growing the buffer without end.
  while (head.size() < 16384) {
    if (s.read_some(&c, 1) != 1) return unexpected(where + "connection closed before the reply");
    head += c;
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) break;
  }
  auto h = parse_response_head(head);
  if (!h) return unexpected(where + h.error());
  // Any 2xx status opens the tunnel, not just 200.
  if (h->status < 200 || h->status > 299)
    return unexpected(where + "CONNECT " + hp + ": " + std::to_string(h->status) + " " + h->reason);
  return {};
}

}  // namespace qv::minicore
