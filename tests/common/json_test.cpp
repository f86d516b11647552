#include <gtest/gtest.h>

#include "common/json.h"

namespace qv {
namespace {

TEST(Json, RawAnswersPassThroughAsTheirText) {
  std::string text = R"({"b": [1, 2], "a": "x"})";  // spacing and member order kept, never re-written
  json raw = raw_json(text);
  EXPECT_TRUE(is_raw_json(raw));
  EXPECT_FALSE(is_raw_json(json::binary({1, 2})));
  EXPECT_EQ(json_compact(raw), text);
  // An answer's envelope carries it as a member.
  EXPECT_EQ(json_compact(json{{"ok", true}, {"value", raw}}), R"({"ok":true,"value":{"b": [1, 2], "a": "x"}})");
  EXPECT_EQ(json_materialize(raw), json::parse(text));
  EXPECT_EQ(json_materialize(json{{"k", 1}}), json({{"k", 1}}));
}

TEST(Json, MemberTextOfTheTopLevelOnly) {
  std::string s = R"( { "mode" : "rule", "nested": {"proxies": 1},
      "proxies": {"a \"q\"": {"all": ["x", "}"]}, "b": {}} , "tail": [ ] } )";
  EXPECT_EQ(json_member_text(s, "proxies"), R"({"a \"q\"": {"all": ["x", "}"]}, "b": {}})");
  EXPECT_EQ(json_member_text(s, "mode"), R"("rule")");
  EXPECT_EQ(json_member_text(s, "tail"), "[ ]");
  EXPECT_EQ(json_member_text(R"({"n": -1.5e3, "t": true})", "n"), "-1.5e3");
  EXPECT_EQ(json_member_text(R"({"n": -1.5e3, "t": true})", "t"), "true");
  EXPECT_EQ(json_member_text(R"({"pro\u0078ies": 7})", "proxies"), "7");
  EXPECT_FALSE(json_member_text(s, "missing"));
  EXPECT_FALSE(json_member_text("[1, 2]", "proxies"));
  EXPECT_FALSE(json_member_text("{}", "proxies"));
}

}  // namespace
}  // namespace qv
