/*
 * Looks up a name in a zip archive and gives back its whole bytes, with an entity tag and media
 * type for the HTTP answer. PageArchive::member() checks the archive's size and change time first,
 * then its map, and calls read_member() only for a name not yet kept. The map and the state it
 * belongs to change together under one mutex.
 */
#include "platform/server/pak.h"

#include <zip.h>

#include <map>
#include <memory>

#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"

namespace rovuqx::server {

std::optional<std::string> read_member(const std::filesystem::path& archive, const std::string& name) {
  int error = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> zip(zip_open(files::utf8(archive).c_str(), ZIP_RDONLY, &error), zip_discard);
  if (!zip) throw OSError("无法读取网页资源包：" + files::utf8(archive));
  zip_stat_t stat;
  zip_stat_init(&stat);
  // A member whose size is not recorded counts as absent, since the size fixes the buffer below.
  if (zip_stat(zip.get(), name.c_str(), ZIP_FL_ENC_UTF_8, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) return std::nullopt;
  // Declared after `zip`, so it is closed before the archive it reads from.
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(zip.get(), stat.index, 0), zip_fclose);
  if (!file) throw OSError("无法读取网页资源包中的文件：" + name);
  std::string bytes(stat.size, '\0');
  zip_uint64_t done = 0;
  // One read may return less than asked. Zero before the full size is an error, or the loop would
  // never end; an empty member skips it and yields "".
  while (done < stat.size) {
    const zip_int64_t n = zip_fread(file.get(), bytes.data() + done, stat.size - done);
    if (n <= 0) throw OSError("无法读取网页资源包中的文件：" + name);
    done += static_cast<zip_uint64_t>(n);
  }
  return bytes;
}

PageArchive::PageArchive(std::filesystem::path archive) : archive_(std::move(archive)) {}

std::optional<ArchiveMember> PageArchive::member(const std::string& name) {
  std::error_code error;
  // Taken before the member is read: if the archive is replaced in between, the new bytes are kept
  // under the old state and dropped at the next call.
  const std::uintmax_t size = std::filesystem::file_size(archive_, error);
  std::filesystem::file_time_type changed;
  if (!error) changed = std::filesystem::last_write_time(archive_, error);
  if (error) throw OSError("无法读取网页资源包：" + files::utf8(archive_));
  const std::lock_guard<std::mutex> lock(mutex_);
  if (state_ != std::make_pair(size, changed)) {
    members_.clear();
    state_ = std::make_pair(size, changed);
  }
  if (const auto it = members_.find(name); it != members_.end()) return it->second;
  // Inflated with the mutex held, so simultaneous requests for one member read it once.
  std::optional<std::string> bytes = read_member(archive_, name);
  if (!bytes) return std::nullopt;
  ArchiveMember member;
  member.etag = "\"" + hash::sha256_hex(*bytes).substr(0, 32) + "\"";
  member.bytes = std::make_shared<const std::string>(std::move(*bytes));
  return members_.emplace(name, std::move(member)).first->second;
}

bool etag_matches(std::string_view if_none_match, std::string_view etag) {
  for (const std::string& listed : text::split(if_none_match, ",")) {
    std::string tag = text::strip(listed);
    // `W/"ab", "cd"` is compared as `"ab"` and then `"cd"`, quotes included.
    if (tag.starts_with("W/")) tag.erase(0, 2);
    if (tag == "*" || tag == etag) return true;
  }
  return false;
}

std::string media_type(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"}, {".md", "text/markdown; charset=utf-8"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".pdf", "application/pdf"},
  };
  // The last dot counts, in any letter case: "x.min.JS" is looked up as ".js".
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const auto it = types.find(text::ascii_lower(name.substr(dot)));
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace rovuqx::server
