// End to end: GLOBAL selects a SOCKS5 landing node that reaches its server through a second node
// (dialer-proxy); a request through the mixed port leaves at the landing hop, is listed while open
// and counted by the traffic stream.
#include <gtest/gtest.h>

#include <thread>

#include "common/test_env.h"
#include "common/text.h"
#include "http_io.h"
#include "os/tools.h"
#include "rig.h"

namespace qv::rig {
namespace {

// Status 0 means that the exchange failed before a response head was parsed. A body that could not
// be read leaves the real status with an empty body.
struct Response {
  int status = 0;
  std::string body;
};

// The caller keeps the socket and the reader across calls. The reader may already hold bytes
// beyond the current response, so the next request on this socket has to use the same one.
Response get(os::Socket& s, minicore::BufReader& in, const std::string& url, const std::string& host) {
  if (!s.write_all("GET " + url + " HTTP/1.1\r\nHost: " + host + "\r\nProxy-Connection: keep-alive\r\n\r\n")) return {};
  auto head = in.read_head();
  if (!head || !*head) return {};
  auto h = minicore::parse_response_head(**head);
  if (!h) return {};
  // The method is passed because it takes part in deciding whether a response has a body. The cap
  // is 64 MiB, well above the 2 MiB fetched below.
  auto body = minicore::read_body(in, minicore::response_body_frame(*h, "GET"), 64 << 20);
  return {h->status, body ? *body : ""};
}

TEST(ChainEndToEnd, LandingThroughRelayIsListedAndCounted) {
  test::TestEnv env;
  auto origin = testpeers::Origin::start("127.0.0.1");
  auto relay = start_microsocks("127.0.0.2", "127.0.0.2");
  auto landing = start_microsocks("127.0.0.3", "127.0.0.3", "u", "p");
  ASSERT_TRUE(origin && relay && landing);
  // The landing node dials through the group 中转, whose only member is relay-1. The rule names that
  // group as well, so a request that wrongly followed the rules would leave at 127.0.0.2.
  json cfg = {{"mode", "global"},
              {"proxies", {{{"name", "落地·home"}, {"type", "socks5"}, {"server", "127.0.0.3"}, {"port", (*landing)->port()},
                            {"username", "u"}, {"password", "p"}, {"udp", false}, {"dialer-proxy", "中转"}},
                           {{"name", "relay-1"}, {"type", "socks5"}, {"server", "127.0.0.2"}, {"port", (*relay)->port()}}}},
              {"proxy-groups", {{{"name", "中转"}, {"type", "select"}, {"proxies", {"relay-1"}}}}},
              {"rules", {"MATCH,中转"}}};
  auto m = Minicore::start(cfg);
  ASSERT_TRUE(m) << m.error();
  // Has to come before the first request, because the route of a connection is settled when it is
  // opened.
  ASSERT_EQ((*m)->api("PUT", "/proxies/GLOBAL", R"({"name":"落地·home"})").status, 204);

  auto s = os::Socket::connect("127.0.0.1", (*m)->mixed_port(), std::chrono::seconds(2));
  ASSERT_TRUE(s);
  s->set_timeouts(std::chrono::seconds(10), std::chrono::seconds(10));
  minicore::BufReader in(*s);
  std::string host = os::host_port_text("127.0.0.1", (*origin)->port());
  Response line = get(*s, in, (*origin)->url("/line/?fields=query"), host);
  EXPECT_EQ(line.status, 200);
  // The origin answers with the address it was reached from, here the last hop.
  EXPECT_EQ(line.body, "127.0.0.3\n");

  // While the keep-alive connection is open: listed, with its chain.
  json conns = json::parse((*m)->api("GET", "/connections").body)["connections"];
  ASSERT_EQ(conns.size(), 1u) << conns;
  // The chain runs from the exit node back to the group that chose it. The relay does not appear
  // in it.
  EXPECT_EQ(conns[0]["chains"], json({"落地·home", "GLOBAL"}));
  EXPECT_EQ(conns[0]["metadata"]["type"], "HTTP");
  EXPECT_EQ(conns[0]["metadata"]["destinationPort"], std::to_string((*origin)->port()));
  // And the landing node was reached from the relay's address, not directly.
  std::string landing_end = "127.0.0.3:" + std::to_string((*landing)->port());
  // Both addresses must stand in one line of the socket table; the order is left open because each
  // end of the connection has its own line.
  bool via_relay = false;
  for (auto& l : split(os::netstat_tcp_text(), '\n'))
    if (l.find(landing_end) != std::string::npos && l.find("127.0.0.2:") != std::string::npos &&
        l.find("ESTABLISHED") != std::string::npos)
      via_relay = true;
  EXPECT_TRUE(via_relay);

  Response down = get(*s, in, (*origin)->url("/__down?bytes=2097152"), host);
  EXPECT_EQ(down.body.size(), 2097152u);
  conns = json::parse((*m)->api("GET", "/connections").body)["connections"];
  ASSERT_EQ(conns.size(), 1u);
  // Strictly more than the body, since response heads and the earlier reply count on the same
  // connection.
  EXPECT_GT(conns[0]["download"].get<uint64_t>(), 2097152u);
  auto traffic = (*m)->traffic_lines(1);
  ASSERT_EQ(traffic.size(), 1u);
  EXPECT_GT(traffic[0]["downTotal"].get<uint64_t>(), 2097152u);
  EXPECT_GT(traffic[0]["upTotal"].get<uint64_t>(), 0u);

  s->close();
  // The core notices the close in its own time, so the list is polled up to 200 times with 10 ms
  // between tries.
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    gone = json::parse((*m)->api("GET", "/connections").body)["connections"].empty();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace qv::rig
