#pragma once
// Small text helpers shared by every subsystem.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

std::string_view trim(std::string_view s);  // ASCII and Unicode white space at both ends
std::string ascii_lower(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
bool valid_utf8(std::string_view s);
// Invalid sequences become U+FFFD.
std::string utf8_lossy(std::string_view s);
// Frees a string's buffer now: assigning an empty string to it would keep the buffer.
inline void release_text(std::string& s) { std::string().swap(s); }
// Appends the UTF-8 bytes of one code point.
void append_utf8(std::string& out, char32_t cp);
// UTF-16 (Windows' wide text) and back. From UTF-8, invalid sequences become U+FFFD; to UTF-8,
// strict answers none on an unpaired surrogate, lossy writes U+FFFD for it.
std::u16string utf8_to_utf16(std::string_view s);
std::optional<std::string> utf16_to_utf8(std::u16string_view s);
std::string utf16_to_utf8_lossy(std::u16string_view s);
// A bounded excerpt of a text read from outside. By bytes: s when it is at most max_bytes long, else
// as many whole characters of it as fit before the marker, and the marker, max_bytes in all. By
// characters: s when it has at most max_chars, else its first ones and the marker, max_chars in all.
// A byte that is not UTF-8 counts as one character.
std::string clip_bytes(std::string_view s, size_t max_bytes, std::string_view marker);
std::string clip_chars(std::string_view s, size_t max_chars, std::string_view marker = "…");
std::vector<std::string> split(std::string_view s, char sep);
// The first n characters (code points, never half of one; a byte that is not UTF-8 counts as one)
// of the text; all of it when shorter.
std::string_view first_chars(std::string_view s, size_t n);
// Whether s holds a control character (C0, DEL, C1) or white space (ASCII or Unicode).
bool has_control_or_space(std::string_view s);
// s without its control characters (C0, DEL, C1); invalid UTF-8 becomes U+FFFD first.
std::string without_controls(std::string_view s);
// Whole text as a decimal u64 (an optional leading '+', no sign otherwise, no blanks).
std::optional<uint64_t> parse_u64(std::string_view s);
// The same read, at most 65535 (a port as the user types it).
std::optional<uint16_t> parse_u16(std::string_view s);
std::optional<int64_t> parse_i64(std::string_view s);

}  // namespace qv
