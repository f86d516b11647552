// The desktop host lives in a module of its own beside the program, loaded only when a window is
// wanted: GTK and WebKitGTK bring some 190 libraries, which a headless run then never maps.
#include <dlfcn.h>

#include <filesystem>
#include <system_error>

#include "host/gtk/gtk_host.h"
#include "os/paths.h"

namespace qv::host {
namespace {

std::filesystem::path module_path() { return os::executable_path().parent_path() / "quillvane-gtk.so"; }

}  // namespace

bool gtk_host_built() {
  std::error_code ec;
  return std::filesystem::is_regular_file(module_path(), ec);
}

expected<void, std::string> start_gtk_host(PageServer& server, const AppConfig& config) {
  // Kept loaded for the rest of the run: the UI loop and the windows are the module's from here on.
  void* module = ::dlopen(module_path().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    const char* why = ::dlerror();
    return unexpected("桌面窗口模块无法载入：" + std::string(why ? why : module_path().string()));
  }
  using Start = bool (*)(PageServer*, const AppConfig*, std::string*);
  auto start = reinterpret_cast<Start>(::dlsym(module, "qv_gtk_host_start"));
  if (!start) return unexpected(std::string("桌面窗口模块无法载入：缺少入口 qv_gtk_host_start"));
  std::string error;
  if (!start(&server, &config, &error)) return unexpected(error);
  return {};
}

}  // namespace qv::host
