// The OS side of base/files.h on POSIX: descriptors, fsync, rename, permission bits, links.
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/files_internal.h"

namespace rovuqx::files {

// Carries out file operations through direct system calls and turns their errno values into
// exceptions that name the path and the reason. Whole-file writes meet in
// replace_through_temporary: atomic_text and copy_whole hand it a callback that fills the
// temporary and one that reports failure. The low-level steps throw StepFailure, which the callers
// translate before it leaves the public functions. A NewFile owns its descriptor, and create_whole
// uses one to publish a finished file without replacing an existing name. Path resolution runs
// apart from this, from join_real to normalize_absolute.
fs::path path_from_utf8(std::string_view text) { return fs::path(std::string(text)); }

std::string utf8(const fs::path& path) { return path.string(); }

namespace {

using detail::step;
using detail::StepFailure;

[[noreturn]] void write_failed(const fs::path& path, const std::string& reason) {
  throw OSError("无法写入文件：" + path.string() + "（" + reason + "）");
}

// Takes the error by value because a caller may have to close a descriptor first, which can
// overwrite errno.
[[noreturn]] void read_failed(const fs::path& path, int error) {
  if (error == ENOENT) throw FileNotFoundError("文件不存在：" + path.string());
  throw OSError("无法读取文件：" + path.string() + "（" + errno_text(error) + "）");
}

// Returns -1 with errno intact for the caller to judge. O_CLOEXEC keeps the descriptor out of
// programs started by exec, and `bits` matters only when O_CREAT is among the flags.
int open_retrying(const fs::path& path, int flags, mode_t bits) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, bits);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int fsync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// Throws StepFailure, so a caller outside replace_through_temporary has to translate it. Empty
// data makes no system call.
void write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw StepFailure{errno_text(errno)};
    }
    // write() may take less than asked: with 10 bytes left and 4 taken, the next round starts 4
    // bytes on and asks for 6.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

// Makes a changed folder entry durable; the fsync of the file itself does not promise that its
// name is on disk.
void fsync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder we cannot open for reading still got the rename; its entry reaches the disk with
  // the file system's next commit.
  if (fd < 0) return;
  const int rc = fsync_retrying(fd);
  // Saved before close(), which may set errno itself.
  const int error = errno;
  ::close(fd);
  // These errors say that the folder cannot be synced on this file system, not that data was lost,
  // so they count as done.
  if (rc < 0 && error != EINVAL && error != ENOTSUP && error != EROFS) {
    throw StepFailure{errno_text(error)};
  }
}

// --- Path.resolve(strict=False), following posixpath.realpath step by step ----------------

std::string join(const std::string& a, const std::string& b) {
  // An absolute `b` discards `a`: "/x" with "/y" gives "/y", while "/" with "b" gives "/b" without
  // a doubled slash.
  if (!b.empty() && b.front() == '/') return b;
  if (a.empty() || a.back() == '/') return a + b;
  return a + "/" + b;
}

// posixpath.split: (head without trailing slashes unless it is all slashes, tail).
std::pair<std::string, std::string> split(const std::string& path) {
  // "/a/b" splits into "/a" and "b", and "/a" into "/" and "a". Without a slash the head is empty.
  std::size_t i = path.rfind('/');
  std::size_t cut = i == std::string::npos ? 0 : i + 1;
  std::string head = path.substr(0, cut);
  std::string tail = path.substr(cut);
  if (!head.empty() && head.find_first_not_of('/') != std::string::npos) {
    while (!head.empty() && head.back() == '/') head.pop_back();
  }
  return {head, tail};
}

// `ok` turns false at a symlink loop. `path` then ends in unresolved text, and resolution must
// stop there.
struct Joined {
  std::string path;
  bool ok;
};

// Moves the components of `rest` one at a time onto `path`, which is already resolved; an empty
// `path` stands for the current folder. A link is resolved by recursion with its target as the new
// `rest`. `seen` is shared by the whole recursion: no value marks a link still being resolved, a
// value holds its finished result.
Joined join_real(std::string path, std::string rest, std::map<std::string, std::optional<std::string>>& seen) {
  // An absolute input or link target starts again from the root, whatever was resolved so far.
  if (!rest.empty() && rest.front() == '/') {
    rest.erase(0, 1);
    path = "/";
  }
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string name = rest.substr(0, slash);
    rest = slash == std::string::npos ? std::string() : rest.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    // Applied after links are resolved: if "a" links to "/x/y", "a/.." becomes "/x". A relative
    // path that has already climbed keeps climbing, so ".." followed by ".." becomes "../..", and
    // the root stays the root.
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
    // A failed lstat counts as no link, so components that do not exist are kept as written
    // instead of raising an error.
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
    // readlink neither terminates its result nor reports truncation. A result that fills the
    // buffer may be cut short, so 4096 bytes become 8192 and the link is read again.
    std::string target(4096, '\0');
    ssize_t n;
    for (;;) {
      n = ::readlink(newpath.c_str(), target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) < target.size()) break;
      target.resize(target.size() * 2);
    }
    // A link that can no longer be read is kept by name, like an ordinary component.
    if (n < 0) {
      path = newpath;
      continue;
    }
    target.resize(static_cast<std::size_t>(n));
    // Must be set before the recursion: a link to itself then finds this mark and stops, where it
    // would otherwise recurse without end.
    seen[newpath] = std::nullopt;
    Joined inner = join_real(path, target, seen);
    path = inner.path;
    // On a loop each level appends its own unread remainder, so the outermost result still
    // contains the whole path.
    if (!inner.ok) return {join(path, rest), false};
    seen[newpath] = path;
  }
  return {path, true};
}

// posixpath.normpath for an absolute path.
std::string normalize_absolute(const std::string& path) {
  std::vector<std::string> parts;
  std::size_t i = 0;
  // The bound includes the end of the string, so "/a/" yields one last empty name, which is
  // skipped; `i` then passes the size and the loop ends.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string name = path.substr(i, j - i);
    i = j + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      // At the root there is nothing to remove: "/../a" becomes "/a".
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

void atomic_text(const fs::path& path, std::string_view text, std::optional<fs::perms> mode) {
  atomic_text(path, text, WriteOptions{.mode = mode});
}

namespace {

// Writes `path` whole through a temporary file beside it: the temporary gets exactly `bits` (when
// given; else 0666 less the umask) before `fill(fd)` writes its content, then fsync (with `sync`),
// close, rename over `path` and the folder's fsync. Any failure removes the temporary and calls
// `fail` with the reason; `path` keeps what it held.
template <class Fill, class Fail>
void replace_through_temporary(const fs::path& path, std::optional<mode_t> bits, bool sync, Fill&& fill,
                               Fail&& fail) {
  // A bare file name has no parent, and fsync_folder needs a folder it can open.
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  fs::path temp;
  int fd = -1;
  // Only a name collision leads to another attempt. `fail` must throw: the code after each call
  // relies on not being reached.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    temp = detail::temporary_path(path);
    // Never created wider than the final bits, so nobody else can open it in between.
    fd = open_retrying(temp, O_WRONLY | O_CREAT | O_EXCL, bits ? *bits & 0777 : 0666);
    if (fd < 0 && errno != EEXIST) fail(errno_text(errno));
  }
  if (fd < 0) fail(errno_text(EEXIST));

  try {
    // The umask may have narrowed the bits given to open(), and the bits above 0777 were held back
    // there. Both are settled before any content is written.
    if (bits && ::fchmod(fd, *bits) != 0) throw StepFailure{errno_text(errno)};
    step("write", path);
    fill(fd);
    if (sync) {
      step("fsync", path);
      if (fsync_retrying(fd) < 0) throw StepFailure{errno_text(errno)};
    }
    // Closed before the rename, because some write errors surface only at close and must still
    // stop the replacement. Clearing `fd` keeps the handler below from closing the number twice.
    const int rc = ::close(fd);
    fd = -1;
    if (rc < 0 && errno != EINTR) throw StepFailure{errno_text(errno)};
    step("rename", path);
    if (::rename(temp.c_str(), path.c_str()) != 0) throw StepFailure{errno_text(errno)};
  } catch (const StepFailure& failure) {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    fail(failure.reason);
  }
  // Without `sync` the replacement is still atomic for readers, but nothing here forces it to
  // disk.
  if (!sync) return;
  try {
    // Kept out of the block above because the temporary's name is gone after the rename. `path`
    // already holds the new content when a failure is reported from here.
    fsync_folder(folder);
  } catch (const StepFailure& failure) {
    fail(failure.reason);
  }
}

}  // namespace

void atomic_text(const fs::path& path, std::string_view text, const WriteOptions& options) {
  // The bits the file ends with: the asked mode, or those of the file being replaced (a private
  // 0600 file stays private). A new file without a mode gets 0666 less the umask, which open()
  // applies.
  std::optional<mode_t> bits;
  struct stat target_stat;
  if (options.mode) {
    bits = static_cast<mode_t>(*options.mode) & 07777;
  } else if (::stat(path.c_str(), &target_stat) == 0 && S_ISREG(target_stat.st_mode)) {
    // Drops the file type and keeps the permission, set-id and sticky bits: 0100600 becomes 0600.
    // stat follows a link, so the bits come from its target, while the rename replaces the link
    // itself.
    bits = target_stat.st_mode & 07777;
  }
  replace_through_temporary(
      path, bits, options.sync, [&](int fd) { write_all(fd, text); },
      [&](const std::string& reason) { write_failed(path, reason); });
}

// The source is opened and checked before the temporary is made, so a missing or unsuitable source
// leaves `to` untouched. Unless a mode is asked for, the copy takes the source's bits.
void copy_whole(const fs::path& from, const fs::path& to, const WriteOptions& options) {
  auto failed = [&](const std::string& reason) {
    throw OSError("无法复制文件：" + from.string() + " → " + to.string() + "（" + reason + "）");
  };
  const int source = open_retrying(from, O_RDONLY, 0);
  if (source < 0) {
    if (errno == ENOENT) throw FileNotFoundError("文件不存在：" + from.string());
    failed(errno_text(errno));
  }
  // Closes the source on every way out, including the exceptions thrown by `failed`.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{source};
  // Asks the open descriptor, not the name, so type, bits and times belong to the very file that
  // is read.
  struct stat st;
  if (::fstat(source, &st) != 0) failed(errno_text(errno));
  if (!S_ISREG(st.st_mode)) failed("不是普通文件");
  const mode_t bits = options.mode ? static_cast<mode_t>(*options.mode) & 07777 : st.st_mode & 07777;
  replace_through_temporary(
      to, bits, options.sync,
      [&](int fd) {
        std::vector<char> buffer(1 << 20);
        for (;;) {
          const ssize_t n = ::read(source, buffer.data(), buffer.size());
          if (n < 0) {
            if (errno == EINTR) continue;
            throw StepFailure{errno_text(errno)};
          }
          if (n == 0) break;
          write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        }
        // Set after the last write, which would otherwise move the modification time to now.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(fd, times) != 0) throw StepFailure{errno_text(errno)};
      },
      failed);
}

std::string read_bytes(const fs::path& path, Links links) {
  const bool here = links == Links::Refuse;
  // Without following a link, and without waiting on a pipe's writer: the open file is checked.
  const int fd = open_retrying(path, O_RDONLY | (here ? O_NOFOLLOW | O_NONBLOCK : 0), 0);
  const auto refused = [&] { throw ValueError("不是普通文件，已拒绝读取：" + path.string(), 400); };
  // O_NOFOLLOW reports a link as the last component with ELOOP. Links in the folders above are
  // still followed.
  if (fd < 0 && here && errno == ELOOP) refused();
  if (fd < 0) read_failed(path, errno);
  std::string out;
  struct stat st;
  const bool known = ::fstat(fd, &st) == 0;
  // A file whose type cannot be learned is refused as well.
  if (here && !(known && S_ISREG(st.st_mode))) {
    ::close(fd);
    refused();
  }
  // Only a hint to avoid regrowth: the loop reads until the end, so a file that grows or reports
  // size 0 is still read whole.
  if (known && S_ISREG(st.st_mode) && st.st_size > 0) {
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

fs::path resolve(const fs::path& path) {
  std::map<std::string, std::optional<std::string>> seen;
  std::string resolved = join_real("", path.string(), seen).path;
  // Relative input stays relative until here: in "/w", "../x" becomes "/w/../x" and then "/x". An
  // empty path gives the current folder.
  if (resolved.empty() || resolved.front() != '/') {
    resolved = join(fs::current_path().string(), resolved);
  }
  return fs::path(normalize_absolute(resolved));
}

fs::path make_private_folder(const fs::path& dir_in) {
  fs::path dir = dir_in.lexically_normal();
  // A trailing slash leaves an empty file name, so "a/b/" is reduced to "a/b"; otherwise the
  // parent created below would be the private folder itself.
  if (!dir.has_filename() && dir.has_parent_path()) dir = dir.parent_path();
  std::error_code ec;
  if (dir.has_parent_path()) {
    // Parents get ordinary permissions; only the last folder is made private.
    fs::create_directories(dir.parent_path(), ec);
    if (ec) throw OSError("无法创建私有文件夹：" + dir.string() + "（" + error_text(ec) + "）");
  }
  // Success proves that this call made the folder, with no gap between a check and the creation.
  if (::mkdir(dir.c_str(), 0700) == 0) return dir;
  if (errno != EEXIST) throw OSError("无法创建私有文件夹：" + dir.string() + "（" + errno_text(errno) + "）");
  // Someone made it first: this user's own folder that no one else may write into, or none.
  struct stat st;
  // lstat shows a link as a link, so one that points to a suitable folder is refused too.
  if (::lstat(dir.c_str(), &st) != 0)
    throw OSError("无法创建私有文件夹：" + dir.string() + "（" + errno_text(errno) + "）");
  // Only write access by others counts: an existing 0755 folder is accepted, 0775 is refused.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    throw OSError("私有文件夹已被占用（是链接、不是文件夹、不属于当前用户或他人可写），已拒绝使用：" + dir.string());
  return dir;
}

fs::path keep_copy(const fs::path& path) {
  const std::time_t now = std::chrono::system_clock::to_time_t(clock::current().wall_now());
  std::tm parts{};
  ::localtime_r(&now, &parts);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
  fs::path copy = path;
  // Two random bytes add four hex digits, which tell apart copies made within the same second.
  copy += std::string(".bad-") + stamp + "-" + detail::unique_hex(2);
  std::error_code ec;
  // With no copy options an existing target is an error, so an earlier copy is not overwritten.
  fs::copy_file(path, copy, fs::copy_options::none, ec);
  if (ec) throw OSError("无法保留原文件的副本：" + copy.string() + "（" + error_text(ec) + "）");
  return copy;
}

// --- NewFile ---------------------------------------------------------------------------------

std::optional<NewFile> create_new(const fs::path& path, fs::perms mode) {
  const auto bits = static_cast<mode_t>(mode) & 07777;
  const int fd = open_retrying(path, O_WRONLY | O_CREAT | O_EXCL, bits & 0777);
  if (fd < 0) {
    // A taken name is an ordinary answer here, not an error; callers must check for it.
    if (errno == EEXIST) return std::nullopt;
    throw OSError("无法创建文件：" + path.string() + "（" + errno_text(errno) + "）");
  }
  // Exactly `mode`: the umask may have narrowed what open() gave.
  if (::fchmod(fd, bits) != 0) {
    // Saved before the cleanup can change errno. The new file is removed so that a failed creation
    // does not leave the name taken.
    const int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    throw OSError("无法创建文件：" + path.string() + "（" + errno_text(error) + "）");
  }
  return NewFile(fd, path);
}

NewFile::NewFile(NewFile&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) {
  // -1 means that no descriptor is owned. Without it both objects would close the same number,
  // which may by then belong to another file.
  other.handle_ = -1;
}

NewFile& NewFile::operator=(NewFile&& other) noexcept {
  // Moving an object onto itself would otherwise close its descriptor and then lose it.
  if (this != &other) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = -1;
  }
  return *this;
}

NewFile::~NewFile() {
  // A close error is dropped here, since a destructor should not throw; call close() first to
  // learn of it.
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void NewFile::write(std::string_view bytes) {
  if (handle_ < 0) write_failed(path_, "文件已关闭");
  try {
    write_all(static_cast<int>(handle_), bytes);
  } catch (const StepFailure& failure) {
    write_failed(path_, failure.reason);
  }
}

void NewFile::sync() {
  if (handle_ < 0) write_failed(path_, "文件已关闭");
  if (fsync_retrying(static_cast<int>(handle_)) < 0) write_failed(path_, errno_text(errno));
}

void NewFile::close() {
  if (handle_ < 0) return;
  // Ownership is given up before the close, so a failed close is not repeated by the destructor
  // and a second call does nothing.
  const int fd = static_cast<int>(std::exchange(handle_, -1));
  if (::close(fd) < 0 && errno != EINTR) write_failed(path_, errno_text(errno));
}

// --- Status, folders and single files ------------------------------------------------------

namespace {

// OSError "<action><what>：<path>（<reason>）", the reason as its cause.
OSError failure(std::string_view action, std::string_view what, const fs::path& path, const std::string& reason) {
  OSError error(std::string(action) + std::string(what) + "：" + path.string() + "（" + reason + "）");
  error.with_cause(reason);
  return error;
}

}  // namespace

// Follows links, so a dangling link counts as absent. ENOTDIR does too: a parent that is a file
// cannot contain the path. Other errors, such as denied access, throw.
std::optional<Stamp> stamp(const fs::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw failure("无法访问", "文件", path, errno_text(errno));
  }
  return Stamp{.regular = S_ISREG(st.st_mode),
               .bytes = static_cast<std::uint64_t>(st.st_size),
               .mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
               .device = static_cast<std::uint64_t>(st.st_dev),
               .inode = static_cast<std::uint64_t>(st.st_ino)};
}

bool present(const fs::path& path) { return stamp(path).has_value(); }

// Unlike present(), answers false on every error instead of throwing.
bool is_regular(const fs::path& path) noexcept {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A link is not followed, so a link to a regular file gives false.
bool is_regular_here(const fs::path& path) noexcept {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Adding an entry needs both write and search permission. access() judges by the real user id, not
// the effective one.
bool may_write_in(const fs::path& dir) noexcept { return ::access(dir.c_str(), W_OK | X_OK) == 0; }

void make_folders(const fs::path& dir, std::string_view what) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw failure("无法创建", what, dir, error_text(ec));
}

// Neither O_EXCL nor O_TRUNC is given, so an existing file keeps its content and bits, though it
// must be open to writing. For a new file the umask may narrow `mode`.
void ensure_file(const fs::path& path, fs::perms mode, std::string_view what) {
  const int fd = open_retrying(path, O_WRONLY | O_CREAT, static_cast<mode_t>(mode) & 0777);
  if (fd < 0) throw failure("无法创建", what, path, errno_text(errno));
  ::close(fd);
}

std::error_code remove_tree(const fs::path& path) noexcept {
  std::error_code ec;
  fs::remove_all(path, ec);
  return ec;
}

// False means there was nothing to remove; a link is removed itself, not its target.
bool remove_file(const fs::path& path, std::string_view what) {
  if (::unlink(path.c_str()) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  throw failure("无法删除", what, path, errno_text(errno));
}

bool create_whole(const fs::path& path, std::string_view bytes, fs::perms mode, std::string_view what) {
  const fs::path temp = temporary_path(path);
  std::optional<NewFile> file = create_new(temp, mode);
  // A collision on the temporary name says nothing about `path`, so it is an error and not a false
  // result.
  if (!file) throw failure("无法创建", what, path, errno_text(EEXIST));
  bool created = true;
  try {
    file->write(bytes);
    // Content is synced and closed before the name appears, so `path` never shows a partly written
    // file.
    file->sync();
    file->close();
    // link() fails when the name exists, which makes check and creation one step.
    if (::link(temp.c_str(), path.c_str()) != 0) {
      // Kept because renameat2 overwrites errno, and its failure is reported with the original
      // link error.
      const int link_error = errno;
      if (link_error == EEXIST) {
        created = false;
      } else if (link_error == EPERM || link_error == ENOTSUP || link_error == EOPNOTSUPP) {
        // File systems without hard links: an exclusive rename gives the same no-replace rule.
        if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
          if (errno != EEXIST) throw failure("无法创建", what, path, errno_text(link_error));
          created = false;
        }
      } else {
        throw failure("无法创建", what, path, errno_text(link_error));
      }
    }
  } catch (...) {
    // Closes the descriptor, if still open, before the temporary is removed.
    file.reset();
    ::unlink(temp.c_str());
    throw;
  }
  ::unlink(temp.c_str());
  // Only a new entry needs the folder synced. A failure here throws although `path` already exists
  // in full.
  if (created) {
    try {
      fsync_folder(path.parent_path().empty() ? fs::path(".") : path.parent_path());
    } catch (const StepFailure& step_failure) {
      throw failure("无法创建", what, path, step_failure.reason);
    }
  }
  return created;
}

// No value means the file is missing, while 0 means that nothing was read, as from an empty file.
std::optional<std::size_t> read_prefix(const fs::path& path, std::span<char> buffer, std::string_view what) {
  const int fd = open_retrying(path, O_RDONLY, 0);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    throw failure("无法读取", what, path, errno_text(errno));
  }
  std::size_t got = 0;
  int error = 0;
  // Repeats after short reads until the buffer is full or the file ends: 300 bytes read into a
  // buffer of 512 return 300.
  while (got < buffer.size()) {
    const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // Noted rather than thrown at once, so the descriptor is closed first.
    if (n < 0) error = errno;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (error != 0) throw failure("无法读取", what, path, errno_text(error));
  return got;
}

}  // namespace rovuqx::files
