/*
 * Drives the page server's access rules and page helpers by direct calls. A ticket is issued,
 * recognised by check, which does not use it up, and then traded by redeem for a session that
 * later requests carry in a cookie. The refusal log takes its time as an argument, so its test
 * steps through 40 seconds without waiting.
 */
#include "host/guard.h"

#include <gtest/gtest.h>

#include "host/page_server.h"

namespace qv::host {
namespace {

TEST(Guard, ChecksInOrderAndLetsInOnlyItsOwnWindows) {
  AccessGuard g(41000);
  std::string ticket = g.issue_ticket();
  // This spends the ticket, which the "used ticket" row below depends on.
  std::string session = g.redeem(ticket);
  ASSERT_EQ(session.size(), 32u);
  std::string cookie = "a=b; " + g.cookie_name() + "=" + session;
  const std::string& key = g.invoke_key();
  std::string host = "127.0.0.1:41000";

  // GuardRequest is filled by position: method, path, peer, Host, Origin, cookies, call key,
  // ticket, and whether it is a call. Browsers share cookies between the ports of a host, so the
  // cookie name carries the port, and a valid session under another port's name is refused.
  struct Case {
    const char* name;
    GuardRequest r;
    Access want;
  } cases[] = {
      {"page with cookie", {"GET", "/", "127.0.0.1", host, "", cookie, "", "", false}, Access::allow},
      {"localhost host", {"GET", "/", "127.0.0.1", "localhost:41000", "", cookie, "", "", false}, Access::allow},
      {"call with key", {"POST", "/__qv/invoke", "127.0.0.1", host, "http://127.0.0.1:41000", cookie, key, "", true}, Access::allow},
      {"remote peer", {"GET", "/", "192.168.1.5", host, "", cookie, "", "", false}, Access::refuse},
      {"no cookie", {"GET", "/", "127.0.0.1", host, "", "", "", "", false}, Access::refuse},
      {"cookie of another port", {"GET", "/", "127.0.0.1", host, "", "qv_session_41001=" + session, "", "", false}, Access::refuse},
      {"rebinding host", {"GET", "/", "127.0.0.1", "evil.example:41000", "", cookie, "", "", false}, Access::refuse},
      {"other port in host", {"GET", "/", "127.0.0.1", "127.0.0.1:41001", "", cookie, "", "", false}, Access::refuse},
      {"foreign origin", {"POST", "/__qv/invoke", "127.0.0.1", host, "http://evil.example", cookie, key, "", true}, Access::refuse},
      {"null origin", {"POST", "/__qv/invoke", "127.0.0.1", host, "null", cookie, key, "", true}, Access::refuse},
      {"call without key", {"POST", "/__qv/invoke", "127.0.0.1", host, "", cookie, "", "", true}, Access::refuse},
      {"call with short key", {"POST", "/__qv/invoke", "127.0.0.1", host, "", cookie, key.substr(1), "", true}, Access::refuse},
      {"used ticket", {"GET", "/", "127.0.0.1", host, "", "", "", ticket, false}, Access::refuse},
  };
  for (auto& c : cases) {
    Verdict v = g.check(c.r);
    EXPECT_EQ(v.access, c.want) << c.name;
    if (c.want == Access::refuse) {
      // A refusal must give a reason, but the reason must not repeat the session or the key.
      EXPECT_FALSE(v.reason.empty()) << c.name;
      EXPECT_EQ(v.reason.find(session), std::string::npos) << c.name;
      EXPECT_EQ(v.reason.find(key), std::string::npos) << c.name;
    }
  }
}

TEST(Guard, TicketIsRedeemedOnceAndOnlyByAPageRequest) {
  AccessGuard g(41000);
  std::string t = g.issue_ticket();
  // Right key and unspent ticket, but no session cookie: a ticket does not open the call path.
  GuardRequest call{"POST", "/__qv/invoke", "127.0.0.1", "127.0.0.1:41000", "", "", g.invoke_key(), t, true};
  EXPECT_EQ(g.check(call).access, Access::refuse);
  GuardRequest page{"GET", "/index.html", "127.0.0.1", "127.0.0.1:41000", "", "", "", t, false};
  EXPECT_EQ(g.check(page).access, Access::redeem);
  GuardRequest foreign = page;
  foreign.host = "evil.example:41000";
  EXPECT_EQ(g.check(foreign).access, Access::refuse);  // a valid ticket does not excuse the Host
  // Succeeds only because the three checks above left the ticket unspent; the second redeem then
  // gets nothing, and the same page request turns from redeem to refuse.
  EXPECT_FALSE(g.redeem(t).empty());
  EXPECT_TRUE(g.redeem(t).empty());
  EXPECT_EQ(g.check(page).access, Access::refuse);
}

TEST(Guard, Helpers) {
  EXPECT_TRUE(secret_equal("abc", "abc"));
  EXPECT_FALSE(secret_equal("abc", "abd"));
  EXPECT_FALSE(secret_equal("abc", "ab"));
  // Two empty strings count as unequal, so an absent value cannot match an empty secret.
  EXPECT_FALSE(secret_equal("", ""));
  EXPECT_EQ(cookie_value("a=1; qv=2;b=3", "qv"), "2");
  // The whole name must match, not just its ending.
  EXPECT_EQ(cookie_value("xqv=2", "qv"), "");
  EXPECT_EQ(cookie_value("", "qv"), "");
  for (auto* a : {"127.0.0.1", "127.3.4.5", "::1", "::ffff:127.0.0.1"}) EXPECT_TRUE(loopback_address(a)) << a;
  // The last entry starts with the digits 127, so a plain text prefix test would wrongly accept
  // it.
  for (auto* a : {"10.0.0.1", "::ffff:10.0.0.1", "", "1270.0.0.1"}) EXPECT_FALSE(loopback_address(a)) << a;
}

// Only the ticket leaves the query; other parameters stay, and a query left empty loses its
// question mark. Browsers read a leading "//" as the start of another host, treat a backslash as a
// slash and drop tabs, so such a run shrinks to one slash. An empty path becomes "/".
TEST(Guard, RedeemedTicketRedirectsOnlyToAPathHere) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/index.html?qv_ticket=T", "/index.html"},
      {"/index.html?panel=1&qv_ticket=T", "/index.html?panel=1"},
      {"/?qv_ticket=T&a=b", "/?a=b"},
      {"//evil.example/x?qv_ticket=T", "/evil.example/x"},
      {"///evil.example?qv_ticket=T", "/evil.example"},
      {"/\\evil.example/x?qv_ticket=T", "/evil.example/x"},
      {"/\t/evil.example?qv_ticket=T", "/evil.example"},
      {"?qv_ticket=T", "/"},
  };
  for (auto& c : cases) EXPECT_EQ(ticket_redirect_location(c.target), c.location) << c.target;
}

TEST(Guard, RefusalsAreLoggedAtMostOncePerWindowWithTheirCount) {
  using namespace std::chrono_literals;
  RefusalLog log(10s);
  RefusalLog::Clock::time_point t0{};
  // The steps share one log and must run in order. The first refusal is written at once; those at
  // 1 and 2000 ms are held, and the flush at 10000 ms writes the latest with a count of 2. That
  // line opens a new window, so 10001 ms is held until the refusal at 20001 ms writes both. By
  // 40000 ms nothing is held and the window is over, so the next refusal is again written plainly.
  struct Step {
    std::chrono::milliseconds at;
    const char* refused;  // nullptr: a flush
    const char* line;     // nullptr: nothing written
  } steps[] = {
      {0ms, "GET /a：x", "[host] 拒绝请求 GET /a：x"},
      {1ms, "GET /b：x", nullptr},
      {2000ms, "GET /c：y", nullptr},
      {9999ms, nullptr, nullptr},
      {10000ms, nullptr, "[host] 拒绝请求 GET /c：y（10 秒内共 2 次，此为最后一次）"},
      {10001ms, "GET /d：x", nullptr},
      {20001ms, "GET /e：x", "[host] 拒绝请求 GET /e：x（10 秒内共 2 次，此为最后一次）"},
      {40000ms, nullptr, nullptr},
      {40000ms, "GET /f：x", "[host] 拒绝请求 GET /f：x"},
  };
  for (auto& s : steps) {
    auto got = s.refused ? log.refused(s.refused, t0 + s.at) : log.flush(t0 + s.at);
    EXPECT_EQ(got.value_or("(none)"), s.line ? s.line : "(none)") << s.at.count();
  }
  // The last refusal was written at once, so no held line is waiting for a flush.
  EXPECT_FALSE(log.due());
}

TEST(Bridge, GoesBeforeThePagesFirstScript) {
  std::string tag = "<script>B</script>";
  // The places are tried in turn: before the first script in either letter case, before the end of
  // the head, before the body, and last at the end of the text.
  struct Case {
    const char* html;
    const char* want;
  } cases[] = {
      {"<html><head><meta charset=\"utf-8\"><SCRIPT>x</SCRIPT></head></html>",
       "<html><head><meta charset=\"utf-8\"><script>B</script><SCRIPT>x</SCRIPT></head></html>"},
      {"<head><meta charset=\"utf-8\"></head><body></body>",
       "<head><meta charset=\"utf-8\"><script>B</script></head><body></body>"},
      {"<body>hi</body>", "<script>B</script><body>hi</body>"},
      {"plain", "plain<script>B</script>"},
  };
  for (auto& c : cases) EXPECT_EQ(inject_bridge(c.html, tag), c.want) << c.html;
}

TEST(Bridge, ConfigurationCannotCloseItsScriptElement) {
  std::string tag = bridge_script_tag("k", json{{"main", "</script><script>alert(1)</script>"}});
  // 9 is the length of "</script>", so the first closing tag found must be the element's own final
  // one. An HTML parser ends a script at that text even inside a string literal, so the configured
  // value must not contain it verbatim.
  EXPECT_EQ(tag.find("</script>"), tag.size() - 9);
}

}  // namespace
}  // namespace qv::host
