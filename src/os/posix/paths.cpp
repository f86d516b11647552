/*
 * Finds the per-user folders from environment variables and creates the ones that must be private.
 * The variables are read again on each call, so a change counts from the next one; only the
 * last-resort folders of temp_dir() are remembered. handover_dir() falls back on temp_dir(), as
 * os_state_dir() does when neither XDG_CONFIG_HOME nor HOME is usable.
 */
#include "os/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>

#include "common/text.h"

namespace qv::os {
namespace fs = std::filesystem;

fs::path executable_path() {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : p;
}

// A variable set to nothing gives an empty string, not none, so callers that need a value test for
// that too.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

bool set_env(const char* name, const std::string& value) { return ::setenv(name, value.c_str(), 1) == 0; }
bool unset_env(const char* name) { return ::unsetenv(name) == 0; }

std::optional<fs::path> appdata_dir() {
  if (auto v = env_text("APPDATA")) return u8path(*v);
  if (auto v = env_text("XDG_DATA_HOME"); v && !v->empty()) return u8path(*v);
  if (auto v = env_text("HOME"); v && !v->empty()) return u8path(*v) / ".local" / "share";
  return std::nullopt;
}

namespace {

// A folder that only this user can enter: ours, a directory, not a symlink, no group/other bits.
bool private_dir_ok(const fs::path& p) {
  // lstat looks at a link itself, so a link to a private folder fails. Mode 0750 fails as well
  // (0750 & 077 is 050), while 0700 passes.
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Creates p (mode 0700) when missing; whether it is then a folder private to this user.
bool make_private_dir(const fs::path& p) {
  // The result of mkdir is not needed: whether it created the folder or found the name taken, the
  // second check decides.
  if (private_dir_ok(p)) return true;
  ::mkdir(p.c_str(), 0700);
  return private_dir_ok(p);
}

}  // namespace

fs::path temp_dir() {
  fs::path base = "/tmp";
  if (auto t = env_text("TMPDIR"); t && !t->empty()) base = u8path(*t);
  fs::path mine = base / ("quillvane-" + std::to_string(::geteuid()));
  if (make_private_dir(mine)) return mine;
  // The name is taken by someone else or open to others: never use it.
  if (auto h = env_text("HOME"); h && !h->empty()) {
    // An existing .cache keeps its mode, which may be open to others; it need only belong to this
    // user, as the folder inside it is the private one.
    fs::path cache = u8path(*h) / ".cache";
    ::mkdir(cache.c_str(), 0700);
    if (dir_owned_by_current_user(cache) && make_private_dir(cache / "quillvane-tmp")) return cache / "quillvane-tmp";
  }
  static std::mutex lock;
  static std::map<fs::path, fs::path> fallback;
  std::lock_guard g(lock);
  // One folder for each base, reused while it is still private, so later calls in this process
  // agree. The lock guards the map between threads.
  fs::path& f = fallback[base];
  if (f.empty() || !private_dir_ok(f)) {
    // mkdtemp replaces the X's in this string with the name it chose and creates the folder with
    // mode 0700.
    std::string tmpl = (base / "quillvane-XXXXXX").string();
    f = ::mkdtemp(tmpl.data()) ? fs::path(tmpl) : mine;
  }
  return f;
}

fs::path handover_dir() {
  if (auto r = env_text("XDG_RUNTIME_DIR"); r && !r->empty()) {
    fs::path p = u8path(*r);
    if (p.is_absolute() && private_dir_ok(p)) return p;
  }
  return temp_dir();
}

// Unlike private_dir_ok(), this ignores the permission bits.
bool dir_owned_by_current_user(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

fs::path os_state_dir() {
  fs::path base;
  if (auto v = env_text("XDG_CONFIG_HOME"); v && !v->empty())
    base = u8path(*v);
  else if (auto h = env_text("HOME"); h && !h->empty())
    base = u8path(*h) / ".config";
  else
    base = temp_dir();
  // Errors in creating the folders are not reported: the path comes back either way, and a caller
  // notices when it opens a file there.
  std::error_code ec;
  fs::create_directories(base, ec);
  fs::path p = base / "quillvane-os";
  ::mkdir(p.c_str(), 0700);
  return p;
}

std::string executable_file_name(std::string_view stem) { return std::string(stem); }

// Only names the folder; "System32" itself is not created here.
fs::path system_library_dir() { return os_state_dir() / "System32"; }

}  // namespace qv::os
