// The clipboard commands on the per-user clipboard store, and the autostart value in the registry
// store.
#include <gtest/gtest.h>

#include <fstream>

#include "common/json.h"
#include "common/test_env.h"
#include "os/paths.h"
#include "os/registry.h"
#include "shell/autostart.h"
#include "shell/clipboard.h"

namespace qv::shell {
namespace {

// Writes raw bytes past clipboard_write, so the tests can store blocks that the writer would not
// produce.
void put_block(const std::string& utf16le) { std::ofstream(os::os_state_dir() / "clipboard.bin", std::ios::binary) << utf16le; }
std::string block() { return test::slurp(os::os_state_dir() / "clipboard.bin"); }

TEST(Clipboard, TextRoundTrips) {
  test::TestEnv env;
  EXPECT_EQ(clipboard_read(), "");
  EXPECT_EQ(clip_get_text(), "");
  ASSERT_TRUE(clipboard_write("vless://节点 😀"));
  EXPECT_EQ(clipboard_read(), "vless://节点 😀");
  EXPECT_EQ(clip_get_text(), "vless://节点 😀");
  ASSERT_TRUE(clipboard_write(""));
  // Empty text is stored as a lone UTF-16 NUL. The explicit length is needed because a plain
  // literal would end at its first NUL.
  EXPECT_EQ(block(), std::string("\0\0", 2));
  EXPECT_EQ(clipboard_read(), "");
}

TEST(Clipboard, NulEndsTheText) {
  test::TestEnv env;
  ASSERT_TRUE(clipboard_write(std::string("ab\0cd", 5)));
  // The writer keeps what follows the inner NUL: five characters and the terminator make 6 units,
  // 12 bytes. Cutting at the NUL is left to the readers.
  EXPECT_EQ(block(), std::string("a\0b\0\0\0c\0d\0\0\0", 12));
  EXPECT_EQ(clipboard_read(), "ab");
  EXPECT_EQ(clip_get_text(), "ab");
}

TEST(Clipboard, BrokenUtf16IsNothingToTheStrictReaderAndReplacedForTheOther) {
  test::TestEnv env;
  // The bytes 00 D8 are the little-endian unit 0xD800, which needs a low surrogate after it but
  // gets "x".
  put_block(std::string("\x00\xD8x\0\0\0", 6));  // an unpaired high surrogate, "x", NUL
  EXPECT_EQ(clipboard_read(), "");
  EXPECT_EQ(clip_get_text(), "\uFFFDx");
  // Only the text before the NUL counts for the lenient reader, the whole block for the strict one.
  put_block(std::string("o\0k\0\0\0\x00\xD8", 8));
  EXPECT_EQ(clip_get_text(), "ok");
  EXPECT_EQ(clipboard_read(), "");
  // The end of the block then ends the text: 4 bytes are two units, "ok".
  put_block(std::string("o\0k\0", 4));  // no NUL at all
  EXPECT_EQ(clip_get_text(), "ok");
}

TEST(Clipboard, HeldByAnotherParty) {
  test::TestEnv env;
  ASSERT_TRUE(clipboard_write("before"));
  // The file's presence is enough to make both readers answer "" and the writer fail.
  std::ofstream(os::os_state_dir() / "clipboard.held") << "";
  EXPECT_EQ(clipboard_read(), "");
  EXPECT_EQ(clip_get_text(), "");
  auto w = clipboard_write("after");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "写入剪贴板失败：The native clipboard is not accessible due to being held by another party.");
  // The failed write left the old block whole: six letters and the NUL, 14 bytes.
  EXPECT_EQ(block(), std::string("b\0e\0f\0o\0r\0e\0\0\0", 14));
}

// autostart_set answers the state after the call, so *off is false and *on is true.
TEST(Autostart, RunValueRoundTrip) {
  test::TestEnv env;
  EXPECT_FALSE(autostart_get());
  auto off = autostart_set(false);  // nothing to delete: no error
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);
  auto on = autostart_set(true);
  ASSERT_TRUE(on);
  EXPECT_TRUE(*on);
  EXPECT_TRUE(autostart_get());
  // The quotes keep a path with spaces together as one argument.
  EXPECT_EQ(os::registry_get_string(kRunKey, "Quillvane"), "\"" + os::path_text(os::executable_path()) + "\" --silent");
  ASSERT_TRUE(autostart_set(false));
  EXPECT_FALSE(autostart_get());
  // Switching off deletes the value instead of emptying it.
  EXPECT_FALSE(os::registry_get_string(kRunKey, "Quillvane"));
}

TEST(Autostart, KeyThatCannotBeOpenedForWriting) {
  test::TestEnv env;
  ASSERT_TRUE(autostart_set(true));
  // This overwrites the whole store, including the value just set, with a fault on writes.
  // Disabling must fail like enabling, although nothing is left to delete.
  std::ofstream(os::os_state_dir() / "registry.json") << R"({"$faults": {"write": true}})";
  for (bool enable : {true, false}) {
    auto r = autostart_set(enable);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "无法打开注册表项 HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");
  }
}

}  // namespace
}  // namespace qv::shell
