/*
 * Decodes Base64 in a strict and a lenient way over two shared parts: sextet maps a character to
 * its six bits, and Bytes joins those into bytes. The strict reader checks the whole text before
 * decoding, while the lenient one decides character by character.
 */
#include "common/base64.h"

#include <fmt/format.h>

namespace qv {
namespace {

// 0-63, or -1 for a byte outside both alphabets.
int sextet(unsigned char c, bool url_safe_too) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || (url_safe_too && c == '-')) return 62;
  if (c == '/' || (url_safe_too && c == '_')) return 63;
  return -1;
}

// Six bits in, a byte out whenever eight are complete.
struct Bytes {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  // For "TWFu" the values are 19, 22, 5 and 46. After the second, 12 bits are pending: the upper
  // eight give 77, "M", and four stay for the next byte. Older bits remain in acc but are masked
  // off.
  void add(int sextet) {
    acc = (acc << 6) | static_cast<uint32_t>(sextet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // "TQ==" leaves four zero bits and passes; "TR==" decodes to the same byte but leaves 0001.
  bool leftover_bits_zero() const { return (acc & ((1u << bits) - 1)) == 0; }
};

}  // namespace

expected<std::string, std::string> base64_decode_strict(std::string_view text) {
  // At most two "=" count as padding. In "TQ===" the third is taken for a symbol and reported as
  // byte 61 at offset 2.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  size_t n = text.size() - pad;  // symbols
  for (size_t i = 0; i < n; ++i)
    if (sextet(static_cast<unsigned char>(text[i]), false) < 0)
      return unexpected(fmt::format("Invalid byte {}, offset {}.", static_cast<unsigned char>(text[i]), i));
  // A single symbol left over holds six bits, too few for a byte.
  if (n % 4 == 1) return unexpected(std::string("Invalid input length"));
  if (text.size() % 4 != 0 || (pad > 0 && n % 4 == 0)) return unexpected(std::string("Invalid padding"));

  Bytes b;
  b.out.reserve(n / 4 * 3 + 2);
  for (size_t i = 0; i < n; ++i) b.add(sextet(static_cast<unsigned char>(text[i]), false));
  // A canonical encoding leaves the bits after the last byte zero.
  if (!b.leftover_bits_zero())
    return unexpected(
        fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[n - 1]), n - 1));
  return std::move(b.out);
}

std::optional<std::string> base64_decode_lenient(std::string_view text) {
  Bytes b;
  // The extra 2 covers a last group of two or three symbols, which gives one or two bytes.
  b.out.reserve(text.size() / 4 * 3 + 2);
  for (unsigned char c : text) {
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ') continue;
    if (c == '=') break;
    int v = sextet(c, true);
    if (v < 0) return std::nullopt;
    b.add(v);
  }
  return std::move(b.out);
}

}  // namespace qv
