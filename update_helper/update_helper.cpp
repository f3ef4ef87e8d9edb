#include "update_helper/update_helper.h"

#include <windows.h>
#include <shellapi.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <string>

#include "base/errors.h"
#include "shell_update_support/shell_update_support.h"
#include "update_helper/apply_update.h"
#include "update_helper/close_for_setup.h"

namespace rovuqx::update_helper {
namespace {

using shell::HandleGuard;

constexpr std::uint64_t kProgressInterval = 200;  // ms between rewrites while hashing

// The progress file of one verification: rewritten whole through "<path>.tmp" and a rename, so a
// reader sees the old or the new two numbers, never a partial line.
class VerifyProgress {
 public:
  VerifyProgress(std::wstring path, std::function<std::uint64_t()> tick)
      : path_(std::move(path)), tick_(tick ? std::move(tick) : [] { return ::GetTickCount64(); }) {}

  std::uint64_t verified = 0;
  std::uint64_t hashed = 0;

  // Failures to write or move are ignored: the caller follows the file only as a hint.
  void write(bool force) {
    if (path_.empty()) return;
    const std::uint64_t now = tick_();
    if (!force && written_once_ && now - last_ < kProgressInterval) return;
    last_ = now;
    written_once_ = true;
    const std::string text = std::to_string(verified) + " " + std::to_string(hashed);
    const std::wstring temporary = path_ + L".tmp";
    HandleGuard file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) return;
    DWORD written = 0;
    const bool complete = ::WriteFile(file.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                          written == text.size();
    if (!::CloseHandle(file.release()) || !complete) return;
    ::MoveFileExW(temporary.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING);
  }

 private:
  std::wstring path_;
  std::function<std::uint64_t()> tick_;
  std::uint64_t last_ = 0;
  bool written_once_ = false;
};

// ASCII letters lower-cased; the digest text is ASCII once IsHex has passed.
std::string ascii_lower(std::wstring_view text) {
  std::string lower;
  lower.reserve(text.size());
  for (wchar_t c : text) lower.push_back(static_cast<char>(c >= L'A' && c <= L'Z' ? c - L'A' + L'a' : c));
  return lower;
}

// Checks one manifest line ("<sha256>\t<size>\t<relative path>"): its form, its path, and the
// file's digest. Returns 0 when it verified, 2 for a malformed line, 1 for a missing or changed file.
int VerifyEntry(const std::wstring& folder, const std::string& line, VerifyProgress& progress) {
  if (line.size() < 68 || line[64] != '\t') return 2;
  const std::size_t second_tab = line.find('\t', 65);
  if (second_tab == std::string::npos) return 2;
  const std::wstring hash = Utf8ToWide(std::string_view(line).substr(0, 64));
  if (!shell::IsHex(hash, 64)) return 2;
  const std::uint64_t size = ParseDecimalField(Utf8ToWide(std::string_view(line).substr(65, second_tab - 65)));
  const std::wstring relative = Utf8ToWide(std::string_view(line).substr(second_tab + 1));
  if (!IsAcceptedPath(relative)) return 2;
  // No file name holds a NUL: such an entry names nothing that could be opened, not the part
  // before the NUL.
  if (relative.find(L'\0') != std::wstring::npos) return 1;

  const std::wstring path = (std::filesystem::path(folder) / relative).wstring();
  HandleGuard file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_OPEN_REPARSE_POINT,
                                 nullptr));
  if (!file.valid()) return 1;
  const std::string digest = shell::HashOpenFile(file.get(), size, [&](std::uint64_t bytes) {
    progress.hashed += bytes;
    progress.write(false);
  });
  if (digest != ascii_lower(hash)) return 1;
  ++progress.verified;
  progress.write(false);
  return 0;
}

}  // namespace

bool IsAcceptedPath(const std::wstring& path) {
  if (path.empty()) return false;
  const std::filesystem::path given(path);
  if (given.has_root_name() || given.has_root_directory()) return false;
  for (const std::filesystem::path& element : given) {
    if (element == L"." || element == L"..") return false;
  }
  const std::filesystem::path normal = given.lexically_normal();
  if (!normal.empty() && *normal.begin() == L"..") return false;
  // Element by element, so that "/" and "\" and doubled separators compare alike.
  auto a = given.begin(), b = normal.begin();
  for (; a != given.end() && b != normal.end(); ++a, ++b) {
    if (a->native() != b->native()) return false;
  }
  return a == given.end() && b == normal.end();
}

std::uint64_t ParseDecimalField(std::wstring_view text) {
  if (text.empty() || text.size() > 20) throw RuntimeError("数字字段无效");
  std::uint64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') throw RuntimeError("数字字段无效");
    const std::uint64_t digit = static_cast<std::uint64_t>(c - L'0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) throw RuntimeError("数字字段超出范围");
    value = value * 10 + digit;
  }
  return value;
}

std::wstring Utf8ToWide(std::string_view bytes) {
  if (bytes.empty()) return {};
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) throw RuntimeError("更新清单编码无效");
  const int length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()),
                                           nullptr, 0);
  if (length <= 0) throw RuntimeError("更新清单编码无效");
  std::wstring text(static_cast<std::size_t>(length), L'\0');
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes.data(), static_cast<int>(bytes.size()), text.data(),
                            length) != length) {
    throw RuntimeError("更新清单编码无效");
  }
  return text;
}

int VerifyComponent(const std::wstring& folder, const std::wstring& manifest, const std::wstring& progress_path,
                    const VerifyOptions& options) {
  try {
    if (!shell::IsPlainEntry(folder, true)) return 1;
    std::ifstream in(std::filesystem::path(manifest), std::ios::binary);
    if (!in.is_open()) return 2;
    VerifyProgress progress(progress_path, options.tick);
    progress.write(true);
    std::string line;
    while (std::getline(in, line, '\n')) {
      if (const int code = VerifyEntry(folder, line, progress); code != 0) return code;
    }
    progress.write(true);
    // Only the end of the manifest after at least one entry is success; a read failure or an
    // empty manifest is not.
    return in.eof() && !in.bad() && progress.verified > 0 ? 0 : 2;
  } catch (...) {
    // A malformed size, text that is not UTF-8, any failure inside the hashing, memory.
    return 1;
  }
}

std::optional<std::vector<std::wstring>> SplitCommandLine(const std::wstring& command_line) {
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(command_line.c_str(), &count);
  if (argv == nullptr) return std::nullopt;
  std::vector<std::wstring> arguments(argv, argv + count);
  ::LocalFree(argv);
  return arguments;
}

HelperEnvironment Completed(HelperEnvironment environment) {
  if (!environment.message_box) {
    environment.message_box = [](const std::wstring& text, const std::wstring& caption, UINT type) {
      return ::MessageBoxW(nullptr, text.c_str(), caption.c_str(), type | MB_SETFOREGROUND);
    };
  }
  if (!environment.msiexec_path) environment.msiexec_path = MsiexecPath;
  if (!environment.tick) environment.tick = [] { return static_cast<std::uint64_t>(::GetTickCount64()); };
  return environment;
}

int RunHelper(const std::vector<std::wstring>& arguments, const HelperEnvironment& environment) {
  if (arguments.size() == 3 && arguments[1] == L"--rovuqx-update") return ApplyUpdate(arguments[2], environment);
  if (arguments.size() == 4 && arguments[1] == L"--close-for-setup") {
    return CloseForSetup(arguments[2], arguments[3], environment);
  }
  if ((arguments.size() == 4 || arguments.size() == 5) && arguments[1] == L"--verify-component") {
    return VerifyComponent(arguments[2], arguments[3], arguments.size() == 5 ? arguments[4] : std::wstring());
  }
  return 2;
}

}  // namespace rovuqx::update_helper
