// The reply envelope and the two classifiers as tables of (status, body) against the exact text or
// value each gives.
#include <gtest/gtest.h>

#include "auth/api.h"

namespace qv::account {
namespace {

// A value is expected when the text is empty, an error text otherwise.
struct Case {
  long status;
  std::string body;
  std::string error;  // "" = success
  json value = nullptr;
  std::string body_error = "";  // the body broke off with this client text
};

// Only the exact name "account" picks open_api_reply; another name falls through to
// open_res_reply, so a misspelt one tests the wrong classifier without complaint.
void check(const char* api, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(api) + " " + std::to_string(c.status) + " " + c.body);
    ApiReply r{c.status, c.body, c.body_error, false};
    auto got = std::string(api) == "account" ? open_api_reply(r) : open_res_reply(r);
    if (c.error.empty()) {
      // A failed ASSERT leaves check at once, so the rest of that table goes unrun. It also keeps
      // the next line from dereferencing a result that holds an error.
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.value);
    } else {
      ASSERT_FALSE(got) << got->dump();
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// An empty body and one that starts with "<" both fail at the first byte, so one text serves both.
const std::string NOT_JSON = "返回的内容不是有效的 JSON（第 1 字节处出错）";
const std::string TOO_DEEP = "返回的内容嵌套超过 128 层";

// An envelope whose data is an array nested depth levels deep (the envelope itself is one more).
std::string nested_reply(size_t depth) {
  // Depth 127 makes 128 levels with the envelope and is still read; depth 128 makes 129 and is
  // refused.
  return R"({"ok":true,"data":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
}

// Without data a success yields null. On failure a missing or non-string code becomes SERVER, yet
// an empty string is kept, which gives "|x". A msg that is not a string gives way to the general
// text.
TEST(Envelope, OnlyTheBooleanTrueIsSuccess) {
  struct {
    const char* body;
    std::string error;
    json value = nullptr;
  } cases[] = {
      {R"({"ok":true})", ""},
      {R"({"ok":true,"data":{"a":[1]}})", "", json{{"a", {1}}}},
      {R"({"ok":true,"data":null,"code":"X"})", ""},
      {R"({"ok":"true","data":1})", "SERVER|操作失败"},
      {R"({"ok":1,"data":1})", "SERVER|操作失败"},
      {R"({})", "SERVER|操作失败"},
      {R"({"ok":false,"code":5,"msg":"x"})", "SERVER|x"},
      {R"({"ok":false,"code":"","msg":"x"})", "|x"},
      {R"({"ok":false,"code":"QUOTA","msg":7})", "QUOTA|操作失败"},
      {R"({"ok":false,"code":"UNAUTHORIZED","msg":"已过期"})", "UNAUTHORIZED|已过期"},
      {R"([])", "SERVER|操作失败"},
      {R"("ok")", "SERVER|操作失败"},
      {R"(null)", "SERVER|操作失败"},
      {R"(5)", "SERVER|操作失败"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Parsed directly, so each body here must be valid JSON; broken text would throw instead of
    // reaching the function. The tables for whole replies cover broken text.
    auto got = parse_api_envelope(json::parse(c.body));
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.value);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), c.error);
    }
  }
}

// A 401 keeps the error of a failed envelope, but an unreadable body or one that claims success
// turns into the login text. A 500 that claims success, or nests too deep, reports its status. A
// broken transfer gives SERVER when a status had arrived and NETWORK when the status is 0.
TEST(Envelope, AccountRepliesAreClassifiedByStatusThenBody) {
  const std::string unauthorized = R"({"ok":false,"code":"UNAUTHORIZED","msg":"x"})";
  check("account", {
                       {200, R"({"ok":true,"data":3})", "", 3},
                       {302, R"({"ok":true,"data":"moved"})", "", "moved"},
                       {200, unauthorized, "UNAUTHORIZED|x"},
                       {401, unauthorized, "UNAUTHORIZED|x"},
                       {401, "<html>401</html>", "UNAUTHORIZED|登录已失效，请重新登录"},
                       {401, "", "UNAUTHORIZED|登录已失效，请重新登录"},
                       {401, R"({"ok":true})", "UNAUTHORIZED|登录已失效，请重新登录"},
                       {401, R"({"detail":"x"})", "SERVER|操作失败"},
                       {403, R"({"ok":false,"code":"BANNED","msg":"封禁"})", "BANNED|封禁"},
                       {500, R"({"ok":true,"data":1})", "SERVER|服务返回 500，请稍后重试"},
                       {500, "[]", "SERVER|操作失败"},
                       {404, "", "SERVER|服务返回 404，请稍后重试"},
                       {200, "<html>hi</html>", "SERVER|" + NOT_JSON},
                       {200, "", "SERVER|" + NOT_JSON},
                       {200, nested_reply(127), "", json::parse(std::string(127, '[') + std::string(127, ']'))},
                       {200, nested_reply(128), "SERVER|" + TOO_DEEP},
                       {200, nested_reply(100'000), "SERVER|" + TOO_DEEP},
                       {500, nested_reply(100'000), "SERVER|服务返回 500，请稍后重试"},
                       {200, "", "SERVER|Transferred a partial file", nullptr, "Transferred a partial file"},
                       {0, "", "NETWORK|网络异常，请检查网络连接（Couldn't connect to server）", nullptr,
                        "Couldn't connect to server"},
                   });
}

// From 400 up the code in the body is ignored, so a 401 with UNAUTHORIZED gives "SERVER|x" here
// but "UNAUTHORIZED|x" for an account reply. The msg counts only if the whole body can be read:
// beside a value nested too deep, "no" is dropped for the status text. The status also wins over a
// broken transfer, as the 502 row shows.
TEST(Envelope, ResourceRepliesOf400AndAboveReadOnlyAStringMsg) {
  check("resource", {
                        {200, R"({"ok":true,"data":[1]})", "", json::array({1})},
                        {200, R"({"ok":false,"code":"UNAUTHORIZED","msg":"x"})", "UNAUTHORIZED|x"},
                        {200, "<x>", "SERVER|" + NOT_JSON},
                        {200, nested_reply(100'000), "SERVER|" + TOO_DEEP},
                        {403, R"({"msg":"no","x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}",
                         "SERVER|服务返回 403"},
                        {403, R"({"msg":"no"})", "SERVER|no"},
                        {403, "<html>forbidden</html>", "SERVER|服务返回 403"},
                        {401, R"({"ok":false,"code":"UNAUTHORIZED","msg":"x"})", "SERVER|x"},
                        {401, "x", "SERVER|服务返回 401"},
                        {500, R"({"ok":true,"msg":5})", "SERVER|服务返回 500"},
                        {400, R"(["msg"])", "SERVER|服务返回 400"},
                        {502, "", "SERVER|服务返回 502", nullptr, "Transferred a partial file"},
                    });
}

TEST(Envelope, AReaderErrorQuotesNothingOfTheBody) {
  // The body stops inside the token's string. The JSON library's own exception text repeats the
  // last token it read, so passing that message on would put the secret into the error.
  ApiReply cut{200, R"({"ok":true,"data":{"token":"tok-SECRET-9)", "", false};
  for (auto got : {open_api_reply(cut), open_res_reply(cut)}) {
    ASSERT_FALSE(got);
    // Just the prefix and the absence of the secret are checked, which leaves the wording free to
    // change.
    EXPECT_TRUE(got.error().starts_with("SERVER|")) << got.error();
    EXPECT_EQ(got.error().find("SECRET"), std::string::npos) << got.error();
  }
}

}  // namespace
}  // namespace qv::account
