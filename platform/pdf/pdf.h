// PDF documents through MuPDF: pages, structured text, drawings, tables and rendering.
//
// Document::open gives a handle to an open PDF; page(i) a handle to one page (0-based). Both are
// cheap to copy and share the open file; a Page keeps its document open. A page's content is
// interpreted once, when the page is loaded, and every later query replays that recording.
// Coordinates are PDF points with the origin at the page's top-left corner and y growing
// downwards, after the page's rotation; a box is (x0, y0, x1, y1).
//
// Text: blocks (text or image) of lines of spans of characters. A span is a run of characters of
// one font, size, colour and flags; the flags follow the usual bit layout (1 superscript,
// 2 italic, 4 serif, 8 monospaced, 16 bold). The superscript bit is our own rule (MuPDF has no
// such flag): a span whose size is at most 0.85 of its line's dominant size and whose baseline
// lies more than 0.15 of that size above the line's baseline.
//
// Threads: each thread works with its own MuPDF context, cloned on first use. One document (and
// its pages) may be reached from several threads; calls on it are serialised, except rendering:
// a page is recorded once, and renders replay that recording on the calling threads' own
// contexts, in parallel. Besides the callers' threads, the library runs two kinds of its own:
// - read-ahead threads, started by Document::read_ahead for that document alone: each reads
//   pages on an isolated copy of the document and hands over only what it converted; the
//   document's own calls take those pages (or wait for one being read). They end when their pages
//   are read, their budget is spent or the document closes, whose destructor waits for them.
// - the render pool, shared by every document and kept for the process's life: save_pngs() runs
//   its batch on the calling thread and on pool threads, one render at a time on each thread's
//   own context, and compresses and writes the PNGs apart from the renders, on threads that make
//   no MuPDF call. save_pngs() returns once all of its batch's work has ended.
// Isolated documents (open_isolated) render on the calling thread, one call at a time. The pixel
// buffers renders reuse and the isolated copies' memory budget are shared by all threads.
//
// Page count: the document's own count, bounded by the objects its file holds (each page is one),
// so that a forged count cannot make a page loop walk millions of pages. A document without a
// readable page (a truncated file that MuPDF's repair leaves empty) does not open.
//
// Errors: a missing file raises FileNotFoundError, a file MuPDF cannot open or a page it cannot
// read ValueError, an oversized render ValueError, other MuPDF failures RuntimeError; what() names
// the file or page, and cause() holds MuPDF's own message.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace rovuqx::pdf {

namespace fs = std::filesystem;

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};

struct Rect {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;

  double width() const { return x1 - x0; }
  double height() const { return y1 - y0; }
  // width × height; 0 for an empty rectangle.
  double area() const { return is_empty() ? 0.0 : width() * height(); }
  bool is_empty() const { return !(x0 < x1 && y0 < y1); }
  // The common part (empty when none).
  Rect intersect(const Rect& other) const;
  // The smallest rectangle holding both; an empty operand is ignored.
  Rect include(const Rect& other) const;
  // Grown by per-edge offsets (negative values shrink).
  Rect grown(double left, double top, double right, double bottom) const {
    return {x0 - left, y0 - top, x1 + right, y1 + bottom};
  }
  bool intersects(const Rect& other) const { return !intersect(other).is_empty(); }
  bool contains(const Point& p) const { return p.x >= x0 && p.x <= x1 && p.y >= y0 && p.y <= y1; }
  // [x0, y0, x1, y1]
  Json to_json() const;
  bool operator==(const Rect&) const = default;
};

// True when two boxes share more than half the height of the shorter one: lines of one row.
inline bool same_row(const Rect& a, const Rect& b) {
  const double overlap = (a.y1 < b.y1 ? a.y1 : b.y1) - (a.y0 > b.y0 ? a.y0 : b.y0);
  return overlap > 0.5 * (a.height() < b.height() ? a.height() : b.height());
}

enum SpanFlag : unsigned {
  SUPERSCRIPT = 1,
  ITALIC = 2,
  SERIF = 4,
  MONOSPACED = 8,
  BOLD = 16,
};

struct Char {
  char32_t c = 0;
  Point origin;  // on the baseline
  Rect bbox;
};

struct Span {
  std::string text;
  std::string font;   // without a subset prefix ("ABCDEF+")
  double size = 0;    // points
  unsigned flags = 0; // SpanFlag bits
  std::uint32_t color = 0;  // sRGB 0xRRGGBB
  // Opacity 0..255 of the text as drawn; 0 for text never painted (render mode 3, as in the text
  // layer of a scanned page). A change of opacity starts a new span.
  std::uint8_t alpha = 255;
  Point origin;       // of the first character
  Rect bbox;
  std::vector<Char> chars;  // only with TextOptions::chars
};

struct Line {
  Rect bbox;
  Point dir{1, 0};  // writing direction (cosine, sine); (1, 0) is horizontal left to right
  int wmode = 0;    // 0 horizontal, 1 vertical
  std::vector<Span> spans;
  // The span texts concatenated.
  std::string text() const;
};

enum BlockType : int { TEXT_BLOCK = 0, IMAGE_BLOCK = 1 };

struct Block {
  int type = TEXT_BLOCK;
  Rect bbox;
  std::vector<Line> lines;  // text blocks
  int image_width = 0;      // image blocks: the image's own pixels
  int image_height = 0;
};

struct TextPage {
  Rect rect;  // the page rectangle
  std::vector<Block> blocks;  // in MuPDF's extraction order
  // Every line followed by "\n" and every text block by "\n", as MuPDF's plain text output.
  std::string plain_text() const;
};

struct TextOptions {
  bool images = true;       // keep image blocks in the block list
  bool ligatures = false;   // keep ligatures as drawn (false: "ﬁ" becomes "fi")
  bool whitespace = true;   // keep white space as drawn (false: all of it becomes spaces)
  bool clip = true;         // leave out characters wholly outside the page
  bool chars = false;       // fill Span::chars
};

struct ImagePlacement {
  Rect bbox;
  int width = 0;   // the image's own pixels
  int height = 0;
  bool mask = false;  // a stencil mask drawn in one colour
};

struct Segment {
  Point a, b;
};

// One filled or stroked path.
struct Drawing {
  Rect bbox;             // including the stroke
  bool stroked = false;
  bool has_color = false;
  double rgb[3] = {0, 0, 0};  // 0..1
  double alpha = 1;
  double line_width = 0;
  std::vector<Segment> segments;  // its straight pieces (rectangles as four)
  int curves = 0;                 // number of curved pieces
  // True when it leaves no visible mark: fully transparent, or a white fill without stroke.
  bool invisible() const;
};

struct Table {
  Rect bbox;
  std::vector<std::vector<std::string>> cells;  // rows of cells; a merged cell's text in its first cell
  // A pipe table: the first row as header, then "|---|" separators, one line per further row,
  // lines joined by "\n" without a final one. Cell text is escaped for Markdown ("|" and "$" by a
  // backslash, a backslash as "&#92;", the start of an HTML tag as "&lt;"), so that printed TeX
  // stays text.
  std::string markdown() const;
};

// An 8-bit raster: `channels` 1 (gray) or 3 (RGB), rows top first, no padding.
struct Raster {
  int width = 0;
  int height = 0;
  int channels = 0;
  std::vector<unsigned char> samples;
  const unsigned char* row(int y) const { return samples.data() + static_cast<std::size_t>(y) * width * channels; }
};

// The pixel rectangle a render of `clip` at `scale` covers (rounded outwards as the renderer does).
struct PixelBox {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int width() const { return x1 - x0; }
  int height() const { return y1 - y0; }
  bool is_empty() const { return x1 <= x0 || y1 <= y0; }
};
PixelBox pixel_box(const Rect& clip, double scale);

// Largest render in pixels; larger requests raise ValueError instead of exhausting memory.
inline constexpr std::int64_t MAX_RENDER_PIXELS = 80'000'000;

// The largest scale up to `scale` at which a render of `clip` stays within MAX_RENDER_PIXELS.
double fitting_scale(const Rect& clip, double scale);

// One render for Page::save_pngs: the page, or the part of `clip` on it, at `scale`.
struct PngJob {
  fs::path file;
  double scale = 2.0;
  std::optional<Rect> clip;
  bool sync = true;  // fsync the file (files::WriteOptions::sync); off for bulk output made again on demand
  // Stored as grey when every pixel is grey: the same pixels in a third of the bytes to compress.
  bool fast = false;
};

struct PngResult {
  bool written = false;
  std::exception_ptr error;  // what the job raised; null when written or not run
};

// Decodes an image file (PNG, JPEG, ...) to gray or RGB, alpha dropped.
Raster load_image(const fs::path& path);
// The raster as PNG bytes (zlib's fastest level; colour rows filtered "Up"), as crops are written. Raises
// ValueError for an empty raster or a channel count other than 1 or 3.
std::string encode_png(const Raster& image);

namespace detail {
struct DocumentState;
struct PageState;
}  // namespace detail

class Page;

class Document {
 public:
  // Opens a PDF file. An encrypted file opens too; see needs_password().
  static Document open(const fs::path& path);
  // Opens a PDF held in memory; `name` stands for the file in messages.
  static Document from_bytes(std::string bytes, std::string name = "内存中的 PDF");
  // Opens a PDF on a MuPDF context that shares nothing with other documents: its renders never
  // wait on another document's (MuPDF's caches take a lock for every glyph), and are made on the
  // calling thread one at a time. For threads that each render pages of a copy of their own.
  // Copies like these (and the read-ahead threads' copies) keep within one budget together,
  // whatever their number and the document's length: past it, a copy that has no page open gives
  // back its cached fonts and images, then the objects it parsed, and opens its file again.
  static Document open_isolated(const fs::path& path);

  // True while the document is encrypted and no accepted password has been given.
  bool needs_password() const;
  // Tries a password; true when accepted (or none is needed).
  bool authenticate(std::string_view password);
  int page_count() const;
  // The title of the document's information dictionary; empty when it has none.
  std::string metadata_title() const;
  // Page `index` (0-based). Raises ValueError when out of range or still locked.
  Page page(int index) const;
  // Starts reading pages first..last (0-based) on `threads` threads of their own, each on a copy
  // of the document with a context of its own, for a caller that then reads those pages in turn:
  // a page asked for meanwhile is taken from them, waited for while one reads it, or read here
  // when none has started it. Reading ahead stops at the budget of pages a document keeps; a
  // page a thread could not read is read again when asked, and fails there. Once per document;
  // nothing for an encrypted one. The threads end before the document closes.
  void read_ahead(int first, int last, int threads) const;
  const std::string& name() const;

 private:
  friend class Page;
  explicit Document(std::shared_ptr<detail::DocumentState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::DocumentState> state_;
};

class Page {
 public:
  int index() const;   // 0-based
  int number() const { return index() + 1; }
  // The document the page belongs to (kept open while either handle lives).
  Document document() const;
  Rect rect() const;   // the page rectangle, after rotation
  int rotation() const;  // the page's /Rotate: 0, 90, 180 or 270

  TextPage text(const TextOptions& options = {}) const;
  // MuPDF's plain text of the page.
  std::string plain_text() const;
  // Every image the page draws, in drawing order.
  std::vector<ImagePlacement> images() const;
  // Every filled or stroked path the page draws, in drawing order.
  std::vector<Drawing> drawings() const;
  // Boxes around groups of visible drawings that touch or lie within 6 points of each other, in
  // the order of each group's first drawing; each box is limited to the page.
  std::vector<Rect> drawing_clusters() const;
  // Tables ruled with lines (a grid of horizontal and vertical rules, open sides allowed) with
  // text in at least two cells, top to bottom. Single frames and grids of more than 10,000 cells
  // are no tables. A cell of several printed lines reads line by line, top to bottom.
  std::vector<Table> find_tables() const;

  // The page, or the part of `clip` that lies on the page, rendered at `scale` on white as PNG
  // bytes. An empty region raises ValueError; see pixel_box() to test for one beforehand.
  std::string render_png(double scale, std::optional<Rect> clip = {}) const;
  // render_png written to `file` by whole-file replacement.
  void save_png(const fs::path& file, double scale, std::optional<Rect> clip = {}) const;
  // Each job as save_png would do it (with the same pixels), on up to `threads` threads (0: one
  // per processor the process may use, at most 8). Jobs are done as if one after another: once a
  // job fails, no work starts that only later jobs need (they may be left neither written nor
  // failed), and every earlier job is still done. Crops close together at one scale are cut
  // from one render of the region around them. One result per job, in order.
  std::vector<PngResult> save_pngs(const std::vector<PngJob>& jobs, int threads = 0) const;

 private:
  friend class Document;
  explicit Page(std::shared_ptr<detail::PageState> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::PageState> state_;
};

namespace testing {
// Sets the memory budget of the isolated copies together, in bytes; returns the one before.
std::size_t set_copies_budget(std::size_t bytes);
// The heap bytes that the isolated copies hold together now.
std::size_t copies_bytes();
}  // namespace testing

}  // namespace rovuqx::pdf
