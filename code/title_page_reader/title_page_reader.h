// The front matter of a paper read from the character layer of its first page.
//
// read_front_matter(page or path) gives the front matter record {"page", "title", "abstract",
// "sidebar", "fields", "masthead", "affiliations", "evidence"} for the one layout it can verify
// (one Abstract heading over a column, a side bar of history fields left of it, a field label
// closing it, an Introduction below), and the empty object for every other page: a page other than
// a document's first, a document without pages or locked, a missing or damaged file, and any page
// whose layout it doubts. Texts from the PDF are made inert for Markdown as the page's own text is
// (backslash, "$" and tag openings escaped); the abstract's inline TeX and the affiliations' <sup>
// keys are left as built.
//
// Everything here reads one page and keeps no state: calls may run on any thread. Results
// are plain values (texts, numbers, records that own their characters); nothing refers back to the
// page or its document once a call returns.
//
// The readers fail closed: a font, placement or boundary that cannot be decoded with certainty
// raises UncertainLayout (a ValueError) inside, which read_front_matter turns into the empty
// record, never a partial one.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "platform/pdf/pdf.h"

namespace rovuqx::title_page_reader {

// One run of characters of one line of the character layer (one font, size and style).
struct Span {
  std::string text;  // the characters joined, one per entry of `chars`
  double x = 0;      // left edge of the box
  double right = 0;  // right edge of the box
  double y = 0;      // baseline of the first character
  double size = 0;   // font size
  std::string font;  // lower case, without a subset prefix ("abcdef+cmmi10" -> "cmmi10")
  std::vector<pdf::Char> chars;
  bool baseline_text = true;  // horizontal left-to-right line and not a superscript
  int block = 0;              // 0-based block among the page's text blocks
  int line = 0;               // 0-based line within its block
  bool operator==(const Span&) const = default;
};

// One token of a span: a word, a number, or a mathematical glyph already written as TeX.
struct Token {
  std::string text;
  double x = 0;         // pen position of the first character
  double right = 0;     // right edge of the last character
  std::string kind;     // "text", "number" or "math"
  bool before = false;  // white space just before it inside its span
  bool after = false;   // white space just after it inside its span
  bool operator==(const Token&) const = default;
};

// A page whose font, placement or boundary cannot be decoded with sufficient evidence.
class UncertainLayout : public ValueError {
 public:
  UncertainLayout();
};

// A row: spans on nearly one baseline, left to right. The spans belong to the caller's sequence.
using Row = std::vector<const Span*>;

// The front matter record of the page, or the empty object; raises nothing of its own.
Json read_front_matter(const pdf::Page& page);
Json read_front_matter(const std::filesystem::path& path);

}  // namespace rovuqx::title_page_reader
