#include "platform/outside/secret_box/secret_box.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "base/base64.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"

namespace rovuqx::secret_box {

namespace fs = std::filesystem;

settings::RootBinding ROOT;

namespace {

constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::string_view kPrefix = "sb1:";
// Binds every ciphertext to its purpose, so a blob made for something else never opens as a key.
constexpr std::string_view kContext = "rovuqx secret_box v1: stored API key";

const char* const kNotStored = "已保存的 API 密钥格式无效，无法解密";
const char* const kNotOpened = "已保存的 API 密钥无法在本机解密：内容已被改动，或不是用本机的密钥文件保存的";

// Key material and plaintexts are wiped when they go out of scope.
struct Secret {
  std::string bytes;
  Secret() = default;
  explicit Secret(std::size_t size) : bytes(size, '\0') {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
  unsigned char* data() { return reinterpret_cast<unsigned char*>(bytes.data()); }
};

fs::path private_folder() {
  const char* value = std::getenv("ROVUQX_PRIVATE_DIR");
  return files::make_private_folder(value != nullptr && *value != '\0' ? fs::path(value) : ROOT() / ".private");
}

// Publishes a complete key file under `path` without ever replacing one: a second process either
// wins the name or reads the winner's whole file, and a crash leaves no empty key file.
void create_key_file(const fs::path& path) {
  Secret key(kKeyBytes);
  if (RAND_bytes(key.data(), static_cast<int>(kKeyBytes)) != 1) {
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
      throw FileNotFoundError("本机没有解密 API 密钥所需的密钥文件：" + path.string());
    }
    if (*got != kKeyBytes) {
      throw OSError("密钥文件已损坏：" + path.string() + "；已保存的 API 密钥无法解密，请移走该文件后重新输入密钥");
    }
    key.bytes.resize(kKeyBytes);
    return;
  }
}

struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

std::string encrypt(std::string_view plain) {
  Secret key;
  load_key(key, true);
  unsigned char nonce[kNonceBytes];
  if (RAND_bytes(nonce, sizeof nonce) != 1) throw RuntimeError("无法生成随机数，API 密钥未加密");
  Cipher ctx(EVP_CIPHER_CTX_new());
  std::string sealed(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  std::memcpy(out, nonce, kNonceBytes);
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes_of(kContext), static_cast<int>(kContext.size())) == 1;
  int written = 0;
  if (ok && !plain.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), out + kNonceBytes, &len, bytes_of(plain), static_cast<int>(plain.size())) == 1;
    written = len;
  }
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out + kNonceBytes + written, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out + kNonceBytes + plain.size()) == 1;
  if (!ok) throw RuntimeError("API 密钥加密失败");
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
  const auto* in = bytes_of(sealed);
  const std::size_t body = sealed.size() - kNonceBytes - kTagBytes;
  Secret plain(body);
  Cipher ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), in) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes_of(kContext), static_cast<int>(kContext.size())) == 1;
  if (!ok) throw RuntimeError("API 密钥解密失败");
  int written = 0;
  if (body > 0) {
    if (EVP_DecryptUpdate(ctx.get(), plain.data(), &len, in + kNonceBytes, static_cast<int>(body)) != 1) {
      throw ValueError(kNotOpened);
    }
    written = len;
  }
  std::string tag = sealed.substr(kNonceBytes + body);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &len) != 1) {
    throw ValueError(kNotOpened);
  }
  if (!text::valid_utf8(plain.bytes)) throw ValueError(kNotStored);
  return plain.bytes;
}

}  // namespace

fs::path key_path() { return private_folder() / "secret-box.key"; }

std::string crypt(std::string_view text, bool decrypt_text) {
  return decrypt_text ? decrypt(text) : encrypt(text);
}

}  // namespace rovuqx::secret_box
