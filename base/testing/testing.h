// Shared helpers of the test binaries: temporary folders, fixture files and golden tables.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/json.h"

namespace rovuqx::testing {

// A fresh folder below the system's temporary folder, removed with everything in it at the end.
// With `as_root`, it is also the data root (ROVUQX_ROOT) while it lives.
class TempDir {
 public:
  explicit TempDir(bool as_root = true, std::string_view prefix = "rovuqx-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(pattern);
    if (as_root) ::setenv("ROVUQX_ROOT", path_.c_str(), 1);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// Writes bytes as they are, creating missing folders.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A committed golden table, by its path from the source tree's top.
inline Json golden(std::string_view relative) {
  return json::parse(read_file(std::filesystem::path(ROVUQX_SOURCE_DIR) / relative));
}

// The folder of the running test binary, where helper executables are built too.
inline std::filesystem::path binary_dir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

}  // namespace rovuqx::testing
