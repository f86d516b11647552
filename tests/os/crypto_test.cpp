// The crypto primitives against published vectors, so both backends (OpenSSL, CNG) agree with them.
#include <gtest/gtest.h>

#include <set>

#include "os/crypto.h"

namespace qv::os {
namespace {

// Turns each pair of digits into one byte, so "0a" gives the byte 10. A last unpaired digit is
// dropped, and std::stoi throws if a pair doesn't start with a hex digit.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up don't become negative indexes: 0xe3
  // gives 14 and 3, hence "e3".
  for (unsigned char c : b) out += {d[c >> 4], d[c & 15]};
  return out;
}

// Runs each input through both the one-shot function and the stream, which must agree with the
// same digest.
TEST(Crypto, Sha256MatchesTheStandardVectors) {
  struct Case {
    std::string data;
    const char* digest;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(hex(sha256(c.data)), c.digest) << c.data.size() << " bytes";
    // Fed in uneven pieces, the same digest.
    Sha256Stream s;
    // The pieces are 1, 4, 13, 40, 121 bytes and so on, so their ends fall at 1, 5, 18, 58 and
    // 179, out of step with the 64-byte blocks. substr cuts the last piece to what is left: "abc"
    // goes in as "a" and "bc". Empty data never calls update.
    for (size_t at = 0, step = 1; at < c.data.size(); at += step, step = step * 3 + 1)
      s.update(std::string_view(c.data).substr(at, step));
    EXPECT_EQ(hex(s.digest()), c.digest) << c.data.size() << " bytes in pieces";
  }
}

// Test cases 13 to 15 of the published GCM paper (256-bit keys, no additional data).
TEST(Crypto, AesGcmSealsAndOpensThePublishedVectors) {
  struct Case {
    // All in hex. The sealed text is the ciphertext followed by the 16-byte tag, so an empty
    // plaintext still seals to 32 digits.
    const char *key, *nonce, *plain, *sealed;
  };
  const std::string zero_key(64, '0'), zero_nonce(24, '0');
  const Case cases[] = {
      {zero_key.c_str(), zero_nonce.c_str(), "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {zero_key.c_str(), zero_nonce.c_str(), "00000000000000000000000000000000",
       "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
       "b094dac5d93471bdec1a502270e3cc6c"},
  };
  for (auto& c : cases) {
    auto sealed = aes256gcm_seal(unhex(c.key), unhex(c.nonce), unhex(c.plain));
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(hex(*sealed), c.sealed);
    // Opens the published bytes rather than the result above, so an error shared by both
    // directions can't cancel itself out.
    auto plain = aes256gcm_open(unhex(c.key), unhex(c.nonce), unhex(c.sealed));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(hex(*plain), c.plain);
  }
}

TEST(Crypto, AesGcmRefusesAnythingChanged) {
  std::string key(32, 'k'), nonce(12, 'n');
  auto sealed = aes256gcm_seal(key, nonce, "the subscription");
  ASSERT_TRUE(sealed);
  // The plaintext is 16 bytes, so the sealed text is 32: the first byte belongs to the ciphertext,
  // the last to the tag.
  std::string flipped_body = *sealed, flipped_tag = *sealed;
  flipped_body[0] ^= 1;
  flipped_tag.back() ^= 1;
  struct Case {
    const char* what;
    std::string key, nonce, sealed;
  };
  // Each row departs from the valid input in one respect. The wrong lengths must be refused too,
  // not padded, cut or taken as a sign to use a smaller key size.
  const Case cases[] = {
      {"a changed byte", key, nonce, flipped_body},
      {"a changed tag", key, nonce, flipped_tag},
      {"another key", std::string(32, 'K'), nonce, *sealed},
      {"another nonce", key, std::string(12, 'N'), *sealed},
      {"shorter than a tag", key, nonce, sealed->substr(0, 15)},
      {"a short key", std::string(16, 'k'), nonce, *sealed},
      {"a long nonce", key, std::string(16, 'n'), *sealed},
  };
  for (auto& c : cases) EXPECT_FALSE(aes256gcm_open(c.key, c.nonce, c.sealed)) << c.what;
}

TEST(Crypto, RandomBytesHaveTheLengthAskedAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto b = random_bytes(16);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(b->size(), 16u);
    seen.insert(*b);
  }
  // A set drops duplicates, so 20 entries mean that no two draws were equal.
  EXPECT_EQ(seen.size(), 20u);
  // Asking for nothing is a success with an empty result; a failure would show as "x".
  EXPECT_EQ(random_bytes(0).value_or("x"), "");
}

}  // namespace
}  // namespace qv::os
