/*
 * Hands document paths from a newly started program to a running copy through WM_COPYDATA, and
 * vets such paths on the receiving side. The enumeration callback filters each window by class,
 * then by process image, and stops at the first one that acknowledges the whole queue; its verdict
 * travels back in the shared context. The receiver's limits mirror what the sender builds, so the
 * two must change together. The mutex is independent of the messages and only puts simultaneous
 * starts in order.
 */
#include "shell/single_instance.h"

#include <cstdint>
#include <vector>

namespace rovuqx::shell {
namespace {

constexpr DWORD kSendTimeoutMs = 3000;
// Room for the longest path Windows allows, 32767 characters and a terminator.
constexpr DWORD kImagePathCapacity = 32768;
// One UTF-16 character and its terminator, 2 + 2 bytes, so an empty path (2 bytes) is refused.
constexpr DWORD kMinPathBytes = 4;
constexpr DWORD kMaxPathBytes = 65536;

bool EndsWithNoCase(std::wstring_view text, std::wstring_view suffix) {
  // Without this check the pointer below would start before the text.
  if (text.size() < suffix.size()) return false;
  return ::CompareStringOrdinal(text.data() + text.size() - suffix.size(), static_cast<int>(suffix.size()),
                                suffix.data(), static_cast<int>(suffix.size()), TRUE) == CSTR_EQUAL;
}

bool EqualNoCase(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                                        static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// A drive path ("C:\...") or a UNC path ("\\server\share\..."): a relative path would be resolved
// against the receiver's own current folder, which is not the sender's.
bool IsAbsolutePath(std::wstring_view path) {
  const auto separator = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
      path[1] == L':' && separator(path[2])) {
    return true;
  }
  // A third separator is refused: "\\s" passes, "\\\s" does not.
  return path.size() >= 3 && separator(path[0]) && separator(path[1]) && !separator(path[2]);
}

// The image of the window's process is this program's own.
bool RunsImage(HWND window, const std::wstring& own_path) {
  // Stays 0 when the window has gone since it was enumerated.
  DWORD pid = 0;
  ::GetWindowThreadProcessId(window, &pid);
  if (pid == 0) return false;
  HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return false;
  std::vector<wchar_t> image(kImagePathCapacity);
  DWORD size = kImagePathCapacity;
  // On success `size` holds the length without the terminator, so the view covers exactly the
  // path.
  const bool same = ::QueryFullProcessImageNameW(process, 0, image.data(), &size) &&
                    EqualNoCase(std::wstring_view(image.data(), size), own_path);
  ::CloseHandle(process);
  // Runs before any path is sent, so the receiver may come to the foreground while it handles the
  // message.
  if (same) ::AllowSetForegroundWindow(pid);
  return same;
}

}  // namespace

std::wstring MutexName(std::wstring_view program_path) {
  std::wstring lower(program_path);
  if (!lower.empty()) ::CharLowerBuffW(lower.data(), static_cast<DWORD>(lower.size()));
  std::uint64_t hash = 14695981039346656037ull;
  for (wchar_t c : lower) {
    const unsigned unit = static_cast<std::uint16_t>(c);
    // Low byte first: L'c' (0x0063) feeds 0x63, then 0x00. Changing this order changes the name,
    // and differing builds would no longer exclude each other.
    for (const unsigned byte : {unit & 0xffu, unit >> 8}) {
      hash ^= byte;
      hash *= 1099511628211ull;
    }
  }
  return L"Local\\RovuQX.Open." + std::to_wstring(hash);
}

bool IsOpenableDocument(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
  return EndsWithNoCase(path, L".md") || EndsWithNoCase(path, L".markdown") || EndsWithNoCase(path, L".pdf");
}

BOOL CALLBACK ForwardToRunningInstance(HWND window, LPARAM context_pointer) {
  auto& context = *reinterpret_cast<ForwardContext*>(context_pointer);
  wchar_t class_name[64] = {};
  if (::GetClassNameW(window, class_name, 64) == 0 || std::wstring_view(class_name) != kWindowClass) return TRUE;
  if (!RunsImage(window, context.ownPath)) return TRUE;
  // An empty queue sends nothing and still counts as found at the first matching window.
  for (const std::wstring& path : *context.pendingOpen) {
    COPYDATASTRUCT data{};
    data.dwData = kCopyDataOpenPath;
    // The terminator is counted, as the receiver demands it: 10 characters make 22 bytes.
    data.cbData = static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t));
    data.lpData = const_cast<wchar_t*>(path.c_str());
    DWORD_PTR reply = 0;
    // A zero result means a time-out or failure, a zero reply a refusal; either way the next
    // matching window gets the queue from its first path.
    if (::SendMessageTimeoutW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data), SMTO_ABORTIFHUNG,
                              kSendTimeoutMs, &reply) == 0 ||
        reply == 0) {
      return TRUE;  // paths already delivered there stay delivered
    }
  }
  context.found = true;
  return FALSE;
}

bool ForwardToRunningInstances(const std::wstring& own_path, const std::deque<std::wstring>& paths) {
  ForwardContext context{own_path, &paths, false};
  ::EnumWindows(ForwardToRunningInstance, reinterpret_cast<LPARAM>(&context));
  // EnumWindows also returns FALSE when the callback stops it, so its own result cannot tell
  // success.
  return context.found;
}

std::optional<std::wstring> AcceptOpenPath(const COPYDATASTRUCT* data) {
  if (data == nullptr || data->dwData != kCopyDataOpenPath || data->lpData == nullptr ||
      data->cbData < kMinPathBytes || data->cbData > kMaxPathBytes || data->cbData % 2 != 0) {
    return std::nullopt;
  }
  const auto* text = static_cast<const wchar_t*>(data->lpData);
  const std::size_t count = data->cbData / sizeof(wchar_t);
  // The minimum size guarantees at least two characters here, so the index is valid.
  if (text[count - 1] != L'\0') return std::nullopt;
  std::wstring path(text, count - 1);
  // The file check stops at an inner zero but the suffix check does not: "C:\a.txt", a zero and
  // ".md" would pass as a document.
  if (path.find(L'\0') != std::wstring::npos) return std::nullopt;
  if (!IsAbsolutePath(path) || !IsOpenableDocument(path)) return std::nullopt;
  return path;
}

void InstanceMutex::Acquire(const std::wstring& name, DWORD wait_ms) {
  // A repeated call must not lose the handle already held.
  Release();
  HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name.c_str());
  if (mutex == nullptr) return;
  const DWORD waited = ::WaitForSingleObject(mutex, wait_ms);
  // An abandoned wait also grants ownership; after a time-out the handle is closed and owned()
  // stays false.
  if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
    handle_ = mutex;
  } else {
    ::CloseHandle(mutex);
  }
}

// Must run on the thread that called Acquire, because a mutex belongs to the thread that waited
// for it.
void InstanceMutex::Release() {
  if (handle_ == nullptr) return;
  ::ReleaseMutex(handle_);
  ::CloseHandle(handle_);
  handle_ = nullptr;
}

}  // namespace rovuqx::shell
