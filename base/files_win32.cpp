// The part of base/files.h that the Windows programs use: new files claimed with create_new().
// The other operations are the worker's and have no Windows side.
#include "base/files.h"

#include <windows.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/errors.h"

namespace rovuqx::files {
namespace {

std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

std::string SystemText(DWORD code) { return std::system_category().message(static_cast<int>(code)); }

[[noreturn]] void write_failed(const fs::path& path, const std::string& reason) {
  throw OSError("无法写入文件：" + Utf8(path) + "（" + reason + "）");
}

HANDLE AsHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

// Permission bits have no meaning here: the file is not shared while it is open.
std::optional<NewFile> create_new(const fs::path& path, fs::perms) {
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) return std::nullopt;
    throw OSError("无法创建文件：" + Utf8(path) + "（" + SystemText(error) + "）");
  }
  return NewFile(reinterpret_cast<std::intptr_t>(file), path);
}

NewFile::NewFile(NewFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  other.handle_ = -1;
}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(AsHandle(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

NewFile::~NewFile() {
  if (handle_ != -1) ::CloseHandle(AsHandle(handle_));
}

void NewFile::write(std::string_view bytes) {
  if (handle_ == -1) write_failed(path_, "文件已关闭");
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!::WriteFile(AsHandle(handle_), bytes.data(), chunk, &written, nullptr)) write_failed(path_, SystemText(::GetLastError()));
    if (written == 0) write_failed(path_, "没有写入任何字节");
    bytes.remove_prefix(written);
  }
}

void NewFile::sync() {
  if (handle_ == -1) write_failed(path_, "文件已关闭");
  if (!::FlushFileBuffers(AsHandle(handle_))) write_failed(path_, SystemText(::GetLastError()));
}

void NewFile::close() {
  if (handle_ == -1) return;
  HANDLE file = AsHandle(std::exchange(handle_, -1));
  if (!::CloseHandle(file)) write_failed(path_, SystemText(::GetLastError()));
}

}  // namespace rovuqx::files
