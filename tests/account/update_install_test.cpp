// Installing an update in a temporary install folder: the scripts byte for byte, the start-up swap
// with locked files played through the file operations, and the direct command with a recording
// launcher and exit.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "account/update.h"
#include "account/update_install.h"
#include "common/sha256.h"
#include "common/test_env.h"
#include "common/text.h"
#include "os/paths.h"
#include "os/process.h"
#include "shell/launch_script.h"

namespace qv::account {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// Builds the expected launcher bytes by hand: the FF FE mark, then each code unit low byte first,
// so "D" (U+0044) becomes 44 00. The byte order is written out here, so the result is the same
// whatever the byte order of the machine.
std::string utf16le(std::string_view utf8) {
  std::string out = "\xFF\xFE";
  for (char16_t u : utf8_to_utf16(utf8)) {
    out += static_cast<char>(u & 0xFF);
    out += static_cast<char>(u >> 8);
  }
  return out;
}

// Changes ASCII letters only, which is enough for a hex digest: digits pass through, and the
// upper-case copy still names the same hash.
std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Compares whole scripts rather than fragments, so a changed line ending, a missing byte order
// mark or a reordered command fails the test.
TEST(ApplyScripts, BytesForPlainAndQuotedPaths) {
  // PowerShell accepts the typographic quote U+2019 as a single quote too, so it must be doubled
  // just like the plain one or it would end the string early. The percent sign has no meaning
  // there and stays as it is.
  struct {
    const char* dir;      // the program's folder and the data folder's parent
    const char* literal;  // the same as it stands between single quotes
  } cases[] = {
      {R"(C:\Program Files\Quillvane)", R"(C:\Program Files\Quillvane)"},
      {R"(C:\it's)", R"(C:\it''s)"},
      {"C:\\Users\\O\u2019Neil", "C:\\Users\\O\u2019\u2019Neil"},
      {R"(C:\100%)", R"(C:\100%)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.dir);
    std::string d = c.dir, l = c.literal;
    std::string ps1 = apply_ps1_bytes(os::u8path(d + "\\Quillvane.exe"), os::u8path(d + "\\data\\update\\Quillvane.exe.new"),
                                      os::u8path(d + "\\Quillvane.old.exe"), 4321);
    // Windows PowerShell reads a script without a byte order mark in the system's code page, which
    // would garble a path such as the U+2019 one. The order of steps matters too: the script waits
    // for process 4321 before renaming its executable, and if the new file cannot be moved in, the
    // catch block gives the old one its name back before exit 1, so the program is not started.
    std::string want =
        "\xEF\xBB\xBF"
        "$ErrorActionPreference = 'Stop'\r\n"
        "Start-Sleep -Seconds 2\r\n"
        "Wait-Process -Id 4321 -Timeout 30 -ErrorAction SilentlyContinue\r\n"
        "$exe = '" + l + "\\Quillvane.exe'\r\n"
        "$new = '" + l + "\\data\\update\\Quillvane.exe.new'\r\n"
        "$old = '" + l + "\\Quillvane.old.exe'\r\n"
        "if (Test-Path -LiteralPath $old) { Remove-Item -LiteralPath $old -Force -ErrorAction SilentlyContinue }\r\n"
        "Rename-Item -LiteralPath $exe -NewName (Split-Path $old -Leaf) -ErrorAction Stop\r\n"
        "try {\r\n"
        "Move-Item -LiteralPath $new -Destination $exe -Force -ErrorAction Stop\r\n"
        "} catch {\r\n"
        "Rename-Item -LiteralPath $old -NewName (Split-Path $exe -Leaf) -ErrorAction SilentlyContinue\r\n"
        "exit 1\r\n"
        "}\r\n"
        "Start-Process -FilePath $exe\r\n";
    EXPECT_EQ(ps1, want);

    // VBScript doubles only the double quote, so the path goes in as d, not as the PowerShell form
    // l: C:\it's keeps its single apostrophe here. In sh.Run, 0 hides the window and False returns
    // without waiting for the script.
    std::string vbs = shell::vbs_launcher_bytes(os::u8path(d + "\\data\\update\\apply.ps1"),
                                                os::u8path(R"(C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe)"));
    EXPECT_EQ(vbs, utf16le("Dim sh\r\n"
                           "Set sh = CreateObject(\"WScript.Shell\")\r\n"
                           R"(sh.Run """C:\Windows\System32\WindowsPowerShell\v1.0\powershell.exe"" -NoProfile )"
                           R"(-ExecutionPolicy Bypass -WindowStyle Hidden -File "")" +
                           d + R"(\data\update\apply.ps1""", 0, False)" + "\r\n"));
  }
}

// Only the last extension moves behind ".old": Quillvane.v2.exe keeps its ".v2", and a name
// without an extension still gets ".old.exe".
TEST(ApplyScripts, TheMovedAsideName) {
  EXPECT_EQ(old_exe_path("/opt/q/Quillvane.exe"), fs::path("/opt/q/Quillvane.old.exe"));
  EXPECT_EQ(old_exe_path("/opt/q/quillvane"), fs::path("/opt/q/quillvane.old.exe"));
  EXPECT_EQ(old_exe_path("/opt/q/Quillvane.v2.exe"), fs::path("/opt/q/Quillvane.v2.old.exe"));
}

// How an executable of this platform begins ("MZ" on Windows); the rest is never looked at.
const std::string MAGIC(os::executable_magic());
const std::string CURRENT = MAGIC + " current version";
// The explicit length is needed because the text holds a zero byte; without it the string would
// stop after \x90. The content is no working program, so a test that accepts it shows that only
// the beginning, and a digest if there is one, is examined.
const std::string NEW = MAGIC + std::string("\x90\x00 but otherwise broken", 24);

// A temporary install folder beside the data directory, and file operations that fail on cue.
class Install : public ::testing::Test {
 public:  // the case tables arrange through it
  // The hooks from install_env() read these through the fixture at each call, so a case may set
  // them before or after the environment is built.
  struct Faults {
    int remove_old = 0;          // deletions of old that fail (-1: all)
    bool rename_exe = false;     // exe -> old
    bool rename_new = false;     // new -> exe
    bool other_volume = false;   // new -> exe only works by copying
    std::set<std::string> write;  // file names whose write fails
  };

  // The 0755 mode is set explicitly because AtStartUp later expects the swapped-in file to carry
  // the same mode.
  void SetUp() override {
    fs::create_directories(dir);
    env.write("../install/Quillvane.exe", CURRENT);
    fs::permissions(exe, fs::perms(0755));
  }

  // Real file operations on the temporary folders with the faults laid over them, while sleeping,
  // threads, launching and exiting are only recorded. The lambdas hold a pointer to the fixture,
  // so the result must not outlive it.
  InstallEnv install_env() {
    InstallEnv e;
    e.exe_path = [this] { return exe; };
    FileOps real = system_file_ops();
    e.files = real;
    e.files.remove = [this, real](const fs::path& p) -> expected<void, FileError> {
      if (p == old && (faults.remove_old < 0 || faults.remove_old-- > 0)) return unexpected(FileError{"拒绝访问。 (os error 5)"});
      return real.remove(p);
    };
    e.files.rename = [this, real](const fs::path& from, const fs::path& to) -> expected<void, FileError> {
      if (from == exe && faults.rename_exe) return unexpected(FileError{"另一个程序正在使用此文件。 (os error 32)"});
      if (from == pending_update_path() && faults.rename_new) return unexpected(FileError{"磁盘已满。 (os error 112)"});
      // Unlike the other faults, this one sets the second field of FileError. The case using it
      // expects the update to be installed all the same, whereas rename_new expects a rollback.
      if (from == pending_update_path() && faults.other_volume)
        return unexpected(FileError{"系统无法将文件移到不同的磁盘驱动器。 (os error 17)", true});
      return real.rename(from, to);
    };
    // Matches by the beginning of the file name because the probe file's name ends in the process
    // id: ".quillvane-write-probe-" catches ".quillvane-write-probe-4321".
    e.files.write = [this, real](const fs::path& p, const std::string& bytes) -> expected<void, FileError> {
      for (auto& name : faults.write)
        if (os::path_text(p.filename()).starts_with(name)) return unexpected(FileError{"磁盘已满。 (os error 112)"});
      return real.write(p, bytes);
    };
    e.files.sleep = [this](std::chrono::milliseconds d) { sleeps.push_back(d.count()); };
    // The body is kept but never run, so AtStartUp sees only that a thread was asked for; what the
    // clean-up does is tested by calling old_exe_cleanup directly.
    e.start_thread = [this](std::function<void()> body) { threads.push_back(std::move(body)); };
    // Records the request before answering, so an attempt that ends in an error still counts as a
    // launch.
    e.launch = [this](const fs::path& vbs, const fs::path& ps1, bool vbs_written,
                      const os::ScriptJob& job) -> expected<os::ScriptHost, std::string> {
      launches.push_back({{"vbs", vbs.string()}, {"ps1", ps1.string()}, {"vbs_written", vbs_written},
                          {"program", job.program.string()}, {"old_pid", job.old_pid}, {"swap_in", job.swap_in.string()},
                          {"swap_aside", job.swap_aside.string()}});
      return launch_answer;
    };
    // Returns instead of ending the process, so the code after the exit call runs on and the test
    // can look at the result.
    e.exit_app = [this](int code) { exits.push_back(code); };
    e.pid = 4321;
    return e;
  }

  // The install folder and the update folder, file by file.
  Files files() const {
    // Keys are relative to the test root, such as "install/Quillvane.exe". Every regular file
    // directly in the two folders is included, so a leftover file fails a comparison just as a
    // missing one does.
    Files out;
    for (const fs::path& d : {dir, env.data() / "update"}) {
      if (!fs::exists(d)) continue;
      for (auto& e : fs::directory_iterator(d))
        if (e.is_regular_file()) out[fs::relative(e.path(), env.root()).string()] = test::slurp(e.path());
    }
    return out;
  }
  // The "[update]" lines logged so far, without their time.
  std::vector<std::string> logged() const {
    std::vector<std::string> out;
    // The 9 skips the eight characters of "[update]" and the space after it.
    for (auto& line : split(env.read("app.log"), '\n'))
      if (auto at = line.find("[update]"); at != std::string::npos) out.push_back(line.substr(at + 9));
    return out;
  }
  // Without a digest no .sha256 file is written at all, which is the case where the first bytes
  // alone decide.
  void pending(const std::string& bytes, std::optional<std::string> digest = std::nullopt) const {
    env.write("update/Quillvane.exe.new", bytes);
    if (digest) env.write("update/Quillvane.exe.new.sha256", *digest);
  }

  // Members are initialised in this order, and it must stay so: dir needs env, and exe and old
  // need dir.
  test::TestEnv env;
  fs::path dir = env.root() / "install";
  fs::path exe = dir / "Quillvane.exe";
  fs::path old = dir / "Quillvane.old.exe";
  Faults faults;
  std::vector<long> sleeps;
  std::vector<std::function<void()>> threads;
  std::vector<json> launches;
  std::vector<int> exits;
  expected<os::ScriptHost, std::string> launch_answer = os::ScriptHost::wscript;
};

// The same root-relative form that files() uses for its keys, so the tables can be compared with
// its result directly.
const std::string EXE = "install/Quillvane.exe", OLD = "install/Quillvane.old.exe";
const std::string PENDING = "data/update/Quillvane.exe.new", DIGEST = "data/update/Quillvane.exe.new.sha256";

// Each case lists the complete contents of both folders afterwards, the exact log lines and the
// pauses, so an unexpected side effect shows up as well.
TEST_F(Install, AtStartUp) {
  struct Case {
    const char* name;
    std::function<void(Install&)> arrange;
    Files after;
    std::vector<std::string> log;
    std::vector<long> sleeps = {};
    bool thread = false;
  };
  const std::string new_digest = sha256_hex(NEW);
  const Case cases[] = {
      {"nothing waiting", [](Install&) {}, {{EXE, CURRENT}}, {}},
      {"an old executable is cleared", [](Install& t) { t.env.write("../install/Quillvane.old.exe", "MZ older"); },
       {{EXE, CURRENT}}, {"已清理上一版的 .old.exe"}},
      {"an old executable still locked goes to the clean-up thread",
       [](Install& t) {
         // Every deletion fails: three pauses of 300 ms, then the work is handed to one thread.
         // Nothing is logged, since nothing has been cleaned up yet.
         t.env.write("../install/Quillvane.old.exe", "MZ older");
         t.faults.remove_old = -1;
       },
       {{EXE, CURRENT}, {OLD, "MZ older"}}, {}, {300, 300, 300}, true},
      {"freed on the third try", [](Install& t) {
         // With 2 faults the first and second deletions fail, each followed by a 300 ms pause, and
         // the third reaches the disk. No thread is needed.
         t.env.write("../install/Quillvane.old.exe", "MZ older");
         t.faults.remove_old = 2;
       },
       {{EXE, CURRENT}}, {"已清理上一版的 .old.exe"}, {300, 300}},
      {"a one-byte file is discarded", [](Install& t) { t.pending(MAGIC.substr(0, 1)); }, {{EXE, CURRENT}},
       {".new 不是可执行文件，已丢弃"}},
      {"an empty file is discarded", [](Install& t) { t.pending(""); }, {{EXE, CURRENT}}, {".new 不是可执行文件，已丢弃"}},
      {"a file that is no executable of this platform is discarded", [](Install& t) { t.pending("PK\x03\x04 zip"); },
       {{EXE, CURRENT}}, {".new 不是可执行文件，已丢弃"}},
      {"a file that lost its recorded digest is discarded", [](Install& t) { t.pending(NEW + "x", sha256_hex(NEW)); },
       {{EXE, CURRENT}}, {".new 不是可执行文件，已丢弃"}},
      {"the first bytes are enough without a recorded digest; the old image cannot be deleted while it runs",
       [](Install& t) {
         // After a successful swap a failed deletion of the old image is not retried: no pause and
         // no thread are expected, and the file simply stays.
         t.pending(NEW);
         t.faults.remove_old = 1;
       },
       {{EXE, NEW}, {OLD, CURRENT}}, {"已换上新版本，下次启动生效"}},
      {"with its recorded digest, in upper case", [](Install& t) { t.pending(NEW, upper(sha256_hex(NEW)) + "\n"); },
       {{EXE, NEW}}, {"已换上新版本，下次启动生效"}},
      {"the running executable is locked",
       [](Install& t) {
         // The first rename fails, so nothing has moved yet. The update stays where it is for a
         // later start.
         t.pending(NEW);
         t.faults.rename_exe = true;
       },
       {{EXE, CURRENT}, {PENDING, NEW}}, {"目标 exe 被占用，本次跳过替换"}},
      {"the second rename fails and is undone",
       [](Install& t) {
         // Here the program has already been moved aside, so it must get its name back or there
         // would be nothing left to start. The update and its digest both stay.
         t.pending(NEW, sha256_hex(NEW));
         t.faults.rename_new = true;
       },
       {{EXE, CURRENT}, {PENDING, NEW}, {DIGEST, new_digest}}, {"替换失败已回滚：磁盘已满。 (os error 112)"}},
      {"the update on another volume is copied beside the program",
       [](Install& t) {
         // The copy must still end like a move: the waiting file is gone from the update folder
         // afterwards.
         t.pending(NEW);
         t.faults.other_volume = true;
       },
       {{EXE, NEW}}, {"已换上新版本，下次启动生效"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so folders, log, faults and records are reset before arrange
    // runs; otherwise one case's leftovers would appear in the next one's results.
    for (const fs::path& d : {dir, env.data() / "update"}) fs::remove_all(d);
    fs::remove(env.data() / "app.log");
    env.write("../install/Quillvane.exe", CURRENT);
    fs::permissions(exe, fs::perms(0755));
    faults = {};
    sleeps.clear();
    threads.clear();
    c.arrange(*this);

    install_pending_update(install_env());
    EXPECT_EQ(files(), c.after);
    EXPECT_EQ(logged(), c.log);
    EXPECT_EQ(sleeps, c.sleeps);
    EXPECT_EQ(threads.size(), c.thread ? 1u : 0u);
    // The update file was written without any mode being set, so 0755 here has to come from the
    // replaced executable.
    if (c.after.at(EXE) == NEW) {
      EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0755)) << "runs as the old one did";
    }
  }
}

// The pause comes before each try, so the count of pauses is the failures plus one: 0 failures
// give 1 pause, 6 give 7. When every try fails it stops at 15 pauses of 1000 ms.
TEST_F(Install, TheCleanUpThreadTriesFifteenTimes) {
  struct {
    int fails;  // of the thread's own tries
    bool vanishes;
    std::vector<std::string> log;
    size_t sleeps;
  } cases[] = {
      {0, false, {"旧版 .old.exe 已延迟清理"}, 1},
      {6, false, {"旧版 .old.exe 已延迟清理"}, 7},
      {-1, false, {".old.exe 15 秒内没删掉（被占用），下次启动再试"}, 15},
      {-1, true, {}, 1},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.fails);
    fs::remove(env.data() / "app.log");
    env.write("../install/Quillvane.old.exe", "MZ older");
    faults = {};
    faults.remove_old = c.fails < 0 ? -1 : c.fails;
    sleeps.clear();
    InstallEnv e = install_env();
    // Deleted directly, not through the hook, which would refuse. Ending after one pause with no
    // log line shows that the file's absence is noticed, without a successful deletion.
    if (c.vanishes) fs::remove(old);
    old_exe_cleanup(old, e.files);
    EXPECT_EQ(logged(), c.log);
    EXPECT_EQ(sleeps, std::vector<long>(c.sleeps, 1000));
    EXPECT_EQ(fs::exists(old), c.fails < 0 && !c.vanishes);
  }
}

// An empty path means the program's location is unknown. Start-up then leaves the waiting update
// alone, while the direct command reports an error and launches nothing.
TEST_F(Install, WithoutTheProgramsPathNothingIsTouched) {
  pending(NEW);
  InstallEnv e = install_env();
  e.exe_path = [] { return fs::path(); };
  install_pending_update(e);
  EXPECT_EQ(files(), (Files{{EXE, CURRENT}, {PENDING, NEW}}));
  auto r = apply_update_and_restart(e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "无法取得程序自身的路径");
  EXPECT_TRUE(launches.empty());
}

// The command itself never swaps the files. It verifies the update, writes the scripts, launches a
// host and asks to exit; the cases stop it at each of these stages.
TEST_F(Install, ApplyAndRestart) {
  const std::string ps1 = (env.data() / "update" / "apply.ps1").string(), vbs = (env.data() / "update" / "apply.vbs").string();
  struct Case {
    const char* name;
    std::function<void(Install&)> arrange;
    std::string error;  // "" = the program exits
    std::vector<std::string> log;
    // Whether a launch was attempted, not whether it succeeded: the last case has true here
    // together with an error.
    bool launched = false;
    bool vbs_written = true;
  };
  const Case cases[] = {
      {"nothing downloaded", [](Install&) {}, "没有待安装的更新包", {}},
      {"a file that is no executable", [](Install& t) { t.pending("<html>"); }, "更新包校验失败，已丢弃",
       {".new 不是可执行文件，已丢弃"}},
      {"a file that lost its recorded digest", [](Install& t) { t.pending(NEW, std::string(64, '0')); },
       "更新包校验失败，已丢弃", {".new 不是可执行文件，已丢弃"}},
      {"the program's folder cannot be written",
       [](Install& t) {
         t.pending(NEW);
         t.faults.write = {".quillvane-write-probe-"};
       },
       "程序目录不可写，无法安装更新", {}},
      {"the script cannot be written",
       [](Install& t) {
         t.pending(NEW);
         t.faults.write = {"apply.ps1"};
       },
       "写更新脚本失败：磁盘已满。 (os error 112)", {}},
      {"wscript starts", [](Install& t) { t.pending(NEW, sha256_hex(NEW)); }, "", {"已启动重启脚本，本进程即将退出"}, true},
      {"the launcher cannot be written",
       [](Install& t) {
         // A launcher that cannot be written is no reason to give up, unlike apply.ps1 in the case
         // above: the launch still happens, with vbs_written false, and the program exits.
         t.pending(NEW);
         t.faults.write = {"apply.vbs"};
         t.launch_answer = os::ScriptHost::powershell;
       },
       "", {"wscript 不可用，已直接调用脚本宿主", "已启动重启脚本，本进程即将退出"}, true, false},
      {"PowerShell started directly",
       [](Install& t) {
         t.pending(NEW);
         t.launch_answer = os::ScriptHost::powershell;
       },
       "", {"wscript 不可用，已直接调用脚本宿主", "已启动重启脚本，本进程即将退出"}, true},
      {"neither host starts",
       [](Install& t) {
         // With no host running, nobody would carry out the swap or start the program again, so it
         // must not exit. The exits list has to stay empty.
         t.pending(NEW);
         t.launch_answer = unexpected(std::string("cannot start powershell.exe: No such file or directory"));
       },
       "启动更新脚本失败：cannot start powershell.exe: No such file or directory", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the update folder is rebuilt, since no case here changes the program's own folder for
    // good.
    fs::remove_all(env.data() / "update");
    fs::remove(env.data() / "app.log");
    faults = {};
    launches.clear();
    exits.clear();
    launch_answer = os::ScriptHost::wscript;
    c.arrange(*this);
    // Taken after arrange, so it holds the waiting update and its digest, if any.
    Files before = files();

    auto r = apply_update_and_restart(install_env());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(exits, std::vector<int>{0});
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      EXPECT_TRUE(exits.empty());
    }
    EXPECT_EQ(logged(), c.log);
    // An ASSERT because launches[0] below would be out of range if nothing had been recorded.
    ASSERT_EQ(launches.size(), c.launched ? 1u : 0u);
    if (c.launched) {
      EXPECT_EQ(launches[0], json({{"vbs", vbs}, {"ps1", ps1}, {"vbs_written", c.vbs_written}, {"program", exe.string()},
                                   {"old_pid", 4321}, {"swap_in", pending_update_path().string()},
                                   {"swap_aside", old.string()}}));
      // The earlier files plus the scripts: the executable is unchanged and the update still
      // waits, because the script moves it only after this process has ended. This also holds when
      // no host started.
      Files want = before;
      want["data/update/apply.ps1"] = apply_ps1_bytes(exe, pending_update_path(), old, 4321);
      if (c.vbs_written) want["data/update/apply.vbs"] = shell::vbs_launcher_bytes(ps1);
      EXPECT_EQ(files(), want) << "the swap is the script's; nothing else changed";
    } else if (c.error == "没有待安装的更新包" || c.error.starts_with("程序目录")) {
      EXPECT_EQ(files(), before) << "no script written";
    }
    // A rejected update is removed together with its digest file, so only the program remains.
    if (c.error == "更新包校验失败，已丢弃") {
      EXPECT_EQ(files(), (Files{{EXE, CURRENT}}));
    }
    // The probe carries the process id in its name and must be gone from the program's folder
    // after every outcome.
    EXPECT_FALSE(fs::exists(dir / ".quillvane-write-probe-4321"));
  }
}

}  // namespace
}  // namespace qv::account
