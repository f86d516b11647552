// Service settings: the payload key and the public service addresses from service.json.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "common/test_env.h"
#include "common/json.h"
#include "shell/service.h"

namespace qv::shell {
namespace {

// Encodes the bytes 0 to 31 in order. The last digit is a capital, so both cases have to be
// accepted.
const std::string KEY_HEX = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1F";

class ServiceFile : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("QVANE_SERVICE_FILE", (env_.root() / "service.json").c_str(), 1); }
  void TearDown() override { ::unsetenv("QVANE_SERVICE_FILE"); }
  // The path is relative to the data folder, so ".." leads to the root folder that SetUp names.
  void write(const std::string& text) { env_.write("../service.json", text); }
  test::TestEnv env_;
};

TEST_F(ServiceFile, PayloadKeyIsSixtyFourHexDigits) {
  // The blanks around the digits have to be trimmed before the length is checked.
  write(R"({"payload_key": " )" + KEY_HEX + R"( "})");
  auto key = payload_key();
  ASSERT_TRUE(key) << key.error();
  ASSERT_EQ(key->size(), 32u);
  // Byte i has the value i, so swapped digits or a shifted start would show.
  for (size_t i = 0; i < 32; ++i) EXPECT_EQ(static_cast<unsigned char>((*key)[i]), i);
}

TEST_F(ServiceFile, AMissingOrMalformedKeyIsDescribedWithoutEchoingIt) {
  struct Case {
    std::optional<std::string> file;
    std::string error_has;
  };
  // The length is right, so only the check of the digits can reject it.
  const std::string secretish = "5ecret5ecret5ecret5ecret5ecret5ecret5ecret5ecret5ecret5ecret5ecr";  // 64, not hex
  const std::vector<Case> cases = {
      {std::nullopt, "未配置订阅密钥"},
      {R"({"generate_204": "http://x/generate_204"})", "未配置订阅密钥"},
      {R"({"payload_key": 7})", "未配置订阅密钥"},
      {R"({"payload_key": ")" + KEY_HEX.substr(2) + R"("})", "格式不对"},
      {R"({"payload_key": ")" + secretish + R"("})", "格式不对"},
      {R"({"payload_key": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})", "格式不对"},
      {"payload_key=" + KEY_HEX, "不是 JSON 对象"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.value_or("(no file)"));
    // Removes the previous case's file, so that the first kind of case really runs without one.
    std::filesystem::remove(env_.root() / "service.json");
    if (c.file) write(*c.file);
    auto key = payload_key();
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().find(c.error_has), std::string::npos) << key.error();
    // Short fragments are searched for, so quoting even part of a rejected value fails the test.
    EXPECT_EQ(key.error().find("5ecret"), std::string::npos);
    EXPECT_EQ(key.error().find("0405060708"), std::string::npos);
  }
}

TEST_F(ServiceFile, AddressesFallBackToTheBuiltInPublicOnes) {
  EXPECT_EQ(service_setting("generate_204"), "http://www.gstatic.com/generate_204");
  write(R"({"generate_204": "http://127.0.0.1:9/generate_204", "site_github": "  ", "made_up": "x"})");
  EXPECT_EQ(service_setting("generate_204"), "http://127.0.0.1:9/generate_204");
  // A value of blanks counts as not set and gives the built-in address, while a name the program
  // does not know gives an empty string even though the file has it.
  EXPECT_EQ(service_setting("site_github"), "github.com");
  EXPECT_EQ(service_setting("made_up"), "");
  EXPECT_EQ(service_setting("payload_key"), "");
}

// A SOCKS5 request names the line service's host in one length byte.
TEST_F(ServiceFile, AnInformationHostLongerThan255BytesIsNotUsed) {
  write(json{{"ip_info_host", std::string(255, 'h')}}.dump());
  EXPECT_EQ(service_setting("ip_info_host"), std::string(255, 'h'));
  write(json{{"ip_info_host", std::string(256, 'h')}}.dump());
  // A length of 256 would wrap to 0 in a single byte, so the built-in host is used instead.
  EXPECT_EQ(service_setting("ip_info_host"), "ip-api.com");
}

}  // namespace
}  // namespace qv::shell
