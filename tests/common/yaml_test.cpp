/*
 * Checks the YAML reader, the value tree and the writer against each other, with literal documents
 * as the reference. Typically a text is parsed, the tree or its key order is inspected, and the
 * tree is then emitted and compared as exact bytes or read back and compared as a tree. The shared
 * helpers record a failure and carry on with a null value or an empty text, so tests that expect
 * an error call the reader or writer directly. Reading and writing in parts is held against the
 * same call with a part size of SIZE_MAX, which stands for the whole document.
 */
#include "common/yaml.h"

#include <gtest/gtest.h>

#include <functional>

namespace qv {
namespace {

using Kind = YamlValue::Kind;

// EXPECT_TRUE records a failed parse without ending the test, and the caller goes on with a null
// value. Callers that dereference a look-up at once therefore need a text that is sure to parse.
YamlValue parse_ok(std::string_view text) {
  auto v = parse_yaml(text);
  EXPECT_TRUE(v.has_value()) << text << " -> " << (v ? "" : v.error());
  return v ? *v : YamlValue();
}

// On failure the test is marked and "" comes back, so a comparison that follows runs without
// touching a missing result.
std::string emit_ok(const YamlValue& v) {
  auto t = emit_yaml(v);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error());
  return t ? *t : "";
}

// Needs a mapping whose keys are all text: both as_mapping() and as_text() are dereferenced
// unchecked. An integer key such as 443 has no place here.
std::vector<std::string> keys_of(const YamlValue& m) {
  std::vector<std::string> out;
  for (auto& e : *m.as_mapping()) out.push_back(*e.key.as_text());
  return out;
}

TEST(Yaml, PlainScalarsResolveByTheCoreSchemaAndQuotedOnesStayText) {
  struct Case {
    const char* scalar;
    Kind kind;
    const char* text;  // scalar_text of the result: the source spelling
  } cases[] = {
      {"~", Kind::null, "~"},
      {"null", Kind::null, "null"},
      {"NULL", Kind::null, "NULL"},
      {"true", Kind::boolean, "true"},
      {"False", Kind::boolean, "False"},
      {"yes", Kind::text, "yes"},
      {"on", Kind::text, "on"},
      {"443", Kind::integer, "443"},
      {"-7", Kind::integer, "-7"},
      {"+80", Kind::integer, "+80"},
      {"007", Kind::integer, "007"},
      {"00000018", Kind::integer, "00000018"},
      {"1.50", Kind::plain, "1.50"},
      {"1e3", Kind::plain, "1e3"},
      {".inf", Kind::plain, ".inf"},
      {"-.Inf", Kind::plain, "-.Inf"},
      {".nan", Kind::plain, ".nan"},
      {"0x1F", Kind::plain, "0x1F"},
      {"0o17", Kind::plain, "0o17"},
      {"99999999999999999999", Kind::plain, "99999999999999999999"},
      {"9223372036854775807", Kind::integer, "9223372036854775807"},
      {"-9223372036854775808", Kind::integer, "-9223372036854775808"},
      {"1.2.3", Kind::text, "1.2.3"},
      {"0x", Kind::text, "0x"},
      {"1e", Kind::text, "1e"},
      {"'123'", Kind::text, "123"},
      {"\"true\"", Kind::text, "true"},
      {"''", Kind::text, ""},
      {"!!str 5", Kind::text, "5"},
      {"! 5", Kind::text, "5"},
      {"!!int \"7\"", Kind::integer, "7"},
      {"!local 5", Kind::integer, "5"},
      {"!local x", Kind::text, "x"},
      {"节点", Kind::text, "节点"},
  };
  // The rows draw the line between integer and plain: decimal digits that fit a signed 64-bit
  // number are integers, sign and leading zeros included, while floats, hex, octal and longer
  // numbers are plain. 9223372036854775807 is still an integer, twenty nines are not. Tags
  // override quoting, so !!int "7" is an integer and !!str 5 is text, whereas an unknown tag such
  // as !local leaves the scalar to resolve as if it were untagged.
  for (auto& c : cases) {
    YamlValue doc = parse_ok(std::string("v: ") + c.scalar + "\n");
    const YamlValue* v = doc.get("v");
    ASSERT_NE(v, nullptr) << c.scalar;
    EXPECT_EQ(v->kind(), c.kind) << c.scalar;
    EXPECT_EQ(v->scalar_text().value_or("<none>"), c.text) << c.scalar;
  }
  // The empty value is null; a tagged collection is looked through.
  YamlValue doc = parse_ok("a:\nb: !custom [x]\nc: !!map {k: 1}\n");
  EXPECT_TRUE(doc.get("a")->is_null());
  EXPECT_TRUE(doc.get("b")->is_sequence());
  EXPECT_EQ(doc.get("c")->get("k")->as_integer(), 1);
}

TEST(Yaml, ReadsBlockAndFlowStylesAndWritesBlockStyleInOrder) {
  const char* in =
      "\xEF\xBB\xBFport: 7890\n"
      "proxies:\n"
      "  - {name: 节点 A, type: vless, server: 'h', port: 443, udp: true}\n"
      "  - name: b\n"
      "    type: hysteria2\n"
      "    ratio: 1.50\n"
      "proxy-groups: []\n"
      "dns: {}\n"
      "rules: [MATCH,DIRECT, 'DOMAIN,a.b,x']\n"
      "note: \"two\\nlines\"\n"
      "base: &b {type: ss}\n"
      "merged:\n"
      "  <<: *b\n"
      "  name: m\n";
  YamlValue doc = parse_ok(in);
  EXPECT_EQ(keys_of(doc), (std::vector<std::string>{"port", "proxies", "proxy-groups", "dns", "rules", "note",
                                                    "base", "merged"}));
  // Exact bytes pin the writer's layout: no byte-order mark, sequence dashes at the indentation of
  // their key, and flow style only for empty collections. Quotes go where they aren't needed ('h'
  // becomes h) and stay where an escape is needed, as in the note. The anchor is gone and the
  // merge is written out, with type before name because the merge key stood first.
  EXPECT_EQ(emit_ok(doc),
            "port: 7890\n"
            "proxies:\n"
            "- name: 节点 A\n"
            "  type: vless\n"
            "  server: h\n"
            "  port: 443\n"
            "  udp: true\n"
            "- name: b\n"
            "  type: hysteria2\n"
            "  ratio: 1.50\n"
            "proxy-groups: []\n"
            "dns: {}\n"
            "rules:\n"
            "- MATCH\n"
            "- DIRECT\n"
            "- DOMAIN,a.b,x\n"
            "note: \"two\\nlines\"\n"
            "base:\n"
            "  type: ss\n"
            "merged:\n"
            "  type: ss\n"
            "  name: m\n");
  // What was written reads back as the same tree.
  EXPECT_EQ(parse_ok(emit_ok(doc)), doc);
}

TEST(Yaml, TextThatWouldReadBackAsAnotherTypeIsQuoted) {
  const char* texts[] = {"123",   "-5",   "+1",         "1.5",  "1e3",   ".inf", "0x1F", "0o7",
                         "true",  "True", "yes",        "No",   "on",    "OFF",  "y",    "~",
                         "null",  "",     " a",         "a ",   "a: b",  "- x",  "#c",   "a #b",
                         "*x",    "&a",   "!t",         "%p",   "@a",    "`b",   "{x",   "[y",
                         "]",     "?",    "2001-12-14", "1:20", "1_000", "=",    "<<",   "line\nbreak",
                         "tab\t", "\x01", "it's",       "'q'",  "\"d\"", "节点"};
  // The list mixes texts this reader would resolve to another type (123, ~, true), texts that
  // would break the syntax (a: b, *x, a line break) and words that only other readers treat
  // specially (yes, 1:20). The loop checks that kind and content survive. A word like yes is text
  // to this reader even without quotes, so the quotes themselves are compared in
  // PlainScalarsAreWrittenBackAsTheyWereRead.
  for (const char* t : texts) {
    YamlValue m = YamlValue::mapping();
    m.set("k", yaml_string(t));
    std::string out = emit_ok(m);
    YamlValue back = parse_ok(out);
    // Has to be an ASSERT, since the next line dereferences as_text().
    ASSERT_TRUE(back.get("k") && back.get("k")->is_text()) << "'" << t << "' written as " << out;
    EXPECT_EQ(*back.get("k")->as_text(), t) << out;
  }
  // Plain where nothing is ambiguous.
  YamlValue m = YamlValue::mapping();
  m.set("uuid", yaml_string("b8a1-u"));
  m.set("name", yaml_string("香港 01"));
  EXPECT_EQ(emit_ok(m), "uuid: b8a1-u\nname: 香港 01\n");
}

TEST(Yaml, MappingRulesSetInPlaceAppendNewAndMoveLastIntoRemovedSlot) {
  // Starts as a null value on purpose, so the first insert has to turn it into a mapping.
  YamlValue m;
  yaml_map_insert(m, "a", YamlValue::integer(1));  // a null becomes a mapping
  yaml_map_insert(m, "b", YamlValue::integer(2));
  yaml_map_insert(m, "c", YamlValue::integer(3));
  yaml_map_insert(m, "d", YamlValue::integer(4));
  // Replacing a value may change its type, here integer to text, but must keep the key's slot.
  yaml_map_insert(m, "b", yaml_string("two"));
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(*m.get("b")->as_text(), "two");

  EXPECT_TRUE(m.remove("b"));
  // The last entry d fills the slot of b, giving a, d, c and not a, c, d. Code that compares key
  // order after a removal has to expect this, as the trees in config_test.cpp do.
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"a", "d", "c"}));
  EXPECT_TRUE(m.remove("c"));  // the last one just goes
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"a", "d"}));
  EXPECT_FALSE(m.remove("zz"));
  // A default-made value is null. The new key goes to the end, not into a slot freed earlier.
  m.set("e", YamlValue());
  EXPECT_EQ(keys_of(m), (std::vector<std::string>{"a", "d", "e"}));
  EXPECT_EQ(emit_ok(m), "a: 1\nd: 4\ne: null\n");

  // Only text keys match a text look-up.
  YamlValue n = parse_ok("443: x\n'443': y\n");
  // The integer key 443 and the text key '443' live side by side, and get() passes over the first
  // although its spelling is the same. The round trip below holds only if the writer quotes the
  // text key and leaves the integer one plain; otherwise they would read back as duplicates.
  EXPECT_EQ(*n.get("443")->as_text(), "y");
  EXPECT_EQ(parse_ok(emit_ok(n)), n);
}

TEST(Yaml, WriterRefusesTextThatIsNotUtf8) {
  YamlValue m = YamlValue::mapping();
  // yaml_string takes these bytes without complaint; the refusal comes from emit_yaml, as an error
  // value.
  m.set("k", yaml_string("\xff\xfe"));
  auto out = emit_yaml(m);
  ASSERT_FALSE(out.has_value());
  EXPECT_NE(out.error().find("UTF-8"), std::string::npos);
}

// Merge keys resolve as the core's reader resolves them, so the tree holds what the core would run.
TEST(Yaml, MergeKeysResolveWithExplicitKeysAndEarlierMapsWinning) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;  // the resolved document, without merges
  } cases[] = {
      {"alias", "a: &a {x: 1, y: 2}\nm: {<<: *a, y: 3}\n", "a: {x: 1, y: 2}\nm: {x: 1, y: 3}\n"},
      {"explicit key before the merge wins", "a: &a {x: 1, y: 2}\nm: {y: 3, <<: *a}\n",
       "a: {x: 1, y: 2}\nm: {y: 3, x: 1}\n"},
      {"list: earlier maps win", "a: &a {x: 1}\nb: &b {x: 2, z: 3}\nm:\n  <<: [*a, *b]\n  w: 4\n",
       "a: {x: 1}\nb: {x: 2, z: 3}\nm: {x: 1, z: 3, w: 4}\n"},
      {"inline mapping", "<<: {socks-port: 1, p: 2}\np: 3\n", "socks-port: 1\np: 3\n"},
      {"merge tag", "m: {!!merge <<: {x: 1}}\n", "m: {x: 1}\n"},
      {"explicit-key form", "m:\n  ? <<\n  : {x: 1}\n", "m: {x: 1}\n"},
      {"nested merge inside the merged map", "a: &a {x: 1}\nb: &b {<<: *a, y: 2}\nm: {<<: *b}\n",
       "a: {x: 1}\nb: {x: 1, y: 2}\nm: {x: 1, y: 2}\n"},
      {"in a sequence item", "a: &a {type: ss}\np: [{name: n, <<: *a}]\n", "a: {type: ss}\np: [{name: n, type: ss}]\n"},
      {"quoted key is an ordinary key", "m: {\"<<\": {x: 1}}\n", "m: {'<<': {x: 1}}\n"},
      {"empty list merges nothing", "m: {<<: [], x: 1}\n", "m: {x: 1}\n"},
  };
  // The list row, step by step: a gives x: 1, the x: 2 of b is dropped because x is taken, z: 3 is
  // added, and w: 4 follows, so the order is x, z, w. An explicit key wins even when it comes
  // after the merge: in the alias row y: 3 beats the merged y: 2, yet y keeps its place behind x.
  for (auto& c : cases) {
    auto v = parse_yaml(c.text);
    ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error();
    // The expected documents contain no merges, so this reading does not lean on the code under
    // test for merge resolution.
    YamlValue want = parse_ok(c.want);
    EXPECT_EQ(*v, want) << c.name << "\n" << emit_ok(*v);
    // Key order too: merged entries stand where the merge key stood.
    auto m_of = [](const YamlValue& d) -> const YamlValue& { return d.get("m") ? *d.get("m") : d; };
    EXPECT_EQ(keys_of(m_of(*v)), keys_of(m_of(want))) << c.name;
    // Written, it reads back the same: a quoted "<<" never turns into a merge.
    EXPECT_EQ(parse_ok(emit_ok(*v)), *v) << c.name << "\n" << emit_ok(*v);
  }
  struct Bad {
    const char* name;
    const char* text;
    const char* error_part;
  } bad[] = {
      {"scalar value", "m: {<<: 5}\n", "map merge requires map or sequence of maps"},
      {"null value", "m:\n  <<:\n  x: 1\n", "map merge requires map or sequence of maps"},
      {"list with a scalar", "a: &a {x: 1}\nm: {<<: [*a, 2]}\n", "map merge requires map or sequence of maps"},
      {"two merge keys", "m: {<<: {x: 1}, <<: {y: 2}}\n", "duplicate entry with key \"<<\""},
      {"a merge and a quoted one", "m: {<<: {x: 1}, '<<': 2}\n", "duplicate entry with key \"<<\""},
  };
  // Two merge keys are refused even when their maps share no key. A quoted '<<' is an ordinary key
  // when it stands alone, but beside a real merge key it counts as the same key and fails as a
  // duplicate.
  for (auto& b : bad) {
    auto v = parse_yaml(b.text);
    ASSERT_FALSE(v.has_value()) << b.name;
    EXPECT_NE(v.error().find(b.error_part), std::string::npos) << b.name << ": " << v.error();
  }
}

// Untrusted input: every limit fails with a text before the memory is spent.
TEST(Yaml, HostileInputFailsWithAText) {
  // Ten levels of ten aliases each: 10^10 nodes if expanded.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Each new line holds ten aliases of the anchor before it: b repeats a, c repeats b, and so on
  // to k. The first alias goes in with the bracket and the inner loop adds nine. c - 1 is an int,
  // hence the cast back to a character.
  for (char c = 'b'; c <= 'k'; ++c) {
    std::string prev = std::string("*") + static_cast<char>(c - 1);
    laughs += std::string(1, c) + ": &" + c + " [" + prev;
    for (int i = 1; i < 10; ++i) laughs += ", " + prev;
    laughs += "]\n";
  }
  std::string deep_block;
  // Each line is indented one space further than the last, so 2000 short keys make about 2 MB of
  // text and 2000 levels of mappings.
  for (int i = 0; i < 2000; ++i) deep_block += std::string(i, ' ') + "k:\n";
  // The depth only shows when two figures are added: the hundred levels inside the anchor and the
  // brackets around the alias. Counting the brackets open at the alias would miss it, because the
  // alias brings its levels along without spelling them out.
  std::string deep_anchor = "a: &a " + std::string(100, '[') + std::string(100, ']') +
                            "\nb: [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[*a]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]\n";
  // About a hundred nodes, but 100 MiB of text if each alias is a copy. A limit that counts nodes
  // alone would let this through, so the size of aliased text has to weigh in as well.
  std::string big_string_alias = "a: &a " + std::string(1 << 20, 'x') + "\nb: [";
  for (int i = 0; i < 100; ++i) big_string_alias += "*a, ";
  big_string_alias += "]\n";
  struct Case {
    std::string name, text, error_part;
  } cases[] = {
      {"deep flow nesting", std::string(10'000'000, '['), "nested too deeply"},
      {"deep block nesting", deep_block, "nested too deeply"},
      {"alias bomb", laughs, "aliases expand too much"},
      {"alias deepens past the limit", deep_anchor, "nested too deeply"},
      {"large text aliased many times", big_string_alias, "aliases expand too much"},
      {"recursive alias", "a: &a [1, *a]\n", "unknown anchor \"a\""},
      {"unknown alias", "a: *nope\n", "unknown anchor \"nope\""},
      {"duplicate key", "a: 1\nb: 2\na: 3\n", "duplicate entry with key \"a\" at line 3"},
      {"not UTF-8", "a: \xff\n", "invalid leading UTF-8 octet"},
      {"syntax", "a: [1, 2\nb: 3\n", "line 2 column"},
  };
  for (auto& c : cases) {
    auto v = parse_yaml(c.text);
    ASSERT_FALSE(v.has_value()) << c.name;
    EXPECT_NE(v.error().find(c.error_part), std::string::npos) << c.name << ": " << v.error();
  }
}

// Reality short-ids, numeric passwords and the like reach the core as the subscription wrote them.
TEST(Yaml, PlainScalarsAreWrittenBackAsTheyWereRead) {
  const char* sub =
      "port: 7890\n"
      "proxies:\n"
      "  - {name: hk, type: vless, server: 1.2.3.4, port: 0443, uuid: 0123, udp: True,\n"
      "     reality-opts: {public-key: abc, short-id: 00000018}}\n"
      "  - name: jp\n"
      "    type: ss\n"
      "    port: +8388\n"
      "    password: 007\n"
      "    cipher: ~\n"
      "    plugin: NULL\n"
      "    ratio: 1.50\n"
      "    mark: 0x1F\n"
      "    big: 99999999999999999999\n"
      "    neg: -0\n"
      "    tfo: FALSE\n";
  YamlValue doc = parse_ok(sub);
  std::string out = emit_ok(doc);
  // Each spelling is searched for by itself, so layout and order play no part here. 00000018 shows
  // what is at stake: its value is 18, and a short-id written from the value would lose six zeros.
  for (const char* line : {"port: 0443", "uuid: 0123", "udp: True", "short-id: 00000018", "port: +8388",
                           "password: 007", "cipher: ~", "plugin: NULL", "ratio: 1.50", "mark: 0x1F",
                           "big: 99999999999999999999", "neg: -0", "tfo: FALSE"})
    EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
  // Plain texts a YAML 1.1 reader takes for booleans, numbers, times or dates stay plain too, keys
  // included; the same texts set by the program are quoted.
  YamlValue words = parse_ok(
      "udp: yes\ntfo: no\nmux: on\nsniff: off\nup: 1_000\nat: 12:30\nday: 2024-01-01\ny: Y\nyes: k\n");
  EXPECT_EQ(emit_ok(words),
            "udp: yes\ntfo: no\nmux: on\nsniff: off\nup: 1_000\nat: 12:30\nday: 2024-01-01\ny: Y\nyes: k\n");
  // A value that was read carries its source spelling, one made by yaml_string does not. The same
  // three letters are therefore written plain above and quoted after this call.
  words.set("udp", yaml_string("yes"));
  words.set("new", yaml_string("12:30"));
  std::string set_out = emit_ok(words);
  EXPECT_NE(set_out.find("udp: 'yes'\n"), std::string::npos) << set_out;
  EXPECT_NE(set_out.find("new: '12:30'\n"), std::string::npos) << set_out;
  // Every scalar, byte for byte, and its kind, after a second round.
  std::function<void(const YamlValue&, const YamlValue&)> same = [&](const YamlValue& a, const YamlValue& b) {
    ASSERT_EQ(a.kind(), b.kind());
    if (a.is_mapping()) {
      ASSERT_EQ(a.size(), b.size());
      for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ((*a.as_mapping())[i].key.scalar_text(), (*b.as_mapping())[i].key.scalar_text());
        same((*a.as_mapping())[i].value, (*b.as_mapping())[i].value);
      }
    } else if (a.is_sequence()) {
      ASSERT_EQ(a.size(), b.size());
      for (size_t i = 0; i < a.size(); ++i) same((*a.as_sequence())[i], (*b.as_sequence())[i]);
    } else {
      EXPECT_EQ(a.scalar_text(), b.scalar_text());
    }
  };
  same(doc, parse_ok(out));
  EXPECT_EQ(parse_ok(out), doc);
  // Values read compare by value; values made here are written canonically.
  EXPECT_EQ(doc.get("proxies")->as_sequence()->at(1).get("password")->as_integer(), 7);
  EXPECT_EQ(*doc.get("proxies")->as_sequence()->at(1).get("password"), YamlValue::integer(7));
  YamlValue m = YamlValue::mapping();
  m.set("port", YamlValue::integer(443));
  m.set("udp", YamlValue::boolean(true));
  m.set("none", YamlValue());
  EXPECT_EQ(emit_ok(m), "port: 443\nudp: true\nnone: null\n");
  // Keys are one key whatever their spelling.
  auto dup = parse_yaml("007: a\n7: b\n");
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().find("duplicate entry"), std::string::npos);
}

// As the core reads a file: its first document only; blank lines of tabs are empty lines.
TEST(Yaml, FirstDocumentAndTabOnlyLines) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;  // the same tree, as a plain document
  } cases[] = {
      {"trailing document marker", "a: 1\n---\n", "a: 1\n"},
      {"second document", "a: 1\n---\nb: 2\n", "a: 1\n"},
      {"second document broken", "a: 1\n...\n---\n[b: {\n", "a: 1\n"},
      {"explicit first document", "---\na: 1\n", "a: 1\n"},
      {"tab-only line", "proxies:\n\t\n  - a\n\t \t\r\nrules: [x]\n", "proxies:\n- a\nrules:\n- x\n"},
      {"tab-only last line", "a: 1\n\t", "a: 1\n"},
      {"tab inside a text is kept", "a: \"x\ty\"\nb: |\n  l1\n\n  l2\n", "a: \"x\\ty\"\nb: \"l1\\n\\nl2\\n\"\n"},
  };
  // Reading has to stop at the end of the first document: the row whose second document is broken
  // must succeed, not report an error. Tabs are dropped only from lines that hold nothing but
  // white space; elsewhere they may be content, as in "x\ty".
  for (auto& c : cases) {
    auto v = parse_yaml(c.text);
    ASSERT_TRUE(v.has_value()) << c.name << ": " << v.error();
    EXPECT_EQ(*v, parse_ok(c.want)) << c.name << "\n" << emit_ok(*v);
  }
}

TEST(Yaml, LimitsAreTheCallersToChoose) {
  YamlLimits tight;
  tight.max_nodes = 5;
  auto v = parse_yaml("[1, 2, 3, 4, 5]", tight);  // the sequence itself is the sixth node
  ASSERT_FALSE(v.has_value());
  EXPECT_NE(v.error().find("too many YAML nodes"), std::string::npos);
  tight.max_nodes = 6;
  EXPECT_TRUE(parse_yaml("[1, 2, 3, 4, 5]", tight).has_value());

  // Only collections count as levels. With a limit of two, the root mapping and {b: 1} fit
  // although 1 lies deeper, while [1] would be a third level.
  YamlLimits shallow;
  shallow.max_depth = 2;
  EXPECT_TRUE(parse_yaml("a: {b: 1}", shallow).has_value());
  EXPECT_FALSE(parse_yaml("a: {b: [1]}", shallow).has_value());

  // Moderate alias use, as real subscriptions do, stays within the defaults.
  std::string groups = "all: &all [a, b, c, d, e, f, g, h]\ngroups:\n";
  // Expanded, the 2000 aliases come to 16,000 items in 2000 lists, so the default limits must
  // leave room for at least that much copying.
  for (int i = 0; i < 2000; ++i) groups += "  - {name: g" + std::to_string(i) + ", proxies: *all}\n";
  auto g = parse_yaml(groups);
  ASSERT_TRUE(g.has_value()) << g.error();
  EXPECT_EQ(g->get("groups")->size(), 2000u);
}

TEST(Yaml, ManyKeysInOneMappingStayLinear) {
  std::string text;
  // Comparing each new key with all earlier ones would take about 2 × 10^10 comparisons here. No
  // time is asserted; a quadratic look-up would show as a test that hardly ends.
  for (int i = 0; i < 200'000; ++i) text += "k" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  auto v = parse_yaml(text);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(v->size(), 200'000u);
  // The repeated key comes some 200,000 entries after its first use and must still be caught.
  auto dup = parse_yaml(text + "k5: again\n");
  ASSERT_FALSE(dup.has_value());
  EXPECT_NE(dup.error().find("duplicate entry with key \"k5\""), std::string::npos);
}

// An empty stream is a successful parse and not an error, so callers that need a mapping have to
// check the kind themselves. build_core_config does: its table expects an empty subscription to
// fail as a root that is no mapping.
TEST(Yaml, EmptyStreamIsNullAndCountsHelpers) {
  EXPECT_TRUE(parse_ok("").is_null());
  EXPECT_TRUE(parse_ok("# only a comment\n").is_null());
  YamlValue s = parse_ok("[a, 1]");
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s.get("a"), nullptr);  // not a mapping
  s.push(YamlValue::boolean(false));
  EXPECT_EQ(emit_ok(s), "- a\n- 1\n- false\n");
}

// Large documents are read and written in parts; cut anywhere, a document reads and writes exactly
// as it does whole, errors included.
TEST(Yaml, DocumentsReadInPartsReadAsWhole) {
  // Made of spots where a cut by looks alone goes wrong: a nested list whose dashes sit as deep as
  // the keys around it, a block text containing "- not an item", a comment between items, and a
  // last item with extra spaces after its dash.
  const std::string items = "proxies:\n  - {name: a, type: ss, port: 007}\n  # a comment\n  - name: b\n    alpn:\n    - h2\n"
                            "  - name: c\n    note: |\n      - not an item\n  -   name: d\n";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"keys, long sequences, comments", "# head\nmode: rule\n" + items + "\nrules:\n  - MATCH,a\n  - DIRECT\n"},
      {"indentless sequence", "proxies:\n- a\n- b: [1, 2]\n-\n- c\nrules:\n- x\n"},
      {"anchor in one key, alias in another", "base: &b {type: select}\ngroups:\n  - <<: *b\n  - x\n  - y\n"},
      {"anchor in one item, alias in a later one", "g:\n  - &x {a: 1}\n  - b\n  - c\n  - *x\n"},
      {"anchor defined again after an alias", "a: &x 1\nb:\n  - *x\n  - q\n  - &x 2\n  - *x\n"},
      {"duplicate root keys apart", "a: 1\nb:\n  - x\n  - y\na: 2\n"},
      {"duplicate key inside a later item", "p:\n  - a\n  - b\n  - {n: 1, n: 2}\n"},
      {"quoted text over lines that look like keys", "a: \"x\nb: y\"\nc:\n  - 1\n  - 2\n"},
      {"quoted text over lines that look like items", "p:\n  - 'x\n  - y'\n  - z\n"},
      {"flow collections over lines", "rules: [\nMATCH,a,\nDIRECT\n]\nm: {\nx: 1,\ny: 2}\n"},
      {"document markers", "---\na:\n  - 1\n  - 2\n...\n"},
      {"second document", "a:\n  - 1\n  - 2\n---\nb: 2\n"},
      {"directive", "%YAML 1.1\n---\na:\n  - 1\n  - 2\n"},
      {"byte-order mark and CRLF", "\xEF\xBB\xBFproxies:\r\n  - a\r\n  - b\r\nrules:\r\n  - c\r\n"},
      {"root sequence", "- a\n- b\n- c\n"},
      {"quoted and complex root keys", "'q': 1\np:\n  - a\n  - b\n\"r\": 2\n? [k]\n: 3\n"},
      {"tab-only lines", "p:\n\t\n  - a\n  - b\n\t \nq: 1\n"},
      {"broken in a later part", "p:\n  - a\n  - b\nq: [\n"},
      {"value on the key's line", "a: [1,\n  2]\nb: x\nc: {d: 1}\n"},
      {"item at the wrong indentation", "p:\n  - a\n - b\n  - c\n"},
      {"indented root, then a line further left", " a: 1\nb c, d: e\nrules: [x]\nf: 2\n"},
      {"root merge keys in two parts", "<<: {a: 1}\np:\n  - x\n  - y\nq: 1\n<<: {b: 2}\n"},
      {"a root merge and a quoted one apart", "<<: {a: 1}\np:\n  - x\n  - y\nq: 1\n'<<': 2\n"},
      {"a root merge and an explicit key apart", "<<: {a: 1, c: 3}\np:\n  - x\n  - y\na: 2\n"},
  };
  // Several rows only work if parts know about each other. With the anchor defined again, the
  // first *x is 1 and the last is 2, so an alias must see the latest definition before it, even
  // from another part. Repeated root keys and a second root merge must be noticed across parts,
  // and an explicit a: 2 must beat the a: 1 merged in an earlier one.
  for (auto& c : cases) {
    auto whole = parse_yaml_in_parts(c.text, SIZE_MAX);
    // The sizes are tiny so that even these short texts can be cut, and in different places for
    // each size.
    for (size_t part : {1, 8, 24}) {
      auto parts = parse_yaml_in_parts(c.text, part);
      ASSERT_EQ(parts.has_value(), whole.has_value()) << c.name << " / " << part;
      if (!whole) {
        // The whole message is compared, so a position found inside a part has to be given as its
        // position in the full text.
        EXPECT_EQ(parts.error(), whole.error()) << c.name << " / " << part;
        continue;
      }
      EXPECT_EQ(*parts, *whole) << c.name << " / " << part;
      EXPECT_EQ(emit_ok(*parts), emit_ok(*whole)) << c.name << " / " << part;  // spellings too
    }
  }

  YamlLimits tight;
  tight.max_nodes = 10;
  // Eleven nodes: the root mapping, two keys, two sequences and six numbers. The limit applies to
  // the sum over all parts, so ten must fail and eleven must pass even if no single part comes
  // near it.
  std::string eleven = "a:\n  - 1\n  - 2\n  - 3\nb:\n  - 4\n  - 5\n  - 6\n";  // with the root mapping
  auto whole = parse_yaml_in_parts(eleven, SIZE_MAX, tight);
  auto parts = parse_yaml_in_parts(eleven, 4, tight);
  ASSERT_FALSE(whole.has_value());
  ASSERT_FALSE(parts.has_value());
  EXPECT_EQ(parts.error(), whole.error());
  tight.max_nodes = 11;
  EXPECT_TRUE(parse_yaml_in_parts(eleven, 4, tight).has_value());
}

TEST(Yaml, DocumentsWrittenInPartsWriteAsWhole) {
  YamlValue root = parse_ok(
      "mode: rule\nproxies:\n  - {name: 'yes', port: 007, alpn: [h2]}\n  - {}\n  - []\n  - \"two\\nlines\"\n"
      "  - - nested\n  - name: x\n    '<<': {a: 1}\nempty: []\n'yes':\n  - a\n  - b\n  - c\n"
      "? [complex]\n: - a\n  - b\n  - c\n");
  std::string long_key(100, 'k');
  YamlValue seq = YamlValue::sequence();
  for (int i = 0; i < 5; ++i) seq.push(yaml_string("item " + std::to_string(i)));
  // Adds a root key of a hundred characters. The same five-item sequence is set under it and under
  // "last", so there are two long values to cut near the end.
  root.set(long_key, seq);
  root.set("last", seq);
  auto whole = emit_yaml_in_parts(root, SIZE_MAX);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  for (size_t part : {1, 2, 3}) {
    auto parts = emit_yaml_in_parts(root, part);
    ASSERT_TRUE(parts.has_value()) << parts.error();
    EXPECT_EQ(*parts, *whole) << part;
  }
  YamlValue bad = root;
  // The bad text sits in the very last item, where everything before it can be written. The call
  // must still fail, and with the same error as the whole write, instead of returning the good
  // beginning.
  bad.get("last")->as_sequence()->back() = yaml_string("\xff");
  EXPECT_EQ(emit_yaml_in_parts(bad, 2).error(), emit_yaml_in_parts(bad, SIZE_MAX).error());
}

}  // namespace
}  // namespace qv
