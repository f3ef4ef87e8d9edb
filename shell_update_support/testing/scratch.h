// Test support of the Windows programs: a folder of the test's own under the temporary folder,
// removed with everything in it when the test ends, whole-file helpers, and the message of a
// failure.
#pragma once

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <string_view>

#include "base/errors.h"
#include "base/files.h"

namespace rovuqx::testing {

class ScratchFolder {
 public:
  ScratchFolder() {
    static std::atomic<unsigned> serial{0};
    path_ = std::filesystem::temp_directory_path() /
            (L"rovuqx-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(serial++));
    rovuqx::files::remove_tree(path_);
    std::filesystem::create_directories(path_);
  }
  ~ScratchFolder() { rovuqx::files::remove_tree(path_); }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The message of the RuntimeError that `call` throws, or "(no error)".
inline std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const RuntimeError& error) {
    return error.what();
  }
  return "(no error)";
}

}  // namespace rovuqx::testing
