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

TEST(Json, StringTextIsTheWritersOwn) {
  const std::string cases[] = {
      "",
      "plain ascii",
      "节点 🇭🇰 香港",
      "quote \" backslash \\ slash /",
      "line\nfeed\r\ttab\b\f",
      std::string("nul \0 and \x01 \x1f \x7f", 15),
      "bad \xff byte",
      "overlong \xc0\x80",
      "surrogate \xed\xa0\x80",
      "cut \xe4\xb8",
  };
  for (const auto& c : cases) EXPECT_EQ(json_string_text(c), json_compact(json(c))) << c;
}

TEST(Json, StringValueReadsWhatTheParserReadsOrNothing) {
  const char* literals[] = {
      R"("")",
      R"("plain")",
      R"("节点 🇭🇰")",
      R"("esc \" \\ \/ \b \f \n \r \t")",
      R"("\u00e9 \u8282 \uD83C\uDDED \u0000")",
      // Not one valid literal: the parser refuses each.
      R"("bare " quote")",
      "\"tab\tinside\"",
      R"("cut \)",
      R"("bad \q escape")",
      R"("short \u12")",
      R"("lone \uD83C")",
      R"("lone \uDDED")",
      R"("pair \uD83C\u0041")",
      "\"bad \xff byte\"",
      R"(unquoted)",
      R"("one" "two")",
  };
  for (const char* l : literals) {
    json parsed = json_parse_or_discarded(l);
    auto v = json_string_value(l);
    ASSERT_EQ(v.has_value(), parsed.is_string()) << l;
    if (v) EXPECT_EQ(*v, parsed.get<std::string>()) << l;
  }
  std::string big(1 << 16, 'x');
  big += "\n\"\x01";
  EXPECT_EQ(json_string_value(json_string_text(big)), big);
}

}  // namespace
}  // namespace qv
