// The program built without GTK: only the headless host.
#include "host/gtk/gtk_host.h"

namespace qv::host {

bool gtk_host_built() { return false; }

expected<void, std::string> start_gtk_host(PageServer&, const AppConfig&) {
  return unexpected(std::string("此版本未带桌面窗口（构建时没有 GTK 与 WebKitGTK）"));
}

}  // namespace qv::host
