/*
 * Encrypts and decrypts byte strings with AES-256-GCM under a random key kept in the user's state
 * directory. protect_data makes that key on first use and returns magic, nonce, ciphertext and tag
 * joined in this order. unprotect_data cuts the same layout apart by the fixed lengths and never
 * makes a key. Both feed the magic to the cipher before the data, so a change on one side must be
 * matched on the other.
 */
#include "os/protected_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "os/paths.h"

namespace qv::os {
namespace fs = std::filesystem;
namespace {

// A NUL first byte: no JSON or other text file starts so.
constexpr std::string_view kMagic("\0QVP1", 5);
// Magic, nonce and tag add 5 + 12 + 16 = 33 bytes, so 100 plain bytes become 133.
constexpr size_t kKeyLen = 32, kNonceLen = 12, kTagLen = 16;

std::string os_error(const char* what, int e) { return std::string(what) + ": " + std::strerror(e); }

// missing is set when there is no key file at all.
expected<std::string, std::string> read_key(const fs::path& p, bool* missing = nullptr) {
  int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (missing) *missing = e == ENOENT;
    return unexpected(os_error("cannot open the key file", e));
  }
  // One byte more than a key, so that a file that is too long reads as 33 and is refused instead
  // of being cut to 32.
  std::string key(kKeyLen + 1, '\0');
  ssize_t n = ::read(fd, key.data(), key.size());
  ::close(fd);
  if (n != static_cast<ssize_t>(kKeyLen)) return unexpected(std::string("the key file is damaged"));
  key.resize(kKeyLen);
  return key;
}

// The user's key; made (0600, published whole by a link that never replaces) when create is set.
expected<std::string, std::string> user_key(bool create) {
  // The temporary name below differs only by pid, so two threads making a key at once would
  // collide without this lock.
  static std::mutex mu;
  std::lock_guard g(mu);
  fs::path p = os_state_dir() / "protect.key";
  bool missing = false;
  auto key = read_key(p, &missing);
  // A key that exists but can't be read is an error and is not replaced: a new one could not open
  // data sealed with the old.
  if (key || !create || !missing) return key;
  std::string fresh(kKeyLen, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), static_cast<int>(kKeyLen)) != 1)
    return unexpected(std::string("no random bytes for a key"));
  fs::path tmp = p;
  tmp += "." + std::to_string(::getpid()) + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(os_error("cannot create the key file", errno));
  // Written and synced before the link, so that protect.key appears only with its full contents.
  bool ok = ::write(fd, fresh.data(), fresh.size()) == static_cast<ssize_t>(fresh.size()) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  int linked = ok ? ::link(tmp.c_str(), p.c_str()) : -1;
  // Kept before unlink can change errno.
  int e = errno;
  ::unlink(tmp.c_str());
  if (!ok) return unexpected(std::string("cannot write the key file"));
  // Another process made one first: use that.
  if (linked != 0) return e == EEXIST ? read_key(p) : unexpected(os_error("cannot create the key file", e));
  return fresh;
}

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

}  // namespace

bool looks_protected(std::string_view bytes) { return bytes.starts_with(kMagic); }

expected<std::string, std::string> protect_data(std::string_view plain) {
  auto key = user_key(true);
  if (!key) return unexpected(key.error());
  // A fresh nonce for each call: GCM loses its protection when one repeats under the same key.
  std::string nonce(kNonceLen, '\0');
  if (RAND_bytes(u8(nonce), static_cast<int>(kNonceLen)) != 1) return unexpected(std::string("no random bytes"));
  std::string cipher(plain.size(), '\0'), tag(kTagLen, '\0');
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, fin = 0, aad = 0;
  // The order matters: cipher, nonce length, then key and nonce. The null output buffer marks
  // kMagic as authenticated but not encrypted data.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, u8(*key), u8(nonce)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &aad, u8(kMagic), kMagic.size()) == 1 &&
            EVP_EncryptUpdate(ctx.get(), u8(cipher), &len, u8(plain), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), u8(cipher) + len, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, tag.data()) == 1;
  if (!ok) return unexpected(std::string("encryption failed"));
  return std::string(kMagic) + nonce + cipher + tag;
}

expected<std::string, std::string> unprotect_data(std::string_view bytes) {
  // The size check also keeps the subtraction below from wrapping; exactly 33 bytes is an empty
  // text.
  if (!looks_protected(bytes) || bytes.size() < kMagic.size() + kNonceLen + kTagLen)
    return unexpected(std::string("not in the protected form"));
  auto key = user_key(false);
  if (!key) return unexpected(key.error());
  std::string_view nonce = bytes.substr(kMagic.size(), kNonceLen);
  std::string_view cipher = bytes.substr(kMagic.size() + kNonceLen, bytes.size() - kMagic.size() - kNonceLen - kTagLen);
  std::string tag(bytes.substr(bytes.size() - kTagLen));
  std::string plain(cipher.size(), '\0');
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, fin = 0, aad = 0;
  // The tag must be set before the final step, which compares it. plain holds unchecked bytes
  // until then, and a wrong key and altered bytes give the same error.
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, u8(*key), u8(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &aad, u8(kMagic), kMagic.size()) == 1 &&
            EVP_DecryptUpdate(ctx.get(), u8(plain), &len, u8(cipher), static_cast<int>(cipher.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), u8(plain) + len, &fin) == 1;
  if (!ok) return unexpected(std::string("cannot be opened with this user's key"));
  return plain;
}

}  // namespace qv::os
