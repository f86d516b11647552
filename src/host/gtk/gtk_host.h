#pragma once
// The desktop window host on Linux: GTK 3 windows, each a WebKitGTK view of its page on the page
// server (the same bridge and launch ticket as in a browser), a tray icon, the toolkit's
// clipboard, monitors and pointer. Built only when GTK and WebKitGTK are there.
#include <string>

#include "common/expected.h"
#include "host/app_config.h"
#include "host/page_server.h"

namespace qv::host {

bool gtk_host_built();
// Opens the display and takes over the UI loop, the window model's changes, the tray icons, the
// clipboard and the desktop hooks. Fails when no display can be opened. Main thread, once, before
// any window exists.
expected<void, std::string> start_gtk_host(PageServer& server, const AppConfig& config);

}  // namespace qv::host
