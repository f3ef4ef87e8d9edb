// SHA-256 and random tokens (OpenSSL on Linux, BCrypt on Windows). Thread-safe.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace rovuqx::hash {

// Lowercase hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);
// SHA-256 of a file's contents, read in 256 KiB pieces. Failures raise OSError.
std::string sha256_file_hex(const std::filesystem::path& path);
// `nbytes` random bytes from the system's CSPRNG (keys, nonces).
std::string random_bytes(std::size_t nbytes);
// `nbytes` random bytes from the system's CSPRNG as 2*nbytes lowercase hex digits.
std::string random_hex(std::size_t nbytes);
// Lowercase hex of arbitrary bytes.
std::string to_hex(std::string_view bytes);

}  // namespace rovuqx::hash
