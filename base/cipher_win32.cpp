// The Windows side of base/cipher.h: AES-256-GCM from BCrypt, the system's implementation of the
// same standard algorithm (the boxes are the same bytes as OpenSSL's).
#include "base/cipher.h"

#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>

#include "base/errors.h"

namespace rovuqx::cipher {

namespace {

// ntstatus.h's STATUS_AUTH_TAG_MISMATCH, which windows.h does not declare.
constexpr NTSTATUS kTagMismatch = static_cast<NTSTATUS>(0xC000A002L);

// AES in GCM mode, opened once; keys are made from it on any thread.
BCRYPT_ALG_HANDLE aes_gcm_provider() {
  // The static is initialised once even when threads race for it. A failure is kept too: the null
  // handle stays for the life of the process, and each Operation then throws.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&opened, BCRYPT_AES_ALGORITHM, nullptr, 0))) return BCRYPT_ALG_HANDLE{};
    // BCrypt takes the mode name as raw bytes, so sizeof counts the whole wide string with its
    // terminator.
    if (!BCRYPT_SUCCESS(::BCryptSetProperty(opened, BCRYPT_CHAINING_MODE,
                                            reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_GCM)),
                                            sizeof BCRYPT_CHAIN_MODE_GCM, 0))) {
      ::BCryptCloseAlgorithmProvider(opened, 0);
      opened = nullptr;
    }
    return opened;
  }();
  return provider;
}

PUCHAR bytes_of(std::string_view text) {
  // BCrypt wants a pointer even for no bytes.
  static unsigned char none = 0;
  // The const_cast only satisfies BCrypt's non-const parameters; the results of this function are
  // passed as inputs.
  return text.empty() ? &none : reinterpret_cast<PUCHAR>(const_cast<char*>(text.data()));
}

// One key and the mode information of one seal or open.
class Operation {
 public:
  // Keeps pointers to the nonce, associated data and tag, not copies, so their buffers must
  // outlive the BCrypt call. Encryption writes through `tag`, decryption reads it.
  Operation(bool encrypt, std::string_view key, std::string_view nonce, std::string_view associated,
            unsigned char* tag) {
    if (key.size() != kKeyBytes || nonce.size() != kNonceBytes) {
      throw std::invalid_argument("AES-256-GCM needs a 32-byte key and a 12-byte nonce");
    }
    const BCRYPT_ALG_HANDLE provider = aes_gcm_provider();
    // When this throws, the destructor does not run, but no key has been made that would need
    // destroying.
    if (provider == nullptr ||
        !BCRYPT_SUCCESS(::BCryptGenerateSymmetricKey(provider, &key_, nullptr, 0, bytes_of(key),
                                                     static_cast<ULONG>(key.size()), 0))) {
      throw RuntimeError(encrypt ? "AES-256-GCM 加密失败" : "AES-256-GCM 解密失败");
    }
    // The macro zeroes the structure and sets its size and version, so it has to come before the
    // fields are filled.
    BCRYPT_INIT_AUTH_MODE_INFO(info_);
    info_.pbNonce = bytes_of(nonce);
    info_.cbNonce = static_cast<ULONG>(nonce.size());
    info_.pbAuthData = associated.empty() ? nullptr : bytes_of(associated);
    info_.cbAuthData = static_cast<ULONG>(associated.size());
    info_.pbTag = tag;
    info_.cbTag = static_cast<ULONG>(kTagBytes);
  }
  ~Operation() { ::BCryptDestroyKey(key_); }
  Operation(const Operation&) = delete;
  Operation& operator=(const Operation&) = delete;

  BCRYPT_KEY_HANDLE key() const { return key_; }
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO* info() { return &info_; }

 private:
  BCRYPT_KEY_HANDLE key_ = nullptr;
  BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info_;
};

}  // namespace

std::string seal(std::string_view key, std::string_view nonce, std::string_view associated, std::string_view plain) {
  // One buffer takes both results: for 5 bytes of plain, the ciphertext fills offsets 0 to 4 and
  // the tag 5 to 20. It must not be resized while `op` points into it.
  std::string sealed(plain.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  Operation op(true, key, nonce, associated, out + plain.size());
  ULONG written = 0;
  // The separate IV argument is null because the nonce travels in info(). Without block padding
  // the output is exactly as long as the input, which the check on `written` confirms.
  if (!BCRYPT_SUCCESS(::BCryptEncrypt(op.key(), bytes_of(plain), static_cast<ULONG>(plain.size()), op.info(), nullptr,
                                      0, out, static_cast<ULONG>(plain.size()), &written, 0)) ||
      written != plain.size()) {
    throw RuntimeError("AES-256-GCM 加密失败");
  }
  return sealed;
}

bool open(std::string_view key, std::string_view nonce, std::string_view associated, std::string_view sealed,
          std::string& plain) {
  // Repeats the constructor's check so that wrong sizes throw before `plain` is wiped, and also
  // when the box is too short to reach the constructor.
  if (key.size() != kKeyBytes || nonce.size() != kNonceBytes) {
    throw std::invalid_argument("AES-256-GCM needs a 32-byte key and a 12-byte nonce");
  }
  wipe(plain);
  plain.clear();
  if (sealed.size() < kTagBytes) return false;
  const std::size_t body = sealed.size() - kTagBytes;
  // A named copy, because `op` keeps a pointer to it until the decryption below has run.
  std::string tag(sealed.substr(body));
  Operation op(false, key, nonce, associated, reinterpret_cast<unsigned char*>(tag.data()));
  plain.assign(body, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  ULONG written = 0;
  const NTSTATUS status = ::BCryptDecrypt(op.key(), bytes_of(sealed.substr(0, body)), static_cast<ULONG>(body),
                                          op.info(), nullptr, 0, out, static_cast<ULONG>(body), &written, 0);
  // The plaintext is kept only on this path; the others wipe it before they return or throw.
  if (BCRYPT_SUCCESS(status) && written == body) return true;
  wipe(plain);
  plain.clear();
  // A mismatched tag is an ordinary answer for the caller, while any other failing status is a
  // fault of the library and throws.
  if (status == kTagMismatch || BCRYPT_SUCCESS(status)) return false;
  throw RuntimeError("AES-256-GCM 解密失败");
}

// Only size() bytes are overwritten, so this has to run before clear(), as open() does.
void wipe(std::string& bytes) noexcept { wipe(bytes.data(), bytes.size()); }

void wipe(char* data, std::size_t size) noexcept {
  if (size > 0) ::SecureZeroMemory(data, size);
}

}  // namespace rovuqx::cipher
