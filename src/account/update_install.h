#pragma once
// Installing a downloaded update (update/Quillvane.exe.new in the data directory): at the next
// start, by moving the running executable aside (its name's extension replaced by "old.exe") and
// the new one into its place; or at once, through a script that waits for this process to end,
// swaps the two and starts the new one. The waiting file is checked first: it must begin as an
// executable of this platform does ("MZ" on Windows) and, when the download recorded its digest,
// still have it. Log tag "[update]".
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/expected.h"
#include "os/script_host.h"

namespace qv::account {

struct FileError {
  std::string text;
  bool other_volume = false;  // a rename across volumes, which only a copy can do
};

// The file operations of an installation, replaceable so that tests can play a locked file or a
// second volume.
struct FileOps {
  std::function<bool(const std::filesystem::path&)> exists;
  std::function<expected<void, FileError>(const std::filesystem::path&)> remove;
  // Replaces an existing target.
  std::function<expected<void, FileError>(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  std::function<expected<void, FileError>(const std::filesystem::path& from, const std::filesystem::path& to)> copy;
  // At most max bytes (0: all of it); none when the file cannot be read.
  std::function<std::optional<std::string>(const std::filesystem::path&, size_t max)> read;
  std::function<expected<void, FileError>(const std::filesystem::path&, const std::string& bytes)> write;
  // Gives `to` the permissions of `from`; failures are ignored.
  std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> copy_mode;
  std::function<void(std::chrono::milliseconds)> sleep;
};
FileOps system_file_ops();

using ScriptLauncher = std::function<expected<os::ScriptHost, std::string>(
    const std::filesystem::path& vbs, const std::filesystem::path& ps1, bool vbs_written, const os::ScriptJob& job)>;

// Everything an installation reaches outside itself.
struct InstallEnv {
  std::function<std::filesystem::path()> exe_path;  // the running executable; empty when unknown
  FileOps files;
  std::function<void(std::function<void()>)> start_thread;  // for old_exe_cleanup
  ScriptLauncher launch;
  std::function<void(int code)> exit_app;
  uint32_t pid = 0;  // this process, which the script waits for
};
InstallEnv system_install_env();

// exe with its extension replaced by "old.exe" (Quillvane.exe -> Quillvane.old.exe; x -> x.old.exe).
std::filesystem::path old_exe_path(const std::filesystem::path& exe);

// apply.ps1: UTF-8 with a byte-order mark, CR LF after every line; the paths single-quoted.
std::string apply_ps1_bytes(const std::filesystem::path& exe, const std::filesystem::path& new_file,
                            const std::filesystem::path& old, uint32_t pid);

// At start-up: clears the executable an earlier swap moved aside, then swaps in a waiting update for
// the next start. Never fails; it logs.
void install_pending_update(const InstallEnv& env = system_install_env());
// Up to 15 tries, one second apart, to delete old while its image is still in use.
void old_exe_cleanup(const std::filesystem::path& old, const FileOps& files);

// The direct command: writes apply.ps1 and its launcher apply.vbs, starts them hidden and ends the
// program. A failure keeps the program running and answers the text.
expected<void, std::string> apply_update_and_restart(const InstallEnv& env = system_install_env());

}  // namespace qv::account
