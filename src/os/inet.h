#pragma once
// WinINet notifications after the proxy settings changed (InternetSetOptionW with
// INTERNET_OPTION_SETTINGS_CHANGED and INTERNET_OPTION_REFRESH).
namespace qv::os {

bool inet_settings_changed();
bool inet_refresh();

}  // namespace qv::os
