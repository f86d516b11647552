#pragma once
// The few cryptographic primitives the program uses: random bytes, SHA-256 and AES-256-GCM.
// Linux: OpenSSL. Windows: the system's CNG (BCrypt), so the executable carries no crypto library.
#include <memory>
#include <string>
#include <string_view>

#include "common/expected.h"

namespace qv::os {

// n bytes from the system's CSPRNG; fails only when the system has none to give.
expected<std::string, std::string> random_bytes(size_t n);

// The 32-byte digest.
std::string sha256(std::string_view data);

// SHA-256 fed piece by piece (large downloads).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(std::string_view bytes);
  // The 32-byte digest; the stream is spent afterwards.
  std::string digest();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// AES-256-GCM with a 32-byte key, a 12-byte nonce and a 16-byte tag: seal answers the ciphertext
// followed by the tag, open takes that form back. open fails for a wrong key, nonce or a changed byte.
expected<std::string, std::string> aes256gcm_seal(std::string_view key, std::string_view nonce,
                                                  std::string_view plain);
expected<std::string, std::string> aes256gcm_open(std::string_view key, std::string_view nonce,
                                                  std::string_view sealed);

}  // namespace qv::os
