// engine_native, a library of the module `engine`: native PDF page extraction, conservative Markdown from a page's own text layer, OCR region
// boxes, quoted tables and the plain-prose test.
//
// - native_markdown() turns one page into Markdown without any model: text blocks in reading
//   order (two columns read column by column), math-font or damaged blocks, images, clusters of
//   vector drawings and ruled tables as quoted image placeholders with crops (PNG, scale 2)
//   written into `out`. It appends one native block record per crop or text block to `records`
//   (a JSON array, made one when null). Text taken from the PDF is escaped where it could open
//   an HTML tag; math spans and the Markdown built here are left as they are. A crop whose
//   region has no pixels is not rendered: a "crop-skipped" record says so instead.
// - vision_boxes() cuts a rendered page image into OCR regions in reading order, each cut on a
//   blank row.
// - quote_tables() puts tables, images and figure and table captions of page Markdown into block
//   quotes; applying it twice changes nothing.
// - detail::plain_prose() tells whether every page of a range is plain born-digital prose.
// Errors: MuPDF and file failures propagate (ValueError, RuntimeError, OSError from the pdf
// layer and base/files.h); the drawing and table parts of a page fail silently on their own.
// Thread-safe as far as the pdf layer is: different pages may be converted on different threads.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/outside/paper_scrub/paper_scrub.h"
#include "platform/pdf/pdf.h"

namespace rovuqx::engine {

// `number` is the page's 1-based number; `ignored` the page's entry of
// paper_scrub::ignored_pdf_lines (empty: none).
std::string native_markdown(const pdf::Page& page, const std::filesystem::path& out, int number, Json& records,
                            const paper_scrub::IgnoredLines& ignored = {});

// A region of a page image in whole pixels: left and top included, right and bottom excluded.
struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Box&) const = default;
};

// `image`: the rendered image of the whole page (any resolution). Raises FileNotFoundError or
// ValueError for a missing or unreadable image.
std::vector<Box> vision_boxes(const pdf::Page& page, const std::filesystem::path& image);

std::string quote_tables(std::string_view md);

namespace detail {

// `start` and `end` are 1-based and inclusive, already limited to the document; an empty range
// gives true.
bool plain_prose(const pdf::Document& doc, int start, int end);

// The text with every "<" that could open an HTML tag, comment or processing instruction (a
// letter, "/", "!" or "?" follows) written as "&lt;", outside the math spans of `MATH`.
std::string escape_html_text(std::string_view text);

}  // namespace detail

}  // namespace rovuqx::engine
