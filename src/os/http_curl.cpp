#include <curl/curl.h>

#include <algorithm>
#include <exception>
#include <functional>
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
  bool redirect = false;  // this answer is a redirect that will be followed: neither head nor body is given
  bool too_large = false;
  size_t body_bytes = 0;  // of the final answer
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
  if (line.empty()) {
    // The end of a head. An interim 1xx is followed by the real one; a redirect is followed when
    // asked (300 to 398 with a location). Any other head counts as received now, before its body.
    long st = t->resp.status;
    if (st >= 100 && st < 200) return len;
    t->redirect = t->req->follow_redirects && st >= 300 && st <= 398 && t->resp.header("location");
    if (t->redirect) return len;
    // A body announced beyond the limit is refused before any of it comes.
    if (size_t max = t->req->max_body; max > 0 && st != 204 && st != 304)
      if (auto announced = t->resp.header("content-length"); announced && parse_u64(*announced).value_or(0) > max) {
        t->too_large = true;
        return 0;
      }
    try {
      if (!t->give_head()) return 0;
    } catch (...) {
      t->fault = std::current_exception();
      return 0;
    }
    return len;
  }
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after a redirect or an interim 1xx): only the last one counts.
    t->resp.headers.clear();
    t->resp.reason.clear();
    t->resp.status = 0;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      auto sp2 = rest.find(' ');
      t->resp.status = static_cast<long>(parse_u64(rest.substr(0, sp2)).value_or(0));
      if (sp2 != std::string_view::npos) t->resp.reason = std::string(trim(rest.substr(sp2 + 1)));
    }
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
  if (t->redirect) return len;  // the body of an answer that is being followed
  try {
    if (!t->give_head()) return 0;
    if (t->req->max_body && len > t->req->max_body - t->body_bytes) {
      t->too_large = true;
      return 0;
    }
    t->body_bytes += len;
    if (t->req->on_data) {
      if (!t->req->on_data(std::string_view(data, len))) {
        t->resp.stopped = true;
        return 0;
      }
      return len;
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

// libcurl before 8.7.0 percent-decodes the proxy user name and password it is given, so there they
// are handed over encoded; later versions take them as they are.
std::string proxy_credential(CURL* c, const std::string& text) {
  static const bool decodes = curl_version_info(CURLVERSION_NOW)->version_num < 0x080700;
  if (!decodes) return text;
  char* encoded = curl_easy_escape(c, text.data(), static_cast<int>(text.size()));
  std::string out = encoded ? encoded : "";
  curl_free(encoded);
  return out;
}

std::string host_for_url(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::chrono::milliseconds info_ms(CURL* c, CURLINFO what) {
  curl_off_t us = 0;
  curl_easy_getinfo(c, what, &us);
  return std::chrono::milliseconds(us / 1000);
}

// "scheme://host:port" of an address, the unit in which connections are reused and credentials kept.
std::string origin_of(const std::string& url) {
  CURLU* u = curl_url();
  std::string out;
  if (u && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char *scheme = nullptr, *host = nullptr, *port = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    out = std::string(scheme ? scheme : "") + "://" + (host ? host : "") + ":" + (port ? port : "");
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return out;
}

bool is_credential_header(const std::string& name) {
  return iequals_ascii(name, "Authorization") || iequals_ascii(name, "Cookie");
}

}  // namespace

struct ConnectionPool::Impl {
  std::mutex mu;
  size_t max_idle = 0;
  std::vector<std::pair<std::string, CURL*>> idle;  // origin of the last request, handle with its connection

  // A handle that last spoke to origin when there is one, else any idle one, else a new one.
  CURL* take(const std::string& origin) {
    {
      std::lock_guard g(mu);
      auto it = std::find_if(idle.begin(), idle.end(), [&](const auto& e) { return e.first == origin; });
      if (it == idle.end() && !idle.empty()) it = idle.begin();
      if (it != idle.end()) {
        CURL* c = it->second;
        idle.erase(it);
        curl_easy_reset(c);  // keeps the open connection
        return c;
      }
    }
    return curl_easy_init();
  }
  void give_back(CURL* c, std::string origin) {
    {
      std::lock_guard g(mu);
      if (idle.size() < max_idle) {
        idle.emplace_back(std::move(origin), c);
        return;
      }
    }
    curl_easy_cleanup(c);
  }
};

ConnectionPool::ConnectionPool(size_t max_idle) : impl_(std::make_unique<Impl>()) { impl_->max_idle = max_idle; }
ConnectionPool::~ConnectionPool() {
  for (auto& e : impl_->idle) curl_easy_cleanup(e.second);
}
size_t ConnectionPool::idle() const {
  std::lock_guard g(impl_->mu);
  return impl_->idle.size();
}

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

namespace {

// Sets the method and body of one hop.
void set_method(CURL* c, Method method, const std::string& body) {
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, nullptr);
  switch (method) {
    case Method::get: curl_easy_setopt(c, CURLOPT_HTTPGET, 1L); break;
    case Method::del:
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_name(method));
      if (body.empty()) break;
      [[fallthrough]];
    default:
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      if (method != Method::post) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method_name(method));
  }
}

std::unique_ptr<curl_slist, ListDeleter> header_list(const Headers& headers, bool with_credentials) {
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers)
    if (with_credentials || !is_credential_header(k)) list = curl_slist_append(list, (k + ": " + v).c_str());
  // Large bodies would otherwise wait for a "100 Continue" that small servers never send.
  list = curl_slist_append(list, "Expect:");
  return std::unique_ptr<curl_slist, ListDeleter>(list);
}

}  // namespace

expected<Response, std::string> request(const Request& req) {
  auto r = perform(req);
  if (!r) return unexpected(std::move(r.error().text));
  return std::move(*r);
}

expected<Response, Failure> perform(const Request& req) {
  global_init();
  std::string url = req.url;
  std::string first_origin = origin_of(url);
  CURL* handle = req.pool ? req.pool->impl().take(first_origin) : curl_easy_init();
  if (!handle) return unexpected(Failure{"cannot create an HTTP client", 0, true});
  // A pooled handle goes back with its connection; any other is closed with it.
  std::unique_ptr<CURL, std::function<void(CURL*)>> easy(handle, [&req, &url](CURL* c) {
    if (req.pool)
      req.pool->impl().give_back(c, origin_of(url));
    else
      curl_easy_cleanup(c);
  });
  CURL* c = easy.get();
  Transfer t;
  t.req = &req;
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (req.pool) {
    curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 1L);
  } else {
    // Not even the hops of a redirect share a connection: libcurl sends a request again by itself
    // when a reused one turns out dead, and a request without a pool may be one that must not repeat.
    curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  }
  if (!req.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, req.ca_file.c_str());
  if (req.connect_timeout.count() > 0)
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));

  // An empty proxy and an empty bypass list keep http_proxy, ALL_PROXY and no_proxy out.
  std::string proxy_url, proxy_user, proxy_pass;
  if (req.proxy) {
    const Proxy& p = *req.proxy;
    proxy_url = std::string(scheme_of(p.kind)) + "://" + host_for_url(p.host) + ":" + std::to_string(p.port);
    if (!p.username.empty()) {
      proxy_user = proxy_credential(c, p.username);
      proxy_pass = proxy_credential(c, p.password);
      curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, proxy_user.c_str());
      curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxy_pass.c_str());
    }
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  }
  curl_easy_setopt(c, CURLOPT_PROXY, proxy_url.c_str());
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header_line);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);

  // Redirects are followed here rather than by libcurl, which would follow a 399 too. The whole
  // request keeps one time limit over all its hops.
  Method method = req.method;
  auto deadline = Clock::now() + req.timeout;
  auto headers = header_list(req.headers, true);
  CURLcode rc = CURLE_OK;
  std::chrono::milliseconds total{0};
  int redirects = 0;
  // No answer of the request's own came; unsent only while the first hop never left.
  auto no_answer = [&](std::string text) {
    long request_bytes = 0;
    curl_easy_getinfo(c, CURLINFO_REQUEST_SIZE, &request_bytes);
    return unexpected(Failure{std::move(text), 0, redirects == 0 && (before_sending(rc) || request_bytes == 0)});
  };
  for (;;) {
    if (req.timeout.count() > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return no_answer("Timeout was reached");
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    set_method(c, method, req.body);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    t.redirect = false;
    t.last_activity = Clock::now();
    errbuf[0] = 0;
    rc = curl_easy_perform(c);
    t.resp.head_time = info_ms(c, CURLINFO_STARTTRANSFER_TIME_T);
    total += info_ms(c, CURLINFO_TOTAL_TIME_T);
    if (t.fault || rc != CURLE_OK || !t.redirect) break;
    char* next = nullptr;
    curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &next);
    if (!next) break;  // a location that does not resolve: the answer stands as it came
    if (redirects >= req.max_redirects)
      return no_answer("Number of redirects hit maximum amount: Maximum (" + std::to_string(req.max_redirects) +
                       ") redirects followed");
    ++redirects;
    std::string to = next;
    long st = t.resp.status;
    if (st == 303 || ((st == 301 || st == 302) && method == Method::post)) method = Method::get;
    // Credentials given for one server never go to another.
    if (origin_of(to) != first_origin) headers = header_list(req.headers, false);
    url = std::move(to);
    t.resp.headers.clear();
    t.resp.status = 0;
  }
  t.resp.total_time = total;
  if (t.fault) {
    easy.reset();
    std::rethrow_exception(t.fault);
  }
  // After the final answer's status line the failure is that answer's (its body broke off).
  auto fail = [&](std::string text) {
    if (t.resp.status < 200 || t.redirect) return no_answer(std::move(text));
    return unexpected(Failure{std::move(text), t.resp.status, false});
  };
  if (t.too_large) {
    auto f = fail("response body too large");
    f.error().too_large = true;
    return f;
  }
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
      easy.reset();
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
