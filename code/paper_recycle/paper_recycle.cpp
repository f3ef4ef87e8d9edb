/*
 * Looks for an earlier English conversion that can be used again for the same PDF. english_for_pdf
 * first sorts out entries by path and by the presence of four files, which needs no hashing.
 * check_entry then compares english-ready.json with the files as they are now, by page range,
 * flags and SHA-256 digests. A null from it, or an OSError or ValueError raised in it, sends the
 * search on to the next entry.
 */
#include "code/paper_recycle/paper_recycle.h"

#include <map>
#include <optional>

#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/py.h"
#include "base/rx.h"
#include "base/text.h"

namespace rovuqx::paper_recycle {

namespace fs = std::filesystem;

namespace {

// Absolute with symbolic links resolved as far as the path exists.
fs::path resolved(const fs::path& path) {
  // The error_code overloads report failure without throwing, and each failure falls back to a
  // less resolved path. Both sides of a path comparison must pass through here, or a link and its
  // target would not match.
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) return path;
  fs::path result = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : result;
}

bool is_int(const Json& value) { return value.is_number_integer(); }

// The checks of steps after the file tests; nothing when the entry is not reusable.
Json check_entry(const Json& entry, const fs::path& source, const fs::path& internal_dir, const fs::path& public_dir,
                 std::optional<std::string>& source_digest, const LegacyHeading& legacy_heading) {
  const fs::path public_doc = public_dir / "paper.en.md";
  const fs::path internal_md = internal_dir / "paper.en.md";
  const Json ready = files::read_json(internal_dir / "english-ready.json", json::Bom::Forbidden);
  if (!ready.is_object()) return nullptr;
  // Compared with JSON true itself, so 1 or "true" does not pass.
  if (!(json::get(ready, "ready") == Json(true))) return nullptr;
  const Json& recorded_source = json::get(ready, "source");
  if (!recorded_source.is_string() || resolved(files::path_from_utf8(recorded_source.get<std::string>())) != source) return nullptr;
  const Json& markdown = json::get(ready, "markdown");
  if (!markdown.is_string() || resolved(files::path_from_utf8(markdown.get<std::string>())) != resolved(internal_md)) return nullptr;
  const Json& pages = json::get(ready, "document_pages");
  if (!is_int(pages) || pages.get<std::int64_t>() < 1) return nullptr;
  // The range must be the whole document: with 10 document pages, start 1, end 10 and pages 10.
  // The integer test comes first because JSON comparison would accept 10.0 as equal to 10.
  for (const auto& [key, want] : {std::pair{"start", Json(1)}, std::pair{"end", pages}, std::pair{"pages", pages}}) {
    if (!is_int(json::get(ready, key)) || json::get(ready, key) != want) return nullptr;
  }
  if (py::truthy(json::get(ready, "snapshot"))) return nullptr;
  // Only a non-empty list refuses the entry; a value of another type does not.
  const Json& review = json::get(ready, "source_review_pages");
  if (review.is_array() && !review.empty()) return nullptr;
  if (json::get(ready, "public_sha256") != Json(hash::sha256_file_hex(public_doc))) return nullptr;
  // Filled on first need and kept by the caller, so later entries reuse the digest.
  if (!source_digest) source_digest = hash::sha256_file_hex(source);
  if (json::get(ready, "sha256") != Json(hash::sha256_file_hex(internal_md))) return nullptr;
  // The conversion keeps a copy of its PDF under the same file name; equal digests show that the
  // source has not changed since.
  if (*source_digest != hash::sha256_file_hex(internal_dir / source.filename())) return nullptr;

  const std::string text = files::read_text(public_doc, json::Bom::Optional);
  // A true answer from the callback means the heading is still a makeshift one, so the entry is
  // refused. An empty callback skips the question.
  if (!py::truthy(json::get(ready, "printed_title_checked")) && legacy_heading &&
      legacy_heading(text, files::utf8(source.stem()))) {
    return nullptr;
  }
  // The 64 hex digits in an image's name are its expected digest; an optional suffix such as -2 is
  // not part of it.
  static const rx::Regex image_link(R"(QX_Picture/[a-f0-9]{64}(?:-\d+)?\.(?:png|jpg|gif|webp)\b)");
  std::map<std::string, bool> seen;
  for (const rx::Match& m : image_link.finditer(text)) {
    const std::string link(m.group());
    // An image linked several times is hashed once.
    if (seen.count(link)) continue;
    seen[link] = true;
    const fs::path file = public_dir / files::path_from_utf8(link);
    if (!files::is_regular(file) ||
        hash::sha256_file_hex(file) != link.substr(std::string_view("QX_Picture/").size(), 64)) {
      return nullptr;
    }
  }
  return Json{{"document", files::utf8(fs::absolute(public_doc))}, {"text", text}, {"id", json::get(entry, "id")},
              {"verified", true}};
}

}  // namespace

Json english_for_pdf(const Json& entries, const fs::path& source_path, const LegacyHeading& legacy_heading) {
  // Resolving comes first, so the extension and file name tested are those of a link's target, not
  // of the link.
  const fs::path source = resolved(source_path);
  if (text::ascii_lower(files::utf8(source.extension())) != ".pdf" || !files::is_regular(source)) return nullptr;
  if (!entries.is_array()) return nullptr;
  std::optional<std::string> source_digest;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const Json& entry = *it;
    if (!entry.is_object()) continue;
    std::string pdf = json::text_or_empty(entry, "original_pdf");
    // original_pdf takes precedence; source is read only when that is empty.
    if (pdf.empty()) pdf = json::text_or_empty(entry, "source");
    if (pdf.empty() || resolved(files::path_from_utf8(pdf)) != source) continue;
    const std::string internal_text = json::text_or_empty(entry, "internal");
    const std::string public_text = json::text_or_empty(entry, "public");
    if (internal_text.empty() || public_text.empty()) continue;
    const fs::path internal_dir = resolved(files::path_from_utf8(internal_text)), public_dir = resolved(files::path_from_utf8(public_text));
    if (!files::is_regular(public_dir / "paper.en.md") || !files::is_regular(internal_dir / "english-ready.json") ||
        !files::is_regular(internal_dir / "paper.en.md") || !files::is_regular(internal_dir / source.filename())) {
      continue;
    }
    // One damaged record must not end the search, so these two error types count as a refusal.
    // Other exceptions reach the caller.
    try {
      Json found = check_entry(entry, source, internal_dir, public_dir, source_digest, legacy_heading);
      if (!found.is_null()) return found;
    } catch (const OSError&) {
    } catch (const ValueError&) {
    }
  }
  return nullptr;
}

}  // namespace rovuqx::paper_recycle
