// The service API client against the fake service: what each request carries, when the sign-in is
// deleted, the resource API's retries and log lines, redirects, and which requests use a proxy.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>

#include "account/shop.h"
#include "auth/api.h"
#include "auth/auth_file.h"
#include "common/text.h"
#include "service_world.h"

namespace qv::account {
namespace {

using test::count_of;
namespace http = os::http;

const std::string UNAUTHORIZED_BODY = R"({"ok":false,"code":"UNAUTHORIZED","msg":"x"})";
const std::string RES_FAIL_PREFIX = "NETWORK|连不上资源服务器（";
const std::string RES_FAIL_SUFFIX = "）。已自动重试 3 次仍失败，请检查网络或开启代理后重试";
const std::string RES_SENT_ONCE_PREFIX = "NETWORK|资源服务器没有回应（";
const std::string RES_SENT_ONCE_SUFFIX = "）。请求已发出一次，可能已经送达，为免重复没有自动重试，请先查看结果再决定是否重试";

// Header names match in any letter case, and the first match wins. An absent header gives nullopt,
// which stays distinct from one sent with an empty value.
std::optional<std::string> header(const json& rec, std::string_view name) {
  for (auto& h : rec["headers"])
    if (iequals_ascii(h[0].get<std::string>(), name)) return h[1].get<std::string>();
  return std::nullopt;
}

// Two sides hold sign-in state: the auth file on this side and the fake's token list. Tests can
// set them apart, since many need a token to be sent but not accepted.
class Api : public test::ServiceWorld {
 protected:
  // Writes only the local auth file; the fake does not learn the token, so calls it checks would
  // be refused.
  void sign_in(const std::string& token = "tok-1") {
    ASSERT_TRUE(store_login_response({{"token", token}, {"user", {{"email", "user@example.com"}}}}));
  }
  // Makes the token known to the fake, so token-checked calls succeed.
  void sign_in_at_fake(const std::string& token = "tok-1") {
    sign_in(token);
    fake->patch_state({{"tokens", {{token, "user@example.com"}}}});
  }
  void fault(const std::string& server, const std::string& path, json what) {
    what["server"] = server;
    what["path"] = path;
    fake->fault(what);
  }
  // Looks only at whether the file exists, which is what changes when the client drops a sign-in.
  bool signed_in() const { return std::filesystem::exists(auth_file_path()); }
};

TEST_F(Api, AnUnauthorizedEnvelopeDeletesTheSignInOnlyFromAnAccountReplyBelow400) {
  // Only the first case loses the sign-in: an account reply with a status below 400 whose envelope
  // says UNAUTHORIZED. An account 401 reports the same error but keeps the file, and falls back to
  // a fixed text when the body is no envelope. A resource 401 is reported as SERVER, and a
  // resource reply never deletes the sign-in.
  struct {
    const char* server;
    int status;
    std::string body;
    std::string error;
    bool kept;
  } cases[] = {
      {"account", 200, UNAUTHORIZED_BODY, "UNAUTHORIZED|x", false},
      {"account", 401, UNAUTHORIZED_BODY, "UNAUTHORIZED|x", true},
      {"account", 401, "<html>no</html>", "UNAUTHORIZED|登录已失效，请重新登录", true},
      {"resource", 200, UNAUTHORIZED_BODY, "UNAUTHORIZED|x", true},
      {"resource", 401, UNAUTHORIZED_BODY, "SERVER|x", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " " + std::to_string(c.status));
    // Signed in afresh each round, because a round that deletes the file would leave nothing for
    // the next one to test.
    sign_in();
    bool account = std::string(c.server) == "account";
    fault(c.server, account ? "/api/v1/me" : "/res/api/v1/shop/plans",
          {{"kind", "status"}, {"status", c.status}, {"body", c.body}});
    auto r = account ? api_get("/me", true) : res_api_request("GET", "/shop/plans");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(signed_in(), c.kept);
  }
}

TEST_F(Api, RequestsCarryTheTokenTypeAndBodyAskedForAndNothingElse) {
  sign_in_at_fake();
  ASSERT_TRUE(api_post("/me/nickname", {{"nickname", "名字"}, {"a", 1}}, true));
  ASSERT_TRUE(api_get("/meta", false));
  ASSERT_TRUE(res_api_request("GET", "/shop/plans"));
  // The fake answers this cancel with an error, but the request is still recorded, and its shape
  // is what the test needs.
  ASSERT_TRUE(res_api_request("POST", "/shop/order/QV1/cancel").error().starts_with("SERVER|"));
  json reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 4u);
  // Members go out sorted by name, so "a" comes before "nickname" although it was given second.
  EXPECT_EQ(reqs[0]["body"], R"({"a":1,"nickname":"名字"})");
  EXPECT_EQ(header(reqs[0], "Authorization"), "Bearer tok-1");
  EXPECT_EQ(header(reqs[0], "Content-Type"), "application/json");
  EXPECT_EQ(reqs[1]["method"], "GET");
  EXPECT_EQ(header(reqs[1], "Authorization"), std::nullopt);
  EXPECT_EQ(header(reqs[1], "Content-Type"), std::nullopt);
  EXPECT_EQ(reqs[2]["target"], "/res/api/v1/shop/plans");
  EXPECT_EQ(header(reqs[2], "Authorization"), "Bearer tok-1");
  // A POST without a body sends the JSON text null, with the content type to match, rather than
  // nothing.
  EXPECT_EQ(reqs[3]["body"], "null");
  EXPECT_EQ(header(reqs[3], "Content-Type"), "application/json");
  for (auto& r : reqs) {
    EXPECT_EQ(header(r, "User-Agent"), std::nullopt);
    EXPECT_EQ(header(r, "Expect"), std::nullopt);
  }

  // No token, or an empty one: no header at all.
  ASSERT_TRUE(store_login_response({{"token", "t"}}));
  // Leaves a sign-in whose token is empty. Sending it would produce a bare "Bearer " header, so
  // the client has to treat it as no token.
  ASSERT_TRUE(save_auth_file({{"token", ""}}));
  fake->clear_requests();
  (void)api_get("/me", true);
  (void)res_api_request("GET", "/shop/plans");
  for (auto& r : fake->requests()) EXPECT_EQ(header(r, "Authorization"), std::nullopt);
}

TEST_F(Api, ALargePostGoesAtOnceWithoutAskingToContinue) {
  sign_in_at_fake();
  // 2 << 20 is 2,097,152 bytes. HTTP clients commonly announce a body this large with "Expect:
  // 100-continue" and hold it back until the server agrees.
  std::string big(2 << 20, 'n');
  ASSERT_TRUE(api_post("/me/nickname", {{"nickname", big}}, true));
  json r = fake->requests().back();
  EXPECT_EQ(header(r, "Expect"), std::nullopt);
  // The envelope around the value adds 15 bytes, so 2,097,167 must arrive, which shows that the
  // body was not cut short.
  EXPECT_EQ(r["body_size"], big.size() + std::string(R"({"nickname":""})").size());
}

TEST_F(Api, TheAccountBaseIsTheEnvironmentVerbatimElseTheSetting) {
  ::setenv("QVANE_API_BASE", "", 1);
  auto r = api_get("/meta", false);
  // A variable that is set but empty still wins over the setting. It leaves no host to call, so
  // the error is NETWORK and the fake sees nothing.
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("NETWORK|网络异常，请检查网络连接（")) << r.error();
  EXPECT_TRUE(fake->requests().empty());

  ::setenv("QVANE_API_BASE", (fake->account_base() + "/").c_str(), 1);
  (void)api_get("/meta", false);
  ::unsetenv("QVANE_API_BASE");
  ASSERT_TRUE(api_get("/meta", false));
  json reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The trailing slash in the variable is kept, so joining it with "/meta" gives a double slash.
  // Once the variable is unset, the setting's base gives the plain path.
  EXPECT_EQ(reqs[0]["target"], "/api/v1//meta");
  EXPECT_EQ(reqs[1]["target"], "/api/v1/meta");
}

TEST_F(Api, RedirectsAreFollowedUpToFiveAndOnlyToHttp) {
  // Five hops succeed and a sixth fails. A redirect to another http origin is followed, while one
  // to ftp ends as a network error.
  struct {
    json what;
    bool ok;
  } cases[] = {
      {{{"count", 5}}, true},
      {{{"count", 6}}, false},
      {{{"count", 1}, {"to", "ftp://127.0.0.1:" + std::to_string(fake->port("update")) + "/x"}}, false},
      {{{"count", 1}, {"to", fake->origin("update") + "/up/latest-v2.json"}}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what.dump());
    c.what["kind"] = "redirect";
    fault("account", "/api/v1/meta", c.what);
    auto r = api_get("/meta", false);
    if (c.ok) {
      // The manifest is no envelope; reaching it is what counts.
      EXPECT_TRUE(r || r.error() == "SERVER|操作失败") << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().starts_with("NETWORK|")) << r.error();
    }
  }
}

TEST_F(Api, AStatusLineCountsAsAReplyEvenWhenTheBodyBreaksOff) {
  sign_in_at_fake();
  // The fake sends the status line and then breaks off the body. The server has answered by then,
  // so the error is SERVER and the sign-in stays.
  fault("account", "/api/v1/me", {{"kind", "cut"}});
  auto me = api_get("/me", true);
  ASSERT_FALSE(me);
  EXPECT_TRUE(me.error().starts_with("SERVER|")) << me.error();
  EXPECT_TRUE(signed_in());

  fault("resource", "/res/api/v1/shop/plans", {{"kind", "cut"}});
  auto plans = res_api_request("GET", "/shop/plans");
  ASSERT_FALSE(plans);
  EXPECT_TRUE(plans.error().starts_with("SERVER|")) << plans.error();
  EXPECT_EQ(fake->requests("resource").size(), 1u) << "a reply is never retried";
  EXPECT_EQ(count_of(log(), "[res]"), 0u);
}

TEST_F(Api, RepliesPastTheirLimitFailAtOnceWithoutBeingHeld) {
  sign_in();
  const std::string over4 = "SERVER|返回的内容太大（超过 4 MiB），已停止接收";
  const std::string not_json = "SERVER|返回的内容不是有效的 JSON（第 1 字节处出错）";
  const uint64_t huge = 256ull << 20;
  struct Case {
    const char* server;
    const char* path;
    json stream;  // the fault's members
    std::string error;
  } cases[] = {
      {"account", "/meta", {{"bytes", huge}}, over4},
      {"account", "/meta", {{"bytes", huge}, {"chunked", true}}, over4},
      {"account", "/meta", {{"bytes", huge}, {"chunked", true}, {"status", 500}}, over4},
      {"account", "/meta", {{"bytes", 4u << 20}}, not_json},  // the limit itself still reads
      {"account", "/sync/pull", {{"bytes", 12u << 20}}, not_json},
      {"account", "/sync/pull", {{"bytes", huge}, {"chunked", true}}, "SERVER|返回的内容太大（超过 16 MiB），已停止接收"},
      {"resource", "/shop/plans", {{"bytes", huge}}, over4},
      {"resource", "/shop/plans", {{"bytes", huge}, {"chunked", true}, {"status", 403}}, over4},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(std::string(c.server) + " " + c.path + " " + c.stream.dump());
    bool account = std::string(c.server) == "account";
    json f = c.stream;
    f["kind"] = "stream";
    fault(c.server, std::string(account ? "/api/v1" : "/res/api/v1") + c.path, f);
    fake->clear_requests();
    expected<json, std::string> r;
    size_t grew = test::growth_during([&] { r = account ? api_get(c.path, true) : res_api_request("GET", c.path); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // A reply at the limit may be held with a copy of it while it grows.
    EXPECT_LT(grew, 64u << 20) << "held " << (grew >> 20) << " MiB";
    EXPECT_EQ(fake->requests().size(), 1u) << "a reply is never asked for again";
  }
  EXPECT_TRUE(signed_in());
  EXPECT_EQ(count_of(log(), "[res]"), 0u);
}

TEST_F(Api, ThreeDroppedConnectionsLeaveThreeNumberedLinesAtTheirPaces) {
  // Three faults cover all three attempts, so no attempt can succeed.
  fault("resource", "/res/api/v1/shop/plans", {{"kind", "close"}, {"times", 3}});
  auto r = res_api_request("GET", "/shop/plans");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(RES_FAIL_PREFIX) && r.error().ends_with(RES_FAIL_SUFFIX)) << r.error();
  std::string text = log();
  for (int n = 1; n <= 3; ++n)
    EXPECT_EQ(count_of(text, "[res] GET /shop/plans 第 " + std::to_string(n) + "/3 次失败："), 1u) << text;
  json reqs = fake->requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The wait grows: at least 700 ms before the second attempt and 1,500 ms before the third. Only
  // lower bounds are checked, since a slow machine may add to them.
  EXPECT_GE(reqs[1]["at_ms"].get<uint64_t>() - reqs[0]["at_ms"].get<uint64_t>(), 700u);
  EXPECT_GE(reqs[2]["at_ms"].get<uint64_t>() - reqs[1]["at_ms"].get<uint64_t>(), 1500u);
}

TEST_F(Api, ADropThenASuccessLeavesOneLine) {
  fault("resource", "/res/api/v1/shop/plans", {{"kind", "close"}});
  auto r = res_api_request("GET", "/shop/plans");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->contains("items"));
  EXPECT_EQ(count_of(log(), "[res] GET /shop/plans 第 1/3 次失败："), 1u);
  // The successful second attempt logs nothing, so the one failure line is the only "[res]" line.
  EXPECT_EQ(count_of(log(), "[res]"), 1u);
}

TEST_F(Api, AnOrderCancelOrRedeemThatReachedTheServerIsNeverSentAgain) {
  sign_in_at_fake();
  struct {
    std::string path;  // under the resource base
    std::function<expected<json, std::string>()> call;
    size_t sent;
  } cases[] = {
      {"/shop/order/QV1", [] { return shop_order_get("QV1"); }, 3},
      {"/shop/order", [] { return create_shop_order(1, std::nullopt, std::nullopt, std::nullopt); }, 1},
      {"/redeem", [] { return redeem_code("GIFT-0001"); }, 1},
      {"/shop/order/QV1/cancel", [] { return shop_order_cancel("QV1"); }, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    fake->clear_requests();
    // A kept connection, as in a session: a request that must not repeat never rides it (libcurl
    // itself would send it again when the kept one turns out dead).
    if (c.sent == 1) ASSERT_TRUE(res_api_request("GET", "/shop/plans"));
    fault("resource", "/res/api/v1" + c.path, {{"kind", "close"}, {"times", 3}});
    auto r = c.call();
    ASSERT_FALSE(r);
    if (c.sent == 1)
      EXPECT_TRUE(r.error().starts_with(RES_SENT_ONCE_PREFIX) && r.error().ends_with(RES_SENT_ONCE_SUFFIX)) << r.error();
    else
      EXPECT_TRUE(r.error().starts_with(RES_FAIL_PREFIX) && r.error().ends_with(RES_FAIL_SUFFIX)) << r.error();
    size_t sent = 0;
    for (auto& q : fake->requests("resource")) sent += q["path"] == "/res/api/v1" + c.path;
    EXPECT_EQ(sent, c.sent);
  }
  EXPECT_EQ(count_of(log(), "[res] POST /shop/order 第 1/3"), 1u);
  EXPECT_EQ(count_of(log(), "[res] POST /shop/order 第 2/3"), 0u);
  EXPECT_EQ(count_of(log(), "[res] POST /redeem 第 2/3"), 0u);
  EXPECT_EQ(count_of(log(), "[res] POST /shop/order/QV1/cancel"), 1u);
}

TEST_F(Api, ASyncPushThatIsRedirectedGoesOnAFreshConnectionAtEveryHop) {
  sign_in_at_fake();
  // The redirect's hop keeps its connection open; the push that follows it is read and dropped.
  fault("account", "/api/v1/sync/push", {{"kind", "redirect"}, {"status", 307}});
  fault("account", "/api/v1/sync/push", {{"kind", "close"}});
  json body = {{"client_ts", 1}, {"force", false}, {"payload", "{}"}, {"revision", 0}};
  ApiReply r = api_request(http::Method::post, "/sync/push", &body, true);
  EXPECT_EQ(r.status, 0) << r.body;
  size_t pushes = 0;
  std::set<std::string> peers;
  for (auto& q : fake->requests("account")) {
    pushes += q["path"] == "/api/v1/sync/push";
    peers.insert(q["peer"].get<std::string>());
  }
  EXPECT_EQ(pushes, 2u) << "the first, and the one after the redirect; never a third";
  EXPECT_EQ(peers.size(), fake->requests("account").size()) << "no connection carried two requests";
}

TEST_F(Api, AnOrderThatNeverLeftIsTriedThreeTimes) {
  sign_in();
  // Nothing listens on this port, so the connection is refused before any byte of the order is
  // sent. Only then may an order be tried again.
  write_service_file(json_compact(json{{"resource_host", "http://127.0.0.1:" + std::to_string(rig::free_port())}}));
  auto r = create_shop_order(1, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(RES_FAIL_PREFIX)) << r.error();
  EXPECT_EQ(count_of(log(), "[res] POST /shop/order 第 3/3 次失败："), 1u) << log();
  EXPECT_EQ(count_of(log(), "[res] POST /shop/order"), 3u);
}

TEST_F(Api, AnOrderWhoseReplyTimesOutIsNotSentAgain) {
  sign_in_at_fake();
  fault("resource", "/res/api/v1/shop/order", {{"kind", "delay"}, {"ms", 25000}});
  auto r = create_shop_order(1, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with(RES_SENT_ONCE_PREFIX)) << r.error();
  EXPECT_EQ(fake->requests().size(), 1u);
  EXPECT_EQ(fake->state()["orders"].size(), 0u) << "the delayed order was never placed twice";
  EXPECT_EQ(count_of(log(), "[res] POST /shop/order"), 1u);
}

TEST_F(Api, ResourceCallsFollowTheSystemProxyAsItChangesAndAccountCallsNever) {
  sign_in_at_fake();
  // Switching both ways twice within one process shows that the proxy setting is read again rather
  // than kept from the first call.
  for (bool on : {true, false, true, false}) {
    SCOPED_TRACE(on);
    system_proxy(on);
    fake->clear_requests();
    ASSERT_TRUE(res_api_request("GET", "/shop/plans"));
    ASSERT_TRUE(api_get("/me", true));
    json res = fake->requests("resource"), acc = fake->requests("account");
    ASSERT_EQ(res.size(), 1u);
    ASSERT_EQ(acc.size(), 1u);
    EXPECT_EQ(res[0]["via_proxy"], on);
    EXPECT_EQ(acc[0]["via_proxy"], false);
  }
}

TEST_F(Api, OnlyResourceCallsThatMayGoAgainRideAKeptConnection) {
  // The fake records the client's end of each connection as "peer", so equal peers mean that one
  // connection was reused.
  sign_in_at_fake();
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(res_api_request("GET", "/shop/plans"));
    ASSERT_TRUE(api_get("/me", true));
  }
  (void)create_shop_order(1, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(res_api_request("GET", "/shop/plans"));
  json res = fake->requests("resource"), acc = fake->requests("account");
  ASSERT_EQ(res.size(), 4u);
  EXPECT_EQ(res[0]["peer"], res[1]["peer"]) << "kept for the next call";
  EXPECT_NE(res[2]["peer"], res[1]["peer"]) << "an order on a connection of its own";
  // The order used a connection of its own and left the kept one open, so the next plans call
  // returns to the same peer as before. A kept connection may close just as a request goes out,
  // which is harmless only for calls that may be sent again.
  EXPECT_EQ(res[3]["peer"], res[1]["peer"]);
  EXPECT_NE(acc[0]["peer"], acc[1]["peer"]) << "account calls never reuse";
}

TEST_F(Api, EnvironmentProxiesAreIgnored) {
  sign_in_at_fake();
  // This is the fake's own working proxy, so a client that obeyed the variables would still
  // succeed, and only via_proxy would give it away.
  std::string proxy = "http://127.0.0.1:" + std::to_string(fake->port("proxy"));
  // Both letter cases are set because HTTP libraries differ in which of them they read.
  const char* vars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"};
  for (const char* v : vars) ::setenv(v, proxy.c_str(), 1);
  ASSERT_TRUE(res_api_request("GET", "/shop/plans"));
  ASSERT_TRUE(api_get("/me", true));
  for (const char* v : vars) ::unsetenv(v);
  for (auto& r : fake->requests()) EXPECT_EQ(r["via_proxy"], false) << r["target"];
}

}  // namespace
}  // namespace qv::account
