// The HTTP client wrapper against loopback servers: methods and bodies, status handling, time-outs,
// streaming with an early stop, proxies (never from the environment), protocols and TLS checks.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <thread>

#include "common/test_env.h"
#include "os/http.h"
#include "local_server.h"
#include "rig.h"

namespace qv::os::http {
namespace {
using namespace std::chrono_literals;

using rig::Running;

// Registers the shared routes and must be called before the server starts running. Most tests read
// the /echo answer, whose four fields are method, body, Content-Type and Authorization, joined by
// bars: a bare GET gives "GET|||", so an unexpected header or a changed method shows up in one
// comparison.
void add_routes(httplib::Server& s) {
  auto echo = [](const httplib::Request& r, httplib::Response& w) {
    w.status = r.has_param("status") ? std::stoi(r.get_param_value("status")) : 200;
    w.set_header("X-Echo", "yes");
    // A 204 answer carries no body, so the handler leaves before setting one.
    if (w.status == 204) return;
    w.set_content(r.method + "|" + r.body + "|" + r.get_header_value("Content-Type") + "|" +
                      r.get_header_value("Authorization"),
                  "text/plain");
  };
  s.Get("/echo", echo);
  s.Put("/echo", echo);
  s.Patch("/echo", echo);
  s.Post("/echo", echo);
  s.Delete("/echo", echo);
  s.Get("/slow", [](const httplib::Request&, httplib::Response& w) {
    // Must stay well above the client's time-out and the time bound in the test that uses it, or a
    // client that simply waited would pass.
    std::this_thread::sleep_for(1500ms);
    w.set_content("late", "text/plain");
  });
  s.Get("/big", [](const httplib::Request&, httplib::Response& w) {
    w.set_content(std::string(100000, 'x'), "text/plain");
  });
  // Chunked, without end: only the client can stop it.
  s.Get("/endless", [](const httplib::Request&, httplib::Response& w) {
    // httplib calls the provider again for as long as it returns true. The write fails once the
    // client has gone, and that false ends the handler.
    w.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
      static const std::string block(64 * 1024, 'x');
      return sink.write(block.data(), block.size());
    });
  });
  // One line every 50 ms; with ?stall after the first line, silence until the client gives up.
  s.Get("/stream", [](const httplib::Request& r, httplib::Response& w) {
    bool stall = r.has_param("stall");
    w.set_chunked_content_provider("application/json", [stall](size_t, httplib::DataSink& sink) {
      // The loop stays inside one provider call and ends on a failed write, or on the stall branch
      // at i == 1, after {"n":0} has gone out.
      for (int i = 0;; ++i) {
        if (stall && i == 1) {
          // The silence has to outlast the client's read time-out of 1000 ms and the 2800 ms bound
          // in the stall test.
          std::this_thread::sleep_for(3000ms);
          return false;
        }
        std::string line = "{\"n\":" + std::to_string(i) + "}\n";
        if (!sink.write(line.data(), line.size())) return false;
        std::this_thread::sleep_for(50ms);
      }
    });
  });
  s.Get("/redirect", [](const httplib::Request& r, httplib::Response& w) {
    w.set_redirect(r.get_param_value("to"), 302);
  });
  // /hop/N redirects N times before it reaches /echo.
  s.Get(R"(/hop/(\d+))", [](const httplib::Request& r, httplib::Response& w) {
    int n = std::stoi(r.matches[1]);
    // Reaching /hop/0 still costs one more redirect: /hop/2 leads to /hop/1, /hop/0 and then
    // /echo, three redirects in all. The redirect limit test counts on this.
    w.set_redirect(n == 0 ? "/echo" : "/hop/" + std::to_string(n - 1), 302);
  });
}

TEST(Http, MethodsSendBodyAndHeadersAndReadTheAnswer) {
  httplib::Server srv;
  add_routes(srv);
  // Declared after the server it refers to, so it is destroyed first. The other tests keep the
  // same order.
  Running run(srv);
  struct Case {
    Method m;
    const char* name;
    std::string body;
  };
  // PUT comes twice, the second time with an empty body, which must arrive as an empty field and
  // still as a PUT.
  for (const Case& c : {Case{Method::get, "GET", ""}, Case{Method::put, "PUT", R"({"payload":"x"})"},
                        Case{Method::patch, "PATCH", R"({"mode":"rule"})"},
                        Case{Method::post, "POST", R"({"a":1})"}, Case{Method::del, "DELETE", ""},
                        Case{Method::put, "PUT", ""}}) {
    Request req;
    req.method = c.m;
    req.url = run.url("/echo");
    req.body = c.body;
    req.headers = {{"Authorization", "Bearer s3cret"}, {"Content-Type", "application/json"}};
    req.timeout = 3s;
    auto r = request(req);
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->status, 200) << c.name;
    EXPECT_EQ(r->body, std::string(c.name) + "|" + c.body + "|application/json|Bearer s3cret");
    // The server sends X-Echo; finding it as x-ECHO shows that the look-up ignores case. A header
    // that is absent gives an empty optional, not an empty string.
    EXPECT_EQ(r->header("x-ECHO").value_or(""), "yes");
    EXPECT_FALSE(r->header("X-Missing"));
  }
}

TEST(Http, ErrorStatusIsAnAnswerOrAFailureAsAsked) {
  httplib::Server srv;
  add_routes(srv);
  Running run(srv);
  Request req;
  req.url = run.url("/echo?status=404");
  // By default a 404 is a successful call whose status the caller reads. With fail_on_error_status
  // the same answer becomes an error that carries the code and the reason phrase.
  auto plain = request(req);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->status, 404);
  EXPECT_EQ(plain->reason, "Not Found");

  req.fail_on_error_status = true;
  auto failed = request(req);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "HTTP status 404 Not Found");

  // fail_on_error_status is still on here, so this also shows that a 204 without a body does not
  // count as an error.
  req.url = run.url("/echo?status=204");
  auto empty = request(req);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->status, 204);
  EXPECT_EQ(empty->body, "");
}

TEST(Http, TimeOutsAndRefusedConnectionsFailWithTheClientsText) {
  httplib::Server srv;
  add_routes(srv);
  Running run(srv);
  Request req;
  req.url = run.url("/slow");
  req.timeout = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  auto r = request(req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("Timeout"), std::string::npos) << r.error();
  // The route answers after 1500 ms, so ending below 1200 ms proves that the 300 ms limit cut the
  // request short.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1200ms);

  // A port that was just free: nothing listens there.
  int closed = 0;
  {
    httplib::Server probe;
    // The temporary Running lives until the end of this statement: the port is read while the
    // server is up, and the server is gone before the request is made.
    closed = Running(probe).port;
  }
  req.url = "http://127.0.0.1:" + std::to_string(closed) + "/";
  req.timeout = 2s;
  auto refused = request(req);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("connect"), std::string::npos) << refused.error();
}

TEST(Http, StreamingSeesTheHeadThenChunksAndCanStop) {
  httplib::Server srv;
  add_routes(srv);
  Running run(srv);
  Request req;
  req.url = run.url("/stream");
  // No total time-out is set, as the stream has no end. Lines come every 50 ms, far inside the
  // read limit, so the callback is what ends the transfer.
  req.connect_timeout = 2s;
  req.read_timeout = 6s;
  long head_status = 0;
  std::string got;
  req.on_head = [&](const Response& h) {
    head_status = h.status;
    return h.header("content-type").value_or("") == "application/json";
  };
  req.on_data = [&](std::string_view chunk) {
    got += chunk;
    // Returning false asks for the stop once the third line is complete. A chunk may hold more or
    // less than a line, so newlines are counted over all the text so far, and the check below
    // compares only its beginning.
    return std::count(got.begin(), got.end(), '\n') < 3;
  };
  auto r = request(req);
  ASSERT_TRUE(r) << r.error();
  // A stop by the caller is a success with stopped set, not an error. The body stays empty because
  // the data went to on_data.
  EXPECT_TRUE(r->stopped);
  EXPECT_EQ(head_status, 200);
  EXPECT_TRUE(got.starts_with("{\"n\":0}\n{\"n\":1}\n{\"n\":2}\n")) << got;
  EXPECT_EQ(r->body, "");

  // on_head alone can refuse the answer before any body.
  got.clear();
  // on_data from the first request is still set, so an empty got shows that it was never called
  // after the head was refused.
  req.on_head = [](const Response&) { return false; };
  auto refused = request(req);
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_TRUE(refused->stopped);
  EXPECT_EQ(got, "");
}

TEST(Http, ReadTimeOutEndsASilentStreamAfterWhatArrived) {
  httplib::Server srv;
  add_routes(srv);
  Running run(srv);
  Request req;
  req.url = run.url("/stream?stall=1");
  // This limits the silence between pieces of data, not the whole transfer. The first line arrives
  // at once and is delivered, then 1000 ms without data end the request with an error.
  req.read_timeout = 1000ms;
  std::string got;
  req.on_data = [&](std::string_view chunk) {
    got += chunk;
    return true;
  };
  auto t0 = std::chrono::steady_clock::now();
  auto r = request(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read timed out: no data for 1000 ms");
  EXPECT_EQ(got, "{\"n\":0}\n");
  // The server would end its silence after 3000 ms; finishing earlier shows that the client gave
  // up by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2800ms);
}

TEST(Http, BodyLimitAndCallbackFaults) {
  httplib::Server srv;
  add_routes(srv);
  Running run(srv);
  Request req;
  req.url = run.url("/big");
  req.max_body = 1000;
  auto r = request(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "response body too large");
  // The body is exactly 100000 bytes long, so the limit is inclusive.
  req.max_body = 100000;
  ASSERT_TRUE(request(req));

  req.on_data = [](std::string_view) -> bool { throw std::runtime_error("boom"); };
  // An exception from the callback comes out of request() as itself instead of turning into an
  // error result.
  EXPECT_THROW(request(req), std::runtime_error);
}

TEST(Http, TheBodyLimitEndsTheTransferWhereverTheBodyGoes) {
  httplib::Server srv;
  add_routes(srv);
  Running run(srv);
  // Pairs a body of announced length with one of unknown length, each both collected and streamed,
  // because the limit has to hold on all of these paths.
  struct Case {
    const char* path;
    size_t max_body;
    bool streamed;
    bool too_large;
  } cases[] = {
      {"/big", 1000, false, true},         // announced beyond the limit
      {"/big", 1000, true, true},
      {"/endless", 100000, false, true},   // no length: stopped once past the limit
      {"/endless", 100000, true, true},
      {"/big", 100000, false, false},      // exactly the limit
      {"/big", 100000, true, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.max_body) + (c.streamed ? " streamed" : ""));
    Request req;
    req.url = run.url(c.path);
    req.max_body = c.max_body;
    req.timeout = 10s;  // a transfer the limit does not stop ends here
    size_t streamed = 0;
    if (c.streamed)
      req.on_data = [&](std::string_view chunk) {
        streamed += chunk.size();
        return true;
      };
    // perform() is used instead of request() because its error is a structure with text, too_large
    // and status, where request() gives the text alone.
    auto r = perform(req);
    if (!c.too_large) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(c.streamed ? streamed : r->body.size(), 100000u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "response body too large");
    EXPECT_TRUE(r.error().too_large);
    // The status is kept in the error, since the head had arrived before the body was refused.
    EXPECT_EQ(r.error().status, 200);
    // The callback must never be handed bytes beyond the limit, even when a received block crosses
    // it. For collected bodies the counter simply stays 0.
    EXPECT_LE(streamed, c.max_body);
    if (std::string(c.path) == "/big") {
      EXPECT_EQ(streamed, 0u) << "the announced length alone refuses it";
    }
  }
}

// A stand-in proxy: answers every absolute-form request itself and records what it saw.
struct FakeProxy {
  httplib::Server srv;
  // Atomic because the server's thread counts while the test's thread reads it without taking mu.
  std::atomic<int> hits{0};
  std::string last_target, last_auth;
  std::mutex mu;
  FakeProxy() {
    // Returning Handled ends the processing before any route is looked up, so an origin's answer
    // and "via-proxy" cannot be confused.
    srv.set_pre_routing_handler([this](const httplib::Request& r, httplib::Response& w) {
      std::lock_guard lk(mu);
      ++hits;
      last_target = r.target;
      last_auth = r.get_header_value("Proxy-Authorization");
      w.set_content("via-proxy", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
  }
};

TEST(Http, EnvironmentProxiesNeverApplyAndTheGivenOneAlways) {
  test::TestEnv env;
  httplib::Server origin;
  add_routes(origin);
  Running run(origin);
  FakeProxy fake;
  Running prun(fake.srv);
  std::string fake_url = prun.url("");
  for (const char* var : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"})
    ::setenv(var, fake_url.c_str(), 1);
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);

  Request req;
  req.url = run.url("/echo");
  req.timeout = 3s;
  auto direct = request(req);
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->body, "GET|||");
  // Two independent signs of a direct request: the origin's echo came back, and the proxy counted
  // nothing.
  EXPECT_EQ(fake.hits.load(), 0);

  // The given proxy is used even for a host that no_proxy lists, with its credentials as Basic auth.
  auto proxy = parse_proxy_address(fake_url);
  ASSERT_TRUE(proxy) << proxy.error();
  proxy->username = "u";
  // The colon inside the password is deliberate. Basic credentials split at the first colon, so
  // "u:p:w" still means user u with password p:w.
  proxy->password = "p:w";
  req.proxy = *proxy;
  auto via = request(req);
  ASSERT_TRUE(via) << via.error();
  EXPECT_EQ(via->body, "via-proxy");
  EXPECT_EQ(fake.hits.load(), 1);
  // A plain http request through a proxy names the full URL as its target, not just the path.
  EXPECT_EQ(fake.last_target, req.url);
  EXPECT_EQ(fake.last_auth, "Basic dTpwOnc=");  // base64("u:p:w")
}

TEST(Http, ProxyAddressesParse) {
  struct Case {
    const char* text;
    bool ok;
    ProxyKind kind;
    const char* host;
    uint16_t port;
  };
  // The accepted forms show that the scheme ignores case, one trailing slash is allowed, http
  // defaults to port 80, and an IPv6 host needs brackets that are then dropped ("[::1]" gives
  // "::1"). Refused are a missing or foreign scheme, credentials in the address, an empty host or
  // port, a path, and ports outside 1 to 65535, such as 0 and 70000.
  for (const Case& c : {
           Case{"http://127.0.0.1:17890", true, ProxyKind::http, "127.0.0.1", 17890},
           Case{"HTTP://proxy.lan:8080/", true, ProxyKind::http, "proxy.lan", 8080},
           Case{"socks5://1.2.3.4:1080", true, ProxyKind::socks5, "1.2.3.4", 1080},
           Case{"socks5h://[::1]:1081", true, ProxyKind::socks5h, "::1", 1081},
           Case{"http://host", true, ProxyKind::http, "host", 80},
           Case{"127.0.0.1:8080", false, {}, "", 0},
           Case{"ftp://h:21", false, {}, "", 0},
           Case{"http://u:p@h:80", false, {}, "", 0},
           Case{"http://h:0", false, {}, "", 0},
           Case{"http://h:70000", false, {}, "", 0},
           Case{"http://h:", false, {}, "", 0},
           Case{"http://:80", false, {}, "", 0},
           Case{"http://h:80/path", false, {}, "", 0},
           Case{"http://::1:80", false, {}, "", 0},
       }) {
    auto p = parse_proxy_address(c.text);
    ASSERT_EQ(p.has_value(), c.ok) << c.text;
    // A refused address holds no value, so the fields below must not be read.
    if (!c.ok) continue;
    EXPECT_EQ(p->kind, c.kind) << c.text;
    EXPECT_EQ(p->host, c.host) << c.text;
    EXPECT_EQ(p->port, c.port) << c.text;
  }
}

TEST(Http, OnlyHttpAndHttpsAreSpokenRedirectsIncluded) {
  httplib::Server srv;
  add_routes(srv);
  Running run(srv);
  Request req;
  req.timeout = 3s;
  req.url = "file:///etc/hostname";
  EXPECT_FALSE(request(req));

  // The first request is an allowed http one, so the scheme has to be checked again for the
  // redirect's target.
  req.url = run.url("/redirect?to=file:///etc/hostname");
  req.follow_redirects = true;
  auto to_file = request(req);
  ASSERT_FALSE(to_file);

  req.url = run.url("/redirect?to=/echo");
  auto followed = request(req);
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->status, 200);
  // A Location without scheme and host is resolved against the server that sent it.
  EXPECT_EQ(followed->body, "GET|||");

  req.follow_redirects = false;
  auto kept = request(req);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->status, 302);

  req.follow_redirects = true;
  // /hop/2 takes three redirects up to /echo: a limit of 2 fails, a limit of 3 is just enough.
  req.max_redirects = 2;
  req.url = run.url("/hop/2");
  EXPECT_FALSE(request(req));
  req.max_redirects = 3;
  EXPECT_TRUE(request(req));
}

// A stalled body after a complete head still counts as an answer that began, as callers tell a failed
// request from a failed download by it.
TEST(Http, TheHeadCountsAsReceivedWhenTheHeadersArrive) {
  httplib::Server srv;
  srv.Get("/stall", [](const httplib::Request&, httplib::Response& w) {
    w.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink&) {
      // Nothing is written during these 1500 ms, so the client's 500 ms limit expires after the
      // headers and before the first byte of the body.
      std::this_thread::sleep_for(1500ms);
      return false;
    });
  });
  Running run(srv);
  Request req;
  req.url = run.url("/stall");
  req.timeout = 500ms;
  long head_status = 0;
  req.on_head = [&](const Response& h) {
    head_status = h.status;
    return true;
  };
  req.on_data = [](std::string_view) { return true; };
  auto r = request(req);
  ASSERT_FALSE(r);
  // on_head ran although the request as a whole failed, which is how a caller can tell the two
  // apart.
  EXPECT_EQ(head_status, 200);
}

TEST(Http, RedirectsAre300To398AndCredentialsStayWithTheirServer) {
  httplib::Server srv, other;
  add_routes(srv);
  add_routes(other);
  // Builds a redirect by hand from the code and to parameters, so that a Location can be sent with
  // statuses that set_redirect is not normally used for, such as 304 and 399.
  auto to = [](const httplib::Request& r, httplib::Response& w) {
    w.status = std::stoi(r.get_param_value("code"));
    w.set_header("Location", r.get_param_value("to"));
    if (w.status != 304) w.set_content("moved", "text/plain");  // a 304 has no body
  };
  srv.Get("/to", to);
  srv.Post("/to", to);
  Running run(srv), run_other(other);
  Request req;
  req.timeout = 3s;
  req.follow_redirects = true;
  req.headers = {{"Authorization", "Bearer s3cret"}};
  struct Case {
    int code;
    Method method;
    std::string body;  // of the final answer
    long status;
  };
  // Every code here up to 398 is followed when it has a Location, even 304, while 399 is returned
  // as it is. After 302 and 303 a POST goes on as a GET without its body; 307 and 308 repeat the
  // POST with body b and its content type.
  for (const Case& c : {
           Case{300, Method::get, "GET|||Bearer s3cret", 200},
           Case{301, Method::get, "GET|||Bearer s3cret", 200},
           Case{304, Method::get, "GET|||Bearer s3cret", 200},
           Case{398, Method::get, "GET|||Bearer s3cret", 200},
           Case{399, Method::get, "moved", 399},
           Case{302, Method::post, "GET|||Bearer s3cret", 200},
           Case{303, Method::post, "GET|||Bearer s3cret", 200},
           Case{307, Method::post, "POST|b|application/x-www-form-urlencoded|Bearer s3cret", 200},
           Case{308, Method::post, "POST|b|application/x-www-form-urlencoded|Bearer s3cret", 200},
       }) {
    req.url = run.url("/to?code=" + std::to_string(c.code) + "&to=/echo");
    req.method = c.method;
    req.body = c.method == Method::post ? "b" : "";
    auto r = request(req);
    ASSERT_TRUE(r) << c.code << ": " << r.error();
    EXPECT_EQ(r->status, c.status) << c.code;
    EXPECT_EQ(r->body, c.body) << c.code;
  }
  // To another server the request goes on without its credentials.
  req.method = Method::get;
  req.body.clear();
  req.url = run.url("/to?code=302&to=" + run_other.url("/echo"));
  auto away = request(req);
  ASSERT_TRUE(away) << away.error();
  // The last field is empty: Authorization was dropped, whereas the redirects above, which stayed
  // on one server, kept it.
  EXPECT_EQ(away->body, "GET|||");
}

// Connections of a pool are reused for the same server, and at most max_idle of them stay open.
TEST(Http, APoolKeepsAtMostItsIdleConnections) {
  httplib::Server srv;
  srv.set_keep_alive_timeout(1);
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  srv.Get("/port", [](const httplib::Request& r, httplib::Response& w) {
    // The client's port identifies the connection: two requests that report the same number shared
    // one.
    w.set_content(std::to_string(r.remote_port), "text/plain");
  });
  srv.Get("/six", [&](const httplib::Request&, httplib::Response& w) {
    std::unique_lock g(mu);
    ++inside;
    cv.notify_all();
    // Holds each request until six are inside, so none can reuse another's connection and six are
    // open at once. The 3 s cap keeps a failing run from hanging and lies below the client's 5 s
    // time-out.
    cv.wait_for(g, 3s, [&] { return inside >= 6; });
    w.set_content("ok", "text/plain");
  });
  Running run(srv);
  ConnectionPool pool(4);
  auto port_of = [&](ConnectionPool* p) {
    Request req;
    req.url = run.url("/port");
    req.timeout = 3s;
    req.pool = p;
    auto r = request(req);
    EXPECT_TRUE(r) << r.error();
    return r ? r->body : "";
  };
  std::string first = port_of(&pool);
  EXPECT_EQ(port_of(&pool), first);
  EXPECT_EQ(port_of(&pool), first);
  // Three requests in a row used one connection, which went back to the pool after each of them.
  EXPECT_EQ(pool.idle(), 1u);
  // Without a pool each request opens its own connection, so the ports differ.
  EXPECT_NE(port_of(nullptr), port_of(nullptr));

  std::vector<std::thread> six;
  for (int i = 0; i < 6; ++i)
    six.emplace_back([&] {
      Request req;
      req.url = run.url("/six");
      req.timeout = 5s;
      req.pool = &pool;
      auto r = request(req);
      EXPECT_TRUE(r && r->body == "ok") << (r ? r->body : r.error());
    });
  for (auto& t : six) t.join();
  // Six connections came back, the pool of 4 kept four, and the other two were closed. The count
  // is taken after the joins, when all requests have ended.
  EXPECT_EQ(pool.idle(), 4u);
}

TEST(Http, TlsCertificatesAreVerified) {
  test::TestEnv env;
  auto cert = env.root() / "cert.pem", key = env.root() / "key.pem";
  rig::make_test_cert(cert, key);
  httplib::SSLServer srv(cert.c_str(), key.c_str());
  ASSERT_TRUE(srv.is_valid());
  add_routes(srv);
  Running run(srv);
  Request req;
  req.url = run.url("/echo", "https");
  req.timeout = 3s;
  // No ca_file is set yet, so the test certificate has no trusted issuer and the handshake has to
  // fail.
  auto untrusted = request(req);
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();
  // The server's own certificate now serves as the trust anchor. Nothing else changes between the
  // two requests, so the trust decision alone explains the different results.
  req.ca_file = cert.string();
  auto trusted = request(req);
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_EQ(trusted->body, "GET|||");
}


// Real proxy peers: the origin names the address the request arrived from, and each proxy leaves
// from its own loopback address, so the answer shows which way the request went.
TEST(HttpProxies, Socks5WithCredentialsPassedApart) {
  test::TestEnv env;
  auto origin = testpeers::Origin::start("127.0.0.1");
  auto socks = rig::start_microsocks("127.0.0.3", "127.0.0.3", "u", "p@ss:w");
  ASSERT_TRUE(origin && socks);
  Request req;
  req.url = (*origin)->url("/line/?fields=query");
  req.timeout = 5s;
  for (ProxyKind kind : {ProxyKind::socks5, ProxyKind::socks5h}) {
    // The credentials are passed as separate fields, so the @ and : in the password need no
    // escaping as they would inside an address.
    req.proxy = Proxy{kind, "127.0.0.3", (*socks)->port(), "u", "p@ss:w"};
    auto r = request(req);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->body, "127.0.0.3\n");
  }
  req.proxy->password = "wrong";
  auto refused = request(req);
  ASSERT_FALSE(refused);
  // An error text may end up in a log or on screen, so it must not repeat the password that was
  // tried.
  EXPECT_EQ(refused.error().find("wrong"), std::string::npos) << refused.error();
}

TEST(HttpProxies, HttpProxyWithBasicAuthForHttpAndHttps) {
  test::TestEnv env;
  auto origin = testpeers::Origin::start("127.0.0.1");
  auto proxy = rig::start_tinyproxy("127.0.0.4", "u", "secret-pw");
  ASSERT_TRUE(origin && proxy);
  Request req;
  req.url = (*origin)->url("/line/?fields=query");
  req.timeout = 5s;
  req.proxy = Proxy{ProxyKind::http, "127.0.0.4", (*proxy)->port(), "u", "secret-pw"};
  auto r = request(req);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "127.0.0.4\n");

  req.proxy->password = "";
  req.proxy->username = "";
  auto unauth = request(req);
  ASSERT_TRUE(unauth) << unauth.error();
  // For plain http the proxy's refusal is an ordinary answer with status 407, not a failed
  // request.
  EXPECT_EQ(unauth->status, 407);

  // https goes through CONNECT, with the certificate still checked end to end.
  auto cert = env.root() / "cert.pem", key = env.root() / "key.pem";
  rig::make_test_cert(cert, key);
  httplib::SSLServer tls(cert.c_str(), key.c_str());
  add_routes(tls);
  Running run(tls);
  req.url = run.url("/echo", "https");
  req.proxy = Proxy{ProxyKind::http, "127.0.0.4", (*proxy)->port(), "u", "secret-pw"};
  // Trust is given to the origin's certificate, and the handshake runs through the tunnel with the
  // origin itself, so the proxy needs no certificate.
  req.ca_file = cert.string();
  auto secure = request(req);
  ASSERT_TRUE(secure) << secure.error();
  EXPECT_EQ(secure->body, "GET|||");
}

}  // namespace
}  // namespace qv::os::http
