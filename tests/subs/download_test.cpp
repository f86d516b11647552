// The pieces of a subscription download that need no server: the request address, the traffic
// header, the name from the headers, and opening the service's enciphered payload.
#include <gtest/gtest.h>

#include <limits>

#include "common/base64.h"
#include "common/test_env.h"
#include "common/text.h"
#include "subs/download.h"
#include "subs/payload_fixture.h"

namespace qv::subs {
namespace {

using namespace test_payload;

// The flag is searched for as the plain text "flag=" anywhere in the address, so "xflag=1" and
// even a path holding "flag=/" count as having it, and such an address comes back untouched,
// leading space included.
TEST(RequestAddress, AddsTheFlagUnlessOneIsThere) {
  EXPECT_EQ(request_address("http://h/s"), "http://h/s?flag=clashmeta");
  EXPECT_EQ(request_address("http://h/s?t=1"), "http://h/s?t=1&flag=clashmeta");
  EXPECT_EQ(request_address("http://h/s?xflag=1"), "http://h/s?xflag=1");
  EXPECT_EQ(request_address(" http://h/flag=/s"), " http://h/flag=/s");
}

TEST(SubscriptionUserinfo, Table) {
  using Flow = std::optional<std::pair<uint64_t, uint64_t>>;
  // The sum of upload and download stops at this ceiling: plain unsigned addition of two such
  // values would wrap to 2^64-2.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string value;
    Flow flow;
    int64_t expire;
  };
  // Flow is {upload + download, total}, so 100 and 200 give 300. It needs a readable total and at
  // least one readable part: "total=10" alone gives nothing, "upload=x; download=2; total=3" gives
  // {2, 3}. When a key repeats, the last entry counts even if unreadable, so "expire=7; expire="
  // ends at 0.
  const std::vector<Case> cases = {
      {"upload=100; download=200; total=1000; expire=99", Flow{{300, 1000}}, 99},
      {"Upload=+5;TOTAL=10", Flow{{5, 10}}, 0},
      {"total=10", std::nullopt, 0},
      {"upload=1; total=abc", std::nullopt, 0},
      {"upload=1; total=-", std::nullopt, 0},
      {"upload=1; total=+", std::nullopt, 0},
      {"upload=1; total=99999999999999999999", std::nullopt, 0},
      {"download=7; total=10; total=x", std::nullopt, 0},
      {"download = 7 ; total= 10 ;junk; =3", Flow{{7, 10}}, 0},
      {"upload=x; download=2; total=3", Flow{{2, 3}}, 0},
      {"upload=18446744073709551615; download=18446744073709551615; total=1", Flow{{kMax, 1}}, 0},
      {"total=1; upload=1; expire=abc", Flow{{1, 1}}, 0},
      {"expire=-1", std::nullopt, -1},
      {"expire=+7", std::nullopt, 7},
      {"expire=+-7", std::nullopt, 0},
      {"expire=7; expire=", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    UserInfo u = parse_subscription_userinfo(c.value);
    EXPECT_EQ(u.flow, c.flow);
    EXPECT_EQ(u.expire, c.expire);
  }
}

TEST(NameFromHeaders, Table) {
  using O = std::optional<std::string>;
  struct Case {
    O cd, profile, name;
  };
  // A file name in the disposition header goes before the profile name, and an empty "filename*="
  // ends the search although "P" is at hand. "inline" names no file, so there the profile name is
  // used. The bytes %C2%85 are one control character, U+0085, and have to go together.
  const std::vector<Case> cases = {
      {"attachment; filename*=UTF-8''%E6%9C%BA%E5%9C%BA%E8%AE%A2%E9%98%85", std::nullopt, "机场订阅"},
      {"attachment; filename*=UTF-8''UTF-8''a%20b", std::nullopt, "a b"},
      {"attachment; filename*=", "P", std::nullopt},
      {"attachment; filename=\"My Sub\"", "P", "My Sub"},
      {"attachment; filename=\"a\"; x=1", std::nullopt, "a\"; x=1"},
      {"attachment; filename=a filename=b", std::nullopt, "a"},
      {"inline", "%E4%BD%A0%E5%A5%BD", "你好"},
      {std::nullopt, "  Plain  ", "Plain"},
      {std::nullopt, "   ", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
      // Control characters go, whether sent raw or percent-encoded.
      {std::nullopt, "a%0D%0A[core] fake%00line%C2%85%7F", "a[core] fakeline"},
      {"attachment; filename=\"x\ty\"", std::nullopt, "xy"},
      {std::nullopt, "%0A%09", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cd.value_or("-") + " | " + c.profile.value_or("-"));
    EXPECT_EQ(name_from_headers(c.cd, c.profile), c.name);
  }
}

// The environment belongs to the whole process, so TearDown clears the variable; left set, it
// would reach later tests after env_ is gone.
class Payload : public ::testing::Test {
 protected:
  void SetUp() override { use_service_key(env_.root(), &test_key()); }
  void TearDown() override { ::unsetenv("QVANE_SERVICE_FILE"); }
  test::TestEnv env_;
};

TEST_F(Payload, OpensWhatTheServiceSealed) {
  const std::string yaml = "proxies:\n  - {name: a, type: socks5, server: 1.2.3.4, port: 1}\n";
  EXPECT_EQ(open_payload("  " + payload(yaml) + "\r\n"), yaml);

  // The tag is the last 16 bytes of body and tag together, so an empty tag part works too.
  Sealed s = seal(test_key(), std::string(12, '\1'), yaml);
  EXPECT_EQ(open_payload("QVR1." + base64(std::string(12, '\1')) + ".." + base64(s.ciphertext + s.tag)), yaml);
}

TEST_F(Payload, KnownAnswerOfTheAllZeroKey) {
  // AES-256-GCM with an all-zero key and nonce over 16 zero bytes (the published test vector).
  std::string zero(32, '\0');
  use_service_key(env_.root(), &zero);
  // Tag and ciphertext are both 16 bytes here, so no length check would notice the two swapped. A
  // round trip could hide such a swap made on both sides; a fixed answer cannot.
  EXPECT_EQ(open_payload("QVR1.AAAAAAAAAAAAAAAA.0NHIp5mZa/AmW5i11Iq5GQ==.zqdAPU1ga24HTsXTuvOdGA=="),
            std::string(16, '\0'));
}

TEST_F(Payload, EachCheckHasItsOwnText) {
  const std::string good = payload("proxies: []\n");
  auto parts = qv::split(good, '.');
  // Replaces one part of a good payload (1 iv, 2 tag, 3 ciphertext), so that a case fails at the
  // check it is meant for.
  auto with = [&](int i, const std::string& v) {
    auto p = parts;
    p[i] = v;
    return p[0] + "." + p[1] + "." + p[2] + "." + p[3];
  };
  std::string flipped = qv::base64_decode_strict(parts[3]).value();
  // One changed bit keeps the length and the Base64 valid, which leaves only the authentication to
  // object.
  flipped[0] ^= 1;
  // Sealed correctly, so it passes authentication and fails only afterwards: 0xFF never occurs in
  // UTF-8, hence index 0 in the message.
  Sealed bad_text = seal(test_key(), std::string(12, '\7'), "\xff\xfe ok");
  struct Case {
    std::string body;
    std::string error;
  };
  // In the "B=" row the final symbol, 66 or 'B', carries two bits that fill no byte and must be
  // zero. An empty tag makes the last 16 bytes of the body the tag, but "proxies: []\n" enciphers
  // to only 12 bytes.
  const std::vector<Case> cases = {
      {"QVR1.a.b", "订阅格式不认识（不是 QVR1 开头）"},
      {good + ".x", "订阅格式不认识（不是 QVR1 开头）"},
      {"QVR2" + good.substr(4), "订阅格式不认识（不是 QVR1 开头）"},
      {with(1, "AAAA AAAAAAAAAAA"), "订阅解密失败（iv）：Invalid byte 32, offset 4."},
      {with(1, "AAAAAAAAAAAAAAA"), "订阅解密失败（iv）：Invalid padding"},
      {with(1, "AAAAAAAAAAAAAAB="), "订阅解密失败（iv）：Invalid last symbol 66, offset 14."},
      {with(2, "!!!!"), "订阅解密失败（tag）：Invalid byte 33, offset 0."},
      {with(3, "QUJDR"), "订阅解密失败（正文）：Invalid input length"},
      {with(1, base64(std::string(16, '\7'))), "订阅解密失败（iv 长度不对）"},
      {with(3, base64(flipped)), "订阅解密失败（内容被改动或密钥不匹配）"},
      {with(2, ""), "订阅解密失败（内容被改动或密钥不匹配）"},
      {"QVR1." + base64(std::string(12, '\7')) + "." + base64(bad_text.tag) + "." + base64(bad_text.ciphertext),
       "订阅解密后不是文本：invalid utf-8 sequence of 1 bytes from index 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = open_payload(c.body);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(Payload, AWrongOrMissingKey) {
  const std::string p = payload("proxies: []\n");
  std::string other = test_key();
  other[31] ^= 0x55;
  // The key changes between calls, so open_payload has to look it up each time; one kept from the
  // first call would break the next expectation.
  use_service_key(env_.root(), &other);
  EXPECT_EQ(open_payload(p).error(), "订阅解密失败（内容被改动或密钥不匹配）");
  use_service_key(env_.root(), nullptr);
  EXPECT_EQ(open_payload(p).error(), "初始化解密器失败：未配置订阅密钥（服务配置的 payload_key）");
}

// The token goes with the query, while the ": status code 404" behind the address stays. A "?"
// with no address before it is left alone.
TEST(WithoutQueries, CutsTheQueryOfEveryAddress) {
  EXPECT_EQ(without_queries("下载失败：http://h/s?token=abc&flag=clashmeta: status code 404"),
            "下载失败：http://h/s: status code 404");
  EXPECT_EQ(without_queries("a https://x/y?k=1 b http://z/?q c"), "a https://x/y b http://z/ c");
  EXPECT_EQ(without_queries("no address ?here"), "no address ?here");
}

}  // namespace
}  // namespace qv::subs
