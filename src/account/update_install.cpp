/*
 * Puts a waiting update in the place of the running executable. Both entry points check the file's
 * first bytes and any recorded digest, and discard it when that check fails.
 * install_pending_update then swaps by renaming inside this process and undoes the first rename if
 * the second step fails, while apply_update_and_restart hands the swap to a script that outlives
 * the process. Disk, thread, launch and exit are reached through the function objects of
 * InstallEnv, so what remains here is the order of the steps.
 */
#include "account/update_install.h"

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "account/update.h"
#include "common/sha256.h"
#include "common/text.h"
#include "host/host.h"
#include "os/file.h"
#include "os/paths.h"
#include "os/process.h"
#include "shell/launch_script.h"
#include "shell/log.h"

namespace qv::account {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace {

void log(std::string_view msg) { shell::append_app_log(msg); }

// Only cross_device_link sets other_volume, the flag that makes move_into_place go on to a copy;
// any other error ends the move.
expected<void, FileError> result_of(const std::error_code& ec) {
  if (!ec) return {};
  return unexpected(FileError{fmt::format("{} (os error {})", ec.message(), ec.value()),
                              ec == std::errc::cross_device_link});
}

// The waiting file is what the download verified: an executable image of this platform ("MZ" on
// Windows), with the digest it recorded.
bool pending_update_sound(const fs::path& file, const FileOps& f) {
  std::string_view magic = os::executable_magic();
  // Reads just the leading bytes, so a file of the wrong kind is turned away before the whole of
  // it is loaded for the digest.
  auto head = f.read(file, magic.size());
  if (!head || *head != magic) return false;
  // With no digest file the leading bytes alone decide. A digest file that exists but cannot be
  // read fails the check instead.
  if (!f.exists(pending_digest_path())) return true;
  auto want = f.read(pending_digest_path(), 256);
  auto bytes = f.read(file, 0);
  return want && bytes && iequals_ascii(trim(*want), sha256_hex(*bytes));
}

void discard_pending_update(const fs::path& file, const FileOps& f) {
  log("[update] .new 不是可执行文件，已丢弃");
  (void)f.remove(file);
  (void)f.remove(pending_digest_path());
}

// A rename, or where the two lie on different volumes a copy beside the target renamed over it.
expected<void, FileError> move_into_place(const fs::path& from, const fs::path& to, const FileOps& f) {
  // Success and every error except the cross-volume one are passed on as they are, with the source
  // still where it was.
  auto moved = f.rename(from, to);
  if (moved || !moved.error().other_volume) return moved;
  // The copy is built beside the target, hence on its volume, so the last step is a plain rename
  // and a half-written copy never carries the target's name.
  fs::path part = fs::path(to) += ".tmp";
  auto copied = f.copy(from, part);
  if (copied) copied = f.rename(part, to);
  if (!copied) {
    (void)f.remove(part);
    return copied;
  }
  (void)f.remove(from);
  // The move counts as done even when the source could not be deleted, because the target is
  // already complete.
  return {};
}

std::string quoted(const fs::path& p) { return "'" + shell::ps_quote(os::path_text(p)) + "'"; }

}  // namespace

FileOps system_file_ops() {
  FileOps f;
  f.exists = [](const fs::path& p) {
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as present and gets
    // cleared like a file.
    return fs::exists(fs::symlink_status(p, ec));
  };
  f.remove = [](const fs::path& p) {
    std::error_code ec;
    // Removing a path that is not there sets no error and so counts as success; callers can clear
    // files that may never have existed.
    fs::remove(p, ec);
    return result_of(ec);
  };
  f.rename = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::rename(from, to, ec);
    return result_of(ec);
  };
  f.copy = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    return result_of(ec);
  };
  f.read = [](const fs::path& p, size_t max) -> std::optional<std::string> {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string out;
    char buf[65536];
    // With max 100000 the first pass asks for 65536 bytes and the second for 34464. A short last
    // read sets the stream's fail state and ends the loop, and gcount still yields the bytes that
    // came.
    while (in && (max == 0 || out.size() < max)) {
      size_t want = max == 0 ? sizeof buf : std::min(sizeof buf, max - out.size());
      in.read(buf, static_cast<std::streamsize>(want));
      out.append(buf, static_cast<size_t>(in.gcount()));
    }
    // Reaching the end of the file also sets failbit, so only bad(), a real read error, voids the
    // result.
    if (in.bad()) return std::nullopt;
    return out;
  };
  f.write = [](const fs::path& p, const std::string& bytes) -> expected<void, FileError> {
    if (auto w = os::write_file(p, bytes); !w) return unexpected(FileError{w.error()});
    return {};
  };
  f.copy_mode = [](const fs::path& from, const fs::path& to) {
    std::error_code ec;
    auto st = fs::status(from, ec);
    if (!ec) fs::permissions(to, st.permissions(), ec);
  };
  f.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return f;
}

InstallEnv system_install_env() {
  InstallEnv env;
  env.exe_path = [] { return os::executable_path(); };
  env.files = system_file_ops();
  env.start_thread = [](std::function<void()> body) { shell::spawn_detached("old_exe_cleanup", std::move(body)); };
  env.launch = shell::launch_script;
  env.exit_app = host::exit_app;
  env.pid = os::current_pid();
  return env;
}

// Only the last extension goes: app.1.exe becomes app.1.old.exe. The result stays in exe's folder,
// which the script relies on, since it renames by leaf name alone.
fs::path old_exe_path(const fs::path& exe) { return fs::path(exe).replace_extension("old.exe"); }

// Builds the script that repeats the swap from outside. The first rename stands before the try
// block, so if it fails the script stops with both files under their own names. If the second move
// fails, the catch block restores the old name and exits, so Start-Process is reached only after a
// complete swap.
std::string apply_ps1_bytes(const fs::path& exe, const fs::path& new_file, const fs::path& old, uint32_t pid) {
  return shell::ps1_bytes({
      "$ErrorActionPreference = 'Stop'",
      "Start-Sleep -Seconds 2",
      // The new program must not hand over to this one while it is still ending.
      shell::ps_wait_line(pid),
      "$exe = " + quoted(exe),
      "$new = " + quoted(new_file),
      "$old = " + quoted(old),
      "if (Test-Path -LiteralPath $old) { Remove-Item -LiteralPath $old -Force -ErrorAction SilentlyContinue }",
      "Rename-Item -LiteralPath $exe -NewName (Split-Path $old -Leaf) -ErrorAction Stop",
      "try {",
      "Move-Item -LiteralPath $new -Destination $exe -Force -ErrorAction Stop",
      "} catch {",
      "Rename-Item -LiteralPath $old -NewName (Split-Path $exe -Leaf) -ErrorAction SilentlyContinue",
      "exit 1",
      "}",
      "Start-Process -FilePath $exe",
  });
}

// Sleeps before each try, so it belongs on a thread of its own. It ends silently if the file has
// meanwhile gone by other means.
void old_exe_cleanup(const fs::path& old, const FileOps& f) {
  for (int n = 0; n < 15; ++n) {
    f.sleep(1s);
    if (!f.exists(old)) return;
    if (f.remove(old)) {
      log("[update] 旧版 .old.exe 已延迟清理");
      return;
    }
  }
  log("[update] .old.exe 15 秒内没删掉（被占用），下次启动再试");
}

// Clears the leftover of the last swap first, because the new swap needs the same old name. Each
// early return leaves an executable under the program's name or has tried to put it back.
void install_pending_update(const InstallEnv& env) {
  const FileOps& f = env.files;
  fs::path exe = env.exe_path();
  if (exe.empty()) return;
  fs::path old = old_exe_path(exe);
  if (f.exists(old)) {
    bool gone = false;
    // Each failed try is followed by a pause, so a locked file delays the start by about 0.9 s
    // before the work moves to the background.
    for (int n = 0; n < 3 && !gone; ++n) {
      gone = f.remove(old).has_value();
      if (!gone) f.sleep(300ms);
    }
    if (gone)
      log("[update] 已清理上一版的 .old.exe");
    else
      env.start_thread([old, f] { old_exe_cleanup(old, f); });
  }

  fs::path file = pending_update_path();
  if (!f.exists(file)) return;
  if (!pending_update_sound(file, f)) return discard_pending_update(file, f);
  // Windows lets a running image be renamed though not deleted, which is why the executable is
  // moved aside rather than overwritten.
  if (!f.rename(exe, old)) {
    log("[update] 目标 exe 被占用，本次跳过替换");
    return;
  }
  // On failure the waiting file and its digest both stay, so the next start can try the swap
  // again.
  if (auto moved = move_into_place(file, exe, f); !moved) {
    (void)f.rename(old, exe);
    log(fmt::format("[update] 替换失败已回滚：{}", moved.error().text));
    return;
  }
  // The downloaded file takes over the permissions of the replaced one, such as the execute bit on
  // Unix. This must come before old is removed, as old is their source.
  f.copy_mode(old, exe);
  (void)f.remove(pending_digest_path());
  log("[update] 已换上新版本，下次启动生效");
  // Fails while the old image runs, as it normally does; the next start clears it.
  (void)f.remove(old);
}

// Everything that can be refused is tested while the program can still show an error: path,
// waiting file, digest, folder, scripts, launch. Only after a successful launch does it exit.
expected<void, std::string> apply_update_and_restart(const InstallEnv& env) {
  const FileOps& f = env.files;
  fs::path exe = env.exe_path();
  if (exe.empty()) return unexpected(std::string("无法取得程序自身的路径"));
  fs::path file = pending_update_path();
  if (!f.exists(file)) return unexpected(std::string("没有待安装的更新包"));
  if (!pending_update_sound(file, f)) {
    discard_pending_update(file, f);
    return unexpected(std::string("更新包校验失败，已丢弃"));
  }
  // Once this process has ended nothing can report a swap that fails, so the folder is tried first.
  fs::path probe = exe.parent_path() / fmt::format(".quillvane-write-probe-{}", env.pid);
  // An empty file is enough to test the folder, and the process id in its name keeps two running
  // instances from using the same probe.
  if (!f.write(probe, "")) return unexpected(std::string("程序目录不可写，无法安装更新"));
  (void)f.remove(probe);

  fs::path dir = update_dir(), ps1 = dir / "apply.ps1", vbs = dir / "apply.vbs";
  fs::path old = old_exe_path(exe);
  if (auto w = f.write(ps1, apply_ps1_bytes(exe, file, old, env.pid)); !w)
    return unexpected(fmt::format("写更新脚本失败：{}", w.error().text));
  // Unlike the failure to write apply.ps1, this one is not fatal: it is passed to launch as a
  // flag, and PowerShell may be started directly instead.
  bool vbs_written = f.write(vbs, shell::vbs_launcher_bytes(ps1)).has_value();
  os::ScriptJob job{.program = exe, .old_pid = env.pid, .swap_in = file, .swap_aside = old};
  auto host = env.launch(vbs, ps1, vbs_written, job);
  if (!host) return unexpected(fmt::format("启动更新脚本失败：{}", host.error()));
  if (*host == os::ScriptHost::powershell) log("[update] wscript 不可用，已直接调用脚本宿主");
  log("[update] 已启动重启脚本，本进程即将退出");
  // The script waits for this process id, so the exit is what lets the swap begin.
  env.exit_app(0);
  return {};
}

}  // namespace qv::account
