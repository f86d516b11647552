/*
 * Builds encrypted subscription texts for tests and the settings file that holds the matching key.
 * payload() enciphers with AES-256-GCM through seal() and joins nonce, tag and ciphertext as
 * base64 fields. use_service_key() writes a key in hex and points QVANE_SERVICE_FILE at it; the
 * variable stays set afterwards, so the caller has to clear it.
 */
#pragma once
// Test-only: enciphers a subscription the way the service does, with a key the test makes itself.
#include <openssl/evp.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace qv::subs::test_payload {

// EVP_EncodeBlock also writes a closing zero byte, hence the extra 1. A 16-byte tag needs 4 * 6 +
// 1 = 25 bytes and is cut back to 24.
inline std::string base64(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

struct Sealed {
  std::string ciphertext;
  std::string tag;
};

inline Sealed seal(const std::string& key, const std::string& nonce, const std::string& plain) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Sealed s{std::string(plain.size(), '\0'), std::string(16, '\0')};
  auto u8 = [](const std::string& x) { return reinterpret_cast<const unsigned char*>(x.data()); };
  int len = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr);
  // The nonce length has to be set before the nonce itself is passed in the next call.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, u8(key), u8(nonce));
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(s.ciphertext.data()), &len, u8(plain),
                    static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(s.ciphertext.data()) + len, &len);
  // The tag exists only after EVP_EncryptFinal_ex has run.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, s.tag.data());
  EVP_CIPHER_CTX_free(ctx);
  return s;
}

inline const std::string& test_key() {
  static const std::string k = [] {
    std::string s;
    // Gives the bytes 0xA0 to 0xBF, 32 in all, the key length AES-256 needs.
    for (int i = 0; i < 32; ++i) s.push_back(static_cast<char>(0xA0 + i));
    return s;
  }();
  return k;
}

inline std::string hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) out += {d[c >> 4], d[c & 15]};
  return out;
}

// "QVR1.<nonce>.<tag>.<body>" of plain under the test key.
inline std::string payload(const std::string& plain, const std::string& nonce = std::string(12, '\x07')) {
  Sealed s = seal(test_key(), nonce, plain);
  return "QVR1." + base64(nonce) + "." + base64(s.tag) + "." + base64(s.ciphertext);
}

// Points the service settings at a file in folder holding the given key (none: no key at all).
inline void use_service_key(const std::filesystem::path& folder, const std::string* key) {
  std::filesystem::path p = folder / "service.json";
  std::ofstream(p) << (key ? "{\"payload_key\": \"" + hex(*key) + "\"}" : std::string("{}"));
  ::setenv("QVANE_SERVICE_FILE", p.c_str(), 1);
}

}  // namespace qv::subs::test_payload
