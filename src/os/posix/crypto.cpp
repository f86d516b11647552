/*
 * Random bytes, SHA-256 and AES-256-GCM on OpenSSL's EVP interface. Sealing and opening both start
 * from gcm_context(), which checks the key and nonce lengths and returns a context ready for data.
 * The sealed form is the ciphertext followed by the 16-byte tag. The nonce is not in it, so the
 * caller must keep it for opening.
 */
#include "os/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <memory>

namespace qv::os {
namespace {

constexpr size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The order of the calls matters: the nonce length can be set only once the cipher is chosen, and
// the key and nonce go in after that. GCM loses its protection when a nonce is used twice with one
// key; nothing here checks for that, so the caller must supply a fresh one for each seal.
expected<Ctx, std::string> gcm_context(bool encrypt, std::string_view key, std::string_view nonce) {
  if (key.size() != kKeyLen) return unexpected(std::string("AES-256-GCM needs a 32-byte key"));
  if (nonce.size() != kNonceLen) return unexpected(std::string("AES-256-GCM needs a 12-byte nonce"));
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  if (!ctx || init(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLen), nullptr) != 1 ||
      init(ctx.get(), nullptr, nullptr, u8(key), u8(nonce)) != 1)
    return unexpected(std::string("AES-256-GCM is not available"));
  return ctx;
}

}  // namespace

expected<std::string, std::string> random_bytes(size_t n) {
  std::string out(n, '\0');
  // A request for 0 bytes skips the generator and gives an empty string.
  if (n > 0 && RAND_bytes(u8(out), static_cast<int>(n)) != 1) return unexpected(std::string("系统随机数不可用"));
  return out;
}

struct Sha256Stream::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) { EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr); }
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) { EVP_DigestUpdate(impl_->ctx, bytes.data(), bytes.size()); }

// Ends the stream: the context takes no more data after EVP_DigestFinal_ex, so call this once,
// after the last update().
std::string Sha256Stream::digest() {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, u8(out), &len);
  return out;
}

std::string sha256(std::string_view data) {
  Sha256Stream s;
  s.update(data);
  return s.digest();
}

expected<std::string, std::string> aes256gcm_seal(std::string_view key, std::string_view nonce,
                                                  std::string_view plain) {
  auto ctx = gcm_context(true, key, nonce);
  if (!ctx) return unexpected(ctx.error());
  // GCM ciphertext is as long as the plaintext, so 5 bytes give 21, with the tag at offset 5. The
  // final call adds no bytes but must come before the tag is read.
  std::string out(plain.size() + kTagLen, '\0');
  int len = 0, fin = 0;
  if (EVP_EncryptUpdate(ctx->get(), u8(out), &len, u8(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx->get(), u8(out) + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLen),
                          u8(out) + plain.size()) != 1)
    return unexpected(std::string("AES-256-GCM sealing failed"));
  return out;
}

expected<std::string, std::string> aes256gcm_open(std::string_view key, std::string_view nonce,
                                                  std::string_view sealed) {
  if (sealed.size() < kTagLen) return unexpected(std::string("the sealed data is too short"));
  auto ctx = gcm_context(false, key, nonce);
  if (!ctx) return unexpected(ctx.error());
  // The reverse split: 21 sealed bytes give n = 5, and exactly 16 are a bare tag with empty
  // plaintext.
  size_t n = sealed.size() - kTagLen;
  // A copy, because EVP_CIPHER_CTX_ctrl takes a pointer to non-const data.
  std::string tag(sealed.substr(n));
  std::string plain(n, '\0');
  int len = 0, fin = 0;
  // The plaintext is decrypted before it is verified: only the final call compares the tag, so
  // nothing may be handed out before it succeeds. A wrong key, a wrong nonce and a changed byte
  // all end in the same error.
  if (EVP_DecryptUpdate(ctx->get(), u8(plain), &len, u8(sealed), static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagLen), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx->get(), u8(plain) + len, &fin) != 1)
    return unexpected(std::string("authentication failed"));
  plain.resize(static_cast<size_t>(len + fin));
  return plain;
}

}  // namespace qv::os
