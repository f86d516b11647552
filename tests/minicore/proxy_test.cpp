// The mixed port and the listeners against real peers: HTTP proxy (absolute-form, CONNECT,
// keep-alive, streaming bodies), SOCKS5, upstream socks5/http proxies with credentials, chains.
#include <gtest/gtest.h>

#include <thread>

#include "common/test_env.h"
#include "http_io.h"
#include "rig.h"

namespace qv::rig {
namespace {

using testpeers::Origin;

// Gives a test its own TestEnv and an origin on 127.0.0.1. The cores are locals of the test
// bodies, so they are torn down before the origin and the environment they work against.
class MixedPort : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so the tests use origin without
  // checking it.
  void SetUp() override {
    auto o = Origin::start("127.0.0.1");
    ASSERT_TRUE(o) << o.error();
    origin = std::move(*o);
  }
  // ASSERT_ macros need a void function, so a failed start is recorded with EXPECT and handed back
  // as null. Callers therefore assert the pointer before using it.
  std::unique_ptr<Minicore> core(json cfg) {
    auto m = Minicore::start(std::move(cfg));
    EXPECT_TRUE(m) << m.error();
    return m ? std::move(*m) : nullptr;
  }
  // The address the origin saw, asked through a proxy URL.
  std::string exit_ip(const std::string& proxy, const std::string& url = "") {
    // Folds the outcome into one string so that a single comparison covers both cases. Success
    // gives the first line of the body, and the whole body if it has no newline. Any other status
    // gives "status N " plus the error text, so a 502 with an empty error reads "status 502 " with
    // a trailing space.
    HttpOptions o;
    o.proxy = proxy;
    auto r = http(url.empty() ? origin->url("/line/?fields=query") : url, o);
    if (r.status != 200) return "status " + std::to_string(r.status) + " " + r.error;
    return r.body.substr(0, r.body.find('\n'));
  }
  test::TestEnv env;
  std::unique_ptr<Origin> origin;
};

TEST_F(MixedPort, SpeaksHttpConnectAndSocks5) {
  auto m = core(json{{"rules", {"MATCH,DIRECT"}}});
  ASSERT_TRUE(m);
  std::string port = std::to_string(m->mixed_port());
  EXPECT_EQ(exit_ip("http://127.0.0.1:" + port), "127.0.0.1");
  // With tunnel set, the plain http request travels inside a CONNECT instead of being sent in
  // absolute form. The body is compared whole here, so the newline that exit_ip would cut off is
  // part of the expected text.
  HttpOptions tunnel;
  tunnel.proxy = m->proxy_url();
  tunnel.tunnel = true;
  EXPECT_EQ(http(origin->url("/line/"), tunnel).body, "127.0.0.1\n");
  // With socks5h the proxy resolves the host name, with socks5 the client does. The origin's host
  // is an IP literal, so both must reach it from the same address.
  EXPECT_EQ(exit_ip("socks5h://127.0.0.1:" + port), "127.0.0.1");
  EXPECT_EQ(exit_ip("socks5://127.0.0.1:" + port), "127.0.0.1");
  HttpOptions head;
  head.method = "HEAD";
  head.proxy = m->proxy_url();
  EXPECT_EQ(http(origin->url("/generate_204"), head).status, 204);
  // Nothing listens there: a dial failure is a 502.
  EXPECT_EQ(http("http://127.0.0.1:" + std::to_string(free_port()) + "/", head).status, 502);
}

// Speaks raw HTTP over one client connection, because the test must control the exact bytes and
// send several requests without waiting for answers.
TEST_F(MixedPort, KeepAliveRequestsGoOutInOriginFormWithoutProxyHeaders) {
  auto m = core(json::object());
  ASSERT_TRUE(m);
  auto s = os::Socket::connect("127.0.0.1", m->mixed_port(), std::chrono::seconds(2));
  ASSERT_TRUE(s);
  s->set_timeouts(std::chrono::seconds(5), std::chrono::seconds(5));
  std::string host = os::host_port_text(origin->ip(), origin->port());
  // The absolute-form target and the two Proxy- headers are meant for the proxy. The origin echoes
  // what it received, which must be "/echo?x=1" with no Proxy- header left.
  std::string req = "GET " + origin->url("/echo?x=1") + " HTTP/1.1\r\nHost: " + host +
                    "\r\nProxy-Connection: keep-alive\r\nProxy-Authorization: Basic dTpw\r\nX-Keep: yes\r\n\r\n";
  // Two chunks of 5 and 6 bytes, "hello" and " world", so the origin must count 11 body bytes. The
  // bytes after the zero chunk already belong to the next request.
  std::string post = "POST " + origin->url("/echo") + " HTTP/1.1\r\nHost: " + host +
                     "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  std::string put = "PUT " + origin->url("/echo") + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 3\r\n\r\nabc";
  // Pipelined: all requests are sent before the first answer is read.
  ASSERT_TRUE(s->write_all(req + post + put + req));
  // One reader serves all four answers, so whatever it has read ahead of one answer stays
  // available for the next.
  minicore::BufReader in(*s);
  std::vector<json> answers;
  for (int i = 0; i < 4; ++i) {
    auto head = in.read_head();
    ASSERT_TRUE(head && *head);
    auto h = minicore::parse_response_head(**head);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, 200);
    // The request method matters for framing because an answer to HEAD carries no body. None of
    // these requests is a HEAD, so "GET" frames the POST and PUT answers correctly too. A body may
    // be up to 1 MiB.
    auto body = minicore::read_body(in, minicore::response_body_frame(*h, "GET"), 1 << 20);
    ASSERT_TRUE(body);
    answers.push_back(json::parse(*body));
  }
  // Answers must come back in the order the requests were sent: GET, POST, PUT, GET.
  EXPECT_EQ(answers[0]["target"], "/echo?x=1");
  EXPECT_EQ(answers[1]["body_bytes"], 11);
  EXPECT_EQ(answers[2]["body_bytes"], 3);
  EXPECT_EQ(answers[3]["method"], "GET");
  // rfind with position 0 is a prefix test: it returns 0 when the header name starts with "Proxy-"
  // and npos otherwise.
  for (auto& h : answers[0]["headers"]) EXPECT_NE(h[0].get<std::string>().rfind("Proxy-", 0), 0u) << h;
  EXPECT_EQ(origin->requests(), 4u);
}

// The client holds its body back until the interim 100 arrives. A core that waited for the body
// first would leave both ends waiting, and read_head would fail once the 5 s timeout ran out.
TEST_F(MixedPort, ExpectContinueIsRelayedBeforeTheBody) {
  auto m = core(json::object());
  ASSERT_TRUE(m);
  auto s = os::Socket::connect("127.0.0.1", m->mixed_port(), std::chrono::seconds(2));
  ASSERT_TRUE(s);
  s->set_timeouts(std::chrono::seconds(5), std::chrono::seconds(5));
  ASSERT_TRUE(s->write_all("POST " + origin->url("/echo") + " HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                           "Content-Length: 4\r\n\r\n"));
  minicore::BufReader in(*s);
  auto interim = in.read_head();
  ASSERT_TRUE(interim && *interim);
  EXPECT_EQ(minicore::parse_response_head(**interim)->status, 100);
  // The body goes out after the 100 has been read; its 4 bytes match the Content-Length already
  // announced.
  ASSERT_TRUE(s->write_all("abcd"));
  auto head = in.read_head();
  ASSERT_TRUE(head && *head);
  auto h = minicore::parse_response_head(**head);
  ASSERT_TRUE(h);
  auto body = minicore::read_body(in, minicore::response_body_frame(*h, "POST"), 1 << 20);
  ASSERT_TRUE(body);
  EXPECT_EQ(json::parse(*body)["body_bytes"], 4);
}

TEST_F(MixedPort, UpstreamClosedWhileIdleIsDialledAgain) {
  auto m = core(json::object());
  ASSERT_TRUE(m);
  // A server that answers one request per connection and then hangs up without saying so.
  auto server = os::Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(server);
  // Accepts two connections and answers one request on each. The second accept needs a new dial
  // from the core, so the second round cannot be answered over the old connection.
  std::thread serve([&] {
    for (int i = 0; i < 2; ++i) {
      auto c = server->accept();
      if (!c) return;
      minicore::BufReader r(*c);
      // The answer has no "Connection: close", so nothing announces the hang-up. The socket closes
      // when c goes out of scope at the end of the iteration.
      if (r.read_head()) c->write_all("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  auto s = os::Socket::connect("127.0.0.1", m->mixed_port(), std::chrono::seconds(2));
  ASSERT_TRUE(s);
  s->set_timeouts(std::chrono::seconds(5), std::chrono::seconds(5));
  minicore::BufReader in(*s);
  std::string url = "http://127.0.0.1:" + std::to_string(server->port()) + "/";
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(s->write_all("GET " + url + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto head = in.read_head();
    ASSERT_TRUE(head && *head) << i;
    EXPECT_EQ(minicore::parse_response_head(**head)->status, 200) << i;
    // Takes exactly the 2 body bytes, which leaves the reader at the start of the next response
    // head.
    char ok[2];
    ASSERT_TRUE(in.read_exact(ok, 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the server's hang-up arrives
  }
  serve.join();
}

TEST_F(MixedPort, AllowLanListensBeyondLoopbackAddress) {
  auto local = core(json::object());
  auto lan = core(json{{"allow-lan", true}, {"bind-address", "*"}});
  ASSERT_TRUE(local && lan);
  EXPECT_FALSE(os::Socket::connect("127.0.0.2", local->mixed_port(), std::chrono::milliseconds(300)));
  EXPECT_TRUE(os::Socket::connect("127.0.0.2", lan->mixed_port(), std::chrono::milliseconds(300)));
  EXPECT_EQ(json::parse(lan->api("GET", "/configs").body)["allow-lan"], true);
}

TEST_F(MixedPort, StreamsLargeBodiesWithFlatMemory) {
  auto m = core(json::object());
  ASSERT_TRUE(m);
  // 64 MiB, or 67108864 bytes, fetched once in absolute form and once through a tunnel, since the
  // two may take different paths in the core.
  const uint64_t size = 64ull << 20;
  HttpOptions o;
  o.proxy = m->proxy_url();
  o.timeout_ms = 60000;
  EXPECT_EQ(http(origin->url("/__down?bytes=" + std::to_string(size)), o).body.size(), size);
  o.tunnel = true;
  EXPECT_EQ(http(origin->url("/__down?bytes=" + std::to_string(size)), o).body.size(), size);
  // Back to absolute form for the upload: 16 MiB, or 16777216 bytes, which the origin must count
  // in full.
  o.tunnel = false;
  o.method = "POST";
  o.body.assign(16 << 20, 'u');
  EXPECT_EQ(json::parse(http(origin->url("/echo"), o).body)["body_bytes"], 16 << 20);
  auto conns = json::parse(m->api("GET", "/connections").body);
  // 48 MiB is less than one 64 MiB download, so a core still holding a whole body would exceed it.
  // The totals are lower bounds, which leaves room for bytes beyond the bodies: at least 128 MiB
  // down and 16 MiB up.
  EXPECT_LT(conns["memory"].get<uint64_t>(), 48ull << 20);
  EXPECT_GE(conns["downloadTotal"].get<uint64_t>(), 2 * size);
  EXPECT_GE(conns["uploadTotal"].get<uint64_t>(), 16ull << 20);
}

TEST_F(MixedPort, UpstreamProxiesWithCredentialsThroughListeners) {
  // The two proxies leave from different addresses, so the address the origin saw tells which one
  // carried the request.
  auto socks = start_microsocks("127.0.0.3", "127.0.0.3", "u", "p");
  auto tiny = start_tinyproxy("127.0.0.2", "u", "p");
  ASSERT_TRUE(socks) << socks.error();
  ASSERT_TRUE(tiny) << tiny.error();
  // The good and the bad node of a type differ in name and password alone, so a failure of the bad
  // one comes down to its credentials.
  auto node = [](const char* name, const char* type, Peer& p, const char* pass) {
    return json{{"name", name}, {"type", type}, {"server", p.ip()}, {"port", p.port()}, {"username", "u"}, {"password", pass}};
  };
  const char* names[] = {"S", "H", "S-bad", "H-bad"};
  json listeners = json::array();
  std::vector<uint16_t> ports;
  // The ports are appended in the order of names, so via(i) talks to the listener bound to
  // names[i].
  for (const char* n : names) {
    ports.push_back(free_port());
    listeners.push_back({{"name", std::string("l-") + n}, {"type", "mixed"}, {"port", ports.back()}, {"listen", "127.0.0.1"}, {"proxy", n}});
  }
  // The rules send everything to DIRECT, which would show 127.0.0.1. Another exit address proves
  // that the listener's own proxy took precedence.
  auto m = core(json{{"proxies", {node("S", "socks5", **socks, "p"), node("H", "http", **tiny, "p"),
                                  node("S-bad", "socks5", **socks, "x"), node("H-bad", "http", **tiny, "x")}},
                     {"rules", {"MATCH,DIRECT"}},
                     {"listeners", listeners}});
  ASSERT_TRUE(m);
  auto via = [&](size_t i) { return exit_ip("http://127.0.0.1:" + std::to_string(ports[i])); };
  EXPECT_EQ(via(0), "127.0.0.3");
  EXPECT_EQ(via(1), "127.0.0.2");
  EXPECT_EQ(via(2), "status 502 ");
  EXPECT_EQ(via(3), "status 502 ");
  // The mixed port itself still follows the rules.
  EXPECT_EQ(exit_ip(m->proxy_url()), "127.0.0.1");
}

TEST_F(MixedPort, DialerProxyGroupsAndRelaysChainHops) {
  auto socks = start_microsocks("127.0.0.3", "127.0.0.3", "u", "p");
  // This tinyproxy serves only clients from 127.0.0.3: reaching it at all proves the hop before it.
  auto tiny = start_tinyproxy("127.0.0.2", "", "", "127.0.0.3");
  ASSERT_TRUE(socks) << socks.error();
  ASSERT_TRUE(tiny) << tiny.error();
  json s = {{"name", "S"}, {"type", "socks5"}, {"server", "127.0.0.3"}, {"port", (*socks)->port()}, {"username", "u"}, {"password", "p"}};
  // An empty dialer leaves dialer-proxy out altogether, so H-direct connects to tinyproxy from the
  // core itself.
  auto h = [&](const char* name, const char* dialer) {
    json j = {{"name", name}, {"type", "http"}, {"server", "127.0.0.2"}, {"port", (*tiny)->port()}};
    if (*dialer) j["dialer-proxy"] = dialer;
    return j;
  };
  // Three ways to put S in front of the same tinyproxy: H-via-S names the node, H-via-G names a
  // group that selects it, and the relay R lists the hops in order, G then H-direct.
  auto m = core(json{{"proxies", {s, h("H-direct", ""), h("H-via-S", "S"), h("H-via-G", "G")}},
                     {"proxy-groups", {{{"name", "G"}, {"type", "select"}, {"proxies", {"S"}}},
                                       {{"name", "R"}, {"type", "relay"}, {"proxies", {"G", "H-direct"}}},
                                       {{"name", "P"}, {"type", "select"}, {"proxies", {"H-direct", "H-via-S", "H-via-G", "R"}}}}},
                     {"rules", {"MATCH,P"}}});
  ASSERT_TRUE(m);
  // tinyproxy refuses a client it does not allow; minicore passes a refused CONNECT on as 502.
  struct Case {
    const char* pick;
    std::string exit;
  };
  for (const Case& c : {Case{"H-direct", "status 502 "}, Case{"H-via-S", "127.0.0.2"}, Case{"H-via-G", "127.0.0.2"},
                        Case{"R", "127.0.0.2"}}) {
    // MATCH,P sends all traffic through P, so changing its selection is enough to switch the path
    // for the next request.
    ASSERT_EQ(m->api("PUT", "/proxies/P", json{{"name", c.pick}}.dump()).status, 204);
    EXPECT_EQ(exit_ip(m->proxy_url()), c.exit) << c.pick;
  }
}

TEST_F(MixedPort, RulesModesAndGlobalRoute) {
  auto far = Origin::start("127.0.0.4");
  auto socks = start_microsocks("127.0.0.3", "127.0.0.3");
  ASSERT_TRUE(far) << far.error();
  ASSERT_TRUE(socks) << socks.error();
  json s = {{"name", "S"}, {"type", "socks5"}, {"server", "127.0.0.3"}, {"port", (*socks)->port()}};
  auto m = core(json{{"proxies", {s}},
                     {"rules", {"DOMAIN,localhost,REJECT", "IP-CIDR,127.0.0.4/32,S", "DST-PORT," + std::to_string((*far)->port()) + ",DIRECT", "MATCH,DIRECT"}}});
  ASSERT_TRUE(m);
  std::string far_line = (*far)->url("/line/");
  EXPECT_EQ(exit_ip(m->proxy_url(), far_line), "127.0.0.3");
  EXPECT_EQ(exit_ip(m->proxy_url()), "127.0.0.1");
  // For a plain HTTP request REJECT shows up as a 403 from the core.
  EXPECT_EQ(exit_ip(m->proxy_url(), "http://localhost:" + std::to_string(origin->port()) + "/line/"), "status 403 ");
  // Over SOCKS5 a rejection comes before any HTTP answer, so the status stays 0. The error text
  // behind it is left open by comparing the prefix alone.
  EXPECT_EQ(exit_ip("socks5h://127.0.0.1:" + std::to_string(m->mixed_port()), "http://localhost:1/").rfind("status 0", 0), 0u);
  // global: everything goes where GLOBAL points (DIRECT until chosen otherwise).
  ASSERT_EQ(m->api("PATCH", "/configs", R"({"mode":"global"})").status, 204);
  EXPECT_EQ(exit_ip(m->proxy_url()), "127.0.0.1");
  ASSERT_EQ(m->api("PUT", "/proxies/GLOBAL", R"({"name":"S"})").status, 204);
  EXPECT_EQ(exit_ip(m->proxy_url()), "127.0.0.3");
  ASSERT_EQ(m->api("PATCH", "/configs", R"({"mode":"direct"})").status, 204);
  EXPECT_EQ(exit_ip(m->proxy_url(), far_line), "127.0.0.1");
}

}  // namespace
}  // namespace qv::rig
