#include <curl/curl.h>

#include <exception>
#include <memory>
#include <mutex>

#include "common/text.h"
#include "os/http.h"

namespace qv::os::http {
namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

const char* method_name(Method m) {
  switch (m) {
    case Method::get: return "GET";
    case Method::put: return "PUT";
    case Method::patch: return "PATCH";
    case Method::post: return "POST";
    case Method::del: return "DELETE";
  }
  return "GET";
}

const char* scheme_of(ProxyKind k) {
  switch (k) {
    case ProxyKind::http: return "http";
    case ProxyKind::socks5: return "socks5";
    case ProxyKind::socks5h: return "socks5h";
  }
  return "http";
}

// What one transfer collects while libcurl runs it.
struct Transfer {
  const Request* req = nullptr;
  Response resp;
  bool head_given = false;
  bool redirect_pending = false;  // the last head was a redirect that libcurl goes on to follow
  bool too_large = false;
  bool read_timed_out = false;
  std::exception_ptr fault;
  Clock::time_point last_activity = Clock::now();
  curl_off_t last_up = 0, last_down = 0;

  // Hands the head to on_head once; false when the caller ends the transfer there.
  bool give_head() {
    if (head_given) return true;
    head_given = true;
    if (req->on_head && !req->on_head(resp)) {
      resp.stopped = true;
      return false;
    }
    return true;
  }
};

size_t on_header_line(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_activity = Clock::now();
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a redirect or an interim 1xx): only the last one counts.
    t->resp.headers.clear();
    t->resp.reason.clear();
    t->resp.status = 0;
    t->redirect_pending = false;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      t->resp.status = static_cast<long>(parse_u64(rest.substr(0, sp2)).value_or(0));
      if (sp2 != std::string_view::npos) t->resp.reason = std::string(trim(rest.substr(sp2 + 1)));
    }
    return len;
  }
  if (line.empty()) {
    long st = t->resp.status;
    t->redirect_pending = t->req->follow_redirects && st >= 300 && st < 400 && t->resp.header("Location");
    return len;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0)
    t->resp.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->last_activity = Clock::now();
  try {
    if (!t->give_head()) return 0;
    if (t->req->on_data) {
      if (!t->req->on_data(std::string_view(data, len))) {
        t->resp.stopped = true;
        return 0;
      }
      return len;
    }
    if (t->req->max_body && t->resp.body.size() + len > t->req->max_body) {
      t->too_large = true;
      return 0;
    }
    t->resp.body.append(data, len);
    return len;
  } catch (...) {
    t->fault = std::current_exception();
    return 0;
  }
}

int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  auto now = Clock::now();
  if (dlnow != t->last_down || ulnow != t->last_up) {
    t->last_down = dlnow;
    t->last_up = ulnow;
    t->last_activity = now;
  }
  auto limit = t->req->read_timeout;
  if (limit.count() > 0 && now - t->last_activity > limit) {
    t->read_timed_out = true;
    return 1;
  }
  return 0;
}

// Failures before the request could leave: nothing reached the server.
bool before_sending(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
      return true;
    default:
      return false;
  }
}
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string host_for_url(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::chrono::milliseconds info_ms(CURL* c, CURLINFO what) {
  curl_off_t us = 0;
  curl_easy_getinfo(c, what, &us);
  return std::chrono::milliseconds(us / 1000);
}

}  // namespace

class ConnectionPool {
 public:
  explicit ConnectionPool(size_t max_idle) : max_idle_(max_idle) {}
  ~ConnectionPool() {
    for (CURL* c : idle_) curl_easy_cleanup(c);
  }
  // A handle with its cached connection when one is idle.
  CURL* take() {
    {
      std::lock_guard g(mu_);
      if (!idle_.empty()) {
        CURL* c = idle_.back();
        idle_.pop_back();
        return c;
      }
    }
    return curl_easy_init();
  }
  // Its options (pointing into the finished request) are cleared; its connection stays.
  void give(CURL* c) {
    curl_easy_reset(c);
    {
      std::lock_guard g(mu_);
      if (idle_.size() < max_idle_) return idle_.push_back(c);
    }
    curl_easy_cleanup(c);
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> idle_;
  size_t max_idle_;
};

std::shared_ptr<ConnectionPool> make_connection_pool(size_t max_idle) {
  return std::make_shared<ConnectionPool>(max_idle);
}

namespace {

// The request's handle: back to its pool afterwards (unless the transfer faulted), else closed.
struct Easy {
  std::shared_ptr<ConnectionPool> pool;
  CURL* c = nullptr;
  explicit Easy(std::shared_ptr<ConnectionPool> p) : pool(std::move(p)) { c = pool ? pool->take() : curl_easy_init(); }
  ~Easy() { release(true); }
  void release(bool keep) {
    if (!c) return;
    if (pool && keep) pool->give(c);
    else curl_easy_cleanup(c);
    c = nullptr;
  }
};

}  // namespace

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals_ascii(k, name)) return v;
  return std::nullopt;
}

expected<Proxy, std::string> parse_proxy_address(std::string_view address) {
  Proxy p;
  auto sep = address.find("://");
  if (sep == std::string_view::npos) return unexpected(std::string("proxy address has no scheme"));
  std::string scheme = ascii_lower(address.substr(0, sep));
  if (scheme == "http") p.kind = ProxyKind::http;
  else if (scheme == "socks5") p.kind = ProxyKind::socks5;
  else if (scheme == "socks5h") p.kind = ProxyKind::socks5h;
  else return unexpected("unsupported proxy scheme " + scheme);
  std::string_view rest = address.substr(sep + 3);
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.find_first_of("@/?# \t\r\n") != std::string_view::npos)
    return unexpected(std::string("proxy address may hold only host and port"));
  std::string_view host = rest, port;
  if (rest.starts_with('[')) {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return unexpected(std::string("proxy address has an unclosed '['"));
    host = rest.substr(1, close - 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return unexpected(std::string("proxy address has junk after the host"));
      port = after.substr(1);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (host.find(':') != std::string_view::npos)
      return unexpected(std::string("IPv6 proxy hosts need brackets"));
  }
  if (host.empty()) return unexpected(std::string("proxy address has no host"));
  p.host = std::string(host);
  if (port.empty() && rest.find(':') == std::string_view::npos) {
    p.port = p.kind == ProxyKind::http ? 80 : 1080;
  } else {
    auto n = port.empty() || port[0] == '+' ? std::nullopt : parse_u64(port);
    if (!n || *n == 0 || *n > 65535) return unexpected(std::string("proxy port is invalid"));
    p.port = static_cast<uint16_t>(*n);
  }
  return p;
}

expected<Response, std::string> request(const Request& req) {
  auto r = perform(req);
  if (!r) return unexpected(std::move(r.error().text));
  return std::move(*r);
}

expected<Response, Failure> perform(const Request& req) {
  global_init();
  Easy easy(req.pool);
  if (!easy.c) return unexpected(Failure{"cannot create an HTTP client", 0, true});
  CURL* c = easy.c;
  Transfer t;
  t.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // One cached connection per pooled handle, so the pool's size bounds the idle connections.
  if (req.pool) curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!req.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.ca_file.c_str());
  if (req.follow_redirects) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
  }
  if (req.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  if (req.timeout.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));

  // An empty proxy and an empty bypass list keep http_proxy, ALL_PROXY and no_proxy out.
  std::string proxy_url;
  if (req.proxy) {
    const Proxy& p = *req.proxy;
    proxy_url = std::string(scheme_of(p.kind)) + "://" + host_for_url(p.host) + ":" + std::to_string(p.port);
    if (!p.username.empty()) {
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, p.username.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, p.password.c_str());
    }
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }
  curl_easy_setopt(c, CURLOPT_PROXY, proxy_url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");

  switch (req.method) {
    case Method::get: curl_easy_setopt(c, CURLOPT_HTTPGET, 1L); break;
    case Method::del:
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_name(req.method));
      if (req.body.empty()) break;
      [[fallthrough]];
    default:
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
      if (req.method != Method::post) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_name(req.method));
  }

  curl_slist* list = nullptr;
  for (const auto& [k, v] : req.headers) list = curl_slist_append(list, (k + ": " + v).c_str());
  // Large bodies would otherwise wait for a "100 Continue" that small servers never send.
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, ListDeleter> header_list(list);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  t.last_activity = Clock::now();
  CURLcode rc = curl_easy_perform(c);
  t.resp.head_time = info_ms(c, CURLINFO_STARTTRANSFER_TIME_T);
  t.resp.total_time = info_ms(c, CURLINFO_TOTAL_TIME_T);
  if (t.fault) {
    easy.release(false);
    std::rethrow_exception(t.fault);
  }
  auto fail = [&](std::string text) {
    long request_bytes = 0;
    curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &request_bytes);
    Failure f{std::move(text), t.resp.status, before_sending(rc) || request_bytes == 0};
    // An interim answer or a redirect being followed is no answer of the request's own.
    if (f.status < 200 || t.redirect_pending) f.status = 0;
    return unexpected(std::move(f));
  };
  if (t.too_large) return fail("response body too large");
  if (t.read_timed_out) return fail("read timed out: no data for " + std::to_string(req.read_timeout.count()) + " ms");
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.resp.stopped)) {
    std::string text = curl_easy_strerror(rc);
    if (errbuf[0] && text != errbuf) text += std::string(": ") + errbuf;
    return fail(std::move(text));
  }
  if (!t.resp.stopped) {
    // A body-less answer still shows its head to a streaming caller.
    try {
      t.give_head();
    } catch (...) {
      easy.release(false);
      throw;
    }
  }
  if (req.fail_on_error_status && t.resp.status >= 400) {
    std::string text = "HTTP status " + std::to_string(t.resp.status);
    if (!t.resp.reason.empty()) text += " " + t.resp.reason;
    return unexpected(Failure{std::move(text), t.resp.status, false});
  }
  return std::move(t.resp);
}

}  // namespace qv::os::http
