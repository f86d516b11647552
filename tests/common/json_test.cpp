/*
 * Checks the JSON helpers mostly by holding them against the JSON library itself: the same text
 * goes to both, and they must agree on acceptance, value or written form. Where the helpers go
 * beyond the library, as with raw text, member lookup and limits on depth or count, the expected
 * results are written out. The random part uses a fixed seed, so each run sees the same texts. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "common/json.h"

#include <optional>

namespace qv {
namespace {

TEST(Json, RawAnswersPassThroughAsTheirText) {
  std::string text = R"({"b": [1, 2], "a": "x"})";  // spacing and member order kept, never re-written
  json raw = raw_json(text);
  EXPECT_TRUE(is_raw_json(raw));
  // An ordinary binary value must not pass for raw text, or its bytes would be written out as if
  // they were JSON.
  EXPECT_FALSE(is_raw_json(json::binary({1, 2})));
  EXPECT_EQ(json_compact(raw), text);
  // An answer's envelope carries it as a member.
  EXPECT_EQ(json_compact(json{{"ok", true}, {"value", raw}}), R"({"ok":true,"value":{"b": [1, 2], "a": "x"}})");
  // Materializing parses the kept text into a normal value; a value that is not raw comes back
  // equal, as the next line shows.
  EXPECT_EQ(json_materialize(raw), json::parse(text));
  EXPECT_EQ(json_materialize(json{{"k", 1}}), json({{"k", 1}}));
}

// The nested "proxies" stands before the top-level one, so a plain search for the name would
// return 1. The "}" and the escaped quotes inside strings must not end the object early.
TEST(Json, MemberTextOfTheTopLevelOnly) {
  std::string s = R"( { "mode" : "rule", "nested": {"proxies": 1},
      "proxies": {"a \"q\"": {"all": ["x", "}"]}, "b": {}} , "tail": [ ] } )";
  EXPECT_EQ(json_member_text(s, "proxies"), R"({"a \"q\"": {"all": ["x", "}"]}, "b": {}})");
  EXPECT_EQ(json_member_text(s, "mode"), R"("rule")");
  // Blanks around a value are dropped, those inside it stay.
  EXPECT_EQ(json_member_text(s, "tail"), "[ ]");
  EXPECT_EQ(json_member_text(R"({"n": -1.5e3, "t": true})", "n"), "-1.5e3");
  EXPECT_EQ(json_member_text(R"({"n": -1.5e3, "t": true})", "t"), "true");
  EXPECT_EQ(json_member_text(R"({"pro\u0078ies": 7})", "proxies"), "7");
  EXPECT_FALSE(json_member_text(s, "missing"));
  EXPECT_FALSE(json_member_text("[1, 2]", "proxies"));
  EXPECT_FALSE(json_member_text("{}", "proxies"));
}

TEST(Json, StringTextIsTheWritersOwn) {
  // The explicit length 15 carries one case past its NUL byte; without it the string would end
  // after "nul ".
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
  // The expected text comes from the library's writer, so broken UTF-8 must also be handled the
  // way json_compact handles it.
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
    // A refused literal parses to a discarded value, which is not a string, so the same comparison
    // covers both groups.
    ASSERT_EQ(v.has_value(), parsed.is_string()) << l;
    if (v) EXPECT_EQ(*v, parsed.get<std::string>()) << l;
  }
  // 65536 plain bytes followed by three that need escaping, so a long run and the escapes after it
  // must both survive the round trip.
  std::string big(1 << 16, 'x');
  big += "\n\"\x01";
  EXPECT_EQ(json_string_value(json_string_text(big)), big);
}

// The validator says what the parser says, on hand-picked texts and on many damaged copies of a
// core answer (bytes dropped, doubled or changed to ones that matter to the grammar).
TEST(Json, ValidAgreesWithTheParser) {
  const char* texts[] = {
      "0", "-0", "12", "-12.5e+3", "1E9", "true", "false", "null", R"("s")", "[]", "{}", " [ 1 , 2 ] ",
      R"({"a":{"b":[true,null,{"c":"\u00e9\uD83C\uDDED"}]}})", "\"节点 🇭🇰\"", "[[[[[[[[[[]]]]]]]]]]",
      // Refused by the parser.
      "", " ", "01", "-", "1.", ".5", "1e", "+1", "tru", "nul", "True", "[1,]", "[,1]", "{\"a\"}", "{\"a\":}",
      "{a:1}", "{\"a\":1,}", "[1 2]", "{\"a\":1 \"b\":2}", "[", "]", "{", "[}", "{]", "1 2", "\"\x01\"",
      "\"bad \xff\"", R"("\uDDED")", R"("\uD83C")", R"("\q")", "[1]x", "\"unterminated", "//c\n1", "NaN",
  };
  // json::accept decides what is right, so the grouping of the texts above is only for the reader.
  for (const char* t : texts) EXPECT_EQ(json_valid(t), json::accept(t)) << t;

  std::string answer =
      R"({"proxies":{"GLOBAL":{"all":["节点 1","DIRECT"],"now":"节点 1","type":"Selector","history":[]},)"
      R"("节点 1":{"type":"Shadowsocks","udp":true,"history":[{"time":"2026-12-19T10:00:00Z","delay":-12.5e1}],)"
      R"("extra":{"x":null,"y":false,"z":"\"q\" \\ \/ \n \u00e9 \ud83c\uddED"}}}})";
  // The damage has to start from a valid text, or the copies would hardly test acceptance.
  ASSERT_TRUE(json_valid(answer));
  const std::string grammar = "{}[],:\"\\ -+.eE0123456789tfnu\x01\xff\xe8";
  uint64_t seed = 0x9e3779b97f4a7c15ull;
  // The top 31 bits are used because the low bits of such a generator repeat after short periods.
  auto next = [&] { return seed = seed * 6364136223846793005ull + 1442695040888963407ull, seed >> 33; };
  for (int n = 0; n < 20000; ++n) {
    std::string t = answer;
    // One to three edits. At most three bytes are erased from a far longer text, so t.size() below
    // cannot reach zero.
    for (int edits = 1 + next() % 3; edits > 0; --edits) {
      size_t at = next() % t.size();
      switch (next() % 3) {
        case 0: t.erase(at, 1); break;
        case 1: t.insert(at, 1, t[at]); break;
        default: t[at] = grammar[next() % grammar.size()]; break;
      }
    }
    // Some damaged copies are still valid, such as one with a changed digit, so agreement is
    // tested and not refusal.
    ASSERT_EQ(json_valid(t), json::accept(t)) << t;
  }
}

// An object level needs a value, so the innermost one gets 1 where an array may stay empty:
// nested(2, '{') is {"k":{"k":1}}.
std::string nested(size_t depth, char open = '[', const std::string& inner = "") {
  std::string t;
  for (size_t i = 0; i < depth; ++i) t += open == '[' ? "[" : R"({"k":)";
  t += inner.empty() ? (open == '[' ? "" : "1") : inner;
  for (size_t i = 0; i < depth; ++i) t += open == '[' ? "]" : "}";
  return t;
}

// Arrays and objects share one count, and an empty innermost container counts too: 128 arrays
// around {} make 129 levels. The 100'000 brackets that are never closed report too_deep, since the
// limit is met before the end of the text.
TEST(Json, ReadsNestNoDeeperThanTheLimit) {
  struct {
    std::string text;
    std::optional<JsonReadFailure::Kind> failure;  // none: read
  } cases[] = {
      {nested(128), std::nullopt},
      {nested(128, '{'), std::nullopt},
      {nested(127, '[', R"({"a":1})"), std::nullopt},
      {nested(129), JsonReadFailure::too_deep},
      {nested(129, '{'), JsonReadFailure::too_deep},
      {nested(128, '[', "{}"), JsonReadFailure::too_deep},
      {nested(100'000), JsonReadFailure::too_deep},
      {nested(100'000, '{'), JsonReadFailure::too_deep},
      {std::string(100'000, '['), JsonReadFailure::too_deep},
      {nested(5) + "x", JsonReadFailure::syntax},
      {"[1,2", JsonReadFailure::syntax},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    auto v = json_read(c.text);
    if (!c.failure) {
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, json::parse(c.text));
      EXPECT_FALSE(json_parse_or_discarded(c.text).is_discarded());
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().kind, *c.failure);
      EXPECT_TRUE(json_parse_or_discarded(c.text).is_discarded());
    }
  }
  EXPECT_EQ(json_read_failure_text(json_read(nested(129)).error()), "嵌套超过 128 层");
}

TEST(Json, ReadFailuresSayWhereAndQuoteNothing) {
  for (std::string text : {std::string(R"({"token":"SECRET)"), std::string("[1, SECRET]"), std::string("")}) {
    SCOPED_TRACE(text);
    auto v = json_read(text);
    ASSERT_FALSE(v);
    size_t byte = 0;
    // The library's exception supplies the expected position, so the reader must blame the same
    // byte.
    try {
      (void)json::parse(text);
    } catch (const json::parse_error& e) {
      byte = e.byte;
    }
    EXPECT_EQ(v.error().byte, byte);
    std::string said = json_read_failure_text(v.error());
    EXPECT_EQ(said, "不是有效的 JSON（第 " + std::to_string(byte) + " 字节处出错）");
  }
  // The same key twice in one object is refused, while two sibling objects may each have a "b".
  auto twice = json_read(R"({"a":{"b":1,"b":2}})", {.unique_keys = true});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind, JsonReadFailure::duplicate_key);
  EXPECT_TRUE(json_read(R"([{"b":1},{"b":2}])", {.unique_keys = true}));
  // The counts fit the array being a value itself: [1,2,3] makes four and exceeds 3, [1,2] makes
  // three and fits.
  auto many = json_read("[1,2,3]", {.max_values = 3});
  ASSERT_FALSE(many);
  EXPECT_EQ(many.error().kind, JsonReadFailure::too_many);
  EXPECT_TRUE(json_read("[1,2]", {.max_values = 3}));
}

}  // namespace
}  // namespace qv
