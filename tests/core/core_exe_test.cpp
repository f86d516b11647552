/*
 * Checks how listeners on a port are traced to process ids, how a process id is turned into a
 * program path, and where the core program and wintun.dll are looked for. The netstat parser is
 * fed fixed text first and then real sockets of this process. The look-ups depend on where the
 * running program lies, so the layout tests copy a small probe program into a folder tree, run it
 * there and compare its JSON answer. Their steps build on each other: files are added or removed
 * between probes, and each answer depends on what is left.
 */
#include "core/core_exe.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/json.h"
#include "common/test_env.h"
#include "os/paths.h"
#include "os/process.h"
#include "os/socket.h"

namespace qv::core {
namespace {
namespace fs = std::filesystem;

// For port 17890 the result is sorted and without duplicates, so 4242 appears once although it
// listens on IPv4 and IPv6. The state is matched in any case, "+99" is read as 99, and an
// unreadable address still counts by its port. Ids of 0, 4294967296 (one past 32 bits) and 12ab
// are dropped, as are UDP lines. Ports are compared whole: neither 7890 nor 117890 matches 17890.
TEST(ParseNetstat, KeepsListenersOfThePortOnly) {
  const std::string text =
      "\r\nActive Connections\r\n\r\n"
      "  Proto  Local Address          Foreign Address        State           PID\r\n"
      "  TCP    0.0.0.0:135            0.0.0.0:0              LISTENING       1060\r\n"
      "  TCP    127.0.0.1:17890        0.0.0.0:0              LISTENING       4242\r\n"
      "  TCP    127.0.0.1:17890        127.0.0.1:50312        ESTABLISHED     4242\r\n"
      "  TCP    127.0.0.1:50312        127.0.0.1:17890        ESTABLISHED     900\r\n"
      "  TCP    0.0.0.0:7890           0.0.0.0:0              LISTENING       77\r\n"
      "  TCP    127.0.0.1:117890       0.0.0.0:0              LISTENING       78\r\n"
      "  TCP    [::]:17890             [::]:0                 LISTENING       4242\r\n"
      "  TCP    [::1]:17890            [::]:0                 listening       +99\r\n"
      "  TCP    127.0.0.1:17890        0.0.0.0:0              LISTENING       0\r\n"
      "  TCP    127.0.0.1:17890        0.0.0.0:0              LISTENING       4294967296\r\n"
      "  TCP    127.0.0.1:17890        0.0.0.0:0              LISTENING       12ab\r\n"
      "  UDP    0.0.0.0:17890          *:*                                    555\r\n"
      "  TCP    \xff\xfe:17890          0.0.0.0:0              LISTENING       31\r\n";
  struct Case {
    uint16_t port;
    std::vector<uint32_t> pids;
  };
  for (const Case& c : {Case{17890, {31, 99, 4242}}, Case{7890, {77}}, Case{135, {1060}}, Case{50312, {}}, Case{1, {}}})
    EXPECT_EQ(parse_netstat_listening_text(text, c.port), c.pids) << c.port;
}

TEST(ParseNetstat, FindsRealListenersOnIpv4AndIpv6) {
  // Port 0 lets the system pick a free port. The listener has to stay open while the look-up runs,
  // or there would be nothing to find.
  auto v4 = os::Listener::bind("127.0.0.1", 0);
  ASSERT_TRUE(v4) << v4.error();
  auto pids = parse_netstat_listening(v4->port());
  EXPECT_EQ(pids, std::vector<uint32_t>{os::current_pid()});

  auto v6 = os::Listener::bind("::1", 0);
  // The IPv4 half has already been checked by now; only the IPv6 half is skipped.
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here: " << v6.error();
  EXPECT_EQ(parse_netstat_listening(v6->port()), std::vector<uint32_t>{os::current_pid()});
}

TEST(ProcessImageName, NamesOurselvesAndNothingForAMissingProcess) {
  EXPECT_EQ(process_image_name(os::current_pid()), os::path_text(fs::canonical("/proc/self/exe")));
  // Linux process ids stay below 4194304, so this one cannot belong to a running process.
  EXPECT_EQ(process_image_name(0x7FFFFFF0u), "");
}

// Relies on the build having put the core into the 内核 folder beside the test program.
TEST(FindCoreExe, FindsTheBuiltCoreBesideThisProgram) {
  test::TestEnv env;
  auto exe = find_core_exe();
  ASSERT_TRUE(exe);
  EXPECT_EQ(*exe, fs::canonical(os::executable_path().parent_path() / os::u8path("内核") / core_exe_name()));
  EXPECT_EQ(core_exe_name(), "mihomo");
}

// The probe program copied into a folder layout answers what the look-ups see from there.
class CoreLayout : public ::testing::Test {
 protected:
  // Can be called again for the same folder, since the probe is overwritten. A run that fails is
  // reported and gives a null value, so the caller's comparison fails too instead of reading a
  // missing result.
  json probe(const fs::path& dir) {
    fs::create_directories(dir);
    fs::copy_file(CORE_EXE_PROBE, dir / "probe", fs::copy_options::overwrite_existing);
    auto r = os::run_captured(dir / "probe", {}, std::chrono::seconds(20));
    EXPECT_TRUE(r);
    return r ? json::parse(r->out) : json();
  }
  // An empty file is enough, because the look-ups are only asked where a file is and the core
  // found is not started.
  void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "";
  }
  // canonical throws for a path that does not exist, so the file has to be in place when this is
  // called.
  std::string text(const fs::path& p) { return os::path_text(fs::canonical(p)); }
  test::TestEnv env;
  // Initialised from env, so it has to be declared after it.
  fs::path root = env.root() / "layout";
  fs::path core = os::u8path("内核");
};

TEST_F(CoreLayout, CandidatesInOrderAndCanonical) {
  // All four candidates exist at the start and the one just found is removed each time, so each
  // probe shows which place comes next.
  fs::path prog = root / "a" / "b" / "c" / "app";
  touch(prog / core / "mihomo");
  touch(env.data() / "runtime" / "mihomo");
  touch(prog / "mihomo");
  touch(root / "a" / core / "mihomo");  // three folders up
  EXPECT_EQ(probe(prog)["exe"], text(prog / core / "mihomo"));
  fs::remove_all(prog / core);
  EXPECT_EQ(probe(prog)["exe"], text(env.data() / "runtime" / "mihomo"));
  fs::remove_all(env.data() / "runtime");
  EXPECT_EQ(probe(prog)["exe"], text(prog / "mihomo"));
  fs::remove(prog / "mihomo");
  // Found through "app/../../../内核", answered without "..".
  json up3 = probe(prog);
  EXPECT_EQ(up3["exe"], text(root / "a" / core / "mihomo"));
  EXPECT_EQ(up3["exe"].get<std::string>().find(".."), std::string::npos);
  // Four folders up is out of reach.
  fs::path deeper = root / "a" / "b" / "c" / "d" / "app";
  // The core in "a" is still there, but from this folder it is four levels up, and no nearer place
  // holds one.
  EXPECT_TRUE(probe(deeper)["exe"].is_null());
}

TEST_F(CoreLayout, WintunInCoreFolderProgramFolderOrSystemFolder) {
  fs::path prog = root / "app";
  EXPECT_EQ(probe(prog)["wintun"], false);
  touch(os::system_library_dir() / "wintun.dll");
  EXPECT_EQ(probe(prog)["wintun"], true);  // no core found: the program and system folders still count
  fs::remove(os::system_library_dir() / "wintun.dll");
  touch(prog / core / "mihomo");
  touch(prog / core / "wintun.dll");
  EXPECT_EQ(probe(prog)["wintun"], true);
  fs::remove(prog / core / "wintun.dll");
  touch(prog / "wintun.dll");
  EXPECT_EQ(probe(prog)["wintun"], true);
  fs::remove(prog / "wintun.dll");
  // With the last copy gone the answer is false again, so each true above came from the one file
  // in place at the time.
  EXPECT_EQ(probe(prog)["wintun"], false);
}

}  // namespace
}  // namespace qv::core
