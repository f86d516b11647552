/*
 * Reads and writes HTTP/1.x messages over blocking sockets and runs the request loop of a server
 * connection. BufReader cuts out a head and keeps what arrived behind it; the head is parsed into
 * HttpHead, the frame functions derive from it how the body ends, and copy_body or read_body
 * consumes just that body. The order matters, as a body left unread would be taken for the next
 * head. Unread bytes start at pos_ in the reader, so code that turns to the raw socket has to
 * empty the reader first.
 */
#include "http_io.h"

#include <algorithm>
#include <cstring>

#include "common/text.h"

namespace qv::minicore {
namespace {

constexpr size_t kChunk = 256 * 1024;

// Collects header lines from start up to the empty line or the end of the text. Repeated names
// stay separate entries in order of arrival. Only the first colon splits, so "Host: a:80" gives
// the value "a:80". A line without a colon, or starting with one, clears ok, and both callers then
// refuse the whole head.
std::vector<Header> parse_headers(std::string_view text, size_t start, bool* ok) {
  std::vector<Header> out;
  *ok = true;
  size_t pos = start;
  while (pos < text.size()) {
    size_t eol = text.find("\r\n", pos);
    // A last line without CRLF runs to the end of the text; pos then lands beyond the size, which
    // ends the loop.
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 2;
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      *ok = false;
      return out;
    }
    out.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return out;
}

std::optional<uint64_t> parse_hex(std::string_view s) {
  // Fifteen digits are at most 60 bits, so v cannot overflow. "1a" gives 1 * 16 + 10 = 26.
  if (s.empty() || s.size() > 15) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (d < 0) return std::nullopt;
    v = v * 16 + static_cast<uint64_t>(d);
  }
  return v;
}

// Streams exactly n bytes (or to the end when n is none) from in to the sink.
template <class Sink>
expected<void, std::string> pump(BufReader& in, std::optional<uint64_t> n, Sink&& sink) {
  std::string buf(kChunk, '\0');
  uint64_t left = n.value_or(UINT64_MAX);
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    long r = in.read_some(buf.data(), want);
    // The end of the stream is a success only when no length was given; with one it means a cut
    // body and becomes a read error.
    if (r == 0 && !n) return {};
    if (r <= 0) return unexpected(std::string("read"));
    // A sink answers false to stop the copy, whether its socket failed or, in read_body, the limit
    // was reached.
    if (!sink(std::string_view(buf.data(), static_cast<size_t>(r)))) return unexpected(std::string("write"));
    left -= static_cast<uint64_t>(r);
  }
  return {};
}

// Walks a chunked body, handing every byte of it (sizes, data, trailer) to the sink unchanged.
template <class Sink>
expected<void, std::string> walk_chunked(BufReader& in, Sink&& sink, bool raw) {
  for (;;) {
    auto line = in.read_line();
    if (!line) return unexpected(std::string("read"));
    std::string_view l = *line;
    // Extensions are cut off to get the size: "1A;x=y" gives "1A", 26 bytes.
    std::string_view size_text = l.substr(0, l.find_first_of(";\r"));
    auto size = parse_hex(trim(size_text));
    if (!size) return unexpected(std::string("read"));
    // copy_body sets raw because its receiver needs the framing too; read_body clears it and gets
    // the data bytes alone.
    if (raw && !sink(l)) return unexpected(std::string("write"));
    if (*size == 0) {
      // Trailer fields, then the empty line.
      for (;;) {
        auto t = in.read_line();
        if (!t) return unexpected(std::string("read"));
        if (raw && !sink(*t)) return unexpected(std::string("write"));
        if (*t == "\r\n" || *t == "\n") return {};
      }
    }
    auto r = pump(in, *size, sink);
    if (!r) return r;
    // The line end behind the data has to be taken here, or the next turn would read it as an
    // empty size and fail.
    auto crlf = in.read_line();
    if (!crlf) return unexpected(std::string("read"));
    if (raw && !sink(*crlf)) return unexpected(std::string("write"));
  }
}

}  // namespace

std::optional<std::string> HttpHead::get(std::string_view name) const {
  for (auto& h : headers)
    if (iequals_ascii(h.name, name)) return h.value;
  return std::nullopt;
}

bool HttpHead::has_token(std::string_view name, std::string_view token) const {
  // Goes through every header of that name, since a list may be spread over several lines.
  for (auto& h : headers) {
    if (!iequals_ascii(h.name, name)) continue;
    for (auto& part : split(h.value, ','))
      if (iequals_ascii(trim(part), token)) return true;
  }
  return false;
}

void HttpHead::remove(std::string_view name) {
  std::erase_if(headers, [&](const Header& h) { return iequals_ascii(h.name, name); });
}

bool BufReader::fill() {
  char tmp[16384];
  long r = s_->read_some(tmp, sizeof tmp);
  // The end of the stream and an error look the same to callers of fill.
  if (r <= 0) return false;
  buf_.append(tmp, static_cast<size_t>(r));
  return true;
}

void BufReader::compact() {
  if (pos_ == 0) return;
  // Drops the consumed front, so the buffer does not keep growing over a long connection.
  // Positions in buf_ noted earlier are invalid afterwards.
  buf_.erase(0, pos_);
  pos_ = 0;
}

expected<std::optional<std::string>, std::string> BufReader::read_head(size_t limit) {
  compact();
  size_t scanned = 0;
  for (;;) {
    // Resumes three bytes before the new data, because the four-byte end mark may be split between
    // two reads: with 100 bytes scanned the search starts at 97.
    size_t end = buf_.find("\r\n\r\n", scanned >= 3 ? scanned - 3 : 0);
    if (end != std::string::npos) {
      std::string head = buf_.substr(0, end + 4);
      pos_ = end + 4;
      return std::optional<std::string>(std::move(head));
    }
    scanned = buf_.size();
    if (buf_.size() > limit) return unexpected(std::string("request head too large"));
    // Noted before fill: a failure on an empty buffer is a clean end between messages, on a
    // started head it is a cut one.
    bool had = !buf_.empty();
    if (!fill()) {
      if (!had) return std::optional<std::string>();
      return unexpected(std::string("connection closed inside a head"));
    }
  }
}

expected<std::string, std::string> BufReader::read_line(size_t limit) {
  compact();
  for (;;) {
    size_t nl = buf_.find('\n', pos_);
    if (nl != std::string::npos) {
      // The line keeps its line end; walk_chunked relies on that to pass lines on unchanged.
      std::string line = buf_.substr(pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return line;
    }
    if (buffered() > limit) return unexpected(std::string("line too long"));
    if (!fill()) return unexpected(std::string("connection closed"));
  }
}

long BufReader::read_some(char* buf, size_t n) {
  // Buffered bytes go out first and the socket is left alone in that call, so a result shorter
  // than n does not mean the end of the stream.
  if (buffered() > 0) {
    size_t k = std::min(n, buffered());
    std::memcpy(buf, buf_.data() + pos_, k);
    pos_ += k;
    return static_cast<long>(k);
  }
  return s_->read_some(buf, n);
}

int BufReader::peek() {
  if (buffered() == 0 && !fill()) return -1;
  // The cast keeps bytes from 128 up positive, so none can be mistaken for -1.
  return static_cast<unsigned char>(buf_[pos_]);
}

bool BufReader::read_exact(char* buf, size_t n) {
  // With 10 bytes buffered and 16 wanted, 6 come straight from the socket. The buffered part stays
  // consumed even if that read fails.
  size_t k = std::min(n, buffered());
  std::memcpy(buf, buf_.data() + pos_, k);
  pos_ += k;
  return s_->read_exact(buf + k, n - k);
}

std::string BufReader::take_buffered(size_t max) {
  size_t n = std::min(max, buffered());
  std::string out = buf_.substr(pos_, n);
  pos_ += n;
  return out;
}

expected<HttpHead, std::string> parse_request_head(std::string_view text) {
  size_t eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  auto parts = split(line, ' ');
  // Exactly three parts are required, so a target that holds a space is refused.
  if (parts.size() != 3 || parts[0].empty() || parts[1].empty() || parts[2].rfind("HTTP/1.", 0) != 0)
    return unexpected(std::string("malformed request line"));
  HttpHead h;
  h.method = parts[0];
  h.target = parts[1];
  h.version = parts[2];
  bool ok = true;
  h.headers = parse_headers(text, eol == std::string_view::npos ? text.size() : eol + 2, &ok);
  if (!ok) return unexpected(std::string("malformed header line"));
  return h;
}

expected<HttpHead, std::string> parse_response_head(std::string_view text) {
  size_t eol = text.find("\r\n");
  std::string_view line = text.substr(0, eol);
  // The fixed offsets below need 12 characters: "HTTP/1.1 200" has its version at 0 to 7 and its
  // code at 9 to 11. A reason starts at 13.
  if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) return unexpected(std::string("malformed status line"));
  HttpHead h;
  h.version = std::string(line.substr(0, 8));
  auto code = parse_u64(line.substr(9, 3));
  if (!code || *code < 100 || *code > 999) return unexpected(std::string("malformed status line"));
  h.status = static_cast<int>(*code);
  h.reason = line.size() > 13 ? std::string(line.substr(13)) : "";
  bool ok = true;
  h.headers = parse_headers(text, eol == std::string_view::npos ? text.size() : eol + 2, &ok);
  if (!ok) return unexpected(std::string("malformed header line"));
  return h;
}

std::string head_text(const HttpHead& h) {
  std::string out;
  // A status of zero selects the request form. A missing version or reason is filled in, so a
  // status and headers are enough to build a reply.
  if (h.status != 0)
    out = (h.version.empty() ? "HTTP/1.1" : h.version) + " " + std::to_string(h.status) + " " +
          (h.reason.empty() ? std::string(status_reason(h.status)) : h.reason) + "\r\n";
  else
    out = h.method + " " + h.target + " " + (h.version.empty() ? "HTTP/1.1" : h.version) + "\r\n";
  for (auto& x : h.headers) out += x.name + ": " + x.value + "\r\n";
  out += "\r\n";
  return out;
}

expected<BodyFrame, std::string> request_body_frame(const HttpHead& h) {
  // Looked at before Content-Length, so chunked wins when both are present. An encoding without
  // chunked leaves the end of a request unknown and is refused.
  if (auto te = h.get("Transfer-Encoding")) {
    if (!h.has_token("Transfer-Encoding", "chunked")) return unexpected(std::string("unsupported transfer encoding"));
    return BodyFrame{BodyKind::chunked, 0};
  }
  if (auto cl = h.get("Content-Length")) {
    auto n = parse_u64(*cl);
    if (!n) return unexpected(std::string("bad Content-Length"));
    // A length of 0 becomes none, so callers can tell from the kind alone whether a body follows.
    return BodyFrame{*n ? BodyKind::length : BodyKind::none, *n};
  }
  return BodyFrame{};
}

BodyFrame response_body_frame(const HttpHead& h, std::string_view request_method) {
  // These answers end with their head whatever their headers say: a reply to HEAD may announce 500
  // bytes and send none, and waiting for them would hang.
  if (iequals_ascii(request_method, "HEAD") || (h.status >= 100 && h.status < 200) || h.status == 204 ||
      h.status == 304)
    return {};
  if (h.has_token("Transfer-Encoding", "chunked")) return {BodyKind::chunked, 0};
  if (auto cl = h.get("Content-Length")) {
    // An unreadable length is no error here; the body then runs until the server closes.
    if (auto n = parse_u64(*cl)) return {*n ? BodyKind::length : BodyKind::none, *n};
  }
  return {BodyKind::until_close, 0};
}

expected<void, std::string> copy_body(BufReader& in, os::Socket& out, BodyFrame frame,
                                      const std::function<void(size_t)>& on_bytes) {
  // Bytes count before the peer can see them, so a reader of the counters is never behind it.
  auto sink = [&](std::string_view piece) {
    if (on_bytes) on_bytes(piece.size());
    return out.write_all(piece);
  };
  if (frame.kind == BodyKind::none) return {};
  // The end of a chunked body shows only by parsing it, so it goes through the reader instead of
  // the direct pump below.
  if (frame.kind == BodyKind::chunked) return walk_chunked(in, sink, true);
  // What the reader holds already goes first; the rest moves socket to socket.
  uint64_t left = frame.kind == BodyKind::length ? frame.length : UINT64_MAX;
  // Only this body's bytes: a pipelined next request may sit behind it.
  std::string held = in.take_buffered(static_cast<size_t>(std::min<uint64_t>(left, SIZE_MAX)));
  // With a length of 100 and 130 bytes held, 100 are sent and 30 stay for the next message; with
  // 40 held, 60 are left for the pump.
  if (!held.empty()) {
    if (!sink(held)) return unexpected(std::string("write"));
    if (left != UINT64_MAX) left -= held.size();
  }
  if (left == 0) return {};
  // Passing the reader by works because its buffer is empty now: had it held more than this body,
  // left would be zero.
  switch (os::pump(in.socket(), out, left, on_bytes)) {
    case os::PumpEnd::done: return {};
    case os::PumpEnd::write_failed: return unexpected(std::string("write"));
    default: return unexpected(std::string("read"));
  }
}

expected<std::string, std::string> read_body(BufReader& in, BodyFrame frame, size_t limit) {
  std::string body;
  auto sink = [&](std::string_view piece) {
    // Tested before appending, so the body in memory never exceeds the limit, even when its size
    // is not known ahead.
    if (body.size() + piece.size() > limit) return false;
    body.append(piece);
    return true;
  };
  expected<void, std::string> r;
  switch (frame.kind) {
    case BodyKind::none: break;
    case BodyKind::length:
      if (frame.length > limit) return unexpected(std::string("body too large"));
      r = pump(in, frame.length, sink);
      break;
    case BodyKind::until_close: r = pump(in, std::nullopt, sink); break;
    case BodyKind::chunked: r = walk_chunked(in, sink, false); break;
  }
  // The sink fails here for one reason, the limit, so "write" is turned into the text that says
  // so.
  if (!r) return unexpected(r.error() == "write" ? std::string("body too large") : r.error());
  return body;
}

bool write_chunk(os::Socket& s, std::string_view data) {
  char size[32];
  // "hello" goes out as "5\r\nhello\r\n"; empty data gives "0\r\n\r\n", the last chunk and an
  // empty trailer.
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string out = size;
  out.append(data);
  out += "\r\n";
  return s.write_all(out);
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // "%41b" gives "Ab", while a cut "%4" or an invalid "%zz" stays as it is.
    if (s[i] == '%' && i + 2 < s.size()) {
      auto v = parse_hex(s.substr(i + 1, 2));
      if (v) {
        out.push_back(static_cast<char>(*v));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto& part : split(q, '&')) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string key = eq == std::string::npos ? part : part.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : part.substr(eq + 1);
    // Done before decoding, so an escaped plus survives: "1+2%2B3" gives "1 2+3".
    std::replace(value.begin(), value.end(), '+', ' ');
    out.emplace_back(percent_decode(key), percent_decode(value));
  }
  return out;
}

std::string base64_encode(std::string_view bytes) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Where char is signed, bytes from 128 up would otherwise be negative and spoil the shifts and
  // table indexes.
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += abc[v & 63];
  }
  // The rest is padded to four characters: "M" gives "TQ==" and "Ma" gives "TWE=".
  if (i + 1 == bytes.size()) {
    unsigned v = b(i) << 16;
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += abc[v >> 18];
    out += abc[(v >> 12) & 63];
    out += abc[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string_view status_reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "Status";
  }
}

void serve_http(os::Socket& sock, const HttpHandler& handler, size_t max_body) {
  // One reader serves the whole connection, as a request sent right behind another may already sit
  // in its buffer.
  BufReader in(sock);
  os::Endpoint peer = sock.peer();
  for (;;) {
    auto head_text_r = in.read_head();
    if (!head_text_r || !*head_text_r) return;
    auto head = parse_request_head(**head_text_r);
    auto frame = head ? request_body_frame(*head) : unexpected(head.error());
    if (!head || !frame) {
      sock.write_all("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    HttpRequest req;
    req.peer = peer;
    req.head = std::move(*head);
    size_t q = req.head.target.find('?');
    req.path = req.head.target.substr(0, q);
    if (q != std::string::npos) req.query = req.head.target.substr(q + 1);
    // Clients that ask first (curl does for large bodies) would otherwise wait a second for this.
    if (frame->kind != BodyKind::none && req.head.has_token("Expect", "100-continue") &&
        !sock.write_all("HTTP/1.1 100 Continue\r\n\r\n"))
      return;
    // Read in full before the handler runs, so the next turn starts at a new head even if the
    // handler ignores the body.
    auto body = read_body(in, *frame, max_body);
    if (!body) {
      sock.write_all("HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    req.body = std::move(*body);
    // HTTP/1.1 stays open unless told to close, HTTP/1.0 closes unless told to stay.
    bool close = req.head.has_token("Connection", "close") ||
                 (req.head.version == "HTTP/1.0" && !req.head.has_token("Connection", "keep-alive"));
    HttpReply reply = handler(req, sock);
    HttpHead out;
    out.version = "HTTP/1.1";
    out.status = reply.status;
    if (!reply.content_type.empty()) out.headers.push_back({"Content-Type", reply.content_type});
    for (auto& h : reply.headers) out.headers.push_back(h);
    if (reply.stream) {
      if (!sock.write_all(head_text(out))) return;
      if (!iequals_ascii(req.head.method, "HEAD")) reply.stream(sock);
      return;
    }
    // Even an empty body gets its length, or the client would wait for the connection to close.
    if (reply.status >= 200 && reply.status != 204 && reply.status != 304)
      out.headers.push_back({"Content-Length", std::to_string(reply.body.size())});
    if (close) out.headers.push_back({"Connection", "close"});
    std::string wire = head_text(out);
    // A reply to HEAD still announces the length of the body it leaves out.
    if (!iequals_ascii(req.head.method, "HEAD")) wire += reply.body;
    if (!sock.write_all(wire) || close) return;
  }
}

}  // namespace qv::minicore
