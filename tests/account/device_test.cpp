// The device identifier and the device report: golden identifiers, where the identifier comes from,
// and that nothing is asked of the service without a sign-in.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "account/device.h"
#include "auth/auth_file.h"
#include "shell/files.h"
#include "service_world.h"

namespace qv::account {
namespace {

// Checks how a device identifier is made, where it is looked up and what the report sends.
// device_id_from is tested alone on fixed seeds; the other cases prepare auth.json, call
// device_report and look at the request body and device.json. A generated identifier depends on
// the clock, so those cases bracket the call with two readings and try each millisecond between
// them.
TEST(DeviceId, IsTwoChainedFnvHashesInThirtyTwoLowerCaseDigits) {
  struct {
    const char* seed;
    const char* id;
  } cases[] = {
      {"", "cbf29ce48422232555c5e55dfb685f30"},
      {"PC-1614|bob|1700000000000", "000877d58968fe66be8b09b4bc9382d0"},   // h1 needs leading zeros
      {"PC-16996|bob|1700000000000", "3d3ff1919e2ee7f7000fb09cc1e7e728"},  // h2 needs them
      {"办公室|张三|1712345678901", "dc963b4a06386d5b0b0d23e1fb8a2088"},
  };
  // Each hash fills sixteen digits: the second case is 000877d58968fe66 followed by
  // be8b09b4bc9382d0, and without the padding it would be three digits short.
  for (auto& c : cases) EXPECT_EQ(device_id_from(c.seed), c.id) << c.seed;
}

class Device : public test::ServiceWorld {
 protected:
  void SetUp() override {
    ServiceWorld::SetUp();
    // The names enter both the seed and the reported name, so values from the host would make the
    // results differ by machine.
    for (const char* v : {"COMPUTERNAME", "USERNAME"}) ::unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : {"COMPUTERNAME", "USERNAME"}) ::unsetenv(v);
    ServiceWorld::TearDown();
  }
  // A sign-in the fake knows, with a legacy device id beside it when given.
  void sign_in(const std::string& legacy_id = "") {
    json a = {{"token", "tok-d"}};
    if (!legacy_id.empty()) a["device_id"] = legacy_id;
    ASSERT_TRUE(save_auth_file(a));
    // The token must be known on both sides: in auth.json for the client, and in the fake's state
    // for the request to be accepted.
    fake->patch_state({{"tokens", {{"tok-d", "user@example.com"}}}});
  }
  json reported() const { return json::parse(fake->requests("account").back()["body"].get<std::string>()); }
};

TEST_F(Device, WithoutASignInNothingIsAskedOrWritten) {
  // The legacy id is long enough to be used, but the empty token counts as signed out, so the call
  // must stop before it writes device.json.
  env.write("auth.json", R"({"token":"","device_id":"abcdefgh"})");
  auto r = device_report();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "UNAUTHORIZED|未登录");
  EXPECT_TRUE(fake->requests().empty());
  EXPECT_FALSE(std::filesystem::exists(device_file_path()));
}

TEST_F(Device, TheIdComesFromDeviceJsonThenTheLegacySignInThenIsMade) {
  struct {
    std::optional<std::string> device_file;
    std::string legacy;
    std::string id;  // "" = generated
  } cases[] = {
      {R"({"device_id":"0123456789"})", "abcdefgh", "0123456789"},
      {R"({"device_id":"abc"})", "abcdefgh", "abcdefgh"},
      {R"({"device_id":12345678})", "abcdefgh", "abcdefgh"},
      {"not json", "", ""},
      {std::nullopt, "short", ""},
  };
  // Eight characters are accepted and five are not; a number is refused even with eight digits,
  // and the lookup moves on to the next source.
  for (auto& c : cases) {
    SCOPED_TRACE(c.device_file.value_or("(none)") + " / " + c.legacy);
    std::filesystem::remove(device_file_path());
    if (c.device_file) env.write("device.json", *c.device_file);
    sign_in(c.legacy);
    uint64_t before = shell::now_millis();
    auto r = device_report();
    uint64_t after = shell::now_millis();
    ASSERT_TRUE(r) << r.error();
    std::string id = reported()["device_id"];
    EXPECT_EQ(reported()["name"], "Windows · QuillvaneClash");
    if (!c.id.empty()) {
      EXPECT_EQ(id, c.id);
    } else {
      // Made from "||{now}": COMPUTERNAME and USERNAME are unset.
      bool matched = false;
      for (uint64_t t = before; t <= after && !matched; ++t) matched = id == device_id_from("||" + std::to_string(t));
      EXPECT_TRUE(matched) << id;
    }
    std::string expected_file = c.device_file && c.id == "0123456789" ? *c.device_file : json_compact(json{{"device_id", id}});
    EXPECT_EQ(env.read("device.json"), expected_file);
  }
}

TEST_F(Device, TheNameAndSeedUseTheComputerAndUserNamesAndTheIdStays) {
  ::setenv("COMPUTERNAME", "办公室-PC", 1);
  ::setenv("USERNAME", "张三", 1);
  sign_in();
  uint64_t before = shell::now_millis();
  ASSERT_TRUE(device_report());
  uint64_t after = shell::now_millis();
  json first = reported();
  EXPECT_EQ(first["name"], "办公室-PC · QuillvaneClash");
  bool matched = false;
  for (uint64_t t = before; t <= after && !matched; ++t)
    matched = first["device_id"] == device_id_from("办公室-PC|张三|" + std::to_string(t));
  EXPECT_TRUE(matched) << first;
  EXPECT_EQ(fake->requests("account").back()["body"], json_compact(first)) << "sorted, compact";
  // A new id would be made from a new clock reading, so an equal one shows that it was read back
  // from device.json.
  ASSERT_TRUE(device_report());
  EXPECT_EQ(reported()["device_id"], first["device_id"]);
  EXPECT_EQ(fake->state()["devices"].size(), 2u);
}

}  // namespace
}  // namespace qv::account
