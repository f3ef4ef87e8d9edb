// The OpenSSL side of base/hash.h (Linux); hash_win32.cpp is the Windows one, over BCrypt.
#include "base/hash.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/errors.h"

namespace rovuqx::hash {

namespace {

// Lets unique_ptr free the context on every way out, a throw included.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

MdCtx new_sha256() {
  MdCtx ctx(EVP_MD_CTX_new());
  // The null test comes first, so a failed allocation throws before the init call can touch it.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw RuntimeError("SHA-256 计算失败");
  }
  return ctx;
}

void update(EVP_MD_CTX* ctx, const void* data, std::size_t size) {
  if (EVP_DigestUpdate(ctx, data, size) != 1) throw RuntimeError("SHA-256 计算失败");
}

std::string finish(EVP_MD_CTX* ctx) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx, digest, &length) != 1) throw RuntimeError("SHA-256 计算失败");
  // Only the `length` bytes written are converted: 32 for SHA-256, so 64 digits.
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  MdCtx ctx = new_sha256();
  update(ctx.get(), bytes.data(), bytes.size());
  return finish(ctx.get());
}

std::string sha256_file_hex(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Copied at once, since building the message could change errno.
    int error = errno;
    if (error == ENOENT) throw FileNotFoundError("文件不存在：" + path.string());
    throw OSError("无法读取文件：" + path.string() + "（" + errno_text(error) + "）");
  }
  // Declared outside the try block because finish() needs it after the descriptor is closed.
  MdCtx ctx;
  try {
    ctx = new_sha256();
    std::vector<char> buffer(256 * 1024);
    for (;;) {
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) {
        // A signal cut the read short before any data came, so it is simply repeated.
        if (errno == EINTR) continue;
        throw OSError("无法读取文件：" + path.string() + "（" + errno_text(errno) + "）");
      }
      // Zero means end of file; an empty file gets here at once and yields the digest of no bytes.
      if (n == 0) break;
      update(ctx.get(), buffer.data(), static_cast<std::size_t>(n));
    }
  } catch (...) {
    ::close(fd);
    // The descriptor is a plain int with no owner, so it is closed by hand before the error
    // travels on.
    throw;
  }
  ::close(fd);
  return finish(ctx.get());
}

std::string random_bytes(std::size_t nbytes) {
  std::string bytes(nbytes, '\0');
  // Zero bytes gives an empty string without a call; any result but 1 throws instead of returning
  // the zero-filled buffer.
  if (nbytes > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(nbytes)) != 1) {
    throw RuntimeError("无法生成随机数");
  }
  return bytes;
}

}  // namespace rovuqx::hash
