/*
 * Checks where the program puts its data folder and how it reads, writes and names the files in
 * it. Tests that touch the disk or the environment first create a TestEnv and work below its root
 * or data folder; the others call pure functions with fixed values. Several expectations pin exact
 * bytes, modes or error texts, so a change of wording or layout shows up here.
 */
#include <gtest/gtest.h>

#include "common/test_env.h"
#include "os/paths.h"
#include "shell/files.h"
#include "shell/log.h"

#include <sys/stat.h>

namespace qv::shell {
namespace {
namespace fs = std::filesystem;

TEST(DataDir, EnvironmentWinsWhenNotBlankAndFolderIsCreatedWithSubs) {
  test::TestEnv env;
  fs::path want = env.root() / "chosen";
  ::setenv("QVANE_DATA_DIR", ("  " + want.string() + " \t").c_str(), 1);
  // The blanks around the path are trimmed before use.
  EXPECT_EQ(data_dir(), want);
  EXPECT_TRUE(fs::is_directory(want / "subs"));

  // Blanks only: ignored, and without APPDATA the per-user data folder is used.
  ::setenv("QVANE_DATA_DIR", "   ", 1);
  EXPECT_EQ(data_dir(), env.root() / "home" / ".local" / "share" / "Quillvane");
  ::setenv("APPDATA", (env.root() / "roaming").c_str(), 1);
  EXPECT_EQ(data_dir(), env.root() / "roaming" / "Quillvane");

  // Nothing known about the user: the temporary folder.
  ::unsetenv("QVANE_DATA_DIR");
  ::unsetenv("APPDATA");
  ::unsetenv("HOME");
  // The order is thus QVANE_DATA_DIR, APPDATA, the home folder, then the temporary folder.
  EXPECT_EQ(data_dir(), os::temp_dir() / "Quillvane");
}

// The data folder holds proxy passwords: it, its subscriptions and its logs are the user's alone.
TEST(DataDir, FoldersAreCreatedPrivate) {
  test::TestEnv env;
  fs::path d = env.root() / "fresh" / "data";
  ::setenv("QVANE_DATA_DIR", d.c_str(), 1);
  ::umask(022);
  // With a umask of 022 a folder made with default permissions would be 0755, so 0700 shows that
  // the mode is set on purpose.
  ASSERT_EQ(data_dir(), d);
  open_run_log();
  for (const fs::path& p : {d, d / "subs", d / "logs"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
}

TEST(Files, ReadingAnswersTheSystemsError) {
  test::TestEnv env;
  env.write("a.txt", "bytes");
  EXPECT_EQ(read_file_text(env.data() / "a.txt").value_or(""), "bytes");
  auto missing = read_file_text(env.data() / "none.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // Linux lets a folder be opened for reading and fails only on the read, so this covers the later
  // error path.
  EXPECT_EQ(read_file_text(env.data()).error(), "Is a directory (os error 21)");
}

TEST(DataDir, InstallationBaseSkipsAppAndVersionFolders) {
  // The last folder is skipped when it is "app" in any letter case or has a purely numeric part
  // between dots: "v.3" has the 3, while "v2" and "app-1" have none and stay.
  struct Case {
    const char* exe;
    const char* base;
  } cases[] = {
      {"/P/app/x", "/P"},     {"/P/APP/x", "/P"},      {"/P/2.0.89/x", "/P"}, {"/P/1/x", "/P"},
      {"/P/v.3/x", "/P"},     {"/P/x", "/P"},          {"/P/app-1/x", "/P/app-1"},
      {"/P/release/x", "/P/release"}, {"/P/v2/x", "/P/v2"}, {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(install_base_for(c.exe), fs::path(c.base)) << c.exe;
}

TEST(Files, DottedNumbers) {
  using V = std::vector<uint64_t>;
  EXPECT_EQ(parse_dotted_numbers("2.0.89"), (V{2, 0, 89}));
  EXPECT_EQ(parse_dotted_numbers("v2.1"), (V{1}));
  EXPECT_EQ(parse_dotted_numbers(""), V{});
  EXPECT_EQ(parse_dotted_numbers(" 3 . 4 "), (V{3, 4}));
  // Unusable parts are dropped without failing the rest: a sign, letters, and 2^64, which is one
  // more than uint64_t holds. Likewise "v2.1" above loses "v2" and keeps 1.
  EXPECT_EQ(parse_dotted_numbers("1.-2.18446744073709551616.x"), (V{1}));
}

TEST(Files, MillisFromTheWindowsClock) {
  // The start of 1970 on the Windows clock, which counts 100 ns steps from 1601; 10,000 steps make
  // a millisecond. Earlier times give 0 instead of wrapping around.
  constexpr uint64_t epoch = 116'444'736'000'000'000ull;
  EXPECT_EQ(millis_from_intervals(0), 0u);
  EXPECT_EQ(millis_from_intervals(epoch), 0u);
  // 12,345,678 / 10,000 is 1234.5678, and the fraction is cut off.
  EXPECT_EQ(millis_from_intervals(epoch + 12'345'678), 1234u);
  EXPECT_EQ(millis_from_intervals(epoch + 10'000'000ull * 1'700'000'000 + 9'999), 1'700'000'000'000u);
  EXPECT_GT(now_millis(), 1'700'000'000'000u);
}

TEST(Files, AtomicWriteUsesTheTmpSiblingAndKeepsTheOldFileOnFailure) {
  test::TestEnv env;
  // The extension is replaced, and added only where there is none.
  EXPECT_EQ(tmp_sibling("/d/settings.json"), fs::path("/d/settings.tmp"));
  EXPECT_EQ(tmp_sibling("/d/x.yaml"), fs::path("/d/x.tmp"));
  EXPECT_EQ(tmp_sibling("/d/noext"), fs::path("/d/noext.tmp"));

  fs::path target = env.data() / "settings.json";
  ASSERT_TRUE(write_file_atomic(target, "old"));
  // A finished write must leave no sibling behind.
  EXPECT_FALSE(fs::exists(env.data() / "settings.tmp"));
  // The sibling cannot be created (a folder holds its name): the target stays as it was.
  fs::create_directories(env.data() / "settings.tmp");
  auto r = write_file_atomic(target, "new");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("os error"), std::string::npos);
  EXPECT_EQ(env.read("settings.json"), "old");
}

TEST(Files, SaveJsonIsPrettyAndSortedWithoutTrailingLineFeed) {
  test::TestEnv env;
  save_json_file(env.data() / "a.json", json{{"a", 1}});
  EXPECT_EQ(env.read("a.json"), "{\n  \"a\": 1\n}");
  save_json_file(env.data() / "b.json",
                 json{{"zeta", json::array()}, {"alpha", json::object()}, {"mid", {{"y", "中文"}, {"b", true}}}});
  EXPECT_EQ(env.read("b.json"),
            "{\n  \"alpha\": {},\n  \"mid\": {\n    \"b\": true,\n    \"y\": \"中文\"\n  },\n  \"zeta\": []\n}");
  // Plain json sorts its keys, but ordered_json keeps insertion order, so "zeta" stays first here.
  ordered_json rec;
  rec["zeta"] = 1;
  rec["alpha"] = 2;
  save_json_file(env.data() / "c.json", rec);
  EXPECT_EQ(env.read("c.json"), "{\n  \"zeta\": 1,\n  \"alpha\": 2\n}");
}

}  // namespace
}  // namespace qv::shell
