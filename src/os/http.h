#pragma once
// One blocking HTTP/1.1 request with its own time-outs and its own proxy setting (libcurl underneath).
//
// A request opens its own connection unless it names a ConnectionPool, and never picks up a proxy
// from the environment: the proxy is exactly the one given, or none. Only http and https are spoken, redirects included;
// TLS certificates are verified. Proxy credentials travel apart from any URL.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/expected.h"

namespace qv::os::http {

enum class Method { get, put, patch, post, del };

enum class ProxyKind {
  http,    // HTTP proxy (CONNECT for https targets)
  socks5,  // SOCKS5, target names resolved here
  socks5h  // SOCKS5, target names resolved by the proxy
};

struct Proxy {
  ProxyKind kind = ProxyKind::http;
  std::string host;
  uint16_t port = 0;
  std::string username;  // sent only when not empty
  std::string password;
};

// "http://host:port", "socks5://host:port" or "socks5h://host:port" (IPv6 hosts in brackets). No
// credentials, path or query; the error says what is wrong without repeating the text.
expected<Proxy, std::string> parse_proxy_address(std::string_view address);

using Headers = std::vector<std::pair<std::string, std::string>>;

// Keeps the connections of up to max_idle finished requests open, so later requests through the
// same pool to the same server reuse them. Shared between threads; a request holds its connection
// alone while it runs.
class ConnectionPool {
 public:
  explicit ConnectionPool(size_t max_idle);
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  // Connections kept open now.
  size_t idle() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

struct Response {
  long status = 0;
  std::string reason;  // the status line's reason phrase, "" when none
  Headers headers;     // of the final response, names as received
  std::string body;    // empty when the body went to on_data
  bool stopped = false;  // on_head or on_data ended the transfer
  std::chrono::milliseconds head_time{0};   // from the start to the first byte of the answer
  std::chrono::milliseconds total_time{0};

  // First header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

struct Request {
  Method method = Method::get;
  std::string url;
  Headers headers;   // e.g. {"Authorization", "Bearer ..."}, {"Content-Type", "application/json"}
  std::string body;  // sent with every method but GET when not empty

  // Zero means "no limit of this kind" (the connect time-out then falls back to libcurl's own).
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds timeout{0};       // the whole request, answer included
  std::chrono::milliseconds read_timeout{0};  // longest silence once connected (about 1 s coarse)

  std::optional<Proxy> proxy;  // none: a direct connection, whatever the environment says

  // Followed: answers 300 to 398 with a location header, at most max_redirects of them. Credential
  // headers (Authorization, Cookie) are not sent on to another server.
  bool follow_redirects = false;
  int max_redirects = 5;

  // None: a new connection for every hop (redirects included), closed at its end, so libcurl never
  // sends the request a second time on a kept connection that turns out dead.
  ConnectionPool* pool = nullptr;

  // A status of 400 or more fails the request with "HTTP status {code} {reason}".
  bool fail_on_error_status = false;

  // Longest body taken, whether collected into Response::body or handed to on_data. A longer one,
  // or a Content-Length that announces one, ends the transfer there and fails with "response body
  // too large" (Failure::too_large), so no caller holds more than this. Zero: no limit.
  std::size_t max_body = 0;

  // Extra trust anchors (PEM file) in place of the system's, for test servers.
  std::string ca_file;

  // Streaming: on_head sees the final response's status and headers as soon as they arrive, before
  // any of its body; on_data
  // gets the body piece by piece instead of Response::body. Either returns false to end the transfer
  // there, which is no failure (Response::stopped is set).
  std::function<bool(const Response& head)> on_head;
  std::function<bool(std::string_view chunk)> on_data;
};

// Why a request failed, and how far it got.
struct Failure {
  std::string text;  // the client's description: connection, time-out, TLS, protocol, body, status
  long status = 0;   // the final answer's status when its status line had arrived; 0: no answer came
  bool unsent = false;  // the request never left: name resolution, connection or TLS handshake failed
  bool too_large = false;  // the answer's body was longer than max_body
};

// Fails with the client's description of what went wrong (connection, time-out, TLS, protocol, or
// the status when fail_on_error_status is set). An exception thrown by a callback ends the transfer
// and is rethrown once the connection is closed.
expected<Response, Failure> perform(const Request& req);
// perform() with the description alone.
expected<Response, std::string> request(const Request& req);

}  // namespace qv::os::http
