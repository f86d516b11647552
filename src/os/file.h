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

// Appends the bytes in one write, creating the file. When it is larger than cut_above bytes, its
// content is first replaced by cut_with. False when the file cannot be opened.
bool append_file(const std::filesystem::path& path, std::string_view bytes, uint64_t cut_above,
                 std::string_view cut_with);

// Replaces the file without following a link planted under its name (fixed names in shared folders).
bool replace_file_nofollow(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qv::os
