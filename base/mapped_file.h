// A read-only view of a file's bytes through the virtual memory system.
//
// MappedFile::open maps the whole file, or only its first `max_bytes`, read-only and private; the
// bytes are read from the disk as they are touched. An empty file (or a cap of 0) gives an empty
// view with no mapping behind it. The view stays valid while the object lives, even after the
// file is renamed or removed; a file that another process truncates meanwhile may fault on
// access, as with any mapping. Move-only; a const MappedFile may be read from several threads.
// Errors: FileNotFoundError for a missing file, OSError (naming the file, with the system's
// reason) when it is no regular file or cannot be opened or mapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace rovuqx {

class MappedFile {
 public:
  static MappedFile open(const std::filesystem::path& path, std::optional<std::uint64_t> max_bytes = std::nullopt);

  MappedFile() = default;
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&& other) noexcept;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  // The mapped bytes: the whole file, or its first max_bytes when it is longer.
  const std::byte* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {reinterpret_cast<const char*>(data_), size_}; }
  bool empty() const { return size_ == 0; }
  // The file's whole length when it was opened (at least size()).
  std::uint64_t file_size() const { return file_size_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  void unmap() noexcept;
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::uint64_t file_size_ = 0;
  std::filesystem::path path_;
};

}  // namespace rovuqx
