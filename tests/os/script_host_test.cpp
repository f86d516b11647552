// The script hosts' stand-in doing an update's swap as apply.ps1 would: the program moved aside,
// the new file moved into its place (copied when it lies on another volume) with the old one's
// permissions, then started; a move that fails gives the program its file back and starts nothing.
#include "os/script_host.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/test_env.h"
#include "os/file.h"

namespace qv::os {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

TEST(ScriptHost, TheUpdateSwapBeforeTheStart) {
  // /dev/shm is a file system of its own, so an update there is on another volume.
  char shm[] = "/dev/shm/qv-swap-XXXXXX";
  ASSERT_NE(::mkdtemp(shm), nullptr);
  struct Case {
    const char* name;
    bool other_volume;
    bool present;  // the new file exists
  } cases[] = {{"same volume", false, true}, {"another volume", true, true}, {"the new file is gone", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestEnv env;
    fs::path program = env.install_program();
    const std::string original = test::slurp(program);
    fs::path aside = program.parent_path() / "quillvane.old.exe";
    fs::path marker = env.root() / "started";
    fs::path in = (c.other_volume ? fs::path(shm) : env.data()) / "Quillvane.exe.new";
    // Written private, as the download writes it: the swap gives it the program's permissions.
    const std::string script = "#!/bin/sh\necho started > '" + marker.string() + "'\n";
    if (c.present) {
      ASSERT_TRUE(write_file(in, script));
    }
    env.write("../install/quillvane.old.exe", "left by an earlier swap");

    ASSERT_TRUE(start_script_host(ScriptHost::powershell, {"-File", "apply.ps1"},
                                  {.program = program, .old_pid = 0, .swap_in = in, .swap_aside = aside}));
    if (c.present) {
      ASSERT_TRUE(wait_for([&] { return fs::exists(marker); }, 15s)) << "the new program never started";
      EXPECT_EQ(test::slurp(program), script);
      EXPECT_EQ(test::slurp(aside), original);
      EXPECT_FALSE(fs::exists(in));
      EXPECT_FALSE(fs::exists(fs::path(program) += ".tmp"));
      EXPECT_EQ(fs::status(program).permissions(), fs::status(aside).permissions());
    } else {
      // The helper ends without starting anything once it has put the program back.
      std::this_thread::sleep_for(4s);
      EXPECT_EQ(test::slurp(program), original);
      EXPECT_FALSE(fs::exists(aside)) << "the earlier swap's file is cleared first";
      EXPECT_FALSE(fs::exists(marker));
    }
  }
  fs::remove_all(shm);
}

}  // namespace
}  // namespace qv::os
