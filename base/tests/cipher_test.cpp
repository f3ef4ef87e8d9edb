/*
 * Checks the AES-256-GCM functions seal and open: known answers first, then refusal of altered
 * input, round trips at many lengths, wrong key and nonce sizes, and wiping. The tests rely on the
 * sealed form being the ciphertext followed by the tag, and on two kinds of failure: open returns
 * false for data that doesn't authenticate, while a key or nonce of the wrong size throws.
 */
#include "base/cipher.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/hash.h"

namespace rovuqx::cipher {
namespace {

// Takes two digits at a time, so "4a4b" becomes "JK". A last odd digit is dropped silently, and
// std::stoi throws on a pair that doesn't start with a hex digit, so the tables need whole pairs.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

// One known answer, with every field but the name in hex. The tag stands apart from the ciphertext
// here and is joined to it for the comparison.
struct Vector {
  const char* name;
  const char* key;
  const char* nonce;
  const char* associated;
  const char* plain;
  const char* cipher;
  const char* tag;
};

// Published AES-256-GCM answers: test cases 13 to 16 of McGrew and Viega's paper on GCM
// and one of NIST's CAVP vectors. Both halves, OpenSSL's and BCrypt's, must give them.
constexpr const char* kKey16 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
constexpr Vector kVectors[] = {
    {"empty", "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
     "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
    {"one zero block", "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000", "", "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18",
     "d0d1c8a799996bf0265b98b5d48ab919"},
    {"four blocks", kKey16, "cafebabefacedbaddecaf888", "",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
     "b16aedf5aa0de657ba637b391aafd255",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
     "c5f61e6393ba7a0abcc9f662898015ad",
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"associated data and a partial block", kKey16, "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525"
     "b16aedf5aa0de657ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838"
     "c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
    {"CAVP", "83688deb4af8007f9b713b47cfa6c73e35ea7a3aa4ecdb414dded03bf7a0fd3a", "0b459724904e010a46901cf3",
     "794a14ccd178c8ebfd1379dc704c5e208f9d8424", "33d893a2114ce06fc15d55e454cf90c3",
     "cc66bee423e3fcd4c0865715e9586696", "0fb291bd3dba94a1dfd8b286cfb97ac5"},
};

TEST(Cipher, SealsAndOpensThePublishedVectors) {
  for (const Vector& v : kVectors) {
    SCOPED_TRACE(v.name);
    const std::string key = from_hex(v.key), nonce = from_hex(v.nonce), associated = from_hex(v.associated);
    const std::string sealed = seal(key, nonce, associated, from_hex(v.plain));
    EXPECT_EQ(hash::to_hex(sealed), std::string(v.cipher) + v.tag);
    // Filled beforehand to show that open replaces the old content; in the "empty" vector the
    // result must be an empty string.
    std::string plain = "left over";
    ASSERT_TRUE(open(key, nonce, associated, sealed, plain));
    EXPECT_EQ(hash::to_hex(plain), v.plain);
  }
}

TEST(Cipher, RefusesEveryChangeAndLeavesNoPlaintext) {
  // This entry has associated data, which flip(associated, 0) below needs, and 60 bytes of
  // ciphertext. Sealed it is 76 bytes long, so byte 5 lies in the ciphertext and byte 75 in the
  // tag.
  const Vector& v = kVectors[3];
  const std::string key = from_hex(v.key), nonce = from_hex(v.nonce), associated = from_hex(v.associated);
  const std::string sealed = seal(key, nonce, associated, from_hex(v.plain));
  // Works on its own copy and changes a single bit, the smallest change there is. `at` must be
  // below the size, so an empty string can't be passed.
  auto flip = [](std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  struct Case {
    const char* name;
    std::string key, nonce, associated, sealed;
  };
  // Each case alters one input and keeps the others as they were for sealing, so a refusal can be
  // traced to that input.
  const Case cases[] = {
      {"ciphertext byte", key, nonce, associated, flip(sealed, 5)},
      {"tag byte", key, nonce, associated, flip(sealed, sealed.size() - 1)},
      {"associated data", key, nonce, flip(associated, 0), sealed},
      {"no associated data", key, nonce, "", sealed},
      {"other nonce", key, flip(nonce, 11), associated, sealed},
      {"other key", flip(key, 31), nonce, associated, sealed},
      {"cut short", key, nonce, associated, sealed.substr(0, sealed.size() - 1)},
      {"shorter than a tag", key, nonce, associated, sealed.substr(0, kTagBytes - 1)},
      {"empty", key, nonce, associated, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Not empty at the start, so the check below proves that a failed open clears the output
    // instead of leaving it alone.
    std::string plain = "stale";
    EXPECT_FALSE(open(c.key, c.nonce, c.associated, c.sealed, plain));
    EXPECT_TRUE(plain.empty());
  }
}

TEST(Cipher, RoundTripsTextOfEveryLengthAroundTheBlockSize) {
  const std::string key = hash::random_bytes(kKeyBytes);
  // The lengths lie below, on and above multiples of the 16-byte block; 100003 leaves 3 bytes
  // after its last whole block.
  for (std::size_t n : {1u, 15u, 16u, 17u, 31u, 33u, 4096u, 100003u}) {
    SCOPED_TRACE(n);
    std::string text;
    // 131 is odd, so each run of 256 bytes holds every value once, beginning 0, 131, 6; zero bytes
    // in the text are covered too.
    for (std::size_t i = 0; i < n; ++i) text += static_cast<char>(i * 131u % 256u);
    // Drawn anew for each text because the key is shared, and GCM loses its protection when a
    // nonce repeats under one key.
    const std::string nonce = hash::random_bytes(kNonceBytes);
    const std::string sealed = seal(key, nonce, "context", text);
    ASSERT_EQ(sealed.size(), n + kTagBytes);
    std::string plain;
    ASSERT_TRUE(open(key, nonce, "context", sealed, plain));
    EXPECT_EQ(plain, text);
  }
}

TEST(Cipher, RefusesKeysAndNoncesOfOtherSizes) {
  const std::string key(kKeyBytes, 'k'), nonce(kNonceBytes, 'n');
  std::string plain;
  EXPECT_THROW(seal(key.substr(1), nonce, "", "x"), std::invalid_argument);
  EXPECT_THROW(seal(key, nonce + "n", "", "x"), std::invalid_argument);
  // The sealed text is exactly one tag long, so it isn't too short and the key or nonce size is
  // left as the reason to throw.
  EXPECT_THROW(open(key + "k", nonce, "", std::string(kTagBytes, 't'), plain), std::invalid_argument);
  EXPECT_THROW(open(key, nonce.substr(4), "", std::string(kTagBytes, 't'), plain), std::invalid_argument);
}

TEST(Cipher, WipeZeroesTheBytes) {
  std::string secret = "sk-0123456789";
  wipe(secret);
  // The string keeps its length of 13; wiping overwrites the bytes and doesn't shorten it.
  EXPECT_EQ(secret, std::string(13, '\0'));
}

}  // namespace
}  // namespace rovuqx::cipher
