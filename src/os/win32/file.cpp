#include "os/file.h"

#include "os/win32/win.h"

#include <system_error>

namespace qv::os {
namespace {

bool write_all(HANDLE h, std::string_view s, OVERLAPPED* at_end = nullptr) {
  while (!s.empty()) {
    // WriteFile takes a 32-bit length, so larger data goes in pieces of at most 1 GiB.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(s.size(), 1u << 30));
    DWORD n = 0;
    // A write that moves nothing counts as failure; otherwise the loop would never end.
    if (!::WriteFile(h, s.data(), chunk, &n, at_end) || n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

}  // namespace

expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes) {
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return unexpected(win::last_error_text());
  DWORD err = 0;
  // The error code is taken at once, because CloseHandle and DeleteFileW below can overwrite it.
  // Flushing makes a late disk error show up here, while it can still be reported.
  if (!write_all(h, bytes) || !::FlushFileBuffers(h)) err = ::GetLastError();
  if (!::CloseHandle(h) && err == 0) err = ::GetLastError();
  // A file that may be incomplete is removed rather than left for a later reader.
  if (err != 0) {
    ::DeleteFileW(path.c_str());
    return unexpected(win::error_text(err));
  }
  return {};
}

expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  // Sharing read, write and delete lets this open a file that another program is still writing,
  // such as a log.
  win::Handle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return unexpected(win::last_error_text());
  std::string out;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.h, buf, sizeof buf, &n, nullptr)) return unexpected(win::last_error_text());
    // Reading runs until a read gives 0 bytes instead of trusting a size asked beforehand, so a
    // file that grows meanwhile is still read to its end.
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

expected<std::string, ReadRefusal> read_regular_file(const std::filesystem::path& path, uint64_t max_bytes) {
  using Kind = ReadRefusal::Kind;
  win::Handle h(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) {
    // A folder cannot be opened this way.
    DWORD attr = ::GetFileAttributesW(path.c_str());
    if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY)) return unexpected(ReadRefusal{Kind::not_regular, ""});
    return unexpected(ReadRefusal{Kind::os_error, win::last_error_text()});
  }
  // Pipes and character devices (CON, NUL, COM1) are no files to import.
  if (::GetFileType(h.h) != FILE_TYPE_DISK) return unexpected(ReadRefusal{Kind::not_regular, ""});
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h.h, &size)) return unexpected(ReadRefusal{Kind::os_error, win::last_error_text()});
  if (static_cast<uint64_t>(size.QuadPart) > max_bytes) return unexpected(ReadRefusal{Kind::too_large, ""});
  std::string out;
  out.reserve(static_cast<size_t>(size.QuadPart));
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h.h, buf, sizeof buf, &n, nullptr)) return unexpected(ReadRefusal{Kind::os_error, win::last_error_text()});
    if (n == 0) break;
    if (n > max_bytes - out.size()) return unexpected(ReadRefusal{Kind::too_large, ""});
    out.append(buf, n);
  }
  return out;
}

expected<void, std::string> create_private_dirs(const std::filesystem::path& path) {
  if (path.empty()) return unexpected(win::error_text(ERROR_PATH_NOT_FOUND));
  DWORD attr = ::GetFileAttributesW(path.c_str());
  if (attr != INVALID_FILE_ATTRIBUTES) {
    if (attr & FILE_ATTRIBUTE_DIRECTORY) return {};
    return unexpected(win::error_text(ERROR_DIRECTORY));
  }
  // Folders under the user's profile inherit its owner-only access; nothing to add here.
  std::error_code ec;
  // An error here is not looked at: without the parent, CreateDirectoryW below fails and gives the
  // reason.
  if (path.has_parent_path() && path.parent_path() != path) std::filesystem::create_directories(path.parent_path(), ec);
  // Another process may create the folder after the check above, so finding it there is no
  // failure.
  if (!::CreateDirectoryW(path.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
    return unexpected(win::last_error_text());
  return {};
}

bool append_file(const std::filesystem::path& path, std::string_view bytes, uint64_t cut_above,
                 std::string_view cut_with) {
  win::Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return false;
  LARGE_INTEGER size{};
  // Only a size strictly above the limit cuts: with 1000, a file of 1000 bytes is kept and one of
  // 1001 is emptied and restarted with cut_with. The new bytes are appended after that.
  if (::GetFileSizeEx(h.h, &size) && static_cast<uint64_t>(size.QuadPart) > cut_above) {
    LARGE_INTEGER zero{};
    if (::SetFilePointerEx(h.h, zero, nullptr, FILE_BEGIN) && ::SetEndOfFile(h.h)) write_all(h.h, cut_with);
  }
  // Offset all ones: the write goes to the end of the file as one piece, whoever else appends.
  OVERLAPPED end{};
  end.Offset = 0xFFFFFFFF;
  end.OffsetHigh = 0xFFFFFFFF;
  write_all(h.h, bytes, &end);
  return true;
}

bool replace_file_nofollow(const std::filesystem::path& path, std::string_view bytes) {
  ::DeleteFileW(path.c_str());
  // CREATE_NEW never opens what is there, a link included.
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = write_all(h, bytes);
  // CloseHandle stands first so that the handle is closed even when the write failed.
  return ::CloseHandle(h) && ok;
}

}  // namespace qv::os
