// engine_native, a library of the module `engine`: native PDF page extraction, conservative Markdown from a page's own
// text layer, OCR region boxes, quoted tables and the plain-prose test.
//
// - native_markdown() turns one page into Markdown without any model: text blocks in reading
//   order (two columns read column by column), math-font or damaged blocks, images, clusters of
//   vector drawings and ruled tables as quoted image placeholders with crops (PNG, scale 2)
//   written into `out`. The pieces of one baseline in a block (the words of a widely justified
//   line) are one line, and a drop cap joins the word it begins. Blocks of one printed line each
//   (a loosely spaced page, such as a line-numbered review copy) are joined into paragraphs as
//   the lines of one block are: a line at the column's left edge, or where the line above starts,
//   in the same type at the same regular spacing, continues a line that runs to the column's
//   right edge, unless that line is a heading (capitals only, or bold over plain type). It appends one native block record per crop or text
//   block to `records` (a JSON array, made one when null). Text taken from the PDF is text: a
//   backslash becomes "&#92;", "$" becomes "\$", "<" where it could open an HTML tag "&lt;",
//   and emphasis, code and link marks become character references (escape_text), so that printed
//   TeX stays inert through math normalisation (whose patterns honour "\$" but not "\\[") and
//   printed marks render as themselves; the Markdown built here is left as it is. A crop whose region has no pixels is
//   not rendered: a "crop-skipped" record says so instead, and a text block whose formula crop is
//   skipped stays prose. A crop larger than the renderer allows is rendered at the largest scale
//   that fits. A table whose cells fail quality::text_defects (glyphs without text, such as big
//   delimiters) shows as its crop alone, so that it cannot fail the text of the page around it.
//   The lines inside a table the finder reports are the table's alone: they are not prose too.
//   The page's crops are rendered on up to NativeOptions::crop_threads threads; a crop whose
//   every pixel is grey is stored as a grey PNG of the same pixels.
// - NativeWorkers converts a range of pages with native_markdown on threads of their own, each on
//   an isolated copy of the PDF, with the same results as page by page on one document.
// - vision_boxes() cuts a rendered page image into OCR regions in reading order, each cut on a
//   blank row.
// - quote_tables() puts tables, images and figure and table captions of page Markdown into block
//   quotes; applying it twice changes nothing.
// - detail::plain_prose() tells whether every page of a range is plain born-digital prose.
// Errors: MuPDF and file failures propagate (ValueError, RuntimeError, OSError from the pdf
// layer and base/files.h); the drawing and table parts of a page fail silently on their own.
// Thread-safe as far as the pdf layer is: different pages may be converted on different threads.
//
// `ignored` comes from paper_scrub::ignored_pdf_lines, which finds running heads, folios, margin
// line numbers and repository stamps; without it those stay in the text.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/outside/paper_scrub/paper_scrub.h"
#include "platform/pdf/pdf.h"

namespace rovuqx::engine {

struct NativeOptions {
  int crop_threads = 0;  // threads that render a page's crops; 0: one per processor the process may use, at most 8
};

// `number` is the page's 1-based number; `ignored` the page's entry of
// paper_scrub::ignored_pdf_lines (empty: none).
std::string native_markdown(const pdf::Page& page, const std::filesystem::path& out, int number, Json& records,
                            const paper_scrub::IgnoredLines& ignored = {});
std::string native_markdown(const pdf::Page& page, const std::filesystem::path& out, int number, Json& records,
                            const paper_scrub::IgnoredLines& ignored, const NativeOptions& options);

// One page converted by NativeWorkers: what Page::plain_text and native_markdown give for it.
struct NativePage {
  std::string plain_text;
  std::string markdown;
  Json records;  // the page's records, in the order native_markdown appends them
};

// Pages converted by native_markdown on threads of their own, each on an isolated copy of the PDF
// (Document::open_isolated: its own MuPDF context and store, its crops rendered there), so that
// the threads never wait on each other. Thread k converts one run of neighbouring pages of the
// range (paper_scrub::copy_share), the run it read first in the survey, whose readings its copy
// kept; converted pages wait in memory until taken. A page's Markdown, records and crop files
// are those native_markdown gives on one document. The copies keep within the isolated copies'
// common memory budget. After a page fails no later page is converted; pages converted but never
// taken have their crops removed when the workers end.
class NativeWorkers {
 public:
  // Opens `workers` copies of the file `pdf` (0: default_count()), at most one per page.
  explicit NativeWorkers(const std::filesystem::path& pdf, int workers = 0);
  ~NativeWorkers();  // stops the threads, after the pages under way
  NativeWorkers(const NativeWorkers&) = delete;
  NativeWorkers& operator=(const NativeWorkers&) = delete;

  // One per processor the process may use, at most 8.
  static int default_count();
  int workers() const;
  // paper_scrub::ignored_pdf_lines of the document, its pages read on the copies in parallel,
  // each copy its share of pages first..last (1-based) first. Before start(), with its range.
  std::vector<paper_scrub::IgnoredLines> survey(int first, int last) const;
  // Starts converting pages first..last (1-based) with their crops written into `out`; `ignored`
  // as survey() gives it. Once.
  void start(const std::filesystem::path& out, int first, int last, std::vector<paper_scrub::IgnoredLines> ignored);
  // Page n, waiting for it; raises what its conversion raised. Pages are taken once each, in order
  // (ValueError otherwise).
  NativePage take(int n);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// A region of a page image in whole pixels: left and top included, right and bottom excluded.
struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Box&) const = default;
};

// `image`: the rendered image of the whole page (any resolution). Raises FileNotFoundError or
// ValueError for a missing or unreadable image.
std::vector<Box> vision_boxes(const pdf::Page& page, const std::filesystem::path& image);

std::string quote_tables(std::string_view md);

// Text from the PDF made inert in Markdown: every backslash written as "&#92;", every "$" as
// "\$", and every "<" that could open an HTML tag, comment or processing instruction (a letter,
// "/", "!" or "?" follows) as "&lt;"; every "*" and "`" as "&#42;" and "&#96;", a "_" that is not
// inside a word as "&#95;", and a "[" that would open a link or a footnote mark ("[^", or a "]"
// that "(", "[" or ":" follows) as "&#91;". The title page reader escapes its fields with it too.
std::string escape_text(std::string_view text);

namespace detail {

// `start` and `end` are 1-based and inclusive, already limited to the document; an empty range
// gives true.
bool plain_prose(const pdf::Document& doc, int start, int end);

}  // namespace detail

}  // namespace rovuqx::engine
