#include "os/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::os {
namespace {

std::string os_error(int e) {
  return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")";
}

// write() may take only part of the data, so the offset moves on by what was taken, and a call
// interrupted by a signal is repeated.
bool write_all(int fd, std::string_view s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Truncates the target in place, so after a failed write neither the old content nor a partial new
// one remains. EINVAL from fsync is let through, as it means the target does not support syncing.
expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(os_error(errno));
  if (!write_all(fd, bytes)) {
    // Saved first, because close and unlink may overwrite errno.
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return unexpected(os_error(e));
  }
  // A full disk may show only here (delayed allocation, quotas): the partial file goes then too.
  if (::fsync(fd) != 0 && errno != EINVAL) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return unexpected(os_error(e));
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return unexpected(os_error(e));
  }
  return {};
}

expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(os_error(errno));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return unexpected(os_error(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

expected<std::string, ReadRefusal> read_regular_file(const std::filesystem::path& path, uint64_t max_bytes) {
  using Kind = ReadRefusal::Kind;
  // Not blocking: opening a FIFO without a writer would wait for one.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return unexpected(ReadRefusal{Kind::os_error, os_error(errno)});
  auto refuse = [fd](ReadRefusal r) {
    ::close(fd);
    return unexpected(std::move(r));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return refuse({Kind::os_error, os_error(errno)});
  if (!S_ISREG(st.st_mode)) return refuse({Kind::not_regular, ""});
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return refuse({Kind::too_large, ""});
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refuse({Kind::os_error, os_error(errno)});
    if (n == 0) break;
    if (static_cast<uint64_t>(n) > max_bytes - out.size()) return refuse({Kind::too_large, ""});
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Only the last folder gets mode 0700; missing parents get the default mode. An error in making
// the parents is not read, since mkdir then fails and reports it. EEXIST is accepted in case
// another process created the folder after the stat.
expected<void, std::string> create_private_dirs(const std::filesystem::path& path) {
  if (path.empty()) return unexpected(os_error(ENOENT));
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return unexpected(os_error(ENOTDIR));
  }
  std::error_code ec;
  if (path.has_parent_path() && path.parent_path() != path) std::filesystem::create_directories(path.parent_path(), ec);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(os_error(errno));
  return {};
}

bool append_file(const std::filesystem::path& path, std::string_view bytes, uint64_t cut_above,
                 std::string_view cut_with) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  struct stat st {};
  // The size is tested before the new bytes are added: with cut_above 100, a file of 100 bytes
  // just grows, while one of 101 is emptied and restarted with cut_with. O_APPEND makes the next
  // write land at the new end.
  if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > cut_above) {
    if (::ftruncate(fd, 0) == 0) write_all(fd, cut_with);
  }
  write_all(fd, bytes);
  ::close(fd);
  return true;
}

// unlink removes a symlink itself, not its target, and O_NOFOLLOW makes the open fail if another
// link has appeared there since.
bool replace_file_nofollow(const std::filesystem::path& path, std::string_view bytes) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, bytes);
  return ::close(fd) == 0 && ok;
}

}  // namespace qv::os
