// The OpenSSL side of base/cipher.h (Linux); cipher_win32.cpp is the Windows one, over BCrypt.
#include "base/cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

#include "base/errors.h"

namespace rovuqx::cipher {

namespace {

// Lets the unique_ptr free the context on each way out, thrown errors included.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Context = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

void check_sizes(std::string_view key, std::string_view nonce) {
  if (key.size() != kKeyBytes || nonce.size() != kNonceBytes) {
    throw std::invalid_argument("AES-256-GCM needs a 32-byte key and a 12-byte nonce");
  }
}

// A context for one seal or open under `key` and `nonce`, with `associated` fed in.
Context start(bool encrypt, std::string_view key, std::string_view nonce, std::string_view associated) {
  check_sizes(key, nonce);
  Context ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  // The order matters: the cipher is chosen without key or nonce, then the nonce length is set,
  // and only then are the key and nonce loaded. The update with a null output feeds the associated
  // data to the tag without producing ciphertext.
  const bool ok = ctx && EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) == 1 &&
                  EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
                  EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, bytes_of(key), bytes_of(nonce), encrypt) == 1 &&
                  (associated.empty() || EVP_CipherUpdate(ctx.get(), nullptr, &len, bytes_of(associated),
                                                          static_cast<int>(associated.size())) == 1);
  if (!ok) throw RuntimeError(encrypt ? "AES-256-GCM 加密失败" : "AES-256-GCM 解密失败");
  return ctx;
}

}  // namespace

std::string seal(std::string_view key, std::string_view nonce, std::string_view associated, std::string_view plain) {
  Context ctx = start(true, key, nonce, associated);
  // GCM ciphertext is as long as its plaintext, so 5 bytes of plain give 21 here, with the tag at
  // offset 5.
  std::string sealed(plain.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  int len = 0;
  int written = 0;
  bool ok = true;
  if (!plain.empty()) {
    ok = EVP_EncryptUpdate(ctx.get(), out, &len, bytes_of(plain), static_cast<int>(plain.size())) == 1;
    written = len;
  }
  // GCM's final step adds no bytes, but it completes the tag, which can be read only afterwards.
  ok = ok && EVP_EncryptFinal_ex(ctx.get(), out + written, &len) == 1 &&
       EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, out + plain.size()) == 1;
  if (!ok) throw RuntimeError("AES-256-GCM 加密失败");
  return sealed;
}

bool open(std::string_view key, std::string_view nonce, std::string_view associated, std::string_view sealed,
          std::string& plain) {
  check_sizes(key, nonce);
  // Wiped before the length check, so an early false leaves no old plaintext behind. `sealed` must
  // not view `plain`, which is overwritten before `sealed` is read.
  wipe(plain);
  plain.clear();
  if (sealed.size() < kTagBytes) return false;
  Context ctx = start(false, key, nonce, associated);
  const std::size_t body = sealed.size() - kTagBytes;
  plain.assign(body, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int len = 0;
  int written = 0;
  bool ok = true;
  if (body > 0) {
    ok = EVP_DecryptUpdate(ctx.get(), out, &len, bytes_of(sealed), static_cast<int>(body)) == 1;
    written = len;
  }
  std::string tag(sealed.substr(body));
  // The bytes already in `plain` are unauthenticated until the final call has compared the tag, so
  // the tag has to be set before it and a failure has to wipe them.
  ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
       EVP_DecryptFinal_ex(ctx.get(), out + written, &len) == 1;
  if (!ok) {
    wipe(plain);
    plain.clear();
  }
  return ok;
}

// Covers size() bytes, not spare capacity, so a caller wipes first and clears second; after
// clear() there would be nothing left to overwrite.
void wipe(std::string& bytes) noexcept { wipe(bytes.data(), bytes.size()); }

void wipe(char* data, std::size_t size) noexcept {
  if (size > 0) OPENSSL_cleanse(data, size);
}

}  // namespace rovuqx::cipher
