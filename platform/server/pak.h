// The web page's resources: members of the zip archive resources/ui.pak.
//
// read_member() opens the archive, reads one member whole and closes it again. Thread-safe.
//
// PageArchive keeps the members it has inflated (the page asks for its MathJax bundle on every
// load), each with an entity tag of its bytes, and drops them all once the archive's size or time
// of last change differ from those it read them under, so that a rebuilt archive is served at once.
// The archive is looked at on every request: one that is gone raises as read_member() does, never
// serving what was kept. It holds at most the archive's members inflated; an absent member is
// looked up again each time. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace rovuqx::server {

// The member's bytes; nothing when the archive has no such member. An archive that is missing or
// cannot be read raises OSError naming it.
std::optional<std::string> read_member(const std::filesystem::path& archive, const std::string& name);

// The media type served for a file name, by its extension ("application/octet-stream" when unknown).
std::string media_type(std::string_view name);

// One member as served.
struct ArchiveMember {
  std::shared_ptr<const std::string> bytes;
  std::string etag;  // quoted, from the member's SHA-256: "\"<32 hex digits>\""
};

class PageArchive {
 public:
  explicit PageArchive(std::filesystem::path archive);

  // The member, inflated at most once per state of the archive; nothing when there is none.
  // Errors as read_member().
  std::optional<ArchiveMember> member(const std::string& name);

 private:
  std::filesystem::path archive_;
  std::mutex mutex_;
  std::optional<std::pair<std::uintmax_t, std::filesystem::file_time_type>> state_;  // size, last change
  std::map<std::string, ArchiveMember, std::less<>> members_;
};

// Whether an If-None-Match header value names `etag` (a list of tags, weak ones compared by their
// opaque part, or "*").
bool etag_matches(std::string_view if_none_match, std::string_view etag);

}  // namespace rovuqx::server
