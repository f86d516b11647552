// Shop, orders, resources and redeem through the command table against the fake service: the exact
// bytes of each request body and raw path, and the service's data handed back unchanged.
#include <gtest/gtest.h>

#include "auth/auth_file.h"
#include "common/call_command.h"
#include "service_world.h"

namespace qv::account {
namespace {

class Shop : public test::ServiceWorld {
 protected:
  void SetUp() override {
    ServiceWorld::SetUp();
    ASSERT_TRUE(store_login_response({{"token", "tok-s"}}));
    fake->patch_state({{"tokens", {{"tok-s", "user@example.com"}}}});
  }
  // The newest request the fake's resource server received. back() on an empty list is undefined,
  // so use this after a command that reaches the service.
  json last() const { return fake->requests("resource").back(); }
};

// An absent or null option leaves its member out, while "" and 0 count as given and are sent; a
// kind that is absent or null becomes alipay. The comparison is on text, so key order counts too.
// 9007199254740993 is 2^53 + 1, which a double cannot hold, so a number passed through one would
// arrive changed.
TEST_F(Shop, AnOrderBodyLeavesOutWhatWasNotGiven) {
  struct {
    const char* args;
    const char* body;
  } cases[] = {
      {R"({"plan":3})", R"({"pay_kind":"alipay","plan_id":3})"},
      {R"({"plan":3,"kind":""})", R"({"pay_kind":"","plan_id":3})"},
      {R"({"plan":3,"gb":0})", R"({"pay_kind":"alipay","plan_id":3,"traffic_gb":0})"},
      {R"({"plan":3,"kind":null,"gb":null,"carrier":null})", R"({"pay_kind":"alipay","plan_id":3})"},
      {R"({"plan":-1,"kind":"wxpay","gb":-5,"carrier":"移动"})",
       R"({"carrier":"移动","pay_kind":"wxpay","plan_id":-1,"traffic_gb":-5})"},
      {R"({"plan":9007199254740993,"carrier":""})", R"({"carrier":"","pay_kind":"alipay","plan_id":9007199254740993})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.args);
    auto r = test::call_command("shop_order", json::parse(c.args));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "SERVER|套餐不存在");
    EXPECT_EQ(last()["body"], c.body);
    EXPECT_EQ(last()["target"], "/res/api/v1/shop/order");
  }
}

// A number made of dots alone is encoded in full, since "." and ".." would otherwise be resolved
// as path steps; "..a" is an ordinary name and stays. Encoding works on UTF-8 bytes, so each of
// the two characters in 单号 becomes three %XX groups.
TEST_F(Shop, OrderNumbersTravelAsOneEncodedPathSegment) {
  struct {
    const char* no;
    const char* segment;
  } cases[] = {
      {"QV100001", "QV100001"},
      {"A/B", "A%2FB"},
      {"x?y=1#z", "x%3Fy%3D1%23z"},
      {"a b+c", "a%20b%2Bc"},
      {"单号", "%E5%8D%95%E5%8F%B7"},
      {"~._-Az9", "~._-Az9"},
      {"../cancel", "..%2Fcancel"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "%2E%2E%2E"},
      {"..a", "..a"},
      {"100%", "100%25"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.no);
    std::string path = std::string("/res/api/v1/shop/order/") + c.segment;
    (void)test::call_command("shop_order_get", {{"no", c.no}});
    EXPECT_EQ(last()["target"], path);
    EXPECT_EQ(last()["method"], "GET");
    (void)test::call_command("shop_order_cancel", {{"no", c.no}});
    EXPECT_EQ(last()["target"], path + "/cancel");
    EXPECT_EQ(last()["method"], "POST");
    EXPECT_EQ(last()["body_b64"], "bnVsbA==") << "the four bytes null";
  }
}

TEST_F(Shop, AnOrderIsPlacedFollowedAndCancelledWithTheServicesDataUnchanged) {
  auto plans = test::call_command("shop_plans", json::object());
  ASSERT_TRUE(plans) << plans.error();
  EXPECT_EQ(*plans, fake->state()["shop"]);

  auto order = test::call_command("shop_order", {{"plan", 1}});
  ASSERT_TRUE(order) << order.error();
  std::string no = (*order)["order_no"];
  EXPECT_TRUE((*order)["qr_img"].get<std::string>().starts_with("data:image/png;base64,"));
  EXPECT_EQ((*test::call_command("shop_order_get", {{"no", no}}))["status"], "pending");
  fake->patch_state({{"orders", {{no, {{"status", "delivered"}, {"code", "SUB-1"}}}}}});
  auto got = test::call_command("shop_order_get", {{"no", no}});
  // The whole object is compared, so a member the command added or dropped would fail here, not
  // just a wrong status.
  EXPECT_EQ(*got, json({{"code", "SUB-1"}, {"order_no", no}, {"status", "delivered"}}));
  EXPECT_EQ((*test::call_command("shop_order_cancel", {{"no", no}}))["status"], "closed");
  auto mine = test::call_command("shop_my_orders", json::object());
  ASSERT_TRUE(mine) << mine.error();
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0]["order_no"], no);
  EXPECT_EQ(test::call_command("shop_order_get", {{"no", "nope"}}).error(), "SERVER|订单不存在");
}

TEST_F(Shop, RedeemSendsTheCodeAsGivenAndResourcesFollow) {
  // The blanks around the code are kept: the fake refuses the padded text, and the same code
  // without them is accepted below.
  auto padded = test::call_command("redeem_code", {{"code", " GIFT-0001 "}});
  ASSERT_FALSE(padded);
  EXPECT_EQ(padded.error(), "SERVER|兑换码无效");
  EXPECT_EQ(last()["body"], R"({"code":" GIFT-0001 "})");

  auto r = test::call_command("redeem_code", {{"code", "GIFT-0001"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["subs"][0]["url"], "http://127.0.0.1:9/sub/gift");
  EXPECT_EQ(test::call_command("redeem_code", {{"code", "GIFT-0001"}}).error(), "SERVER|兑换码已被使用");
  auto mine = test::call_command("my_resources", json::object());
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_EQ(*mine, *r);
  // Four commands make four requests: the padded code, the good one, its repeat and my_resources.
  // A retry after either refusal would raise the count.
  EXPECT_EQ(fake->requests("resource").size(), 4u) << "answers with a status are never retried";
}

}  // namespace
}  // namespace qv::account
