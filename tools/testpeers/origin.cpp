/*
 * Accepts connections on one thread and serves each on a detached thread of its own, so a long
 * download does not hold up other clients. Each request is counted, then answered by its path
 * alone, whatever the method. Large bodies are generated while they are sent and never held whole
 * in memory.
 */
#include "origin.h"

#include <algorithm>

#include "common/json.h"
#include "common/text.h"
#include "http_io.h"

namespace qv::testpeers {
namespace {

using minicore::HttpReply;
using minicore::HttpRequest;
using minicore::make_reply;

HttpReply download(uint64_t bytes) {
  HttpReply r;
  r.content_type = "application/octet-stream";
  r.headers.push_back({"Content-Length", std::to_string(bytes)});
  // Writes blocks of at most 256 KiB: 300000 bytes go out as 262144 and then 37856. A failed write
  // ends the stream early.
  r.stream = [bytes](os::Socket& s) {
    static const std::string block(256 * 1024, 'x');
    uint64_t left = bytes;
    while (left > 0) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
      if (!s.write_all(std::string_view(block.data(), n))) return;
      left -= n;
    }
  };
  return r;
}

HttpReply answer(const HttpRequest& req) {
  if (req.path == "/generate_204") return make_reply(204);
  if (req.path == "/line/" || req.path == "/line") return make_reply(200, "text/plain; charset=utf-8", req.peer.ip + "\n");
  if (req.path == "/1MB.zip") return download(1024 * 1024);
  if (req.path == "/__down") {
    // The first "bytes" value that parses wins; if it is absent or none parses, the loop falls
    // through to the 400.
    for (auto& [k, v] : minicore::parse_query(req.query))
      if (k == "bytes")
        if (auto n = parse_u64(v)) return download(*n);
    return make_reply(400, "text/plain", "bytes missing\n");
  }
  if (req.path == "/echo") {
    json headers = json::array();
    for (auto& h : req.head.headers) headers.push_back(json::array({h.name, h.value}));
    json body = {{"method", req.head.method}, {"target", req.head.target}, {"headers", headers},
                 {"body_bytes", req.body.size()}, {"peer", req.peer.ip}};
    return make_reply(200, "application/json", json_compact(body));
  }
  return make_reply(404, "text/plain", "not found\n");
}

}  // namespace

expected<std::unique_ptr<Origin>, std::string> Origin::start(const std::string& ip, uint16_t port) {
  auto l = os::Listener::bind(ip, port);
  if (!l) return unexpected(l.error());
  std::unique_ptr<Origin> o(new Origin());
  o->ip_ = ip;
  o->listener_ = std::move(*l);
  // Read back from the listener, because with port 0 the real number exists only after binding.
  o->port_ = o->listener_.port();
  o->thread_ = std::thread([p = o.get()] { p->accept_loop(); });
  return o;
}

Origin::~Origin() {
  // Shutting the listener down makes accept() fail, which ends accept_loop(); joining first would
  // wait forever.
  listener_.shutdown();
  if (thread_.joinable()) thread_.join();
}

std::string Origin::url(const std::string& path) const { return "http://" + os::host_port_text(ip_, port_) + path; }

void Origin::accept_loop() {
  for (;;) {
    auto s = listener_.accept();
    if (!s) return;
    std::thread([this, sock = std::move(*s)]() mutable {
      // An exception leaving a thread's function would terminate the whole process, so here it
      // ends just this connection.
      try {
        minicore::serve_http(sock, [this](const HttpRequest& req, os::Socket&) {
          ++requests_;
          return answer(req);
        });
      } catch (const std::exception&) {
      }
    }).detach();
  }
}

}  // namespace qv::testpeers
