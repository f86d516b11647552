// Builds for other systems: no Windows host.
#include "host/win32/win_host.h"

namespace qv::host {

bool windows_host_built() { return false; }

expected<void, std::string> start_windows_host(PageServer&, const AppConfig&) {
  return unexpected(std::string("此版本不是 Windows 版"));
}

}  // namespace qv::host
