#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>

#include "base/errors.h"
#include "base/hash.h"
#include "base/text.h"

namespace rovuqx::files {

namespace {

using FaultHook = std::function<void(std::string_view, const fs::path&)>;

std::mutex& hook_mutex() {
  static std::mutex m;
  return m;
}

FaultHook& hook_slot() {
  static FaultHook hook;
  return hook;
}

void run_hook(std::string_view step, const fs::path& target) {
  FaultHook hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = hook_slot();
  }
  if (hook) hook(step, target);
}

std::string error_text(int error) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  return ::strerror_r(error, buffer, sizeof buffer);
}

[[noreturn]] void write_failed(const fs::path& path, const std::string& reason) {
  throw OSError("无法写入文件：" + path.string() + "（" + reason + "）");
}

[[noreturn]] void read_failed(const fs::path& path, int error) {
  if (error == ENOENT) throw FileNotFoundError("文件不存在：" + path.string());
  throw OSError("无法读取文件：" + path.string() + "（" + error_text(error) + "）");
}

// Distinguishes a real system failure (errno text) from an injected one (the hook's text).
struct StepFailure {
  std::string reason;
};

void step(std::string_view name, const fs::path& target) {
  try {
    run_hook(name, target);
  } catch (const std::exception& e) {
    throw StepFailure{e.what()};
  }
}

void write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw StepFailure{error_text(errno)};
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void fsync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder we cannot open for reading still got the rename; its entry reaches the disk with
  // the file system's next commit.
  if (fd < 0) return;
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc < 0 && errno == EINTR);
  int error = errno;
  ::close(fd);
  if (rc < 0 && error != EINVAL && error != ENOTSUP && error != EROFS) {
    throw StepFailure{error_text(error)};
  }
}

// --- Path.resolve(strict=False), following posixpath.realpath step by step ----------------

std::string join(const std::string& a, const std::string& b) {
  if (!b.empty() && b.front() == '/') return b;
  if (a.empty() || a.back() == '/') return a + b;
  return a + "/" + b;
}

// posixpath.split: (head without trailing slashes unless it is all slashes, tail).
std::pair<std::string, std::string> split(const std::string& path) {
  std::size_t i = path.rfind('/');
  std::size_t cut = i == std::string::npos ? 0 : i + 1;
  std::string head = path.substr(0, cut);
  std::string tail = path.substr(cut);
  if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
    while (!head.empty() && head.back() == '/') head.pop_back();
  }
  return {head, tail};
}

struct Joined {
  std::string path;
  bool ok;
};

Joined join_real(std::string path, std::string rest, std::map<std::string, std::optional<std::string>>& seen) {
  if (!rest.empty() && rest.front() == '/') {
    rest.erase(0, 1);
    path = "/";
  }
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string name = rest.substr(0, slash);
    rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!path.empty()) {
        auto [head, tail] = split(path);
        path = head;
        if (tail == "..") path = join(join(path, ".."), "..");
      } else {
        path = "..";
      }
      continue;
    }
    std::string newpath = join(path, name);
    struct stat st;
    bool is_link = ::lstat(newpath.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    if (!is_link) {
      path = newpath;
      continue;
    }
    auto known = seen.find(newpath);
    if (known != seen.end()) {
      if (known->second) {
        path = *known->second;
        continue;
      }
      // A symlink loop: keep what is resolved and the rest as written.
      return {join(newpath, rest), false};
    }
    std::string target(4096, '\0');
    ssize_t n;
    for (;;) {
      n = ::readlink(newpath.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) < target.size()) break;
      target.resize(target.size() * 2);
    }
    if (n < 0) {
      path = newpath;
      continue;
    }
    target.resize(static_cast<std::size_t>(n));
    seen[newpath] = std::nullopt;
    Joined inner = join_real(path, target, seen);
    path = inner.path;
    if (!inner.ok) return {join(path, rest), false};
    seen[newpath] = path;
  }
  return {path, true};
}

// posixpath.normpath for an absolute path.
std::string normalize_absolute(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string name = path.substr(i, j - i);
    i = j + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(name));
  }
  std::string out;
  for (const auto& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

}  // namespace

void atomic_text(const fs::path& path, std::string_view text) {
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const std::string name = path.filename().string();

  // Replacing a file keeps its permission bits (a private 0600 file stays private); a new file
  // gets 0666 less the umask, which open() applies.
  std::optional<mode_t> keep_mode;
  struct stat target_stat;
  if (::stat(path.c_str(), &target_stat) == 0 && S_ISREG(target_stat.st_mode)) {
    keep_mode = target_stat.st_mode & 07777;
  }

  fs::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = folder / (name + "." + hash::random_hex(8) + ".tmp");
    do {
      fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) write_failed(path, error_text(errno));
  }
  if (fd < 0) write_failed(path, error_text(EEXIST));

  try {
    if (keep_mode && ::fchmod(fd, *keep_mode) != 0) throw StepFailure{error_text(errno)};
    step("write", path);
    write_all(fd, text);
    step("fsync", path);
    int rc;
    do {
      rc = ::fsync(fd);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) throw StepFailure{error_text(errno)};
    rc = ::close(fd);
    fd = -1;
    if (rc < 0 && errno != EINTR) throw StepFailure{error_text(errno)};
    step("rename", path);
    if (::rename(temp.c_str(), path.c_str()) != 0) throw StepFailure{error_text(errno)};
  } catch (const StepFailure& failure) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    write_failed(path, failure.reason);
  }
  try {
    fsync_folder(folder);
  } catch (const StepFailure& failure) {
    write_failed(path, failure.reason);
  }
}

void atomic_json(const fs::path& path, const Json& data) {
  json::DumpOptions options;
  options.indent = 2;
  options.ensure_ascii = false;
  atomic_text(path, json::dumps(data, options) + "\n");
}

std::string read_bytes(const fs::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) read_failed(path, errno);
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      read_failed(path, error);
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string read_text(const fs::path& path, json::Bom bom) {
  std::string bytes = read_bytes(path);
  if (bom == json::Bom::Optional && bytes.starts_with("\xEF\xBB\xBF")) bytes.erase(0, 3);
  if (!text::valid_utf8(bytes)) throw ValueError("文件不是有效的 UTF-8 文本：" + path.string());
  return bytes;
}

Json read_json(const fs::path& path, json::Bom bom) {
  return json::parse_text(read_text(path, bom), bom);
}

fs::path resolve(const fs::path& path) {
  std::map<std::string, std::optional<std::string>> seen;
  std::string resolved = join_real("", path.string(), seen).path;
  if (resolved.empty() || resolved.front() != '/') {
    resolved = join(fs::current_path().string(), resolved);
  }
  return fs::path(normalize_absolute(resolved));
}

bool is_within(const fs::path& path, const fs::path& base) {
  fs::path p = resolve(path);
  fs::path b = resolve(base);
  auto pi = p.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++pi) {
    if (pi == p.end() || *pi != *bi) return false;
  }
  return true;
}

fs::path make_private_folder(const fs::path& dir_in) {
  fs::path dir = dir_in.lexically_normal();
  if (!dir.has_filename() && dir.has_parent_path()) dir = dir.parent_path();
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return dir;
  if (dir.has_parent_path()) {
    fs::create_directories(dir.parent_path(), ec);
    if (ec) throw OSError("无法创建私有文件夹：" + dir.string() + "（" + ec.message() + "）");
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw OSError("无法创建私有文件夹：" + dir.string() + "（" + std::strerror(errno) + "）");
  return dir;
}

fs::path keep_copy(const fs::path& path) {
  const std::time_t now = std::time(nullptr);
  std::tm parts{};
  ::localtime_r(&now, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
  fs::path copy = path;
  copy += std::string(".bad-") + stamp + "-" + hash::random_hex(2);
  std::error_code ec;
  fs::copy_file(path, copy, fs::copy_options::none, ec);
  if (ec) throw OSError("无法保留原文件的副本：" + copy.string() + "（" + ec.message() + "）");
  return copy;
}

namespace testing {
void set_fault_hook(std::function<void(std::string_view step, const fs::path& target)> hook) {
  std::lock_guard lock(hook_mutex());
  hook_slot() = std::move(hook);
}
}  // namespace testing

}  // namespace rovuqx::files
