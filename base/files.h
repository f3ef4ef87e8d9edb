// Whole-file reads and atomic whole-file replacement.
//
// atomic_text/atomic_json write a temporary file `<name>.<16 hex digits>.tmp` in the target's
// folder, flush and fsync it, then rename it over the target: a reader in another process sees the
// old or the new content, never a partial file. On any failure the target is untouched, the
// temporary file is removed and OSError is raised. The folder must exist. Without a mode, a new
// file gets 0666 less the umask and a replaced file keeps its permission bits (a private 0600 file
// stays private). With a mode, the temporary file has exactly those bits (the umask does not apply)
// before the first byte is written, so the file never exists under its name with wider ones.
// A crash between the two steps leaves the temporary file: sweep_temporaries() removes it later.
// WriteOptions::sync off skips both fsyncs (the file's and its folder's) for bulk output that can
// be made again; the write is still a temporary file and a rename, so a crash of the process never
// leaves a half file under the target's name, and only a power loss may lose the new file or
// leave it empty. Settings, state and cache files keep the fsync. Thread-safe.
//
// The OS parts are in files_posix.cpp and files_win32.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace rovuqx::files {

namespace fs = std::filesystem;

// A path from UTF-8 text, and a path as UTF-8 text (for messages, records and names compared as
// text). On POSIX the bytes stay as they are; on Windows they go through the wide form, since
// path's own narrow conversions there use the ANSI code page and lose what it cannot spell.
fs::path path_from_utf8(std::string_view text);
std::string utf8(const fs::path& path);

#ifdef _WIN32
// The user's local application data folder (the known folder LocalAppData, %LOCALAPPDATA%), or
// none when the system gives none.
std::optional<fs::path> local_app_data();
#endif

// 0600: the bits of keys, profiles and the other files that are the user's alone.
inline constexpr fs::perms kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;
// 0666: what an ordinary new file asks for; the umask takes its share.
inline constexpr fs::perms kSharedFile =
    kPrivateFile | fs::perms::group_read | fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;

// How an atomic write reaches the disk.
struct WriteOptions {
  std::optional<fs::perms> mode = std::nullopt;  // the file's exact bits from the first byte; none: as above
  bool sync = true;                              // fsync the file before the rename and its folder after it
};

void atomic_text(const fs::path& path, std::string_view text, std::optional<fs::perms> mode = std::nullopt);
void atomic_text(const fs::path& path, std::string_view text, const WriteOptions& options);
// The record as UTF-8 JSON without a byte-order mark (indented by 2, non-ASCII kept).
void atomic_json(const fs::path& path, const Json& data, std::optional<fs::perms> mode = std::nullopt);
// The bytes atomic_json writes for `data`.
std::string json_text(const Json& data);

// Copies the file `from` whole to `to` the way atomic_text writes: a temporary file in `to`'s
// folder gets the bytes, `from`'s permission bits (or `options.mode`, exactly) and its last-write
// time, then is renamed over `to`. A reader or a crash never sees a partial `to`, and a link named
// `to` is replaced, never written through. `options.sync` as for atomic_text. Failures raise
// OSError naming both files (FileNotFoundError when `from` is missing); `to` is then untouched and
// no temporary file is left.
void copy_whole(const fs::path& from, const fs::path& to, const WriteOptions& options = {});

// Whether `name` (a file name, no folder) is one that atomic writes give their temporary files.
bool is_temporary_name(std::string_view name);

// Removes what interrupted atomic writes left in `folder` (not below it): regular files named
// like their temporary files, last modified more than `older_than` before the wall time of
// clock::current(), and at any age those whose target's name (the temporary's name without its
// suffix) `at_once` accepts: the folder's owner knows that no write of those names is on its way.
// Nothing else is touched. Returns the removed files in name order. A missing folder has none;
// any other failure raises OSError naming the folder or file.
std::vector<fs::path> sweep_temporaries(const fs::path& folder, std::chrono::seconds older_than,
                                        const std::function<bool(std::string_view)>& at_once = {});

// A file made by create_new(), open for writing; closed when destroyed. Move-only.
class NewFile {
 public:
  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&& other) noexcept;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  ~NewFile();

  const fs::path& path() const { return path_; }
  // Writes every byte; OSError naming the file on failure.
  void write(std::string_view bytes);
  // Flushes the content to the disk (fsync).
  void sync();
  // Closes now, reporting a failure as OSError; the destructor closes silently.
  void close();

 private:
  friend std::optional<NewFile> create_new(const fs::path& path, fs::perms mode);
  NewFile(std::intptr_t handle, fs::path path) : handle_(handle), path_(std::move(path)) {}
  std::intptr_t handle_ = -1;  // the file descriptor
  fs::path path_;
};

// Creates `path` only when nothing is there under that name (not even a dangling link), with
// exactly the permission bits `mode` from the start. None when the name is taken; any other
// failure raises OSError naming the file, and leaves no file behind. Claiming a name this way is
// safe between processes: exactly one of them gets the file.
std::optional<NewFile> create_new(const fs::path& path, fs::perms mode);

// Whether a read follows a link at the file's own name. Refuse reads only a regular file that is
// itself no link (opened without following one, then checked on the open file, so nothing can be
// swapped in between): a folder's documents are read under their own names, never through a
// link planted there to a file elsewhere. Links in the folders above are followed either way.
enum class Links { Follow, Refuse };

// The whole file's bytes. A missing file raises FileNotFoundError, other failures OSError; both
// name the path. With Links::Refuse a link, folder, pipe or device raises ValueError (400)
// "不是普通文件，已拒绝读取：<path>".
std::string read_bytes(const fs::path& path, Links links = Links::Follow);
// The file as UTF-8 text; with Bom::Optional a leading byte-order mark is dropped. Invalid UTF-8
// raises ValueError.
std::string read_text(const fs::path& path, json::Bom bom, Links links = Links::Follow);
// read_text + json::parse_text.
Json read_json(const fs::path& path, json::Bom bom, Links links = Links::Follow);

// Python's Path.resolve(strict=False): absolute, "." and ".." removed, symlinks resolved as far as
// the path exists, the rest appended lexically. Never throws for a missing path.
fs::path resolve(const fs::path& path);

// True when `path` is `base` or lies below it, both resolved.
bool is_within(const fs::path& path, const fs::path& base);

// The blob store (models--<org>--<name>/blobs) of the hub-cache repository whose snapshot holds
// `path` (a revision folder models--<org>--<name>/snapshots/<revision> or anything below it), or
// nothing. Lexical: the caller passes a resolved path. A snapshot's files are links into this
// store, so a link that resolves into it is still the model's own file.
std::optional<fs::path> hub_blob_store(const fs::path& path);

// Creates `dir` (and missing parents) with the folder itself 0700, for keys, profiles and other
// private files. An existing folder is taken only when it is this user's own, no link and
// writable by no one else (a folder someone else made in a shared place, such as the temporary
// folder, could hold their links or be read by them); its bits are left as they are. Returns the
// folder, lexically normalised. Failures and refusals raise OSError naming the folder.
fs::path make_private_folder(const fs::path& dir);

// Copies an unusable file byte for byte to `<path>.bad-<YYYYmmdd-HHMMSS>-<4 hex>` beside it, before
// a reset replaces it, and returns the copy's path. Failures raise OSError naming the copy.
fs::path keep_copy(const fs::path& path);

// --- Status, folders and single files --------------------------------------------------------
// The OSError of each call below names the path and the system's reason, which is also its
// cause(); `what` is the caller's name for the thing ("文件夹", "密钥文件", ...), so that a module
// keeps its own wording.

// What the status of a file says, links followed.
struct Stamp {
  bool regular = false;       // a regular file: no folder, pipe, socket or device
  std::uint64_t bytes = 0;    // its size
  std::int64_t mtime_ns = 0;  // its last modification, in nanoseconds since 1970-01-01 UTC
  // Which file it is (device and inode): a file replaced by an atomic write is another file, even
  // with the same size within one tick of the file system's clock.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const Stamp&) const = default;
};

// The status of what `path` names: none when nothing is there (or a part of the path is no
// folder); any other failure raises OSError "无法访问文件：<path>（<reason>）".
std::optional<Stamp> stamp(const fs::path& path);
// True when something is at `path`, links followed; failures as for stamp().
bool present(const fs::path& path);
// True when `path` is a regular file, links followed; false for anything else, and when it
// cannot be examined.
bool is_regular(const fs::path& path) noexcept;
// True when `path` itself is a regular file, not a link to one; false otherwise.
bool is_regular_here(const fs::path& path) noexcept;

// True when this process may make and remove entries in the folder `dir` (write and search
// permission, as the system judges them for this user); false for anything else.
bool may_write_in(const fs::path& dir) noexcept;

// Creates the folder `dir` with its missing parents; one that exists is no failure. A failure
// raises OSError "无法创建<what>：<dir>（<reason>）".
void make_folders(const fs::path& dir, std::string_view what = "文件夹");

// Creates an empty file at `path` (its bits `mode` less the umask) unless something is there
// already, which stays as it is. A failure raises OSError "无法创建<what>：<path>（<reason>）".
void ensure_file(const fs::path& path, fs::perms mode = kSharedFile, std::string_view what = "文件");

// Removes the file `path`: true when it did, false when nothing was there (or a part of the path
// is no folder). A failure raises OSError "无法删除<what>：<path>（<reason>）".
bool remove_file(const fs::path& path, std::string_view what = "文件");

// Removes `path` and everything under it, links themselves and never what they point to; nothing
// there is no failure. Gives the first failure and stops there, where std::filesystem::remove_all
// of mingw-w64's library never returns while a file under the folder is pending deletion (deleted
// but still open in another process, as a just-ended child's log can be).
std::error_code remove_tree(const fs::path& path) noexcept;

// Creates `path` holding exactly `bytes` with exactly the bits `mode`, and only when nothing is
// there under that name: the bytes are written and synced under a temporary name beside it,
// which is then linked into place (renamed without replacing where the file system has no hard
// links), and the folder synced. Another process finds no file or the whole one, never a part;
// a crash leaves at most a temporary file that sweep_temporaries() removes. False when the name
// was taken (the file there is left as it is). Failures raise OSError "无法创建<what>：<path>（…）"
// (a failed write of the temporary file: "无法写入文件：<temporary>（…）").
bool create_whole(const fs::path& path, std::string_view bytes, fs::perms mode, std::string_view what = "文件");

// Reads at most `buffer.size()` bytes from the start of the file into `buffer`, with no copy
// elsewhere (for key material that the caller wipes), and returns how many came: fewer only at
// the end of the file. None when the file is missing; other failures raise OSError
// "无法读取<what>：<path>（<reason>）".
std::optional<std::size_t> read_prefix(const fs::path& path, std::span<char> buffer, std::string_view what = "文件");

// A fresh temporary name beside `target`, named as atomic writes name theirs (is_temporary_name),
// for a writer of its own that claims it with create_new() and renames it into place: a crash's
// leftover is then swept like one of theirs.
fs::path temporary_path(const fs::path& target);

namespace testing {
// Fault injection for tests: called before each step of an atomic write ("write", "fsync",
// "rename") with the target path; throwing from it makes that step fail. Empty: no faults.
void set_fault_hook(std::function<void(std::string_view step, const fs::path& target)> hook);
}  // namespace testing

}  // namespace rovuqx::files
