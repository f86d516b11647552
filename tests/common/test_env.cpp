/*
 * Gives a test its own folder tree and points the environment variables for data, home and
 * temporary folders into it, then undoes this when the object dies. The variables belong to the
 * whole process, so programs started meanwhile inherit them, and two overlapping environments
 * would have to end in reverse order. Further helpers run the program or the test binary from a
 * copy in that tree and measure memory growth.
 */
#include "common/test_env.h"

#include <cstring>
#include <fstream>
#include <sstream>

#include "common/random.h"
#include "os/paths.h"
#include "os/process.h"

namespace qv::test {
namespace fs = std::filesystem;

namespace {
// Each variable the constructor sets or unsets must be listed here, because the destructor
// restores only these.
const char* const kVars[] = {"QVANE_DATA_DIR",  "HOME",    "XDG_CONFIG_HOME", "TMPDIR", "APPDATA",
                             "XDG_DATA_HOME",   "TMP",     "TEMP",            "LOCALAPPDATA",
                             "XDG_RUNTIME_DIR", "DISPLAY", "WAYLAND_DISPLAY"};

fs::path fresh_folder(const fs::path& base) {
  // create_directory returns false for a folder that already exists, so a taken name leads to
  // another try; other errors throw and end the loop.
  for (;;) {
    fs::path p = base / ("qvtest-" + random_hex(6));
    if (fs::create_directory(p)) return p;
  }
}

std::string text(const fs::path& p) { return os::path_text(p); }
}

TestEnv::TestEnv() {
  // Saved before the first change. An unset variable is kept as an empty optional, so it is later
  // unset again and not set to "".
  for (const char* v : kVars) saved_.emplace_back(v, os::env_text(v));
  // Must come before TMPDIR, TMP and TEMP are redirected, since the system's temporary folder is
  // looked up through them.
  root_ = fresh_folder(fs::temp_directory_path());
  fs::create_directories(root_ / "home");
  fs::create_directories(root_ / "tmp");
  fs::create_directories(root_ / "data");
  fs::create_directories(root_ / "run");
  // The XDG rules require the runtime folder to be open to its owner alone.
  fs::permissions(root_ / "run", fs::perms::owner_all);
  os::set_env("QVANE_DATA_DIR", text(data()));
  os::set_env("HOME", text(root_ / "home"));
  os::set_env("XDG_CONFIG_HOME", text(root_ / "home" / ".config"));
  // Windows reads its temporary and per-user folders from these.
  for (const char* v : {"TMPDIR", "TMP", "TEMP"}) os::set_env(v, text(root_ / "tmp"));
  os::set_env("LOCALAPPDATA", text(root_ / "home"));
  os::set_env("XDG_RUNTIME_DIR", text(root_ / "run"));
  os::unset_env("APPDATA");
  os::unset_env("XDG_DATA_HOME");
  // A program started from a test runs headless unless the test gives it a display.
  os::unset_env("DISPLAY");
  os::unset_env("WAYLAND_DISPLAY");
}

TestEnv::~TestEnv() {
  // A program copy that was killed (or faulted, which leaves its core running) must not leave a
  // process behind that holds the core ports for the next test.
  fs::path install = root_ / "install";
  if (fs::exists(install)) {
    // Joining "" adds a trailing separator, so a sibling such as "install2" does not match the
    // prefix.
    std::string prefix = text(install / "");
    for (auto& p : os::list_processes()) {
      auto image = os::process_image_path(p.pid);
      if (image && text(*image).rfind(prefix, 0) == 0) os::terminate_pid(p.pid);
    }
  }
  // The error code form keeps a failed removal from throwing out of the destructor, so the
  // variables are still restored.
  std::error_code ec;
  fs::remove_all(root_, ec);
  for (auto& [name, value] : saved_) {
    if (value)
      os::set_env(name.c_str(), *value);
    else
      os::unset_env(name.c_str());
  }
}

void TestEnv::write(const fs::path& rel, const std::string& bytes) const {
  fs::path p = data() / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

fs::path TestEnv::install_program() const {
  fs::path dir = root_ / "install";
  fs::create_directories(dir);
  fs::copy_file(os::u8path(QV_RUNTIME_DIR) / QV_PROGRAM_FILE, dir / QV_PROGRAM_FILE, fs::copy_options::overwrite_existing);
  fs::path cores = os::u8path(QV_RUNTIME_DIR) / os::u8path("内核");
  if (fs::exists(cores))
    fs::copy(cores, dir / os::u8path("内核"), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  return dir / QV_PROGRAM_FILE;
}

// Returns "" when the filtered tests passed in the copy, otherwise an error or the copy's output.
// The cores folder must exist, or the copying throws.
std::string run_in_private_copy(const TestEnv& env, const std::string& gtest_filter) {
  fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  fs::path cores = os::u8path(QV_RUNTIME_DIR) / os::u8path("内核");
  fs::copy(cores, bin / os::u8path("内核"), fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::path self = os::executable_path();
  fs::copy_file(self, bin / self.filename(), fs::copy_options::overwrite_existing);
  os::set_env("QV_PRIVATE_COPY", "1");
  auto run = os::run_captured(bin / self.filename(), {"--gtest_filter=" + gtest_filter}, std::chrono::minutes(2));
  // Cleared before the result is looked at, so a failed start does not leave this process looking
  // like the copy.
  os::unset_env("QV_PRIVATE_COPY");
  if (!run) return run.error();
  // Exit code 0 is not enough: a filter that matches nothing, or a test that skips itself, also
  // exits with 0.
  bool passed = run->exit_code == 0 && run->out.find("[  PASSED  ]") != std::string::npos &&
                run->out.find("[  PASSED  ] 0 tests") == std::string::npos &&
                run->out.find("[  SKIPPED ]") == std::string::npos;
  return passed ? "" : run->out + run->err;
}

bool in_private_copy() { return os::env_text("QV_PRIVATE_COPY").has_value(); }

std::string TestEnv::read(const fs::path& rel) const { return slurp(data() / rel); }

std::string slurp(const fs::path& p) {
  // A file that cannot be opened reads as "", the same as an empty one.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

namespace {
// A field of /proc/self/status in bytes.
size_t memory(const char* field) {
  // The file gives kB: for "VmRSS: 1234 kB" stoull skips the blanks, stops at the unit, and the
  // result is 1234 * 1024 = 1263616.
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stoull(line.substr(std::strlen(field))) * 1024;
  return 0;
}
}  // namespace

size_t growth_during(const std::function<void()>& fn) {
  // The temporary stream closes at the end of this statement, so the reset has been written before
  // fn runs.
  std::ofstream("/proc/self/clear_refs") << "5";  // starts the peak afresh
  size_t before = memory("VmRSS:");
  fn();
  size_t peak = memory("VmHWM:");
  // The sizes are unsigned, so a peak below the start would wrap to a huge number without this
  // test.
  return peak > before ? peak - before : 0;
}

}  // namespace qv::test
