// The Windows side of base/hash.h: SHA-256 and random bytes from BCrypt, the system's own
// implementations of the same standard algorithms (the digests are the same bytes).
#include "base/hash.h"

#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <vector>

#include "base/errors.h"
#include "base/win32_internal.h"

namespace rovuqx::hash {

namespace {

// The algorithm's provider, opened once; hashes are made from it on any thread.
BCRYPT_ALG_HANDLE sha256_provider() {
  // A local static is initialised once even when several threads arrive together. A failed open is
  // kept as null, so later calls throw too without trying again. The handle stays open for the
  // life of the process.
  static const BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) opened = nullptr;
    return opened;
  }();
  if (provider == nullptr) throw RuntimeError("SHA-256 计算失败");
  return provider;
}

// One SHA-256 computation, fed in pieces.
class Sha256 {
 public:
  Sha256() {
    // A throw here skips the destructor, so no hash is destroyed that was never created.
    if (!BCRYPT_SUCCESS(::BCryptCreateHash(sha256_provider(), &hash_, nullptr, 0, nullptr, 0, 0))) {
      throw RuntimeError("SHA-256 计算失败");
    }
  }
  ~Sha256() { ::BCryptDestroyHash(hash_); }
  // A copy would destroy the same handle twice.
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
      // BCryptHashData takes a 32-bit length, so larger input goes in pieces of at most 1 GiB: 2.5
      // GiB is fed as 1, 1 and 0.5. The digest does not depend on the split.
      const ULONG piece = static_cast<ULONG>(std::min<std::size_t>(size, 1u << 30));
      if (!BCRYPT_SUCCESS(::BCryptHashData(hash_, const_cast<PUCHAR>(bytes), piece, 0))) {
        throw RuntimeError("SHA-256 计算失败");
      }
      bytes += piece;
      size -= piece;
    }
  }

  // Ends the computation: the handle takes no more data afterwards, so this is called once, after
  // the last update().
  std::string finish() {
    unsigned char digest[32];
    if (!BCRYPT_SUCCESS(::BCryptFinishHash(hash_, digest, sizeof digest, 0))) throw RuntimeError("SHA-256 计算失败");
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  }

 private:
  BCRYPT_HASH_HANDLE hash_ = nullptr;
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return sha.finish();
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  // Sharing read, write and delete lets the open succeed while others hold the file open for
  // writing, and lets them rename or delete it meanwhile.
  win32::Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!file) {
    // Read first, before another system call can replace it.
    const DWORD error = ::GetLastError();
    if (win32::is_missing(error)) throw FileNotFoundError("文件不存在：" + win32::utf8(path));
    throw OSError("无法读取文件：" + win32::utf8(path) + "（" + win32::system_text(error) + "）");
  }
  Sha256 sha;
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) {
      throw OSError("无法读取文件：" + win32::utf8(path) + "（" + win32::system_text(::GetLastError()) + "）");
    }
    // A successful read of zero bytes is the end of the file.
    if (got == 0) break;
    sha.update(buffer.data(), got);
  }
  return sha.finish();
}

std::string random_bytes(std::size_t nbytes) {
  std::string bytes(nbytes, '\0');
  // The null provider is accepted only together with the system-preferred flag. Zero bytes skips
  // the call and returns an empty string.
  if (nbytes > 0 && !BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(bytes.data()),
                                                      static_cast<ULONG>(nbytes), BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    throw RuntimeError("无法生成随机数");
  }
  return bytes;
}

}  // namespace rovuqx::hash
