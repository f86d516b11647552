/*
 * Accepts clients on the configured ports and carries their traffic to the upstreams the core
 * picks. Each accepted socket gets a detached thread, and its first byte decides between SOCKS5
 * and HTTP. Either way open_upstream routes, dials and registers the connection; the bytes then
 * flow through a tunnel or, for plain HTTP requests, message by message over an upstream that may
 * be reused. Sockets are attached to their tracked connection while traffic runs, so it can be
 * ended from another thread. InboundSet changes the set of open ports without closing those that
 * stay.
 */
#include "inbound.h"

#include <optional>

#include "common/text.h"
#include "http_io.h"

namespace qv::minicore {
namespace {

constexpr auto kDialLimit = std::chrono::seconds(10);

// Attaches a socket to a tracked connection for the lifetime of this object.
class Attached {
 public:
  // Keeps references and hands out the socket's address, so it has to be declared after both and
  // detach before either goes away.
  Attached(TrackedConn& c, os::Socket& s) : c_(c), s_(s) { c_.attach(&s_); }
  ~Attached() { c_.detach(&s_); }

 private:
  TrackedConn& c_;
  os::Socket& s_;
};

// Copies from one socket to the other until the end of stream; false on a failure.
bool copy_stream(os::Socket& from, os::Socket& to, const std::function<void(size_t)>& count) {
  return os::pump(from, to, UINT64_MAX, count) == os::PumpEnd::done;
}

// Both directions at once until both ends have finished; a failure on either side ends both.
void tunnel(os::Socket& client, os::Socket& up, ConnHandle& conn) {
  // Both copies block, so one direction needs its own thread. A clean end shuts just the write
  // side of the other socket: a client that has finished sending still gets its answer.
  std::thread down([&] {
    if (copy_stream(up, client, [&](size_t n) { conn.add_down(n); })) client.shutdown_write();
    else { client.shutdown_both(); up.shutdown_both(); }
  });
  // On a failure both sockets are shut completely, which wakes the other copy from a blocked read.
  if (copy_stream(client, up, [&](size_t n) { conn.add_up(n); })) up.shutdown_write();
  else { client.shutdown_both(); up.shutdown_both(); }
  // The thread refers to this call's arguments, so it has to end before the return.
  down.join();
}

struct Target {
  std::string host;
  uint16_t port = 0;
};

// "host:port" of CONNECT, or the authority of an absolute URL with its default port.
std::optional<Target> parse_authority(std::string_view a, uint16_t default_port) {
  Target t;
  if (!a.empty() && a.front() == '[') {
    // Brackets keep the colons of an IPv6 address apart from the one before the port: "[::1]:8080"
    // gives "::1" and 8080.
    size_t close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    t.host = std::string(a.substr(1, close - 1));
    a.remove_prefix(close + 1);
    if (a.empty()) { t.port = default_port; return t; }
    if (a.front() != ':') return std::nullopt;
    a.remove_prefix(1);
  } else {
    size_t colon = a.rfind(':');
    t.host = std::string(a.substr(0, colon));
    if (colon == std::string_view::npos) { t.port = default_port; return t.host.empty() ? std::nullopt : std::optional(t); }
    a.remove_prefix(colon + 1);
  }
  auto p = parse_u64(a);
  // The upper bound keeps the cast to 16 bits from cutting the number.
  if (!p || *p == 0 || *p > 65535 || t.host.empty()) return std::nullopt;
  t.port = static_cast<uint16_t>(*p);
  return t;
}

// The host as the rules and the connection list see it: a domain, or an address.
void split_host(const std::string& host, std::string* domain, std::string* ip) {
  // One output is set and the other left alone; open_upstream later takes an empty dst_ip as the
  // sign that a name was given.
  if (os::ip_family(host) != 0) *ip = host;
  else *domain = host;
}

struct Dialed {
  // Members are destroyed in reverse order, so the connection is unregistered before its socket
  // goes away.
  os::Socket sock;
  std::unique_ptr<ConnHandle> conn;
};

// Routes and dials one destination and registers the connection.
expected<Dialed, std::string> open_upstream(Core& core, const std::string& proxy, const std::string& type,
                                            const os::Endpoint& src, const Target& t) {
  // One snapshot serves routing, naming and dialing, so a configuration installed meanwhile cannot
  // mix with it.
  auto cfg = core.config();
  ConnInfo info;
  info.type = type;
  info.source = src;
  info.dst_port = t.port;
  split_host(t.host, &info.host, &info.dst_ip);
  info.route = core.route(*cfg, info.host, info.dst_ip, t.port, src, proxy);
  info.chains = core.chain_names(*cfg, info.route.target);
  auto s = core.dial(*cfg, info.route.target, t.host, t.port, Clock::now() + kDialLimit);
  // Registration comes after the dial, so a failed or rejected one is never listed.
  if (!s) return unexpected(s.error());
  bool direct = info.chains.size() == 1 && info.chains[0] == "DIRECT";
  // On a direct connection the peer is the destination itself, so its address completes the entry;
  // through a proxy the peer would be the proxy.
  if (direct && info.dst_ip.empty()) info.dst_ip = s->peer().ip;
  Dialed d{std::move(*s), std::make_unique<ConnHandle>(core, std::move(info))};
  return d;
}

void socks5_serve(Core& core, os::Socket& client, BufReader& in, const std::string& proxy) {
  // The first byte was only peeked at, so the version is still there to read. hello[1] counts the
  // method bytes that follow.
  unsigned char hello[2];
  if (!in.read_exact(reinterpret_cast<char*>(hello), 2) || hello[0] != 5) return;
  std::string methods(hello[1], '\0');
  if (!in.read_exact(methods.data(), methods.size())) return;
  // Method 0, no authentication, is the one accepted; a client that does not offer it is answered
  // 0xFF.
  if (methods.find('\0') == std::string::npos) {
    client.write_all(std::string("\x05\xFF", 2));
    return;
  }
  if (!client.write_all(std::string("\x05\x00", 2))) return;
  unsigned char req[4];
  if (!in.read_exact(reinterpret_cast<char*>(req), 4) || req[0] != 5) return;
  // A failure reply also has its full ten bytes: version, code, reserved zero, address type 1,
  // then an IPv4 address and port of zeros.
  auto fail = [&](char code) { client.write_all(std::string("\x05", 1) + code + std::string("\x00\x01\0\0\0\0\0\0", 8)); };
  Target t;
  if (req[3] == 1 || req[3] == 4) {
    std::string addr(req[3] == 1 ? 4 : 16, '\0');
    if (!in.read_exact(addr.data(), addr.size())) return;
    t.host = os::ip_text(addr);
  } else if (req[3] == 3) {
    char n;
    if (!in.read_exact(&n, 1)) return;
    // The cast keeps name lengths from 128 to 255 from turning negative.
    t.host.resize(static_cast<uint8_t>(n));
    if (!in.read_exact(t.host.data(), t.host.size())) return;
  } else {
    return fail('\x08');
  }
  unsigned char port[2];
  if (!in.read_exact(reinterpret_cast<char*>(port), 2)) return;
  // High byte first: 0x1F and 0x90 give 8080.
  t.port = static_cast<uint16_t>((port[0] << 8) | port[1]);
  // Only CONNECT: the program never asks for UDP or BIND.
  if (req[1] != 1) return fail('\x07');
  auto up = open_upstream(core, proxy, "Socks5", client.peer(), t);
  // Code 2 says the rules forbid the connection; 5 stands for the other dial failures.
  if (!up) return fail(up.error() == kRejected ? '\x02' : '\x05');
  os::Endpoint bound = up->sock.local();
  std::string b = os::ip_bytes(bound.ip);
  std::string reply("\x05\x00\x00", 3);
  // The type has to match the length that follows, so an address of neither 4 nor 16 bytes goes
  // out as IPv4 zeros.
  reply += b.size() == 16 ? '\x04' : '\x01';
  reply += b.size() == 4 || b.size() == 16 ? b : std::string(4, '\0');
  reply += static_cast<char>(bound.port >> 8);
  reply += static_cast<char>(bound.port & 0xFF);
  if (!client.write_all(reply)) return;
  // A client may send data right behind its request. It sits in the reader, which the tunnel
  // bypasses, so it has to go up first.
  std::string early = in.take_buffered();
  if (!early.empty()) {
    up->conn->add_up(early.size());
    if (!up->sock.write_all(early)) return;
  }
  Attached a1(**up->conn, client), a2(**up->conn, up->sock);
  tunnel(client, up->sock, *up->conn);
}

void reply_status(os::Socket& client, int status) {
  // The reply announces the close, so callers return right after it.
  client.write_all("HTTP/1.1 " + std::to_string(status) + " " + std::string(status_reason(status)) +
                   "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

// One upstream of a keep-alive client, reused while the requests go to the same place.
struct HttpUpstream {
  std::string key;
  Dialed d;
  // Points at d.sock; declared after d, it is destroyed first.
  std::unique_ptr<BufReader> in;
};

// Handles requests in turn until a side wants to close. CONNECT turns the connection into a tunnel
// for good; other requests get their absolute URL rewritten to a path and go over the kept
// upstream. The loop may continue only after both bodies were copied to their exact end, since
// each reader has to stand at the next head.
void http_serve(Core& core, os::Socket& client, BufReader& in, const std::string& proxy) {
  std::optional<HttpUpstream> up;
  for (;;) {
    auto raw = in.read_head();
    if (!raw || !*raw) return;
    auto head = parse_request_head(**raw);
    if (!head) return reply_status(client, 400);
    if (iequals_ascii(head->method, "CONNECT")) {
      auto t = parse_authority(head->target, 443);
      if (!t) return reply_status(client, 400);
      // The kept upstream is of no more use and would otherwise stay listed for as long as the
      // tunnel runs.
      up.reset();
      auto d = open_upstream(core, proxy, "HTTPS", client.peer(), *t);
      if (!d) return reply_status(client, d.error() == kRejected ? 403 : 502);
      if (!client.write_all("HTTP/1.1 200 Connection established\r\n\r\n")) return;
      std::string early = in.take_buffered();
      if (!early.empty()) {
        d->conn->add_up(early.size());
        if (!d->sock.write_all(early)) return;
      }
      Attached a1(**d->conn, client), a2(**d->conn, d->sock);
      return tunnel(client, d->sock, *d->conn);
    }
    // Absolute-form only: this port is a proxy, not a web server.
    std::string_view target = head->target;
    if (target.rfind("http://", 0) != 0 && target.rfind("HTTP://", 0) != 0) return reply_status(client, 400);
    target.remove_prefix(7);
    // A query may follow the host directly: "example.com?x=1" gives the authority "example.com"
    // and the path "/?x=1".
    size_t slash = target.find_first_of("/?");
    auto t = parse_authority(target.substr(0, slash), 80);
    if (!t) return reply_status(client, 400);
    std::string path = slash == std::string_view::npos ? "/" : std::string(target.substr(slash));
    if (path.front() == '?') path = "/" + path;
    auto frame = request_body_frame(*head);
    if (!frame) return reply_status(client, 400);
    bool client_close = head->has_token("Connection", "close") || head->has_token("Proxy-Connection", "close") ||
                        (head->version == "HTTP/1.0" && !head->has_token("Connection", "keep-alive") &&
                         !head->has_token("Proxy-Connection", "keep-alive"));
    // A copy is changed, because the method and tokens of the client's own head are still needed
    // below.
    HttpHead fwd = *head;
    fwd.target = path;
    for (const char* h : {"Proxy-Connection", "Proxy-Authorization", "Proxy-Authenticate"}) fwd.remove(h);
    if (!fwd.get("Host")) fwd.headers.insert(fwd.headers.begin(), {"Host", std::string(target.substr(0, slash))});
    std::string key = os::host_port_text(t->host, t->port);
    // A kept upstream that went to another place, was closed from the controller, or was closed by
    // the server while idle is replaced.
    if (up && (up->key != key || (**up->d.conn).killed() || (up->in->buffered() == 0 && up->d.sock.peer_closed())))
      up.reset();
    if (!up) {
      auto d = open_upstream(core, proxy, "HTTP", client.peer(), *t);
      if (!d) return reply_status(client, d.error() == kRejected ? 403 : 502);
      // The reader is made afterwards because it stores the socket's address, which is final only
      // once the socket has moved into up.
      up.emplace(HttpUpstream{key, std::move(*d), nullptr});
      up->in = std::make_unique<BufReader>(up->d.sock);
    }
    ConnHandle& conn = *up->d.conn;
    // Both detach at the end of each turn, before the next one may replace the upstream.
    Attached a1(*conn, client), a2(*conn, up->d.sock);
    std::string wire = head_text(fwd);
    conn.add_up(wire.size());
    if (!up->d.sock.write_all(wire)) return reply_status(client, 502);
    // Reads one answer head from the upstream and passes it on; 0 when that failed.
    HttpHead resp;
    auto next_answer = [&]() -> int {
      auto rhead = up->in->read_head();
      if (!rhead || !*rhead) return 0;
      auto parsed = parse_response_head(**rhead);
      if (!parsed) return 0;
      conn.add_down(rhead->value().size());
      if (!client.write_all(**rhead)) return 0;
      resp = std::move(*parsed);
      return resp.status;
    };
    // A client that waits for "100 Continue" sends its body only after the server agreed.
    bool wants_continue = frame->kind != BodyKind::none && head->has_token("Expect", "100-continue");
    // Without a wait, 100 stands for "go ahead", so both cases send the body through the same
    // branch.
    int status = wants_continue ? next_answer() : 100;
    if (status == 0) return reply_status(client, 502);
    if (status == 100) {
      auto sent = copy_body(in, up->d.sock, *frame, [&](size_t n) { conn.add_up(n); });
      // A failed write means the upstream broke and the client can still be told; a failed read
      // means the client itself is gone.
      if (!sent) return sent.error() == "write" ? reply_status(client, 502) : void();
      // Interim answers pass through; the final one decides the framing.
      do status = next_answer(); while (status != 0 && status < 200 && status != 101);
      if (status == 0) return reply_status(client, 502);
    } else {
      client_close = true;  // the unsent body would stand where the next request should
    }
    if (resp.status == 101) {
      // The tunnel reads the sockets directly, so what both readers hold has to be delivered
      // first.
      std::string early = up->in->take_buffered();
      if (!early.empty() && !client.write_all(early)) return;
      std::string late = in.take_buffered();
      if (!late.empty() && !up->d.sock.write_all(late)) return;
      return tunnel(client, up->d.sock, conn);
    }
    BodyFrame rframe = response_body_frame(resp, head->method);
    auto copied = copy_body(*up->in, client, rframe, [&](size_t n) { conn.add_down(n); });
    if (!copied) return;
    // A body that runs until close has no other end mark, so the client's connection has to close
    // as well.
    if (client_close || rframe.kind == BodyKind::until_close || resp.has_token("Connection", "close")) return;
  }
}

}  // namespace

void serve_client(Core& core, os::Socket client, const std::string& proxy) {
  BufReader in(client);
  // Peeking leaves the byte in the reader, so the chosen protocol reads its message from the
  // start.
  int first = in.peek();
  if (first < 0) return;
  if (first == 5) socks5_serve(core, client, in, proxy);
  else if (first != 4) http_serve(core, client, in, proxy);  // SOCKS4 is not spoken here
}

std::vector<InboundDef> inbound_defs(const Config& cfg) {
  std::vector<InboundDef> out;
  // Port 0 means that no mixed port is opened.
  if (cfg.mixed_port != 0) out.push_back({"", cfg.mixed_host(), cfg.mixed_port, ""});
  for (auto& l : cfg.listeners) out.push_back({l.name, l.listen, l.port, l.proxy});
  return out;
}

expected<std::unique_ptr<Inbound>, std::string> Inbound::open(Core& core, const InboundDef& def) {
  // Bound before the thread starts, so a port that cannot be opened is reported to the caller.
  auto l = os::Listener::bind(def.host, def.port);
  if (!l) return unexpected(l.error());
  std::unique_ptr<Inbound> in(new Inbound(core, def, std::move(*l)));
  // The raw pointer stays valid when the unique_ptr is moved, since the object keeps its place on
  // the heap; the destructor joins the thread.
  in->thread_ = std::thread([p = in.get()] { p->accept_loop(); });
  return in;
}

Inbound::~Inbound() {
  // The shutdown makes the blocked accept fail, which ends the loop. The listener is closed only
  // after the join, when the thread no longer uses it. Clients already accepted run on.
  listener_.shutdown();
  if (thread_.joinable()) thread_.join();
  listener_.close();
}

void Inbound::set_proxy(const std::string& proxy) {
  std::lock_guard g(m_);
  def_.proxy = proxy;
}

void Inbound::accept_loop() {
  for (;;) {
    auto s = listener_.accept();
    if (!s) return;
    std::string proxy;
    {
      // Copied under the lock, as set_proxy may run on another thread. A change reaches clients
      // accepted later; earlier ones keep their copy.
      std::lock_guard g(m_);
      proxy = def_.proxy;
    }
    try {
      // The thread owns the socket and the proxy name but only refers to the core, which has to
      // outlive every client, even after this inbound is closed.
      std::thread([&core = core_, sock = std::move(*s), proxy]() mutable {
        try {
          serve_client(core, std::move(sock), proxy);
        } catch (const std::exception&) {
          // One client's fault never ends the core.
        }
      }).detach();
    } catch (const std::system_error&) {
      // Out of threads: this client is dropped, the port keeps serving.
    }
  }
}

expected<void, std::string> InboundSet::apply(const Config& cfg) {
  auto want = inbound_defs(cfg);
  auto find_open = [&](const InboundDef& def) {
    return std::find_if(open_.begin(), open_.end(),
                        [&](auto& in) { return in->def().host == def.host && in->def().port == def.port; });
  };
  // First bind what is new; a failure closes only those and leaves the running set untouched.
  std::vector<std::unique_ptr<Inbound>> fresh(want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // An empty slot in fresh marks a port that is already open, for the second loop to take over.
    if (find_open(want[i]) != open_.end()) continue;
    auto in = Inbound::open(core_, want[i]);
    if (!in) return unexpected(in.error());
    fresh[i] = std::move(*in);
  }
  std::vector<std::unique_ptr<Inbound>> next;
  for (size_t i = 0; i < want.size(); ++i) {
    if (fresh[i]) {
      next.push_back(std::move(fresh[i]));
      continue;
    }
    auto it = find_open(want[i]);
    (*it)->set_proxy(want[i].proxy);
    next.push_back(std::move(*it));
    open_.erase(it);
  }
  // With A and B open and B and C wanted, next holds B and C while A stays behind in open_; after
  // the swap A is in next and closes on return.
  open_.swap(next);
  return {};  // the inbounds no longer wanted close with `next`
}

}  // namespace qv::minicore
