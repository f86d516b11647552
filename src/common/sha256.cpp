/*
 * Feeds bytes to an os::Sha256Stream held behind Impl, which keeps os/crypto.h out of the header,
 * and writes the digest as hex.
 */
#include "common/sha256.h"

#include "os/crypto.h"

namespace qv {

struct Sha256::Impl {
  os::Sha256Stream stream;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {}
// Defined here because unique_ptr needs the complete Impl to delete it.
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) { impl_->stream.update(bytes); }

std::string Sha256::hex() {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : impl_->stream.digest()) (out += digits[c >> 4]) += digits[c & 15];
  return out;
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

}  // namespace qv
