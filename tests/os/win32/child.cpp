// A child for the process tests. "args A B ..." prints each argument as the C runtime split it,
// hex-encoded UTF-8, one a line ("program-args A B ...": as os::program_args gives them); "sleep MS"
// waits; "exit CODE" writes to both streams and ends so.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "os/process.h"

namespace {

void print_hex(const std::string& s) {
  for (unsigned char c : s) std::printf("%02x", c);
  std::printf("\n");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  std::wstring mode = argv[1];
  if (mode == L"args") {
    for (int i = 2; i < argc; ++i) {
      char buf[4096];
      int n = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, buf, sizeof buf, nullptr, nullptr);
      print_hex(std::string(buf, n > 0 ? static_cast<size_t>(n - 1) : 0));
    }
    return 0;
  }
  if (mode == L"program-args") {
    auto args = qv::os::program_args(0, nullptr);
    for (size_t i = 1; i < args.size(); ++i) print_hex(args[i]);
    return 0;
  }
  if (mode == L"sleep" && argc > 2) {
    Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    return 0;
  }
  if (mode == L"exit" && argc > 2) {
    std::fputs("to stdout", stdout);
    std::fputs("to stderr", stderr);
    return static_cast<int>(std::wcstol(argv[2], nullptr, 10));
  }
  return 2;
}
