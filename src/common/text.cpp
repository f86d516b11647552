/*
 * Decodes, checks, cuts and converts text that may hold broken UTF-8, and parses whole decimal
 * numbers. The UTF-8 readers share one decoder that answers 0 for an invalid sequence; each caller
 * then chooses to stop, replace the byte or step over it, and must move on by one byte itself or
 * its loop would not end. The functions that return a view point into the caller's text, which has
 * to stay alive.
 */
#include "common/text.h"

#include <charconv>

namespace qv {
namespace {

// Decodes one UTF-8 sequence at s[i]; answers its length or 0 when it is invalid.
size_t utf8_seq(std::string_view s, size_t i, char32_t* out) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) { *out = c; return 1; }
  // Leads C0, C1 and F5-FF never start a sequence; overlongs and surrogates are refused below.
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  // A sequence cut off by the end of the text is invalid; this test also keeps the reads below
  // inside s.
  if (n == 0 || i + n > s.size()) return 0;
  // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for 2, 3 or 4 bytes. E2 82 AC
  // starts with 2, becomes 0x82, then 0x20AC.
  char32_t cp = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // E0 80 80 decodes to 0 and is refused as overlong; F4 90 80 80 gives 0x110000, past the last
  // code point.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  *out = cp;
  return n;
}

bool is_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string_view trim(std::string_view s) {
  // Leading: walk forward over white-space code points.
  size_t start = 0;
  while (start < s.size()) {
    char32_t cp;
    size_t n = utf8_seq(s, start, &cp);
    if (n == 0 || !is_space(cp)) break;
    start += n;
  }
  // Trailing: find the end of the last non-space code point.
  size_t end = start, i = start;
  // Scans forward, as the decoder only reads from a lead byte. For " a b " start is 1 and end
  // stops at 4, giving "a b"; a text of white space alone leaves end at start, so the result is
  // empty.
  while (i < s.size()) {
    char32_t cp;
    size_t n = utf8_seq(s, i, &cp);
    // An invalid byte counts as text and is never trimmed.
    if (n == 0) { i += 1; end = i; continue; }
    i += n;
    if (!is_space(cp)) end = i;
  }
  return s.substr(start, end - start);
}

std::string ascii_lower(std::string_view s) {
  std::string r(s);
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  // Lowering keeps the length, so differing sizes settle it without a copy. Letters beyond ASCII
  // must match byte for byte.
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {  // runs of ASCII, the common case, without a call each
      ++i;
      continue;
    }
    char32_t cp;
    size_t n = utf8_seq(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = utf8_seq(s, i, &cp);
    // One mark per invalid byte: a lone E2 82 becomes two, so the result can be three times as
    // long as s.
    if (n == 0) {
      r += "\xEF\xBF\xBD";
      i += 1;
    } else {
      r.append(s.substr(i, n));
      i += n;
    }
  }
  return r;
}

namespace {
// The length of the character at i; 1 for a byte that starts none.
size_t char_len(std::string_view s, size_t i) {
  char32_t cp;
  size_t n = utf8_seq(s, i, &cp);
  // Never 0, so loops that add it always advance.
  return n == 0 ? 1 : n;
}
}  // namespace

std::string clip_bytes(std::string_view s, size_t max_bytes, std::string_view marker) {
  if (s.size() <= max_bytes) return std::string(s);
  // The comparison keeps the unsigned subtraction from wrapping. With four two-byte characters,
  // max_bytes 6 and the marker "...", the budget is 3: one character fits, and the result is 5
  // bytes, since a character is never split.
  size_t budget = max_bytes > marker.size() ? max_bytes - marker.size() : 0, end = 0;
  for (size_t n; end < s.size() && end + (n = char_len(s, end)) <= budget;) end += n;
  return std::string(s.substr(0, end)).append(marker);
}

std::string_view first_chars(std::string_view s, size_t n) {
  size_t end = 0;
  for (size_t chars = 0; end < s.size() && chars < n; ++chars) end += char_len(s, end);
  return s.substr(0, end);
}

std::string clip_chars(std::string_view s, size_t max_chars, std::string_view marker) {
  // Walks at most max_chars characters, so a huge text is not counted to its end.
  if (first_chars(s, max_chars).size() == s.size()) return std::string(s);
  size_t marker_chars = 0;
  for (size_t i = 0; i < marker.size(); i += char_len(marker, i)) ++marker_chars;
  return std::string(first_chars(s, max_chars > marker_chars ? max_chars - marker_chars : 0)).append(marker);
}

namespace {
// Tab and line feed are controls too, so without_controls turns "a\nb" into "ab".
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
}  // namespace

bool has_control_or_space(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = utf8_seq(s, i, &cp);
    // A stray byte is skipped, not judged: a lone 0x85 is no control character, while C2 85 is
    // U+0085 and counts.
    if (n == 0) {
      ++i;
      continue;
    }
    if (is_control(cp) || is_space(cp)) return true;
    i += n;
  }
  return false;
}

std::string without_controls(std::string_view s) {
  std::string text = utf8_lossy(s), out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    char32_t cp;
    // n cannot be 0 here, because utf8_lossy has left only valid sequences; on raw input this loop
    // could stall.
    size_t n = utf8_seq(text, i, &cp);
    if (!is_control(cp)) out.append(text, i, n);
    i += n;
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = utf8_seq(s, i, &cp);
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    i += n;
    // Beyond 16 bits a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, which splits into
    // D83D and DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      r += static_cast<char16_t>(0xD800 + (cp >> 10));
      r += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      r += static_cast<char16_t>(cp);
    }
  }
  return r;
}

// The range is not checked: cp must be a code point up to 0x10FFFF and no surrogate, or the bytes
// are not valid UTF-8.
void append_utf8(std::string& r, char32_t cp) {
  if (cp < 0x80) {
    r += static_cast<char>(cp);
  } else if (cp < 0x800) {
    r += static_cast<char>(0xC0 | (cp >> 6));
    r += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    r += static_cast<char>(0xE0 | (cp >> 12));
    r += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    r += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    r += static_cast<char>(0xF0 | (cp >> 18));
    r += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    r += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    r += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// Decodes s; an unpaired surrogate fails when strict, else becomes U+FFFD.
std::optional<std::string> from_utf16(std::u16string_view s, bool strict) {
  std::string r;
  r.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t u = s[i];
    // The bound is tested before the next unit is read, so a high surrogate at the very end falls
    // to the unpaired branch.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      append_utf8(r, 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00));
      // The low half is already used; read again, it would count as unpaired.
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      if (strict) return std::nullopt;
      append_utf8(r, 0xFFFD);
    } else {
      append_utf8(r, u);
    }
  }
  return r;
}

}  // namespace

std::optional<std::string> utf16_to_utf8(std::u16string_view s) { return from_utf16(s, true); }
// The dereference holds because only a strict read answers none.
std::string utf16_to_utf8_lossy(std::u16string_view s) { return *from_utf16(s, false); }

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    // Empty pieces are kept: "a,,b," gives "a", "", "b" and "", and an empty text gives one empty
    // piece.
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) break;
    start = p + 1;
  }
  return out;
}

std::optional<uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // Requires a digit right after the optional plus, so "+" and "+-5" are refused.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The error code catches overflow, such as 18446744073709551616; the end pointer catches
  // trailing text, as in "12x".
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint16_t> parse_u16(std::string_view s) {
  auto v = parse_u64(s);
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<uint16_t>(*v);
}

std::optional<int64_t> parse_i64(std::string_view s) {
  // from_chars takes a leading minus but no plus, so the plus is removed first.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace qv
