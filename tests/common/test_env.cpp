#include "common/test_env.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>

namespace qv::test {
namespace fs = std::filesystem;

TestEnv::TestEnv() {
  std::string tmpl = (fs::temp_directory_path() / "qvtest-XXXXXX").string();
  root_ = ::mkdtemp(tmpl.data());
  fs::create_directories(root_ / "home");
  fs::create_directories(root_ / "tmp");
  fs::create_directories(root_ / "data");
  ::setenv("QVANE_DATA_DIR", data().c_str(), 1);
  ::setenv("HOME", (root_ / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (root_ / "home" / ".config").c_str(), 1);
  ::setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  ::unsetenv("APPDATA");
  ::unsetenv("XDG_DATA_HOME");
}

TestEnv::~TestEnv() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

void TestEnv::write(const fs::path& rel, const std::string& bytes) const {
  fs::path p = data() / rel;
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string TestEnv::read(const fs::path& rel) const { return slurp(data() / rel); }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace qv::test
