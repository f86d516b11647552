#include "common/base64.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Base64, StrictAcceptsOnlyCanonicalStandardText) {
  struct Ok {
    const char* in;
    std::string out;
  } ok[] = {{"", ""},
            {"Zg==", "f"},
            {"Zm8=", "fo"},
            {"Zm9v", "foo"},
            {"+/+/", "\xfb\xff\xbf"},
            {"AAAAAAAAAAAAAAAA", std::string(12, '\0')}};
  for (auto& c : ok) {
    auto r = base64_decode_strict(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error();
    EXPECT_EQ(*r, c.out) << c.in;
  }
  struct Bad {
    const char* in;
    const char* error;
  } bad[] = {
      {"Zg", "Invalid padding"},                       // padding required
      {"Zg=", "Invalid padding"},                      // and exact
      {"Zm9vZ", "Invalid input length"},               // a lone sextet
      {"Zh==", "Invalid last symbol 104, offset 1."},  // unused bits set
      {"Zm9=", "Invalid last symbol 57, offset 2."},
      {"Z===", "Invalid byte 61, offset 1."},
      {"Zm9v\n", "Invalid byte 10, offset 4."},  // no white space
      {"Zm 9v", "Invalid byte 32, offset 2."},
      {"-_==", "Invalid byte 45, offset 0."},      // no URL-safe alphabet
      {"Zg==Zg==", "Invalid byte 61, offset 2."},  // padding only at the end
      {"Zm9v====", "Invalid byte 61, offset 4."},
  };
  for (auto& c : bad) {
    auto r = base64_decode_strict(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error(), c.error) << c.in;
  }
}

TEST(Base64, LenientMixesAlphabetsSkipsBlanksAndStopsAtPadding) {
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"Zm9v", "foo"},
      {"Zm8", "fo"},                  // unpadded; leftover bits dropped
      {"Zm\r\n9v\t YmFy", "foobar"},  // blanks anywhere
      {"-_-_", "\xfb\xff\xbf"},       // URL-safe
      {"+/-_", "\xfb\xff\xbf"},       // both at once
      {"Zm8=Zm9v", "fo"},             // the first "=" ends the text
      {"=Zm9v", ""},
      {"", ""},
      {"Zm9v!", std::nullopt},
      {"vless://x", std::nullopt},
      {"Zm9v\x0b", std::nullopt},  // vertical tab is not skipped
  };
  for (auto& c : cases) EXPECT_EQ(base64_decode_lenient(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qv
