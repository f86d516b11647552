#pragma once
// File writes the stores and logs need beyond the standard library: flushed, private to the user,
// appended in one write.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace qv::os {

// Creates or truncates the file, writes all bytes and flushes them to disk. New files are private to
// the user. A failed write removes the partial file.
expected<void, std::string> write_file(const std::filesystem::path& path, std::string_view bytes);

// The whole file; fails with the system's error text ("No such file or directory (os error 2)").
expected<std::string, std::string> read_file(const std::filesystem::path& path);

// Why read_regular_file gave no content.
struct ReadRefusal {
  enum class Kind { os_error, not_regular, too_large } kind = Kind::os_error;
  std::string text;  // the system's error text for os_error
};
// The whole content of a regular file of at most max_bytes. A FIFO, a device or a folder is never
// read (so nothing can wait for ever or send without end), and a larger file is not read whole, also
// when it grows while it is read.
expected<std::string, ReadRefusal> read_regular_file(const std::filesystem::path& path, uint64_t max_bytes);

// Creates the folder with mode 0700 when it is missing (its parents as usual). An existing folder is
// left as it is. Fails with the system's error text.
expected<void, std::string> create_private_dirs(const std::filesystem::path& path);

// Appends the bytes in one write, creating the file. When it is larger than cut_above bytes, its
// content is first replaced by cut_with. False when the file cannot be opened.
bool append_file(const std::filesystem::path& path, std::string_view bytes, uint64_t cut_above,
                 std::string_view cut_with);

// Replaces the file without following a link planted under its name (fixed names in shared folders).
bool replace_file_nofollow(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qv::os
