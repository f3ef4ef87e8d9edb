/*
 * Checks the hashing helpers against fixed digests, against each other and for the shape of random
 * output. A file's digest is compared with the digest of the same bytes in memory, so that test
 * relies on the fixed digests for correctness.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "base/errors.h"
#include "base/testing/testing.h"

namespace rovuqx::hash {
namespace {

TEST(Hash, Sha256MatchesKnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The length is given because a view of the bare literal would stop at the NUL and hash as empty
  // text.
  EXPECT_EQ(sha256_hex(std::string_view("\0", 1)), "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d");
}

TEST(Hash, FileDigestEqualsTheDigestOfItsBytesAcrossReadPieces) {
  rovuqx::testing::TempDir dir(false);
  const auto path = dir / "bytes.bin";
  std::string bytes;
  // Values run 0, 138, 25 and on, repeating every 251 bytes until the unsigned product wraps, so
  // pieces of a power-of-two size differ and a lost or swapped one changes the digest.
  for (unsigned i = 0; i < 600000; ++i) bytes.push_back(static_cast<char>(i * 7919u % 251u));
  {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  EXPECT_EQ(sha256_file_hex(path), sha256_hex(bytes));
  std::filesystem::remove(path);
  EXPECT_THROW(sha256_file_hex(path), FileNotFoundError);
  EXPECT_THROW(sha256_file_hex(dir.path()), OSError);  // a folder
}

TEST(Hash, RandomBytesHaveTheAskedLengthAndDiffer) {
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_bytes(12).size(), 12u);
  EXPECT_NE(random_bytes(32), random_bytes(32));
}

TEST(Hash, RandomHexHasTwoLowercaseDigitsPerByteAndDiffers) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    std::string token = random_hex(8);
    ASSERT_EQ(token.size(), 16u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(token);
  }
  // The set drops repeats, so 20 entries mean 20 different tokens.
  EXPECT_EQ(seen.size(), 20u);
  EXPECT_EQ(random_hex(0), "");
}

TEST(Hash, ToHexWritesEveryByte) {
  EXPECT_EQ(to_hex(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(to_hex(""), "");
}

}  // namespace
}  // namespace rovuqx::hash
