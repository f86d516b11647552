// The one part of the test rig (tests/rig) that the configuration tests need, for the Windows build:
// the stand-in core's own check of a configuration file ("-t").
#include "rig.h"

#include <fstream>

#include "common/random.h"
#include "os/paths.h"

namespace qv::rig {

expected<os::Captured, std::string> minicore_test_config(const std::string& text) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("minicore-t-" + random_hex(6));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "config.yaml", std::ios::binary) << text;
  auto run = os::run_captured(os::u8path(QV_MINICORE_EXE),
                              {"-t", "-f", os::path_text(dir / "config.yaml"), "-d", os::path_text(dir)},
                              std::chrono::seconds(20));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return run;
}

}  // namespace qv::rig
