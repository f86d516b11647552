// CNG (bcrypt.dll) backend of the crypto primitives.
#include "os/crypto.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

namespace qv::os {
namespace {

constexpr size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;

// NTSTATUS failures are negative; zero and positive values count as success.
bool ok(NTSTATUS s) { return s >= 0; }
// CNG declares input buffers without const, so it is cast away here. Use this overload only for
// buffers CNG reads; output goes through the one taking std::string&.
PUCHAR u8(std::string_view s) { return reinterpret_cast<PUCHAR>(const_cast<char*>(s.data())); }
PUCHAR u8(std::string& s) { return reinterpret_cast<PUCHAR>(s.data()); }

// Opened once and shared: CNG algorithm handles may be used from any thread.
BCRYPT_ALG_HANDLE aes_gcm() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE a = nullptr;
    if (!ok(BCryptOpenAlgorithmProvider(&a, BCRYPT_AES_ALGORITHM, nullptr, 0))) return BCRYPT_ALG_HANDLE{};
    // The mode is set on the provider before any key is made, since keys take their chaining mode
    // from it. If this fails, a null handle is kept for the rest of the run and gcm_key reports
    // GCM as unavailable.
    if (!ok(BCryptSetProperty(a, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                              sizeof(BCRYPT_CHAIN_MODE_GCM), 0))) {
      BCryptCloseAlgorithmProvider(a, 0);
      return BCRYPT_ALG_HANDLE{};
    }
    return a;
  }();
  return alg;
}

BCRYPT_ALG_HANDLE sha256_alg() {
  static BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE a = nullptr;
    return ok(BCryptOpenAlgorithmProvider(&a, BCRYPT_SHA256_ALGORITHM, nullptr, 0)) ? a : BCRYPT_ALG_HANDLE{};
  }();
  return alg;
}

// Frees the CNG key on every return path of seal and open, early errors included.
struct Key {
  BCRYPT_KEY_HANDLE h = nullptr;
  ~Key() {
    if (h) BCryptDestroyKey(h);
  }
};

// Checks both lengths before CNG is called, so a wrong size gets its own message. The key handle
// belongs to the caller's Key, which must be empty on entry.
expected<void, std::string> gcm_key(Key& key, std::string_view bytes, std::string_view nonce) {
  if (bytes.size() != kKeyLen) return unexpected(std::string("AES-256-GCM needs a 32-byte key"));
  if (nonce.size() != kNonceLen) return unexpected(std::string("AES-256-GCM needs a 12-byte nonce"));
  BCRYPT_ALG_HANDLE alg = aes_gcm();
  if (!alg || !ok(BCryptGenerateSymmetricKey(alg, &key.h, nullptr, 0, u8(bytes), static_cast<ULONG>(kKeyLen), 0)))
    return unexpected(std::string("AES-256-GCM is not available"));
  return {};
}

// The result holds pointers, not copies: the nonce and the tag buffer must stay alive and unmoved
// until the cipher call returns. Sealing writes the tag there, opening reads it.
BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO mode_info(std::string_view nonce, PUCHAR tag) {
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
  BCRYPT_INIT_AUTH_MODE_INFO(info);
  info.pbNonce = u8(nonce);
  info.cbNonce = static_cast<ULONG>(nonce.size());
  info.pbTag = tag;
  info.cbTag = static_cast<ULONG>(kTagLen);
  return info;
}

}  // namespace

expected<std::string, std::string> random_bytes(size_t n) {
  std::string out(n, '\0');
  // A request for 0 bytes succeeds with an empty string and does not call the generator.
  if (n > 0 && !ok(BCryptGenRandom(nullptr, u8(out), static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    return unexpected(std::string("系统随机数不可用"));
  return out;
}

struct Sha256Stream::Impl {
  BCRYPT_HASH_HANDLE h = nullptr;
  ~Impl() {
    if (h) BCryptDestroyHash(h);
  }
};

Sha256Stream::Sha256Stream() : impl_(std::make_unique<Impl>()) {
  if (BCRYPT_ALG_HANDLE alg = sha256_alg()) BCryptCreateHash(alg, &impl_->h, nullptr, 0, nullptr, 0, 0);
}
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(std::string_view bytes) {
  // CNG takes at most 4 GiB a call.
  while (impl_->h && !bytes.empty()) {
    // Pieces of at most 1 GiB keep the length within ULONG: 2.5 GiB goes in as 1, 1 and 0.5 GiB.
    ULONG n = static_cast<ULONG>(std::min<size_t>(bytes.size(), 1u << 30));
    BCryptHashData(impl_->h, u8(bytes), n, 0);
    bytes.remove_prefix(n);
  }
}

// Finishing ends the CNG hash object, so call this once, after the last update.
std::string Sha256Stream::digest() {
  std::string out(32, '\0');
  if (impl_->h) BCryptFinishHash(impl_->h, u8(out), static_cast<ULONG>(out.size()), 0);
  return out;
}

std::string sha256(std::string_view data) {
  Sha256Stream s;
  s.update(data);
  return s.digest();
}

// The result is the ciphertext, as long as the plain text, followed by the 16-byte tag: 4 bytes in
// give 20 out. The nonce is not part of it, so the caller must keep it for opening, and must not
// use it again with the same key.
expected<std::string, std::string> aes256gcm_seal(std::string_view key, std::string_view nonce,
                                                  std::string_view plain) {
  Key k;
  if (auto r = gcm_key(k, key, nonce); !r) return unexpected(r.error());
  std::string out(plain.size() + kTagLen, '\0');
  // The tag pointer aims just past the ciphertext, so CNG writes both into the one string.
  auto info = mode_info(nonce, u8(out) + plain.size());
  ULONG written = 0;
  if (!ok(BCryptEncrypt(k.h, u8(plain), static_cast<ULONG>(plain.size()), &info, nullptr, 0, u8(out),
                        static_cast<ULONG>(plain.size()), &written, 0)))
    return unexpected(std::string("AES-256-GCM sealing failed"));
  return out;
}

expected<std::string, std::string> aes256gcm_open(std::string_view key, std::string_view nonce,
                                                  std::string_view sealed) {
  if (sealed.size() < kTagLen) return unexpected(std::string("the sealed data is too short"));
  Key k;
  if (auto r = gcm_key(k, key, nonce); !r) return unexpected(r.error());
  // Splits what aes256gcm_seal joined: 20 sealed bytes are 4 of ciphertext and 16 of tag. Exactly
  // 16 bytes are a sealed empty text.
  size_t n = sealed.size() - kTagLen;
  std::string tag(sealed.substr(n));
  std::string plain(n, '\0');
  auto info = mode_info(nonce, u8(tag));
  ULONG written = 0;
  // CNG checks the tag as part of decrypting. A wrong key, nonce, tag or ciphertext all end in
  // this one error, and the contents of plain are dropped.
  if (!ok(BCryptDecrypt(k.h, u8(sealed), static_cast<ULONG>(n), &info, nullptr, 0, u8(plain),
                        static_cast<ULONG>(n), &written, 0)))
    return unexpected(std::string("authentication failed"));
  plain.resize(written);
  return plain;
}

}  // namespace qv::os
