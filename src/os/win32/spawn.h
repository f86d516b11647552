#pragma once
// Shared by the win32 backend files: starting a program without a window.
#include <filesystem>
#include <string>
#include <vector>

#include "common/expected.h"
#include "os/win32/win.h"

namespace qv::os::win {

// The program in quotes, then each argument quoted so the C runtime's split gives it back
// (os/cmdline.h), as UTF-16.
std::wstring command_line(const std::filesystem::path& exe, const std::vector<std::string>& args);

struct ProcessStart {
  DWORD pid = 0;
  HANDLE process = nullptr;  // the caller closes it
};

// CreateProcessW with CREATE_NO_WINDOW and the exact program path (no search). The given standard
// handles (null: none) are the only ones the child inherits.
expected<ProcessStart, std::string> start_process(const std::filesystem::path& exe,
                                                  const std::vector<std::string>& args,
                                                  const std::filesystem::path& cwd, HANDLE in, HANDLE out,
                                                  HANDLE err);

}  // namespace qv::os::win
