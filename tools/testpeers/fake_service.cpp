// The fake service's wire: listeners, the per-connection request loop, recording, one-shot faults,
// the recording proxy and the control endpoint.
#include "fake_service.h"

#include <chrono>

#include "common/text.h"

namespace qv::testpeers {
namespace {

using minicore::BufReader;
using minicore::HttpHead;
using minicore::HttpRequest;
using namespace std::chrono_literals;

// 256 MiB, the limit serve hands to read_body; a failed read ends the connection without an
// answer.
constexpr size_t kMaxBody = 256u << 20;
// Same order as slots in start: one index picks both the name and the port, so reordering one
// alone would bind roles to the wrong ports.
constexpr std::string_view kRoles[] = {"account", "resource", "update", "proxy", "control"};

uint64_t wall_ms() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

bool loopback_host(std::string_view host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.starts_with("127.");
}

// "host:port" into its parts; port 0 when it has none or a bad one.
std::pair<std::string, uint16_t> split_authority(std::string_view a) {
  // The last colon splits, so "[::1]:8080" gives "[::1]" and 8080, while "[::1]" alone ends in ']'
  // and gets port 0.
  auto colon = a.rfind(':');
  if (colon == std::string_view::npos || a.ends_with(']')) return {std::string(a), 0};
  auto port = parse_u64(a.substr(colon + 1));
  // The range check comes before the cast, which would otherwise turn 70000 into 4464.
  return {std::string(a.substr(0, colon)), static_cast<uint16_t>(port && *port <= 65535 ? *port : 0)};
}

// The first n bytes of a generated body: prefix, then "x" as far as needed; never all in memory.
// Chunked: each piece as one chunk, then the last chunk.
bool write_generated(os::Socket& sock, std::string_view prefix, uint64_t n, bool chunked = false) {
  static const std::string block(64 * 1024, 'x');
  auto put = [&](std::string_view piece) {
    // An empty piece is skipped as a success: written as a chunk it would be the last chunk and
    // end the body before the filler.
    return piece.empty() || (chunked ? minicore::write_chunk(sock, piece) : sock.write_all(piece));
  };
  // Clipping the prefix to n keeps the subtraction below from wrapping. With n = 70000 and a
  // 10-byte prefix, 69990 bytes are left, sent as 65536 and then 4454; with n = 3, "hello" goes
  // out as "hel" and nothing follows.
  prefix = prefix.substr(0, static_cast<size_t>(std::min<uint64_t>(n, prefix.size())));
  if (!put(prefix)) return false;
  for (uint64_t left = n - prefix.size(); left > 0;) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
    if (!put(std::string_view(block.data(), piece))) return false;
    left -= piece;
  }
  return !chunked || minicore::write_chunk(sock, "");
}

// The result becomes serve's go_on: false means a write failed and the connection must end.
bool write_answer(os::Socket& sock, const HttpRequest& req, const Answer& a) {
  HttpHead out;
  out.version = "HTTP/1.1";
  out.status = a.status;
  if (!a.content_type.empty()) out.headers.push_back({"Content-Type", a.content_type});
  for (auto& h : a.headers) out.headers.push_back(h);
  uint64_t length = a.stream_bytes ? *a.stream_bytes : a.body.size();
  bool has_body = a.status >= 200 && a.status != 204 && a.status != 304;
  if (has_body) out.headers.push_back({"Content-Length", std::to_string(length)});
  if (!sock.write_all(minicore::head_text(out))) return false;
  // HEAD gets the Content-Length a GET would get, but no body bytes, which the client would take
  // for the start of the next answer.
  if (!has_body || iequals_ascii(req.head.method, "HEAD")) return true;
  if (!a.stream_bytes) return sock.write_all(a.body);
  return write_generated(sock, a.stream_prefix, length);
}

// An answer written up to `send` bytes of its body (of the length it announces), then left there.
void write_cut(os::Socket& sock, Answer a, size_t send) {
  std::string body = std::move(a.body);
  a.body.clear();
  a.stream_bytes.reset();
  HttpHead out;
  out.status = a.status;
  out.headers.push_back({"Content-Type", a.content_type});
  // The full size is announced whatever is sent: a 10-byte body with send = 4 leaves the client
  // waiting for 6 more bytes until apply_fault closes the socket.
  out.headers.push_back({"Content-Length", std::to_string(body.size())});
  sock.write_all(minicore::head_text(out) + body.substr(0, std::min(send, body.size())));
}

json record_of(uint64_t seq, const std::string& server, const HttpRequest& req, const std::string& target, bool via_proxy) {
  json headers = json::array();
  for (auto& h : req.head.headers) headers.push_back({h.name, h.value});
  return {{"seq", seq},
          {"server", server},
          {"method", req.head.method},
          {"target", target},
          {"path", req.path},
          {"query", req.query},
          {"headers", headers},
          {"body", valid_utf8(req.body) ? json(req.body) : json()},
          {"body_b64", minicore::base64_encode(req.body)},
          {"body_size", req.body.size()},
          {"via_proxy", via_proxy},
          {"peer", os::host_port_text(req.peer.ip, req.peer.port)},
          {"at_ms", wall_ms()}};
}

// The body a fault gives: a string as it is, any other JSON value as compact JSON.
Answer fault_answer(const json& f) {
  Answer a;
  a.status = f.value("status", 200);
  const json body = f.value("body", json(""));
  a.body = body.is_string() ? body.get<std::string>() : json_compact(body);
  // The default type follows the body: text for a string or a missing body, JSON for anything
  // else.
  a.content_type = f.value("content_type", body.is_string() ? "text/plain; charset=utf-8" : "application/json");
  if (f.contains("headers") && f["headers"].is_object())
    for (auto& [k, v] : f["headers"].items()) a.headers.push_back({k, v.is_string() ? v.get<std::string>() : v.dump()});
  return a;
}

}  // namespace

// Works in two passes: all five ports are bound first, then the threads start. ports_ is complete
// before any thread runs, which is why role_of_port and control can read it without racing a
// writer. If a bind fails, the destructor cleans up the listeners bound so far, which have no
// thread yet.
expected<std::unique_ptr<FakeService>, std::string> FakeService::start(const std::string& ip, Ports ports) {
  std::unique_ptr<FakeService> s(new FakeService());
  s->ip_ = ip;
  s->state_ = default_state();
  uint16_t* slots[] = {&ports.account, &ports.resource, &ports.update, &ports.proxy, &ports.control};
  for (size_t i = 0; i < std::size(kRoles); ++i) {
    auto l = os::Listener::bind(ip, *slots[i]);
    if (!l) return unexpected(std::string(kRoles[i]) + " port: " + l.error());
    *slots[i] = l->port();
    auto entry = std::make_unique<Listening>();
    entry->role = kRoles[i];
    entry->listener = std::move(*l);
    s->listening_.push_back(std::move(entry));
  }
  s->ports_ = ports;
  // The threads keep plain pointers; these stay valid because the service and each Listening live
  // on the heap and don't move when the vector or the returned pointer does.
  for (auto& l : s->listening_) l->thread = std::thread([p = s.get(), l = l.get()] { p->accept_loop(*l); });
  return s;
}

FakeService::~FakeService() {
  // Listeners are shut down before any join, since accept_loop returns only once accept fails.
  for (auto& l : listening_) l->listener.shutdown();
  for (auto& l : listening_)
    if (l->thread.joinable()) l->thread.join();
}

void FakeService::accept_loop(Listening& l) {
  for (;;) {
    auto s = l.listener.accept();
    if (!s) return;
    // One thread per connection, so a client held in a delay or stall fault doesn't keep others,
    // such as the control endpoint's, from being accepted.
    std::thread([this, role = l.role, sock = std::move(*s)]() mutable {
      try {
        serve(std::move(sock), role);
      } catch (const std::exception&) {
      }
    }).detach();
  }
}

// Proxy and control ports give "" as well, so a proxied request that names them gets serve's 502.
std::string FakeService::role_of_port(uint16_t port) const {
  if (port == ports_.account) return "account";
  if (port == ports_.resource) return "resource";
  if (port == ports_.update) return "update";
  return "";
}

void FakeService::serve(os::Socket sock, const std::string& role) {
  BufReader in(sock);
  os::Endpoint peer = sock.peer();
  for (;;) {
    auto text = in.read_head();
    // A failed read and a client that closed between requests both end the loop without an answer.
    if (!text || !*text) return;
    auto head = minicore::parse_request_head(**text);
    // A bad head passes its error on to frame, so the test below covers both. After the 400 the
    // connection ends, as the start of the next request can't be known.
    auto frame = head ? minicore::request_body_frame(*head) : unexpected(head.error());
    if (!head || !frame) return (void)sock.write_all("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    HttpRequest req;
    req.peer = peer;
    req.head = std::move(*head);
    if (role == "proxy" && iequals_ascii(req.head.method, "CONNECT")) {
      record("proxy", req, false);
      return tunnel(sock, in, req.head.target);
    }
    std::string server = role, target = req.head.target;
    bool via_proxy = false;
    if (ascii_lower(target.substr(0, 7)) == "http://") {
      // Absolute form: a proxy's request, served by whichever of our servers it names.
      size_t slash = target.find('/', 7);
      auto [host, port] = split_authority(std::string_view(target).substr(7, slash == std::string::npos ? std::string::npos : slash - 7));
      server = loopback_host(host) ? role_of_port(port) : "";
      target = slash == std::string::npos ? "/" : target.substr(slash);
      via_proxy = true;
    } else if (role == "proxy") {
      // A request to the proxy without an absolute URL names no server and gets the 502 below.
      server = "";
    } else {
      std::lock_guard g(mu_);
      // A tunnelled request reaches the server's port like a direct one. It is recognised by its
      // peer port, which is the local port of the tunnel's outgoing socket, or by a Via header.
      via_proxy = tunnel_ports_.contains(peer.port) || req.head.get("Via").has_value();
    }
    size_t q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.query = target.substr(q + 1);
    // A client that sent Expect may hold its body back until it sees the 100, so this must come
    // before read_body.
    if (frame->kind != minicore::BodyKind::none && req.head.has_token("Expect", "100-continue") &&
        !sock.write_all("HTTP/1.1 100 Continue\r\n\r\n"))
      return;
    auto body = minicore::read_body(in, *frame, kMaxBody);
    if (!body) return;
    req.body = std::move(*body);
    bool go_on;
    if (role == "control") go_on = write_answer(sock, req, control(req));
    else if (server.empty()) go_on = write_answer(sock, req, error_reply(502, "BAD_GATEWAY", "不是本服务的地址"));
    else go_on = answer(sock, server, req, via_proxy);
    if (!go_on || req.head.has_token("Connection", "close")) return;
  }
}

// Takes over the connection after CONNECT and returns when both directions have ended; serve reads
// no further requests from it.
void FakeService::tunnel(os::Socket& client, BufReader& in, const std::string& authority) {
  auto [host, port] = split_authority(authority);
  auto up = loopback_host(host) && port ? os::Socket::connect(host, port, 3s)
                                        : unexpected(std::string("only loopback targets"));
  if (!up) return (void)client.write_all("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
  uint16_t local = up->local().port;
  {
    std::lock_guard g(mu_);
    // Registered before the client is told 200, so serve finds the port when the first tunnelled
    // request arrives.
    tunnel_ports_.insert(local);
  }
  // Bytes the client sent right behind its CONNECT may already sit in the BufReader; they must go
  // up before the pump reads the socket, or they would be lost.
  if (client.write_all("HTTP/1.1 200 Connection established\r\n\r\n") && up->write_all(in.take_buffered())) {
    // Each direction closes only the write side it fed, so one side can finish while the other
    // still sends. The thread uses up and client by reference and must be joined before they go.
    std::thread down([&] {
      os::pump(*up, client, UINT64_MAX, nullptr);
      client.shutdown_write();
    });
    os::pump(client, *up, UINT64_MAX, nullptr);
    up->shutdown_write();
    down.join();
  }
  std::lock_guard g(mu_);
  // Done while up is still open, so the system can't give the port to a direct connection that
  // would then count as proxied.
  tunnel_ports_.erase(local);
}

void FakeService::record(const std::string& server, const HttpRequest& req, bool via_proxy) {
  std::lock_guard g(mu_);
  // Numbering and appending share one lock, so records_ stays in seq order. Neither DELETE
  // /requests nor /reset sets seq_ back.
  records_.push_back(record_of(++seq_, server, req, req.head.target, via_proxy));
}

// Faults for the exact path win over those for "*", and one request uses up at most one. With
// times = 2 the front fault serves two requests and is then removed; zero or less still serves
// one.
std::optional<json> FakeService::take_fault(const std::string& server, const std::string& path) {
  std::lock_guard g(mu_);
  for (const std::string& key : {path, std::string("*")}) {
    auto it = faults_.find({server, key});
    if (it == faults_.end() || it->second.empty()) continue;
    Fault& f = it->second.front();
    // Copied before the pop, which destroys the element f refers to.
    json what = f.what;
    if (--f.left <= 0) it->second.pop_front();
    return what;
  }
  return std::nullopt;
}

bool FakeService::answer(os::Socket& sock, const std::string& server, HttpRequest& req, bool via_proxy) {
  record(server, req, via_proxy);
  // Hops are handled before take_fault, so following a redirect chain doesn't use up a "*" fault.
  if (req.path.starts_with("/__hop/")) {
    std::string location;
    {
      std::lock_guard g(mu_);
      auto it = chains_.find(req.path.substr(7));
      if (it == chains_.end()) return write_answer(sock, req, error_reply(404, "NO_CHAIN", "没有这条跳转"));
      // With count = 3, apply_fault sends the first redirect and stores left = 2. The first hop
      // lowers it to 1 and points to itself again, the second reaches 0 and points to the final
      // target: three redirects in all.
      location = --it->second.left > 0 ? req.path : it->second.final_target;
    }
    Answer a;
    a.status = 302;
    a.headers.push_back({"Location", location});
    return write_answer(sock, req, a);
  }
  if (auto f = take_fault(server, req.path)) return apply_fault(sock, server, req, *f);
  Answer a;
  {
    std::lock_guard g(mu_);
    // route works on the shared state_, so it needs the lock; the answer is written after release,
    // so a slow client doesn't block other requests.
    a = route(state_, server, req);
  }
  return write_answer(sock, req, a);
}

bool FakeService::apply_fault(os::Socket& sock, const std::string& server, const HttpRequest& req, const json& f) {
  std::string kind = f.value("kind", "status");
  // What delay, cut and stall build on: the scripted answer if the fault has a "status", else the
  // real route, whose changes to state_ then happen even if the client never gets the whole
  // answer.
  auto normal = [&] {
    if (f.contains("status")) return fault_answer(f);
    std::lock_guard g(mu_);
    return route(state_, server, req);
  };
  if (kind == "status") return write_answer(sock, req, fault_answer(f));
  if (kind == "delay") {
    std::this_thread::sleep_for(std::chrono::milliseconds(f.value("ms", 1000)));
    return write_answer(sock, req, normal());
  }
  if (kind == "close") {
    sock.shutdown_both();
    return false;
  }
  if (kind == "cut" || kind == "stall") {
    Answer a = normal();
    // By default cut sends half the body, 4 bytes of 9, and stall sends the head alone.
    size_t send = f.value("send", kind == "cut" ? a.body.size() / 2 : 0);
    write_cut(sock, a, send);
    if (kind == "stall") std::this_thread::sleep_for(std::chrono::milliseconds(f.value("ms", 60000)));
    sock.shutdown_both();
    return false;
  }
  if (kind == "redirect") {
    std::string target = req.path + (req.query.empty() ? "" : "?" + req.query);
    // Without "to" the client is sent back to the same path and query, where it meets the next
    // queued fault or, if none is left, the normal answer.
    std::string final_target = f.value("to", target);
    int count = f.value("count", 1);
    Answer a;
    a.status = f.value("status", 302);
    {
      std::lock_guard g(mu_);
      std::string id = std::to_string(next_chain_++);
      chains_[id] = Chain{count - 1, final_target};
      a.headers.push_back({"Location", count > 1 ? "/__hop/" + id : final_target});
    }
    return write_answer(sock, req, a);
  }
  if (kind == "stream") {
    Answer a;
    a.status = f.value("status", 200);
    a.content_type = f.value("content_type", "application/octet-stream");
    uint64_t bytes = f.value("bytes", uint64_t{0});
    a.stream_prefix = f.value("prefix", "");
    if (f.contains("cut_at")) {
      // Announces every byte, sends cut_at of them, then closes.
      HttpHead out;
      out.status = a.status;
      out.headers = {{"Content-Type", a.content_type}, {"Content-Length", std::to_string(bytes)}};
      if (sock.write_all(minicore::head_text(out)))
        write_generated(sock, a.stream_prefix, std::min(bytes, f.value("cut_at", uint64_t{0})));
      sock.shutdown_both();
      return false;
    }
    if (f.value("chunked", false)) {
      HttpHead out;
      out.status = a.status;
      out.headers = {{"Content-Type", a.content_type}, {"Transfer-Encoding", "chunked"}};
      // No length is announced here, so the connection can go on only if the last chunk was
      // written; otherwise the client couldn't tell where the body ends.
      bool ok = sock.write_all(minicore::head_text(out)) && write_generated(sock, a.stream_prefix, bytes, true);
      if (!ok) sock.shutdown_both();
      return ok;
    }
    a.stream_bytes = bytes;
    return write_answer(sock, req, a);
  }
  return write_answer(sock, req, error_reply(500, "BAD_FAULT", "未知的故障种类：" + kind));
}

Answer FakeService::control(const HttpRequest& req) {
  const std::string& m = req.head.method;
  // Text that isn't JSON yields a value that is no object, which the POST branches below reject
  // with 400.
  json body = json_parse_or_discarded(req.body);
  std::lock_guard g(mu_);
  auto ok = [](json v) {
    Answer a;
    a.body = json_compact(v);
    return a;
  };
  if (req.path == "/requests" && m == "GET") {
    std::string only;
    for (auto& [k, v] : minicore::parse_query(req.query))
      if (k == "server") only = v;
    json out = json::array();
    for (auto& r : records_)
      if (only.empty() || r["server"] == only) out.push_back(r);
    return ok({{"requests", out}});
  }
  if (req.path == "/requests" && m == "DELETE") {
    records_ = json::array();
    return ok({{"ok", true}});
  }
  if (req.path == "/faults" && m == "POST") {
    // is_object must come first, as value() throws on anything else. The null default makes a
    // missing key fail is_string too.
    if (!body.is_object() || !body.value("server", json()).is_string() || !body.value("path", json()).is_string())
      return error_reply(400, "BAD_FAULT", "需要 server 和 path");
    // Appended, so faults for the same server and path take effect in the order they were posted.
    faults_[{body["server"].get<std::string>(), body["path"].get<std::string>()}].push_back(
        Fault{body, body.value("times", 1)});
    return ok({{"ok", true}});
  }
  if (req.path == "/faults" && m == "DELETE") {
    faults_.clear();
    return ok({{"ok", true}});
  }
  if (req.path == "/state" && m == "GET") return ok(state_);
  if (req.path == "/state" && m == "POST") {
    if (!body.is_object()) return error_reply(400, "BAD_STATE", "需要 JSON 对象");
    // Merge patch: objects merge key by key, null removes a key, and arrays are replaced whole.
    state_.merge_patch(body);
    return ok(state_);
  }
  // next_chain_ keeps counting, so an old hop address gets 404 instead of landing in a newer
  // chain. tunnel_ports_ stays too, as open tunnels still own their entries.
  if (req.path == "/reset" && m == "POST") {
    state_ = default_state();
    records_ = json::array();
    faults_.clear();
    chains_.clear();
    return ok({{"ok", true}});
  }
  if (req.path == "/ports")
    return ok({{"account", ports_.account}, {"resource", ports_.resource}, {"update", ports_.update},
               {"proxy", ports_.proxy}, {"control", ports_.control}});
  return error_reply(404, "NOT_FOUND", "没有这个控制接口");
}

}  // namespace qv::testpeers
