#include "common/test_env.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

#include "os/paths.h"
#include "os/process.h"

namespace qv::test {
namespace fs = std::filesystem;

namespace {
const char* const kVars[] = {"QVANE_DATA_DIR", "HOME",          "XDG_CONFIG_HOME", "TMPDIR",  "APPDATA",
                             "XDG_DATA_HOME",  "XDG_RUNTIME_DIR", "DISPLAY",       "WAYLAND_DISPLAY"};
}

TestEnv::TestEnv() {
  for (const char* v : kVars) {
    const char* old = ::getenv(v);
    saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
  }
  std::string tmpl = (fs::temp_directory_path() / "qvtest-XXXXXX").string();
  root_ = ::mkdtemp(tmpl.data());
  fs::create_directories(root_ / "home");
  fs::create_directories(root_ / "tmp");
  fs::create_directories(root_ / "data");
  fs::create_directories(root_ / "run");
  fs::permissions(root_ / "run", fs::perms::owner_all);
  ::setenv("QVANE_DATA_DIR", data().c_str(), 1);
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ / "home" / ".config").c_str(), 1);
  ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
  ::unsetenv("APPDATA");
  ::unsetenv("XDG_DATA_HOME");
  // A program started from a test runs headless unless the test gives it a display.
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
}

TestEnv::~TestEnv() {
  // A program copy that was killed (or faulted, which leaves its core running) must not leave a
  // process behind that holds the core ports for the next test.
  fs::path install = root_ / "install";
  if (fs::exists(install)) {
    std::string prefix = install.string() + "/";
    for (auto& p : os::list_processes()) {
      auto image = os::process_image_path(p.pid);
      if (image && image->string().rfind(prefix, 0) == 0) os::terminate_pid(p.pid);
    }
  }
  std::error_code ec;
  fs::remove_all(root_, ec);
  for (auto& [name, value] : saved_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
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
  fs::copy_file(fs::path(QV_RUNTIME_DIR) / "quillvane", dir / "quillvane", fs::copy_options::overwrite_existing);
  fs::path cores = fs::path(QV_RUNTIME_DIR) / "内核";
  if (fs::exists(cores))
    fs::copy(cores, dir / "内核", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  return dir / "quillvane";
}

std::string run_in_private_copy(const TestEnv& env, const std::string& gtest_filter) {
  fs::path bin = env.root() / "bin";
  fs::create_directories(bin);
  fs::path cores = fs::path(QV_RUNTIME_DIR) / "内核";
  fs::copy(cores, bin / "内核", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::path self = os::executable_path();
  fs::copy_file(self, bin / self.filename(), fs::copy_options::overwrite_existing);
  ::setenv("QV_PRIVATE_COPY", "1", 1);
  auto run = os::run_captured(bin / self.filename(), {"--gtest_filter=" + gtest_filter}, std::chrono::minutes(2));
  ::unsetenv("QV_PRIVATE_COPY");
  if (!run) return run.error();
  bool passed = run->exit_code == 0 && run->out.find("[  PASSED  ]") != std::string::npos &&
                run->out.find("[  PASSED  ] 0 tests") == std::string::npos &&
                run->out.find("[  SKIPPED ]") == std::string::npos;
  return passed ? "" : run->out + run->err;
}

bool in_private_copy() { return ::getenv("QV_PRIVATE_COPY") != nullptr; }

std::string TestEnv::read(const fs::path& rel) const { return slurp(data() / rel); }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qv::test
