/*
 * Runs crypt and key_path against real key files in a scratch data root, so the first encryption
 * in a test also makes its key. The tests then alter the stored text, the key file or the private
 * folder between calls and check which error comes back. This works within one process because
 * ROVUQX_PRIVATE_DIR and the key file are read again on each call. The last test adds helper
 * processes that all need the missing key at once.
 */
#include "platform/outside/secret_box/secret_box.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"

namespace fs = std::filesystem;
using namespace rovuqx;

namespace {

class SecretBox : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep concurrent runs apart; a leftover folder under a reused id
    // is cleared below, so no old key survives into a test.
    root_ = fs::temp_directory_path() /
            ("rovuqx-sb-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    ::setenv("ROVUQX_ROOT", root_.c_str(), 1);
    ::unsetenv("ROVUQX_PRIVATE_DIR");
  }
  void TearDown() override {
    ::unsetenv("ROVUQX_PRIVATE_DIR");
    fs::remove_all(root_);
  }

  static unsigned mode_of(const fs::path& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // Drops the file type bits, so the result compares directly with 0600 or 0700.
    return st.st_mode & 0777;
  }

  fs::path root_;
};

const char* const kKey = "sk-测试-0123456789abcdef";

TEST_F(SecretBox, RoundTripsAndNeverRepeatsOrRevealsTheKey) {
  const std::string first = secret_box::crypt(kKey);
  const std::string second = secret_box::crypt(kKey);
  EXPECT_NE(first, second);
  EXPECT_EQ(first.find("sk-"), std::string::npos);
  EXPECT_EQ(secret_box::crypt(first, true), kKey);
  EXPECT_EQ(secret_box::crypt(second, true), kKey);
  // An empty text seals to 12 nonce bytes plus a 16-byte tag, exactly the 28 bytes that decrypt
  // requires at least.
  EXPECT_EQ(secret_box::crypt(secret_box::crypt(""), true), "");

  const fs::path key = root_ / ".private" / "secret-box.key";
  EXPECT_EQ(secret_box::key_path(), key);
  EXPECT_EQ(fs::file_size(key), 32u);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);
  // Only the key file itself: no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(SecretBox, RefusesChangedForeignAndMalformedTextsWithoutNamingTheKey) {
  const std::string sealed = secret_box::crypt(kKey);
  std::string flipped = sealed;
  // Index 10 lies past the four-character prefix, within the encoded nonce. The text stays valid
  // base64 of the same length, so only authentication can reject it.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';

  // A text made under another key file: another private folder.
  ::setenv("ROVUQX_PRIVATE_DIR", (root_ / "elsewhere").c_str(), 1);
  const std::string foreign = secret_box::crypt(kKey);
  ::unsetenv("ROVUQX_PRIVATE_DIR");

  const std::string opened = "已保存的 API 密钥无法在本机解密：内容已被改动，或不是用本机的密钥文件保存的";
  const std::string malformed = "已保存的 API 密钥格式无效，无法解密";
  // The sealed key is 54 bytes, or 72 base64 characters without padding. Cutting four characters
  // leaves 51 bytes, still above the 28-byte minimum, so this fails authentication, while QUJD
  // decodes to just three bytes and counts as malformed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {flipped, opened},
      {foreign, opened},
      {sealed.substr(0, sealed.size() - 4), opened},
      {kKey, malformed},
      {"sb1:", malformed},
      {"sb1:@@@@", malformed},
      {"sb1:QUJD", malformed},
  };
  for (const auto& [text, message] : cases) {
    try {
      secret_box::crypt(text, true);
      ADD_FAILURE() << "accepted " << text;
    } catch (const ValueError& error) {
      EXPECT_EQ(error.what(), message) << text;
      EXPECT_EQ(std::string(error.what()).find("sk-"), std::string::npos);
    }
  }
}

// A key file and a text stored with it keep opening: the key file is the 32 raw bytes 00..1f, the
// text "sb1:" + base64(nonce || AES-256-GCM ciphertext || tag) with the context as associated data
// (Python: AESGCM(bytes(range(32))).encrypt(nonce, key_text, context)).
TEST_F(SecretBox, OpensATextStoredEarlierUnderAFixedKeyFile) {
  std::string key_bytes;
  for (int i = 0; i < 32; ++i) key_bytes += static_cast<char>(i);
  // key_path() creates the private folder, without which the stream could not open. The temporary
  // stream closes at the end of the statement, so the bytes are on file before crypt reads them.
  std::ofstream(secret_box::key_path(), std::ios::binary) << key_bytes;
  EXPECT_EQ(secret_box::crypt("sb1:oaKjpKWmp6ipqqusVYSqiUHe1sAbU4JBZvH4RlSgEhYWJzfjh/kzS4YnN6K5iLiOug2YBPBD", true), kKey);
}

TEST_F(SecretBox, DecryptingWithoutAKeyFileIsAFileErrorAndCreatesNone) {
  const std::string sealed = secret_box::crypt(kKey);
  fs::remove(secret_box::key_path());
  // Decryption calls load_key with create false, so a missing file is reported at once.
  EXPECT_THROW(secret_box::crypt(sealed, true), FileNotFoundError);
  EXPECT_FALSE(fs::exists(secret_box::key_path()));
}

TEST_F(SecretBox, ADamagedKeyFileIsNeverReplaced) {
  secret_box::crypt(kKey);
  const fs::path key = secret_box::key_path();
  std::ofstream(key, std::ios::binary | std::ios::trunc) << "short";
  // load_key creates a key only when none exists; a file of five bytes instead of 32 is an error
  // even for encryption.
  EXPECT_THROW(secret_box::crypt(kKey), OSError);
  EXPECT_EQ(files::read_bytes(key), "short");
}

TEST_F(SecretBox, ProcessesRacingOnFirstUseShareOneKey) {
  const fs::path helper = fs::read_symlink("/proc/self/exe").parent_path() / "secret_box_seal_once";
  const fs::path go = root_ / "go";
  std::vector<process::Process> children;
  for (int i = 0; i < 6; ++i) {
    process::SpawnOptions options;
    options.argv = {helper.string(), go.string(), std::string(kKey) + std::to_string(i)};
    options.stdout_mode = process::Stream::Pipe;
    children.push_back(process::spawn(options));
  }
  // The helpers poll for this file, so they start encrypting at nearly the same moment, before any
  // key exists.
  std::ofstream(go) << "go";
  std::set<std::string> texts;
  for (std::size_t i = 0; i < children.size(); ++i) {
    std::string out = children[i].read_stdout_all();
    EXPECT_EQ(children[i].wait(std::chrono::seconds(30)), 0);
    ASSERT_FALSE(out.empty());
    // Removes the newline the helper prints after the stored text.
    out.pop_back();
    // Opening each helper's text here proves that it was sealed with the one key left on disk.
    EXPECT_EQ(secret_box::crypt(out, true), std::string(kKey) + std::to_string(i));
    texts.insert(out);
  }
  EXPECT_EQ(texts.size(), children.size());
  EXPECT_EQ(std::distance(fs::directory_iterator(secret_box::key_path().parent_path()), fs::directory_iterator()), 1);
}

}  // namespace
