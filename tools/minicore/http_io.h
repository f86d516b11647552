#pragma once
// HTTP/1.1 on blocking sockets: a buffered reader, message heads, body framing and a small server
// loop. Shared by the mixed port, the controller and the test peers.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "os/socket.h"

namespace qv::minicore {

struct Header {
  std::string name;
  std::string value;
};

struct HttpHead {
  // Request: method, target, version. Response: version, status, reason.
  std::string method, target, version;
  int status = 0;
  std::string reason;
  std::vector<Header> headers;

  // First value of the header, names compared without case.
  std::optional<std::string> get(std::string_view name) const;
  // Whether a comma-separated header (Connection, Transfer-Encoding) holds the token.
  bool has_token(std::string_view name, std::string_view token) const;
  void remove(std::string_view name);
};

// Reads a socket through a buffer, so bytes read past a head stay available for the body.
class BufReader {
 public:
  explicit BufReader(os::Socket& s) : s_(&s) {}
  // Reads up to and including the empty line that ends a head. None at a clean end of stream before
  // the first byte; an error text for a broken, cut or oversized head.
  expected<std::optional<std::string>, std::string> read_head(size_t limit = 64 * 1024);
  expected<std::string, std::string> read_line(size_t limit = 4096);
  long read_some(char* buf, size_t n);
  // The next byte without taking it; -1 at the end of stream.
  int peek();
  bool read_exact(char* buf, size_t n);
  size_t buffered() const { return buf_.size() - pos_; }
  os::Socket& socket() { return *s_; }
  // The buffered bytes, at most max of them.
  std::string take_buffered(size_t max = SIZE_MAX);

 private:
  bool fill();
  void compact();
  os::Socket* s_;
  std::string buf_;
  size_t pos_ = 0;
};

expected<HttpHead, std::string> parse_request_head(std::string_view text);
expected<HttpHead, std::string> parse_response_head(std::string_view text);
// The head as bytes on the wire, for a request or (status != 0) a response.
std::string head_text(const HttpHead& h);

enum class BodyKind { none, length, chunked, until_close };
struct BodyFrame {
  BodyKind kind = BodyKind::none;
  uint64_t length = 0;
};
expected<BodyFrame, std::string> request_body_frame(const HttpHead& h);
BodyFrame response_body_frame(const HttpHead& h, std::string_view request_method);

// Copies a body of the given framing unchanged from in to out; on_bytes is told each piece.
// A failed write answers "write"; a failed or cut read answers "read".
expected<void, std::string> copy_body(BufReader& in, os::Socket& out, BodyFrame frame,
                                      const std::function<void(size_t)>& on_bytes);
// Reads a whole body into memory, refusing more than limit bytes.
expected<std::string, std::string> read_body(BufReader& in, BodyFrame frame, size_t limit);

// Writes one piece of a chunked body ("" ends it).
bool write_chunk(os::Socket& s, std::string_view data);

std::string percent_decode(std::string_view s);
// Query "a=1&b=2" into pairs, values percent-decoded.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view q);
std::string base64_encode(std::string_view bytes);
std::string_view status_reason(int status);

// A tiny HTTP/1.1 server loop for one connection.
struct HttpRequest {
  HttpHead head;
  std::string path;   // the target before "?", not decoded
  std::string query;  // after "?", not decoded
  std::string body;
  os::Endpoint peer;
};
struct HttpReply {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<Header> headers;
  // When set, the head goes out with `headers` as given (no Content-Length added) and this writes
  // the rest; the connection closes afterwards.
  std::function<void(os::Socket&)> stream;
};
inline HttpReply make_reply(int status, std::string content_type = {}, std::string body = {}) {
  HttpReply r;
  r.status = status;
  r.content_type = std::move(content_type);
  r.body = std::move(body);
  return r;
}
using HttpHandler = std::function<HttpReply(const HttpRequest&, os::Socket&)>;
// Serves requests until the peer closes, asks to close, or a stream ends.
void serve_http(os::Socket& sock, const HttpHandler& handler, size_t max_body = 64 * 1024 * 1024);

}  // namespace qv::minicore
