#pragma once
// Shared by the network tests: service.json for the hosts of the outside services, the scripted
// answers of the simulated Windows tools with the log of their command lines, and the TUN driver
// file.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/test_env.h"
#include "os/paths.h"

namespace qv::net_test {

// A service.json of its own in the test's folder, named by QVANE_SERVICE_FILE while this lives.
class ServiceFile {
 public:
  ServiceFile(const test::TestEnv& env, const json& settings) {
    static int count = 0;
    path_ = env.root() / ("service-" + std::to_string(++count) + ".json");
    std::ofstream(path_) << json_pretty(settings);
    if (const char* before = ::getenv("QVANE_SERVICE_FILE")) before_ = before;
    ::setenv("QVANE_SERVICE_FILE", path_.c_str(), 1);
  }
  ~ServiceFile() {
    if (before_)
      ::setenv("QVANE_SERVICE_FILE", before_->c_str(), 1);
    else
      ::unsetenv("QVANE_SERVICE_FILE");
  }
  ServiceFile(const ServiceFile&) = delete;
  ServiceFile& operator=(const ServiceFile&) = delete;

 private:
  std::filesystem::path path_;
  std::optional<std::string> before_;
};

// What the simulated tools answer: {"<tool>": answer or [answers, one per run]}.
inline void script_tools(const json& answers) {
  std::ofstream(os::os_state_dir() / "tools.json", std::ios::trunc) << json_pretty(answers);
  std::ofstream(os::os_state_dir() / "tools.log", std::ios::trunc);
}

// The simulated tools' runs so far: {"tool", "args"} each.
inline std::vector<json> tool_runs() {
  std::vector<json> out;
  std::ifstream in(os::os_state_dir() / "tools.log");
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

inline void install_wintun() {
  std::filesystem::create_directories(os::system_library_dir());
  std::ofstream(os::system_library_dir() / "wintun.dll") << "driver";
}

}  // namespace qv::net_test
