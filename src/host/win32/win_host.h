#pragma once
// The desktop host on Windows without WebView2 (no SDK or runtime to build it with): a real
// notification-area icon (Shell_NotifyIconW) with its tooltip and click events, and each window's
// page in an app window of the system's Microsoft Edge (its own profile folder under the data
// folder), or in the default browser when Edge is absent. The window commands act on the window
// model only: the browser's windows are not the program's to move, hide or frame.
#include <string>

#include "common/expected.h"
#include "host/app_config.h"
#include "host/page_server.h"

namespace qv::host {

bool windows_host_built();
// Takes over the tray icons, the window model's changes and the desktop hooks. Fails when the
// icon's window cannot be made (no desktop, as under Wine without a display). Main thread, once,
// before any window exists.
expected<void, std::string> start_windows_host(PageServer& server, const AppConfig& config);

}  // namespace qv::host
