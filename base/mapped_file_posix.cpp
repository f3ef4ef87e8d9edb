/*
 * Maps a regular file, or its leading part, read-only into memory and unmaps it again. open()
 * checks type and length on the opened descriptor, then maps; the descriptor closes on return, so
 * the result owns only the mapping. Failures throw, which leaves a returned object either a live
 * view or an empty one.
 */
#include "base/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "base/errors.h"

namespace rovuqx {
namespace {

// Closes the descriptor on every exit; the mapping does not need it once made.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

[[noreturn]] void fail(const std::filesystem::path& path, const char* what, int error) {
  if (error == ENOENT || error == ENOTDIR) throw FileNotFoundError("文件不存在：" + path.string());
  throw OSError(std::string(what) + path.string() + "（" + errno_text(error) + "）");
}

}  // namespace

MappedFile MappedFile::open(const std::filesystem::path& path, std::optional<std::uint64_t> max_bytes) {
  Descriptor file{-1};
  do {
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (file.fd < 0 && errno == EINTR);
  if (file.fd < 0) fail(path, "无法打开文件：", errno);
  struct stat st;
  if (::fstat(file.fd, &st) != 0) fail(path, "无法读取文件状态：", errno);
  if (!S_ISREG(st.st_mode)) throw OSError("不是普通文件，无法映射：" + path.string());

  MappedFile mapped;
  mapped.path_ = path;
  mapped.file_size_ = static_cast<std::uint64_t>(st.st_size);
  // With a 10-byte file, a cap of 4 maps 4 bytes and a cap of 20 maps 10; file_size_ is 10 both
  // times.
  const std::uint64_t length = std::min(mapped.file_size_, max_bytes.value_or(mapped.file_size_));
  if (length > std::numeric_limits<std::size_t>::max()) fail(path, "文件太大，无法映射：", EFBIG);
  // mmap refuses a zero length.
  if (length == 0) return mapped;
  void* data = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_PRIVATE, file.fd, 0);
  if (data == MAP_FAILED) fail(path, "无法映射文件：", errno);
  mapped.data_ = static_cast<const std::byte*>(data);
  mapped.size_ = static_cast<std::size_t>(length);
  return mapped;
}

void MappedFile::unmap() noexcept {
  // A null data_ means nothing is mapped, so a repeated call does nothing.
  if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace rovuqx
