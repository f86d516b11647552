#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "common/test_env.h"
#include "os/file.h"
#include "shell/settings.h"

namespace qv::shell {
namespace {

// Reads the file itself and not through settings_get, so defaults cannot hide a key that was never
// stored.
json stored(const test::TestEnv& env) { return json::parse(env.read("settings.json")); }

TEST(Settings, DefaultsFillWhatIsMissingAndKeepWhatIsStored) {
  test::TestEnv env;
  json d = settings_get();
  EXPECT_EQ(d, json::parse(R"({"auto_start":false,"silent_start":false,"auto_connect":false,"test_mode":"delay",
    "test_timeout":8000,"toast_seconds":3,"mode":"rule","allow_lan":false,"tun":false,"uwp_loopback":false})"));
  EXPECT_FALSE(env.read("settings.json").size());  // nothing written back

  // Stored values win as they are, whatever their type: the timeout stays a string, the empty mode
  // is not replaced by "rule", and the unknown key x survives. A leading byte-order mark is
  // skipped. get_bool_setting answers false for a value that is not a boolean.
  env.write("settings.json", "\xEF\xBB\xBF{\"test_timeout\": \"8000\", \"mode\": \"\", \"tun\": true, \"x\": [1]}");
  json s = settings_get();
  EXPECT_EQ(s["test_timeout"], "8000");
  EXPECT_EQ(s["x"], json::array({1}));
  EXPECT_EQ(get_mode_setting(), "");
  EXPECT_TRUE(get_bool_setting("tun"));
  EXPECT_FALSE(get_bool_setting("x"));
}

TEST(Settings, NonObjectFilesReadAsDefaultsAndAreReplacedByTheNextWrite) {
  test::TestEnv env;
  env.write("settings.json", "[1, 2]");
  EXPECT_EQ(settings_get()["toast_seconds"], 3);
  EXPECT_FALSE(get_bool_setting("tun"));
  EXPECT_EQ(get_mode_setting(), "rule");
  EXPECT_EQ(settings_set(json{{"tun", true}}), "已保存");
  EXPECT_EQ(stored(env), json({{"tun", true}}));

  env.write("settings.json", "{broken");
  EXPECT_TRUE(load_settings().is_null());
  set_setting("allow_lan", true);
  EXPECT_EQ(stored(env), json({{"allow_lan", true}}));

  // Nested past what any reader takes: read as damage, not walked.
  env.write("settings.json", R"({"tun":true,"x":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}");
  EXPECT_TRUE(load_settings().is_null());
  EXPECT_EQ(settings_get()["tun"], false);
  EXPECT_FALSE(get_bool_setting("tun"));
}

// mode changes only through set_setting. A settings object that carries it has that key ignored
// while its other keys are merged, so "direct" stays and toast_seconds becomes 5.
TEST(Settings, SetMergesEverythingButMode) {
  test::TestEnv env;
  set_setting("mode", "direct");
  settings_set(json{{"mode", "global"}, {"toast_seconds", 5}});
  EXPECT_EQ(stored(env), json({{"mode", "direct"}, {"toast_seconds", 5}}));
  // A value that is not an object merges nothing; the file is written again as it was.
  EXPECT_EQ(settings_set(42), "已保存");
  EXPECT_EQ(env.read("settings.json"), "{\n  \"mode\": \"direct\",\n  \"toast_seconds\": 5\n}");
}

// A write that fails (here: the "tmp" sibling cannot be created) is never answered as saved.
TEST(Settings, AFailedWriteIsReportedAndLogged) {
  test::TestEnv env;
  env.write("settings.json", R"({"toast_seconds": 3})");
  std::filesystem::create_directories(env.data() / "settings.tmp");
  // The system's own text for writing over a folder (Linux: "Is a directory (os error 21)").
  std::string why = os::write_file(env.data() / "settings.tmp", "").error();
  EXPECT_NE(why.find("(os error "), std::string::npos) << why;
  auto r = settings_set(json{{"toast_seconds", 5}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "保存失败：" + why);
  auto w = set_setting("mode", "global");
  ASSERT_FALSE(w);
  EXPECT_NE(env.read("app.log").find("[settings] 设置 mode 没能保存：" + why), std::string::npos)
      << env.read("app.log");
  // The new content goes to the sibling first, so a failure there leaves the old settings
  // untouched.
  EXPECT_EQ(stored(env), json({{"toast_seconds", 3}}));
}

// Three threads each rewrite the whole file 100 times. Unless reading, changing and writing are
// one locked step, a thread could write back an older copy and lose another's key; each key must
// end at its own last value, 99.
TEST(Settings, ConcurrentChangesOfDifferentKeysBothSurvive) {
  test::TestEnv env;
  auto writer = [](const char* key) {
    for (int i = 0; i < 100; ++i) settings_set(json{{key, i}});
  };
  std::thread a(writer, "a"), b(writer, "b");
  for (int i = 0; i < 100; ++i) set_setting("c", i);
  a.join();
  b.join();
  EXPECT_EQ(stored(env), json({{"a", 99}, {"b", 99}, {"c", 99}}));
}

}  // namespace
}  // namespace qv::shell
