// AES-256-GCM authenticated encryption: OpenSSL's on Linux (cipher_openssl.cpp), the system's
// BCrypt on Windows (cipher_win32.cpp). Both are the same standard algorithm, so a box sealed on one
// opens on the other. Thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace rovuqx::cipher {

inline constexpr std::size_t kKeyBytes = 32;
inline constexpr std::size_t kNonceBytes = 12;
inline constexpr std::size_t kTagBytes = 16;

// The ciphertext of `plain` followed by its 16-byte tag, which also authenticates `associated`.
// `key` must be 32 bytes and `nonce` 12 (std::invalid_argument otherwise); a nonce must never be
// used twice under one key. A failure of the library raises RuntimeError.
std::string seal(std::string_view key, std::string_view nonce, std::string_view associated, std::string_view plain);

// The plaintext of `sealed` (ciphertext and tag) into `plain`; false, with `plain` wiped, when the
// tag does not match: the box was changed, is shorter than a tag, or was sealed under another key,
// nonce or associated data.
bool open(std::string_view key, std::string_view nonce, std::string_view associated, std::string_view sealed,
          std::string& plain);

// Overwrites the bytes with zeros in a way the compiler keeps: for keys and plaintexts.
void wipe(std::string& bytes) noexcept;
void wipe(char* data, std::size_t size) noexcept;

}  // namespace rovuqx::cipher
