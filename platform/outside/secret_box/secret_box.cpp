#include "platform/outside/secret_box/secret_box.h"

#include <cstdlib>
#include <optional>

#include "base/base64.h"
#include "base/cipher.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"

namespace rovuqx::secret_box {

namespace fs = std::filesystem;

settings::RootBinding ROOT;

namespace {

constexpr std::size_t kKeyBytes = cipher::kKeyBytes;
constexpr std::size_t kNonceBytes = cipher::kNonceBytes;
constexpr std::size_t kTagBytes = cipher::kTagBytes;
constexpr std::string_view kPrefix = "sb1:";
// Binds every ciphertext to its purpose, so a blob made for something else never opens as a key.
constexpr std::string_view kContext = "rovuqx secret_box v1: stored API key";

const char* const kNotStored = "已保存的 API 密钥格式无效，无法解密";
const char* const kNotOpened = "已保存的 API 密钥无法在本机解密：内容已被改动，或不是用本机的密钥文件保存的";

// Key material and plaintexts are wiped when they go out of scope.
struct Secret {
  std::string bytes;
  Secret() = default;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { cipher::wipe(bytes); }
};

fs::path private_folder() {
  const char* value = std::getenv("ROVUQX_PRIVATE_DIR");
  return files::make_private_folder(value != nullptr && *value != '\0' ? fs::path(value) : ROOT() / ".private");
}

// Publishes a complete key file under `path` without ever replacing one: a second process either
// wins the name or reads the winner's whole file, and a crash leaves no empty key file.
void create_key_file(const fs::path& path) {
  Secret key;
  try {
    key.bytes = hash::random_bytes(kKeyBytes);
  } catch (const RuntimeError&) {
    throw RuntimeError("无法生成随机密钥");
  }
  files::create_whole(path, key.bytes, files::kPrivateFile, "密钥文件");
}

// The 32-byte key; with `create` a missing key file is made first.
void load_key(Secret& key, bool create) {
  const fs::path path = key_path();
  for (int attempt = 0;; ++attempt) {
    key.bytes.assign(kKeyBytes + 1, '\0');
    const std::optional<std::size_t> got = files::read_prefix(path, key.bytes, "密钥文件");
    if (!got) {
      if (create && attempt == 0) {
        create_key_file(path);
        continue;
      }
      throw FileNotFoundError("本机没有解密 API 密钥所需的密钥文件：" + files::utf8(path));
    }
    if (*got != kKeyBytes) {
      throw OSError("密钥文件已损坏：" + files::utf8(path) + "；已保存的 API 密钥无法解密，请移走该文件后重新输入密钥");
    }
    key.bytes.resize(kKeyBytes);
    return;
  }
}

std::string encrypt(std::string_view plain) {
  Secret key;
  load_key(key, true);
  std::string nonce;
  try {
    nonce = hash::random_bytes(kNonceBytes);
  } catch (const RuntimeError&) {
    throw RuntimeError("无法生成随机数，API 密钥未加密");
  }
  std::string sealed;
  try {
    sealed = nonce + cipher::seal(key.bytes, nonce, kContext, plain);
  } catch (const RuntimeError&) {
    throw RuntimeError("API 密钥加密失败");
  }
  return std::string(kPrefix) + base64::encode(sealed);
}

std::string decrypt(std::string_view stored) {
  if (!stored.starts_with(kPrefix)) throw ValueError(kNotStored);
  std::string sealed;
  try {
    sealed = base64::decode(stored.substr(kPrefix.size()));
  } catch (const ValueError&) {
    throw ValueError(kNotStored);
  }
  if (sealed.size() < kNonceBytes + kTagBytes) throw ValueError(kNotStored);
  Secret key;
  load_key(key, false);
  const std::string_view box(sealed);
  Secret plain;
  bool opened = false;
  try {
    opened = cipher::open(key.bytes, box.substr(0, kNonceBytes), kContext, box.substr(kNonceBytes), plain.bytes);
  } catch (const RuntimeError&) {
    throw RuntimeError("API 密钥解密失败");
  }
  if (!opened) throw ValueError(kNotOpened);
  if (!text::valid_utf8(plain.bytes)) throw ValueError(kNotStored);
  return plain.bytes;
}

}  // namespace

fs::path key_path() { return private_folder() / "secret-box.key"; }

std::string crypt(std::string_view text, bool decrypt_text) {
  return decrypt_text ? decrypt(text) : encrypt(text);
}

}  // namespace rovuqx::secret_box
