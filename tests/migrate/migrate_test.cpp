/*
 * Runs migrate_legacy_data() against a made-up legacy folder and compares the files, the
 * subscription index and the log that result. Each case builds a Legacy, which sets the
 * environment and creates the old folder, then fills it with put(), runs the migration and reads
 * back through in_data() or data_files(). The migration takes no arguments and is steered by
 * environment variables, so these must be in place before the call. They belong to the whole
 * process, so two Legacy objects must not be alive at once.
 */
#include "shell/migrate.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "common/test_env.h"
#include "os/paths.h"
#include "subs/sub_store.h"

namespace qv::shell {
namespace {
namespace fs = std::filesystem;

// A start without QVANE_DATA_DIR: the data directory under APPDATA, the legacy folder in the
// (private, per-test) temporary folder.
struct Legacy {
  // Declared first, so it is complete before the constructor body asks for its root and for the
  // temporary folder.
  test::TestEnv env;
  fs::path legacy, data;
  Legacy() {
    ::unsetenv("QVANE_DATA_DIR");
    ::setenv("APPDATA", (env.root() / "appdata").c_str(), 1);
    legacy = os::temp_dir() / "Quillvane";
    data = env.root() / "appdata" / "Quillvane";
    // Only the legacy folder is created. The data directory stays absent, so a test can tell
    // whether the migration made it.
    fs::create_directories(legacy);
  }
  // TestEnv leaves TMPDIR naming its removed folder; the next one in this process needs a real one.
  ~Legacy() { ::unsetenv("TMPDIR"); }
  // The stream is a temporary that closes at the end of the statement, so the text is in the file
  // before the migration reads it.
  void put(const std::string& name, const std::string& text) const { std::ofstream(legacy / name) << text; }
  std::string in_data(const fs::path& rel) const { return test::slurp(data / rel); }
  // Lists regular files only, as paths relative to the data directory, and sorts them because
  // directory iteration has no fixed order. A missing data directory gives an empty list.
  std::vector<std::string> data_files() const {
    std::vector<std::string> out;
    if (fs::exists(data))
      for (auto& e : fs::recursive_directory_iterator(data))
        if (e.is_regular_file()) out.push_back(fs::relative(e.path(), data).string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

const char* kConfig = "mixed-port: 7890\nproxies:\n  - {name: a, type: ss}\n";

TEST(Migrate, CopiesMissingFilesAndTurnsTheOldConfigIntoTheActiveSubscription) {
  Legacy l;
  l.put("sub_url.txt", "  https://old.example/sub?token=t \n");
  l.put("sub_name.txt", "\t旧机场\n");
  l.put("landing.json", "{\"legacy\": 1}");
  l.put("settings.json", "{\"from\": \"legacy\"}");
  l.put("config.yaml", kConfig);
  fs::create_directories(l.data);
  std::ofstream(l.data / "settings.json") << "{\"mine\": true}";

  migrate_legacy_data();

  // The copied file keeps its blanks byte for byte, while the index below holds the trimmed
  // address.
  EXPECT_EQ(l.in_data("sub_url.txt"), "  https://old.example/sub?token=t \n");
  EXPECT_EQ(l.in_data("landing.json"), "{\"legacy\": 1}");
  EXPECT_EQ(l.in_data("settings.json"), "{\"mine\": true}");  // never overwritten
  std::string index = l.in_data("subs/index.json");
  auto id_at = index.find("\"migrated-");
  ASSERT_NE(id_at, std::string::npos) << index;
  // Cuts out the text between the quotes. With a ten-digit time the opening quote is at 14 and the
  // closing one at 34, so 34 - 14 - 1 = 19 characters are taken from 15 on.
  std::string id = index.substr(id_at + 1, index.find('"', id_at + 1) - id_at - 1);
  // Drops the nine characters of "migrated-" and leaves the digits.
  std::string secs = id.substr(9);
  ASSERT_FALSE(secs.empty());
  uint64_t updated = subs::load_sub_index().items.at(0).updated;
  // The subtraction is unsigned, so an update time before the one in the id would wrap to a huge
  // number and fail as well.
  EXPECT_LE(updated - std::stoull(secs), 1u);  // the clock is read twice
  // Comparing the whole text also fixes the key order, the indentation and that unknown flow
  // values are null, not 0.
  EXPECT_EQ(index,
            "{\n  \"active\": \"" + id + "\",\n  \"items\": [\n    {\n      \"id\": \"" + id +
                "\",\n      \"name\": \"旧机场\",\n      \"url\": \"https://old.example/sub?token=t\",\n"
                "      \"updated\": " +
                std::to_string(updated) +
                ",\n      \"nodes\": 0,\n      \"groups\": 0,\n      \"flow_used\": null,\n"
                "      \"flow_total\": null,\n      \"flow_expire\": null\n    }\n  ]\n}");
  EXPECT_EQ(l.in_data("subs/" + id + ".yaml"), kConfig);
  EXPECT_NE(l.in_data("app.log").find("] [migrate] 已从 temp 迁移旧配置\n"), std::string::npos);
  EXPECT_EQ(test::slurp(l.legacy / "config.yaml"), kConfig);  // the legacy folder is left alone

  // A second start finds everything in place and changes nothing.
  auto before = l.data_files();
  // The log is compared too, since a repeated import that wrote the same bytes would leave the
  // file list unchanged.
  std::string log = l.in_data("app.log");
  migrate_legacy_data();
  EXPECT_EQ(l.data_files(), before);
  EXPECT_EQ(l.in_data("subs/index.json"), index);
  EXPECT_EQ(l.in_data("app.log"), log);
}

TEST(Migrate, NameAndAddressFallBackWhenBlankOrMissing) {
  Legacy l;
  // Nothing but white space, so trimming leaves an empty name and the default one is used. The
  // address file is not written at all and yields an empty address.
  l.put("sub_name.txt", " \n\t ");
  l.put("config.yaml", kConfig);
  migrate_legacy_data();
  auto index = subs::load_sub_index();
  ASSERT_EQ(index.items.size(), 1u);
  EXPECT_EQ(index.items[0].name, "已迁移的订阅");
  EXPECT_EQ(index.items[0].url, "");
  EXPECT_EQ(index.active, index.items[0].id);
}

TEST(Migrate, ConfigIsLeftWhenEmptyOfProxiesOrAnIndexExists) {
  // The first config has a filled proxies list at the top, yet the empty one nested under extra is
  // enough to hold it back. In the third, the byte 0xff cannot occur in UTF-8.
  struct Case {
    const char* name;
    std::string config;
    bool index_exists;
  } cases[] = {
      {"empty proxy list anywhere", "proxies:\n  - a\nextra: {proxies: []}\n", false},
      {"no proxies key", "rules: []\n", false},
      {"not UTF-8", "proxies:\n  - \xff\n", false},
      {"an existing (even empty) index", kConfig, true},
  };
  for (auto& c : cases) {
    Legacy l;
    l.put("sub_url.txt", "u");
    l.put("config.yaml", c.config);
    fs::create_directories(l.data / "subs");
    if (c.index_exists) std::ofstream(l.data / "subs" / "index.json") << "{\"active\": \"\", \"items\": []}";
    migrate_legacy_data();
    EXPECT_EQ(l.in_data("sub_url.txt"), "u") << c.name;  // the plain files still come over
    std::vector<std::string> expected = {"sub_url.txt"};
    if (c.index_exists) expected.push_back("subs/index.json");
    // The exact list also shows that no app.log was written, so a config left behind is not
    // logged.
    EXPECT_EQ(l.data_files(), expected) << c.name;
  }
}

TEST(Migrate, NothingHappensWhenSkippedOrUnsafe) {
  {  // QVANE_DATA_DIR set, even to blanks
    Legacy l;
    l.put("config.yaml", kConfig);
    ::setenv("QVANE_DATA_DIR", "  ", 1);
    migrate_legacy_data();
    // Stronger than an empty file list: not even the directory may be created.
    EXPECT_FALSE(fs::exists(l.data));
  }
  {  // no legacy folder
    Legacy l;
    fs::remove_all(l.legacy);
    migrate_legacy_data();
    EXPECT_TRUE(l.data_files().empty());
  }
  {  // without APPDATA and HOME the data directory is the legacy folder: its config.yaml is our own
    Legacy l;
    ::unsetenv("APPDATA");
    ::unsetenv("HOME");
    l.put("config.yaml", kConfig);
    migrate_legacy_data();
    // In this setup the index would land under the legacy folder itself, so it is looked for
    // there.
    EXPECT_FALSE(fs::exists(l.legacy / "subs" / "index.json"));
    EXPECT_EQ(test::slurp(l.legacy / "app.log"), "");
  }
}

TEST(Migrate, LegacyFolderOfAnotherUserIsNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder away";
  Legacy l;
  l.put("settings.json", "{\"planted\": true}");
  l.put("config.yaml", kConfig);
  // Inside a user namespace root cannot give a folder to an unmapped user.
  if (::chown(l.legacy.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "the system refused to give the folder away";
  migrate_legacy_data();
  // The plain files stay behind too, not just the config: settings.json would otherwise have been
  // copied, as nothing of that name exists in the data directory.
  EXPECT_TRUE(l.data_files().empty());
}

}  // namespace
}  // namespace qv::shell
