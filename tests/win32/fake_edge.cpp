// Stands in for Microsoft Edge in the tray test: each start appends its arguments, one a line, then
// an empty line, to launches.txt beside it, and ends (as a later Edge start does once it has handed
// the address to the running one).
#include <windows.h>

#include <cstdio>
#include <filesystem>

#include "os/process.h"

int wmain() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 1;
  std::filesystem::path log = std::filesystem::path(self).parent_path() / L"launches.txt";
  FILE* f = _wfopen(log.c_str(), L"ab");
  if (!f) return 1;
  for (auto& a : qv::os::program_args(0, nullptr)) std::fprintf(f, "%s\n", a.c_str());
  std::fprintf(f, "\n");
  std::fclose(f);
  return 0;
}
