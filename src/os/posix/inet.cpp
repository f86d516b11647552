// No WinINet here: each notification is appended to "inet.log" in the OS state folder, one word a
// line, so tests can see that the program told the system about a change.
#include <fstream>

#include "os/inet.h"
#include "os/paths.h"

namespace qv::os {
namespace {
bool record(const char* what) {
  std::ofstream out(os_state_dir() / "inet.log", std::ios::app);
  out << what << '\n';
  return static_cast<bool>(out);
}
}  // namespace

bool inet_settings_changed() { return record("settings_changed"); }
bool inet_refresh() { return record("refresh"); }

}  // namespace qv::os
