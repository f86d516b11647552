#include "shell/autostart.h"

#include "os/paths.h"
#include "os/registry.h"

namespace qv::shell {

bool autostart_get() { return os::registry_get_string(kRunKey, kRunValue).has_value(); }

expected<bool, std::string> autostart_set(bool enable) {
  if (auto ok = os::registry_open_for_write(kRunKey); !ok) return unexpected(ok.error());
  if (!enable) {
    (void)os::registry_delete_value(kRunKey, kRunValue);
    return false;
  }
  auto exe = os::executable_path();
  if (exe.empty()) return unexpected(std::string("无法取得程序自身的路径"));
  // Quoted: an unquoted path with blanks in a Run value lets a planted program start instead.
  if (auto ok = os::registry_set_string(kRunKey, kRunValue, "\"" + os::path_text(exe) + "\" --silent"); !ok)
    return unexpected(ok.error());
  return true;
}

}  // namespace qv::shell
