/*
 * Tells WinINet that the proxy settings changed, and makes it read them again from the registry.
 */
#include "os/inet.h"

#include "os/win32/win.h"

#include <wininet.h>

namespace qv::os {

bool inet_settings_changed() {
  return ::InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0) != FALSE;
}

bool inet_refresh() { return ::InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0) != FALSE; }

}  // namespace qv::os
