#pragma once
// The data directory, the installation base, safe file writes and the clock.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.h"
#include "common/json.h"

namespace qv::shell {

// Resolved afresh on every call; creates it and its "subs" folder with mode 0700 (errors ignored).
std::filesystem::path data_dir();
std::filesystem::path install_base_dir();
// The installation base for an executable at exe: its folder, or the parent of a folder named "app" or
// one whose dotted name holds a number (a version folder).
std::filesystem::path install_base_for(const std::filesystem::path& exe);
std::filesystem::path settings_path();
std::filesystem::path window_json_path();

// Milliseconds since 1970 (0 when the clock is before 1970).
uint64_t now_millis();
// The system clock as 100-nanosecond intervals since 1601-01-01 UTC.
uint64_t system_time_intervals();
// The rule behind now_millis, for a given interval count.
uint64_t millis_from_intervals(uint64_t intervals);

std::vector<uint64_t> parse_dotted_numbers(std::string_view text);

// path with its extension replaced by "tmp" ("x.yaml" -> "x.tmp", "x" -> "x.tmp").
std::filesystem::path tmp_sibling(const std::filesystem::path& path);
// Writes the sibling, then renames it over path. Answers the error of the first failing step.
expected<void, std::string> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);
// Pretty JSON through write_file_atomic; the error of the first failing step.
expected<void, std::string> write_json_file(const std::filesystem::path& path, const json& value);
// Pretty JSON through write_file_atomic, every error ignored.
void save_json_file(const std::filesystem::path& path, const json& value);
void save_json_file(const std::filesystem::path& path, const ordered_json& value);

// Whole file as bytes, or the system's error text.
expected<std::string, std::string> read_file_text(const std::filesystem::path& path);
// Whole file as bytes; none when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path);

}  // namespace qv::shell
