// UTF-8 checks by the standard: every byte sequence a strict decoder refuses is refused here too,
// and the lossy form replaces it.
#include "common/text.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

// The valid rows are U+0080, U+07FF, U+0800, U+FFFD, U+10000 and U+10FFFF, mostly the first or
// last character of their length. Many invalid rows step just outside, so a range check that is
// off by one fails under a row name.
TEST(Utf8, ValidityFollowsTheStandard) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  } cases[] = {
      {"ascii", "abc", true},
      {"two bytes", "\xC2\x80\xDF\xBF", true},
      {"three bytes", "\xE0\xA0\x80\xEF\xBF\xBD", true},
      {"four bytes", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true},
      {"lead C0", "\xC0\x80", false},
      {"lead C1", "\xC1\xBF", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"lead F5 as three", "\xF5\x80\x80", false},
      {"lead F8", "\xF8\x88\x80\x80\x80", false},
      {"lead FE", "\xFE\x80\x80", false},
      {"lead FF", "\xFF\x80\x80", false},
      {"overlong three bytes", "\xE0\x80\xAF", false},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"high surrogate", "\xED\xA0\x80", false},
      {"low surrogate", "\xED\xBF\xBF", false},
      {"lone continuation", "\x80", false},
      {"cut short", "\xE4\xB8", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8(c.bytes), c.valid) << c.name;
    std::string lossy = utf8_lossy(c.bytes);
    EXPECT_TRUE(valid_utf8(lossy)) << c.name;
    // Equality has to match the flag, so valid input must come back byte for byte.
    EXPECT_EQ(lossy == c.bytes, c.valid) << c.name;
  }
  // F5 can start no sequence, which leaves both 80 bytes stray: three replacements, not one for
  // the run.
  EXPECT_EQ(utf8_lossy("a\xF5\x80\x80z"), "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDz");
}

TEST(Clip, ExcerptsStayWithinTheirBoundAndCutOnlyBetweenCharacters) {
  struct Case {
    std::string text;
    size_t max;
    bool by_bytes;
    std::string want;
  } cases[] = {
      {"abcdef", 6, true, "abcdef"},
      {"abcdefg", 6, true, "abc…"},           // "…" is three bytes
      {"一二三四", 12, true, "一二三四"},
      {"一二三四五", 12, true, "一二三…"},
      {"一二三四五", 11, true, "一二…"},       // no half character before the marker
      {"ab\xFF\xFE" "cdef", 6, true, "ab\xFF…"},  // stray bytes count alone
      {"abc", 2, true, "…"},                  // the marker alone where nothing fits
      {"一二三四", 4, false, "一二三四"},
      {"一二三四五", 4, false, "一二三…"},
      {"abcdef", 0, false, "…"},
      {"", 0, false, ""},
  };
  for (auto& c : cases) {
    // clip_chars takes no marker argument but still ends a cut with "…", which counts towards max:
    // five characters clipped to four keep three.
    std::string got = c.by_bytes ? clip_bytes(c.text, c.max, "…") : clip_chars(c.text, c.max);
    EXPECT_EQ(got, c.want) << c.text << " " << c.max;
  }
  std::string big(7'000'000, 'x');
  // The marker takes 18 bytes, so 8174 one-byte letters fill the rest and the size meets the bound
  // exactly.
  std::string cut = clip_bytes(big, 8192, "…（已截断）");
  EXPECT_EQ(cut.size(), 8192u);
  EXPECT_TRUE(cut.ends_with("x…（已截断）"));
}

}  // namespace
}  // namespace qv
