// Prints what the core look-ups answer from wherever this program was copied to.
#include <cstdio>

#include "common/json.h"
#include "core/core_exe.h"
#include "os/paths.h"

int main() {
  auto exe = qv::core::find_core_exe();
  qv::json out = {{"exe", exe ? qv::json(qv::os::path_text(*exe)) : qv::json(nullptr)},
                  {"wintun", qv::core::wintun_available()}};
  std::printf("%s\n", qv::json_compact(out).c_str());
}
