/*
 * Writes n bytes from os::random_bytes as hex, and throws std::runtime_error with its error text
 * when that call fails.
 */
#include "common/random.h"

#include <stdexcept>

#include "os/crypto.h"

namespace qv {

std::string random_hex(size_t n) {
  auto buf = os::random_bytes(n);
  if (!buf) throw std::runtime_error(buf.error());
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : *buf) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace qv
