// paper_recycle: reuse of an earlier verified English conversion of the same whole PDF.
//
// english_for_pdf(entries, source, legacy_heading) tries the library entries from the last to the
// first and returns {"document", "text", "id", "verified": true} for the first whose English is
// final (its english-ready.json), covers the whole PDF, has no page left for a check against the
// source, was made from a byte-identical PDF copy, and whose English files and linked
// QX_Picture/ images still have the digests recorded for them; null when none does. It only
// reads files. A source that is not an existing PDF file gives null; a failure while checking one
// entry skips that entry. The source is hashed at most once, and only when a candidate gets that
// far. Thread-safe (no shared state).
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/json.h"

namespace rovuqx::paper_recycle {

// True when the Markdown still begins with a heading made from the PDF's file name stem or a
// masthead line (the front-matter module's test); asked only for records without a true
// "printed_title_checked".
using LegacyHeading = std::function<bool(std::string_view markdown, std::string_view source_stem)>;

// `entries`: the library entries in the library's order (a JSON list of objects with
// "original_pdf" or "source", "internal", "public", "id").
Json english_for_pdf(const Json& entries, const std::filesystem::path& source, const LegacyHeading& legacy_heading);

}  // namespace rovuqx::paper_recycle
