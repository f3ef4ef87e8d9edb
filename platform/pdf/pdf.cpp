// The MuPDF adapter: documents, pages and what is read from them.
//
// Every MuPDF call that may throw goes through mupdf_calls.c; here only non-throwing MuPDF
// accessors are used (reading structured-text fields, font names, keeping and dropping objects).
// Each document owns a cloned context, used only under the document's mutex, so a context is
// never used by two threads at once and no jump ever crosses a C++ frame. Rendering is the one
// exception to the mutex: a page's display list, once made, is read-only, and each rendering
// thread replays it on a context of its own. An isolated document (open_isolated) has a context
// cloned from nothing and renders on it, under its mutex. A document reading ahead has threads
// that each read its pages on an isolated copy and hand over only what they converted.
#include "platform/pdf/pdf.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "base/text.h"
#include "platform/pdf/mupdf_calls.h"
#include "platform/pdf/pdf_internal.h"

namespace rovuqx::pdf {

namespace detail {

struct PageState;

struct Collected {
  std::vector<Drawing> drawings;
  std::vector<ImagePlacement> images;
  // What tells whether a region renders as it does within a larger one (see RenderBatch):
  std::vector<Rect> uneven;  // paths and clip paths other than upright fills and square strokes, with their reach
  std::vector<Rect> masks;   // clipping image masks
  int shades = 0;            // shadings painted
  int odd_text = 0;          // text stroked or in Type 3 fonts
  double max_glyph = 0;      // the largest glyph size, in page units
};

using AlphaMap = std::unordered_map<const fz_stext_char*, std::uint8_t>;

// One run of a page: its structured text with the default options (which keeps its own fonts and
// images) and what it draws. Dropped on the document's context, under its mutex or by its last owner.
// A page read ahead on another document's context keeps no MuPDF text: only what was converted
// from it there (`text` is null).
struct Scanned {
  fz_context* ctx = nullptr;
  fz_stext_page* text = nullptr;
  AlphaMap text_alpha;  // its characters not fully opaque
  Collected collected;
  // The text as Page::text() gives it by default (image blocks kept, no characters), converted on
  // first use, under the document's mutex: most readers of a page ask for it.
  mutable std::optional<TextPage> converted;
  // Read ahead only, for a page that draws: the default text with its characters, which the table
  // finder asks for.
  std::optional<TextPage> with_chars;
  std::size_t bytes = 0;  // what it holds, roughly, with `converted`
  Scanned() = default;
  Scanned(const Scanned&) = delete;
  Scanned& operator=(const Scanned&) = delete;
  ~Scanned() {
    if (text) fz_drop_stext_page(ctx, text);
  }
};

// Scans a document keeps after their pages close, so that a document read in several passes (a
// survey of every page, then each page in turn, then its notes) runs each page's content once.
// Kept until this much is held, then no more are added: passes go through the pages in order,
// which any eviction order would turn into a miss on every page.
inline constexpr std::size_t kKeptScanBytes = std::size_t{128} << 20;

// What the isolated copies of documents (the page images' and the read-ahead threads') may hold
// together, whatever their number and the length of the document: past it, a copy between pages
// gives back its store and its parsed objects (keep_copies_within_budget). Each copy's store
// holds what one page uses.
inline constexpr std::size_t kCopiesBudget = std::size_t{64} << 20;
inline constexpr std::size_t kCopyStoreBytes = std::size_t{8} << 20;
inline std::atomic<std::size_t> copies_budget{kCopiesBudget};  // a test lowers it
inline constexpr unsigned kTrimsPerRelease = 8;
void keep_copies_within_budget(struct DocumentState& s);

// Pages read on threads of their own, each on a copy of the document (Document::read_ahead). Its
// mutex is never held while a page is read, and is taken after the document's.
struct ReadAhead {
  enum : std::uint8_t { NONE, QUEUED, READING, DONE };
  std::mutex mutex;
  std::condition_variable done;
  std::vector<std::uint8_t> pages;  // by index
  std::unordered_map<int, std::shared_ptr<Scanned>> ready;
  int cursor = 0;
  std::size_t bytes = 0, budget = 0;
  bool stop = false;
  std::vector<std::thread> threads;

  ~ReadAhead() {
    {
      std::lock_guard lock(mutex);
      stop = true;
    }
    for (std::thread& t : threads) t.join();
  }
};

struct DocumentState {
  std::mutex mutex;
  std::unordered_map<int, std::weak_ptr<PageState>> live;  // pages in use, shared by later page() calls
  std::unordered_map<int, std::shared_ptr<const Scanned>> scans;  // see kKeptScanBytes
  std::size_t scan_bytes = 0;
  fz_context* ctx = nullptr;
  fz_document* doc = nullptr;
  std::string name;
  std::string bytes;  // backing store of a document opened from memory
  fs::path path;      // of a document opened from a file
  int pages = -1;
  bool locked = false;  // encrypted and no accepted password yet
  bool encrypted = false;  // needed a password when opened
  bool isolated = false;  // ctx is its own (Document::open_isolated): renders on it, under `mutex`
  std::unique_ptr<ReadAhead> ahead;  // under `mutex`; its threads end before anything else goes

  ~DocumentState() {
    ahead.reset();
    scans.clear();
    if (doc) fz_drop_document(ctx, doc);
    if (ctx) fz_drop_context(ctx);
  }
};

struct PageState {
  std::shared_ptr<DocumentState> doc;
  int index = 0;
  fz_page* page = nullptr;
  Rect bounds;
  int rotation = 0;
  std::shared_ptr<const Scanned> scanned;  // on first use, under doc->mutex
  fz_display_list* list = nullptr;  // made on the first render, for further clips

  ~PageState() {
    std::lock_guard lock(doc->mutex);
    if (auto it = doc->live.find(index); it != doc->live.end() && it->second.expired()) doc->live.erase(it);
    scanned.reset();
    if (list) fz_drop_display_list(doc->ctx, list);
    if (page) fz_drop_page(doc->ctx, page);
  }
};

}  // namespace detail

namespace {

fz_context* new_context() {
  fz_context* ctx = rq_clone_context();
  if (!ctx) throw RuntimeError("无法初始化 PDF 引擎（MuPDF），内存可能不足。");
  return ctx;
}

// The calling thread's own context for rendering, cloned on first use and dropped when the
// thread ends.
fz_context* thread_context() {
  struct Owned {
    fz_context* ctx = nullptr;
    ~Owned() {
      if (ctx) fz_drop_context(ctx);
    }
  };
  thread_local Owned owned;
  if (!owned.ctx) owned.ctx = new_context();
  return owned.ctx;
}

// A MuPDF failure as our error: memory exhaustion is a failed operation, anything else in
// reading a file is rejected input. MuPDF's own (English) message goes into cause().
template <typename E = ValueError>
[[noreturn]] void raise(const rq_err& err, const std::string& message) {
  if (err.code == FZ_ERROR_MEMORY) {
    RuntimeError e(message + "（内存不足）");
    e.with_cause(err.message);
    throw e;
  }
  E e(message);
  e.with_cause(err.message);
  throw e;
}

Rect to_rect(const fz_rect& r) { return {r.x0, r.y0, r.x1, r.y1}; }
fz_rect to_fz(const Rect& r) {
  return fz_make_rect(static_cast<float>(r.x0), static_cast<float>(r.y0), static_cast<float>(r.x1),
                      static_cast<float>(r.y1));
}

std::string page_label(const detail::PageState& s) {
  return "PDF 第 " + std::to_string(s.index + 1) + " 页（" + s.doc->name + "）";
}

std::string clean_font_name(const char* name) {
  std::string_view n = name ? name : "";
  if (n.size() > 7 && n[6] == '+' &&
      std::all_of(n.begin(), n.begin() + 6, [](char c) { return c >= 'A' && c <= 'Z'; })) {
    n.remove_prefix(7);
  }
  return std::string(n);
}

struct FontInfo {
  std::string name;
  unsigned flags = 0;
};

using detail::AlphaMap;

AlphaMap alpha_map(const rq_collection& c) {
  AlphaMap out;
  out.reserve(static_cast<std::size_t>(c.nalphas));
  for (int i = 0; i < c.nalphas; ++i) out[c.alphas[i].ch] = c.alphas[i].alpha;
  return out;
}

TextPage convert_text(fz_context* ctx, fz_stext_page* sp, const AlphaMap& alphas, const Rect& page_rect,
                      bool keep_images, bool keep_chars) {
  TextPage out;
  out.rect = page_rect;
  std::unordered_map<fz_font*, FontInfo> fonts;
  auto font_info = [&](fz_font* font) -> const FontInfo& {
    auto it = fonts.find(font);
    if (it != fonts.end()) return it->second;
    FontInfo info;
    if (font) {
      info.name = clean_font_name(fz_font_name(ctx, font));
      if (fz_font_is_italic(ctx, font)) info.flags |= ITALIC;
      if (fz_font_is_serif(ctx, font)) info.flags |= SERIF;
      if (fz_font_is_monospaced(ctx, font)) info.flags |= MONOSPACED;
      if (fz_font_is_bold(ctx, font)) info.flags |= BOLD;
    }
    return fonts.emplace(font, std::move(info)).first->second;
  };

  for (fz_stext_block* b = sp->first_block; b; b = b->next) {
    if (b->type == FZ_STEXT_BLOCK_IMAGE && !keep_images) continue;
    Block block;
    block.type = b->type;
    block.bbox = to_rect(b->bbox);
    if (b->type == FZ_STEXT_BLOCK_IMAGE && b->u.i.image) {
      block.image_width = b->u.i.image->w;
      block.image_height = b->u.i.image->h;
    }
    if (b->type == FZ_STEXT_BLOCK_TEXT) {
      for (fz_stext_line* l = b->u.t.first_line; l; l = l->next) {
        Line line;
        line.bbox = to_rect(l->bbox);
        line.dir = {l->dir.x, l->dir.y};
        line.wmode = l->wmode;
        const double ux = l->dir.y, uy = -l->dir.x;  // "up" across the baseline
        fz_font* cur_font = nullptr;
        float cur_size = -1;
        int cur_color = -1;
        int cur_alpha = -1;
        double cur_base = 0;
        for (fz_stext_char* ch = l->first_char; ch; ch = ch->next) {
          const double base = ch->origin.x * ux + ch->origin.y * uy;
          const auto found = alphas.find(ch);
          const int alpha = found == alphas.end() ? 255 : found->second;
          const bool same = !line.spans.empty() && ch->font == cur_font && ch->size == cur_size &&
                            ch->color == cur_color && alpha == cur_alpha &&
                            std::abs(base - cur_base) <= 0.1 * std::max(1.0f, ch->size);
          if (!same) {
            const FontInfo& info = font_info(ch->font);
            Span span;
            span.font = info.name;
            span.flags = info.flags;
            span.size = ch->size;
            span.color = static_cast<std::uint32_t>(ch->color) & 0xFFFFFFu;
            span.alpha = static_cast<std::uint8_t>(alpha);
            span.origin = {ch->origin.x, ch->origin.y};
            span.bbox = to_rect(fz_rect_from_quad(ch->quad));
            line.spans.push_back(std::move(span));
            cur_font = ch->font;
            cur_size = ch->size;
            cur_color = ch->color;
            cur_alpha = alpha;
            cur_base = base;
          }
          Span& span = line.spans.back();
          if (ch->c >= 0 && ch->c < 0x80) {
            span.text += static_cast<char>(ch->c);
          } else {
            text::append_utf8(span.text, static_cast<char32_t>(ch->c));
          }
          const fz_quad& q = ch->quad;
          const Rect cb{std::min(std::min(q.ul.x, q.ur.x), std::min(q.ll.x, q.lr.x)),
                        std::min(std::min(q.ul.y, q.ur.y), std::min(q.ll.y, q.lr.y)),
                        std::max(std::max(q.ul.x, q.ur.x), std::max(q.ll.x, q.lr.x)),
                        std::max(std::max(q.ul.y, q.ur.y), std::max(q.ll.y, q.lr.y))};
          // Plain min/max, so zero-width glyphs widen the box as well.
          span.bbox.x0 = std::min(span.bbox.x0, cb.x0);
          span.bbox.y0 = std::min(span.bbox.y0, cb.y0);
          span.bbox.x1 = std::max(span.bbox.x1, cb.x1);
          span.bbox.y1 = std::max(span.bbox.y1, cb.y1);
          if (keep_chars) span.chars.push_back({static_cast<char32_t>(ch->c), {ch->origin.x, ch->origin.y}, cb});
        }
        detail::mark_superscripts(line);
        block.lines.push_back(std::move(line));
      }
    }
    out.blocks.push_back(std::move(block));
  }
  return out;
}

int text_flags(const TextOptions& o) {
  int flags = FZ_STEXT_PRESERVE_IMAGES;  // leaving images out drops their blocks afterwards
  if (o.ligatures) flags |= FZ_STEXT_PRESERVE_LIGATURES;
  if (o.whitespace) flags |= FZ_STEXT_PRESERVE_WHITESPACE;
  if (o.clip) flags |= FZ_STEXT_MEDIABOX_CLIP;
  return flags;
}

const int DEFAULT_FLAGS = text_flags(TextOptions{});

detail::Collected convert_collection(const rq_collection& c) {
  detail::Collected out;
  out.drawings.reserve(static_cast<std::size_t>(c.npaths));
  for (int i = 0; i < c.npaths; ++i) {
    const rq_path_rec& p = c.paths[i];
    Drawing d;
    d.bbox = to_rect(p.bbox);
    d.stroked = p.stroked != 0;
    d.has_color = p.has_color != 0;
    for (int k = 0; k < 3; ++k) d.rgb[k] = p.rgb[k];
    d.alpha = p.alpha;
    d.line_width = p.line_width;
    d.curves = p.curves;
    d.segments.reserve(static_cast<std::size_t>(p.seg_count));
    for (int k = 0; k < p.seg_count; ++k) {
      const rq_seg& g = c.segs[p.seg_start + k];
      d.segments.push_back({{g.x0, g.y0}, {g.x1, g.y1}});
    }
    out.drawings.push_back(std::move(d));
  }
  for (int i = 0; i < c.nimages; ++i) {
    const rq_image_rec& im = c.images[i];
    out.images.push_back({to_rect(im.bbox), im.width, im.height, im.mask != 0});
  }
  for (int i = 0; i < c.npaths; ++i) {
    const rq_path_rec& p = c.paths[i];
    bool upright = p.curves == 0 && (!p.stroked || p.square);
    for (int k = 0; k < p.seg_count && upright; ++k) {
      const rq_seg& g = c.segs[p.seg_start + k];
      upright = g.x0 == g.x1 || g.y0 == g.y1;
    }
    // A stroke's corners reach past its half width: up to the usual miter limit of 10.
    const double reach = p.stroked ? 5 * p.line_width : 0;
    if (!upright) out.uneven.push_back(to_rect(p.bbox).grown(reach, reach, reach, reach));
  }
  for (int i = 0; i < c.nclips; ++i) (c.clips[i].image ? out.masks : out.uneven).push_back(to_rect(c.clips[i].bbox));
  out.shades = c.shades;
  out.odd_text = c.odd_text;
  out.max_glyph = c.max_glyph;
  return out;
}

// What a page's reading holds, roughly, with its converted text (and `chars`, its characters).
std::size_t scanned_bytes(const fz_stext_page* text, const detail::Scanned& scan, bool chars = false) {
  std::size_t bytes = sizeof scan + scan.text_alpha.size() * 32, count = 0;
  for (const fz_stext_block* b = text->first_block; b; b = b->next) {
    bytes += sizeof *b;
    if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (const fz_stext_line* l = b->u.t.first_line; l; l = l->next) {
      bytes += sizeof *l;
      for (const fz_stext_char* ch = l->first_char; ch; ch = ch->next) ++count;
    }
  }
  bytes += count * sizeof(fz_stext_char);
  // The converted text holds about a third of what MuPDF's characters take.
  bytes += bytes / 3;
  if (chars) bytes += count * sizeof(Char);
  for (const Drawing& d : scan.collected.drawings) bytes += sizeof d + d.segments.size() * sizeof(Segment);
  return bytes + scan.collected.images.size() * sizeof(ImagePlacement);
}

// Keeps a page's reading for later passes while the document's budget allows.
void keep_scan(detail::DocumentState& doc, int index, const std::shared_ptr<const detail::Scanned>& scanned) {
  if (doc.scan_bytes + scanned->bytes > detail::kKeptScanBytes) return;
  doc.scan_bytes += scanned->bytes;
  doc.scans.emplace(index, scanned);
}

// The page as a read-ahead thread read it, waiting for it while one is reading it; null when no
// thread will (the caller reads it itself) or the thread could not.
std::shared_ptr<const detail::Scanned> read_ahead_scan(detail::DocumentState& doc, int index) {
  if (!doc.ahead) return nullptr;
  detail::ReadAhead& a = *doc.ahead;
  std::unique_lock lock(a.mutex);
  if (index < 0 || static_cast<std::size_t>(index) >= a.pages.size()) return nullptr;
  if (a.pages[index] == detail::ReadAhead::QUEUED) {
    a.pages[index] = detail::ReadAhead::DONE;
    return nullptr;
  }
  a.done.wait(lock, [&] { return a.pages[index] != detail::ReadAhead::READING; });
  const auto it = a.ready.find(index);
  if (it == a.ready.end()) return nullptr;
  std::shared_ptr<const detail::Scanned> scanned = std::move(it->second);
  a.ready.erase(it);
  return scanned;
}

// Runs the page once for its default text and its drawings, unless the document kept that run.
void scan(detail::PageState& s) {
  if (s.scanned) return;
  detail::DocumentState& doc = *s.doc;
  if (auto kept = doc.scans.find(s.index); kept != doc.scans.end()) {
    s.scanned = kept->second;
    return;
  }
  if (auto ahead = read_ahead_scan(doc, s.index)) {
    keep_scan(doc, s.index, ahead);
    s.scanned = std::move(ahead);
    return;
  }
  auto scanned = std::make_shared<detail::Scanned>();
  scanned->ctx = doc.ctx;
  rq_collection c;
  rq_err err;
  if (rq_scan_page(doc.ctx, s.page, to_fz(s.bounds), DEFAULT_FLAGS, &scanned->text, &c, &err))
    raise(err, "无法读取 " + page_label(s) + "的内容。");
  struct Free {
    fz_context* ctx;
    rq_collection* c;
    ~Free() { rq_free_collection(ctx, c); }
  } free_c{doc.ctx, &c};
  scanned->text_alpha = alpha_map(c);
  scanned->collected = convert_collection(c);
  scanned->bytes = scanned_bytes(scanned->text, *scanned);
  keep_scan(doc, s.index, scanned);
  s.scanned = std::move(scanned);
}

// The page's default text, converted once; under the document's mutex.
const TextPage& converted(detail::PageState& s) {
  scan(s);
  const detail::Scanned& scanned = *s.scanned;
  if (!scanned.converted) {
    scanned.converted = convert_text(s.doc->ctx, scanned.text, scanned.text_alpha, s.bounds, true, false);
  }
  return *scanned.converted;
}

TextPage extract(detail::PageState& s, const TextOptions& options) {
  fz_context* ctx = s.doc->ctx;
  const int flags = text_flags(options);
  auto without_images = [](const TextPage& page) {
    TextPage out;
    out.rect = page.rect;
    for (const Block& b : page.blocks) {
      if (b.type != IMAGE_BLOCK) out.blocks.push_back(b);
    }
    return out;
  };
  if (flags == DEFAULT_FLAGS && !options.chars) {
    const TextPage& page = converted(s);
    return options.images ? page : without_images(page);
  }
  if (flags == DEFAULT_FLAGS) {
    scan(s);
    if (s.scanned->text) return convert_text(ctx, s.scanned->text, s.scanned->text_alpha, s.bounds, options.images, true);
    if (const auto& page = s.scanned->with_chars) return options.images ? *page : without_images(*page);
    // Read ahead without its characters: run the page again below.
  }
  fz_stext_page* sp = nullptr;
  rq_collection c;
  rq_err err;
  if (rq_stext_alpha(ctx, s.page, to_fz(s.bounds), flags, &sp, &c, &err))
    raise(err, "无法提取 " + page_label(s) + "的文字。");
  struct Free {
    fz_context* ctx;
    rq_collection* c;
    ~Free() { rq_free_collection(ctx, c); }
  } free_c{ctx, &c};
  const AlphaMap alphas = alpha_map(c);
  // Conversion does not call into MuPDF's throwing functions; dropping afterwards is safe.
  struct Drop {
    fz_context* ctx;
    fz_stext_page* sp;
    ~Drop() { fz_drop_stext_page(ctx, sp); }
  } drop{ctx, sp};
  return convert_text(ctx, sp, alphas, s.bounds, options.images, options.chars);
}

const detail::Collected& collected(detail::PageState& s) {
  scan(s);
  return s.scanned->collected;
}

}  // namespace

// ---- geometry ----

Rect Rect::intersect(const Rect& o) const {
  Rect r{std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  if (r.is_empty()) return {r.x0, r.y0, r.x0, r.y0};
  return r;
}

Rect Rect::include(const Rect& o) const {
  if (o.is_empty()) return *this;
  if (is_empty()) return o;
  return {std::min(x0, o.x0), std::min(y0, o.y0), std::max(x1, o.x1), std::max(y1, o.y1)};
}

Json Rect::to_json() const { return Json::array({x0, y0, x1, y1}); }

std::string Line::text() const {
  std::string out;
  for (const Span& s : spans) out += s.text;
  return out;
}

std::string TextPage::plain_text() const {
  std::string out;
  for (const Block& b : blocks) {
    if (b.type != TEXT_BLOCK) continue;
    for (const Line& l : b.lines) {
      out += l.text();
      out += '\n';
    }
    out += '\n';
  }
  return out;
}

bool Drawing::invisible() const {
  if (alpha <= 0) return true;
  return !stroked && has_color && rgb[0] >= 0.995 && rgb[1] >= 0.995 && rgb[2] >= 0.995;
}

PixelBox pixel_box(const Rect& clip, double scale) {
  const fz_matrix m = fz_scale(static_cast<float>(scale), static_cast<float>(scale));
  const fz_irect b = fz_round_rect(fz_transform_rect(to_fz(clip), m));
  return {b.x0, b.y0, b.x1, b.y1};
}

Raster load_image(const fs::path& path) {
  if (!fs::exists(path)) throw FileNotFoundError("找不到图像文件：" + path.string());
  fz_context* ctx = new_context();
  struct DropCtx {
    fz_context* ctx;
    ~DropCtx() { fz_drop_context(ctx); }
  } drop_ctx{ctx};
  fz_pixmap* pix = nullptr;
  rq_err err;
  if (rq_load_image(ctx, path.c_str(), &pix, &err)) raise(err, "无法读取图像文件：" + path.string());
  struct DropPix {
    fz_context* ctx;
    fz_pixmap* pix;
    ~DropPix() { fz_drop_pixmap(ctx, pix); }
  } drop_pix{ctx, pix};
  Raster r;
  r.width = pix->w;
  r.height = pix->h;
  r.channels = pix->n;
  const std::size_t row = static_cast<std::size_t>(pix->w) * pix->n;
  r.samples.resize(row * static_cast<std::size_t>(pix->h));
  for (int y = 0; y < pix->h; ++y)
    std::copy_n(pix->samples + static_cast<std::size_t>(y) * pix->stride, row, r.samples.data() + y * row);
  return r;
}

// ---- Document ----

namespace {

// The page count, bounded by what the file can hold: every page is an object of its own, so a
// count beyond the file's objects is forged or damaged. No page at all is a damaged file too.
void count_pages(detail::DocumentState& s) {
  rq_err err;
  int pages = 0, objects = -1;
  if (rq_count_pages(s.ctx, s.doc, &pages, &err) || rq_count_objects(s.ctx, s.doc, &objects, &err))
    raise(err, "无法读取 PDF 的页数（文件可能已损坏）：" + s.name);
  if (objects >= 0) pages = std::min(pages, objects);
  if (pages <= 0) throw ValueError("PDF 文件没有可读取的页面（文件可能已损坏或不完整）：" + s.name);
  s.pages = pages;
}

std::shared_ptr<detail::DocumentState> finish_open(std::shared_ptr<detail::DocumentState> s) {
  rq_err err;
  int locked = 0;
  if (rq_needs_password(s->ctx, s->doc, &locked, &err)) raise(err, "无法打开 PDF 文件：" + s->name);
  s->locked = s->encrypted = locked != 0;
  if (!locked) count_pages(*s);
  return s;
}

}  // namespace

namespace {

// A context of an isolated document, with a store that holds what one page uses: several of these
// live side by side, and each page an image or read-ahead thread takes is taken once.
fz_context* isolated_context() {
  fz_context* ctx = rq_new_context(detail::kCopyStoreBytes);
  if (!ctx) throw RuntimeError("无法初始化 PDF 引擎（MuPDF），内存可能不足。");
  return ctx;
}

// Opens `bytes`, which outlive the document, on the state's context.
void open_memory(detail::DocumentState& s, const std::string& bytes) {
  rq_err err;
  if (rq_open_document_memory(s.ctx, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &s.doc, &err))
    raise(err, "无法打开 PDF 文件，文件可能已损坏或不是 PDF：" + s.name);
}

// A PDF file opened on a clone of the shared context, or, `isolated`, on a context of its own.
std::shared_ptr<detail::DocumentState> open_file(const fs::path& path, bool isolated) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw FileNotFoundError("找不到 PDF 文件：" + path.string());
  auto s = std::make_shared<detail::DocumentState>();
  s->name = path.string();
  s->path = path;
  s->isolated = isolated;
  s->ctx = isolated ? isolated_context() : new_context();
  rq_err err;
  if (rq_open_document(s->ctx, path.c_str(), &s->doc, &err))
    raise(err, "无法打开 PDF 文件，文件可能已损坏或不是 PDF：" + s->name);
  return finish_open(std::move(s));
}

// A copy of the document on a context of its own, for one read-ahead thread.
std::shared_ptr<detail::DocumentState> open_copy(const detail::DocumentState& origin) {
  if (!origin.path.empty()) return open_file(origin.path, true);
  auto s = std::make_shared<detail::DocumentState>();
  s->name = origin.name;
  s->isolated = true;
  s->ctx = isolated_context();
  open_memory(*s, origin.bytes);  // they outlive every read-ahead thread and never change
  return finish_open(std::move(s));
}

}  // namespace

namespace detail {

// Keeps the isolated copies within their budget together: when they hold more, this copy, which
// has no page open, gives back its store, then the objects it parsed (its document is opened
// again). A copy that cannot be opened again as the same document (another page count, a
// password) keeps what it has.
void keep_copies_within_budget(DocumentState& s) {
  const std::size_t budget = copies_budget.load(std::memory_order_relaxed);
  if (rq_own_context_bytes() <= budget) return;
  for (const auto& [index, page] : s.live) {
    if (!page.expired()) return;
  }
  // What the copies free lands in the heaps of many threads; handed back, it leaves the
  // process's resident memory too. Not at every page: memory handed back and taken again costs
  // the page faults of all of it.
  struct Release {
    ~Release() {
      static std::atomic<unsigned> trims{0};
      if (trims.fetch_add(1, std::memory_order_relaxed) % kTrimsPerRelease == 0) process::release_free_heap();
    }
  } release;
  fz_empty_store(s.ctx);
  if (rq_own_context_bytes() <= budget || s.path.empty() || s.encrypted) return;
  fz_document* fresh = nullptr;
  rq_err err;
  if (rq_open_document(s.ctx, s.path.c_str(), &fresh, &err)) return;
  int pages = 0, objects = -1, locked = 0;
  if (rq_needs_password(s.ctx, fresh, &locked, &err) || locked || rq_count_pages(s.ctx, fresh, &pages, &err) ||
      rq_count_objects(s.ctx, fresh, &objects, &err) || (objects >= 0 ? std::min(pages, objects) : pages) != s.pages) {
    fz_drop_document(s.ctx, fresh);
    return;
  }
  fz_drop_document(s.ctx, s.doc);
  s.doc = fresh;
  s.live.clear();
}

}  // namespace detail

namespace testing {

std::size_t set_copies_budget(std::size_t bytes) { return detail::copies_budget.exchange(bytes); }

std::size_t copies_bytes() { return rq_own_context_bytes(); }

}  // namespace testing

namespace {

// Page `index` of a read-ahead copy, converted there so that nothing of the copy's context is
// kept; null when MuPDF could not read it (the document's own reading then raises the error).
std::shared_ptr<detail::Scanned> read_copy_page(const detail::DocumentState& copy, int index) {
  fz_page* page = nullptr;
  fz_rect bounds;
  int rotation = 0;
  rq_err err;
  if (rq_load_page(copy.ctx, copy.doc, index, &page, &bounds, &rotation, &err)) return nullptr;
  struct DropPage {
    fz_context* ctx;
    fz_page* page;
    ~DropPage() { fz_drop_page(ctx, page); }
  } drop_page{copy.ctx, page};
  fz_stext_page* sp = nullptr;
  rq_collection c;
  if (rq_scan_page(copy.ctx, page, bounds, DEFAULT_FLAGS, &sp, &c, &err)) return nullptr;
  struct Free {
    fz_context* ctx;
    rq_collection* c;
    fz_stext_page* sp;
    ~Free() {
      rq_free_collection(ctx, c);
      fz_drop_stext_page(ctx, sp);
    }
  } free_c{copy.ctx, &c, sp};
  auto scanned = std::make_shared<detail::Scanned>();
  const AlphaMap alphas = alpha_map(c);
  scanned->collected = convert_collection(c);
  const Rect rect = to_rect(bounds);
  scanned->converted = convert_text(copy.ctx, sp, alphas, rect, true, false);
  const bool draws = !scanned->collected.drawings.empty();
  if (draws) scanned->with_chars = convert_text(copy.ctx, sp, alphas, rect, true, true);
  scanned->bytes = scanned_bytes(sp, *scanned, draws);
  return scanned;
}

// One read-ahead thread: takes the next queued page until none is left, the budget is spent or
// the document closes.
void read_ahead_pages(const detail::DocumentState& origin, detail::ReadAhead& a) {
  std::shared_ptr<detail::DocumentState> copy;
  try {
    copy = open_copy(origin);
  } catch (const std::exception&) {
    return;  // the document reads its pages itself
  }
  // A file replaced since the document opened is another document.
  if (copy->locked || static_cast<std::size_t>(copy->pages) != a.pages.size()) return;
  for (;;) {
    int index = 0;
    {
      std::lock_guard lock(a.mutex);
      while (static_cast<std::size_t>(a.cursor) < a.pages.size() && a.pages[a.cursor] != detail::ReadAhead::QUEUED)
        ++a.cursor;
      if (a.stop || static_cast<std::size_t>(a.cursor) == a.pages.size()) return;
      index = a.cursor++;
      a.pages[index] = detail::ReadAhead::READING;
    }
    std::shared_ptr<detail::Scanned> scanned;
    try {
      scanned = read_copy_page(*copy, index);
    } catch (const std::exception&) {
    }
    {
      std::lock_guard lock(copy->mutex);
      detail::keep_copies_within_budget(*copy);
    }
    {
      std::lock_guard lock(a.mutex);
      a.pages[index] = detail::ReadAhead::DONE;
      if (scanned) {
        a.bytes += scanned->bytes;
        if (a.bytes >= a.budget) a.stop = true;
        a.ready.emplace(index, std::move(scanned));
      }
    }
    a.done.notify_all();
  }
}

}  // namespace

Document Document::open(const fs::path& path) { return Document(open_file(path, false)); }

void Document::read_ahead(int first, int last, int threads) const {
  std::lock_guard lock(state_->mutex);
  detail::DocumentState& s = *state_;
  if (s.ahead || s.encrypted || s.pages < 0 || threads <= 0 || s.scan_bytes >= detail::kKeptScanBytes) return;
  first = std::max(first, 0);
  last = std::min(last, s.pages - 1);
  if (first > last) return;
  auto a = std::make_unique<detail::ReadAhead>();
  a->pages.assign(static_cast<std::size_t>(s.pages), detail::ReadAhead::NONE);
  for (int i = first; i <= last; ++i) {
    if (!s.scans.count(i)) a->pages[i] = detail::ReadAhead::QUEUED;
  }
  a->cursor = first;
  a->budget = detail::kKeptScanBytes - s.scan_bytes;
  threads = std::min(threads, last - first + 1);
  for (int t = 0; t < threads; ++t) {
    try {
      a->threads.emplace_back(read_ahead_pages, std::cref(s), std::ref(*a));
    } catch (const std::system_error&) {
      break;  // fewer threads read ahead; the document reads the rest itself
    }
  }
  s.ahead = std::move(a);
}

Document Document::open_isolated(const fs::path& path) { return Document(open_file(path, true)); }

Document Document::from_bytes(std::string bytes, std::string name) {
  auto s = std::make_shared<detail::DocumentState>();
  s->name = std::move(name);
  s->bytes = std::move(bytes);
  s->ctx = new_context();
  open_memory(*s, s->bytes);
  return Document(finish_open(std::move(s)));
}

bool Document::needs_password() const {
  // Asked once at opening: MuPDF's own test retries the empty password, which would forget an
  // accepted one.
  std::lock_guard lock(state_->mutex);
  return state_->locked;
}

bool Document::authenticate(std::string_view password) {
  std::lock_guard lock(state_->mutex);
  if (!state_->locked) return true;  // a further try must not disturb the accepted key
  rq_err err;
  int ok = 0;
  const std::string pw(password);
  if (rq_authenticate(state_->ctx, state_->doc, pw.c_str(), &ok, &err))
    raise(err, "无法验证 PDF 密码：" + state_->name);
  if (ok) state_->locked = false;
  if (ok && state_->pages < 0) count_pages(*state_);
  return ok != 0;
}

int Document::page_count() const {
  std::lock_guard lock(state_->mutex);
  if (state_->pages < 0) throw ValueError("PDF 已加密，请先提供可读取的 PDF。");
  return state_->pages;
}

const std::string& Document::name() const { return state_->name; }

std::string Document::metadata_title() const {
  std::lock_guard lock(state_->mutex);
  std::string buf(4096, '\0');
  for (;;) {
    rq_err err;
    int found = 0;
    if (rq_metadata(state_->ctx, state_->doc, FZ_META_INFO_TITLE, buf.data(), static_cast<int>(buf.size()), &found,
                    &err))
      raise(err, "无法读取 PDF 的元数据（" + state_->name + "）。");
    if (!found) return {};
    const std::size_t len = std::char_traits<char>::length(buf.c_str());
    // A longer title was cut at the buffer's end: ask again with room for it.
    if (len + 1 < buf.size() || buf.size() >= (1u << 20)) return buf.substr(0, len);
    buf.assign(buf.size() * 4, '\0');
  }
}

Page Document::page(int index) const {
  // Declared before the lock: a failed load drops the half-made page after the lock is released.
  auto ps = std::make_shared<detail::PageState>();
  ps->doc = state_;
  ps->index = index;
  fz_rect bounds;
  rq_err err;
  int rc = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->pages < 0) throw ValueError("PDF 已加密，请先提供可读取的 PDF。");
    if (index < 0 || index >= state_->pages) {
      throw ValueError("PDF 页码超出范围：第 " + std::to_string(index + 1) + " 页（共 " +
                       std::to_string(state_->pages) + " 页，" + state_->name + "）");
    }
    if (auto it = state_->live.find(index); it != state_->live.end()) {
      if (auto existing = it->second.lock()) return Page(std::move(existing));
    }
    if (state_->isolated) detail::keep_copies_within_budget(*state_);
    rc = rq_load_page(state_->ctx, state_->doc, index, &ps->page, &bounds, &ps->rotation, &err);
    if (!rc) {
      ps->bounds = to_rect(bounds);
      state_->live[index] = ps;
    }
  }
  if (rc) {
    ps->page = nullptr;
    raise(err, "无法读取 " + page_label(*ps) + "，文件可能已损坏。");
  }
  return Page(std::move(ps));
}

// ---- Page ----

int Page::index() const { return state_->index; }
Document Page::document() const { return Document(state_->doc); }
Rect Page::rect() const { return state_->bounds; }
int Page::rotation() const { return state_->rotation; }

TextPage Page::text(const TextOptions& options) const {
  std::lock_guard lock(state_->doc->mutex);
  return extract(*state_, options);
}

std::string Page::plain_text() const {
  std::lock_guard lock(state_->doc->mutex);
  return converted(*state_).plain_text();  // image blocks add nothing to it
}

std::vector<ImagePlacement> Page::images() const {
  std::lock_guard lock(state_->doc->mutex);
  return collected(*state_).images;
}

std::vector<Drawing> Page::drawings() const {
  std::lock_guard lock(state_->doc->mutex);
  return collected(*state_).drawings;
}

std::vector<Rect> Page::drawing_clusters() const {
  std::lock_guard lock(state_->doc->mutex);
  const Rect page = state_->bounds;
  std::vector<Rect> boxes;
  for (const Drawing& d : collected(*state_).drawings) {
    if (d.invisible()) continue;
    const Rect r = d.bbox.intersect(page);
    if (!r.is_empty()) boxes.push_back(r);
  }
  std::vector<Rect> clusters = detail::cluster_boxes(boxes, 3.0);
  for (Rect& r : clusters) r = r.intersect(page);
  return clusters;
}

std::vector<Table> Page::find_tables() const {
  std::lock_guard lock(state_->doc->mutex);
  const auto& drawings = collected(*state_).drawings;
  if (drawings.empty()) return {};
  TextOptions o;
  o.images = false;
  o.chars = true;
  return detail::find_tables(drawings, extract(*state_, o), state_->bounds);
}

namespace {

// The page's display list, made on first use under the document's mutex; the caller holds a
// reference of its own until it drops it (fz_drop_display_list does not throw).
fz_display_list* keep_display_list(detail::PageState& s) {
  std::lock_guard lock(s.doc->mutex);
  rq_err err;
  if (!s.list && rq_display_list(s.doc->ctx, s.page, to_fz(s.bounds), &s.list, &err))
    raise<RuntimeError>(err, "无法渲染 " + page_label(s) + "。");
  return fz_keep_display_list(s.doc->ctx, s.list);
}

// The pixels a render of `clip` (the page when none) at `scale` covers, checked before anything is
// rendered: an empty or oversized region raises ValueError.
PixelBox render_box(const detail::PageState& s, double scale, const std::optional<Rect>& clip) {
  const Rect region = clip ? clip->intersect(s.bounds) : s.bounds;
  const PixelBox box = pixel_box(region, scale);
  if (box.is_empty()) throw ValueError("渲染区域为空：" + page_label(s) + "。");
  if (static_cast<std::int64_t>(box.width()) * box.height() > MAX_RENDER_PIXELS) {
    throw ValueError("渲染区域过大（" + std::to_string(box.width()) + " × " + std::to_string(box.height()) +
                     " 像素）：" + page_label(s) + "。");
  }
  return box;
}

std::int64_t pixels_in(const PixelBox& b) { return b.is_empty() ? 0 : std::int64_t{b.width()} * b.height(); }

PixelBox unite(const PixelBox& a, const PixelBox& b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

bool overlap(const PixelBox& a, const PixelBox& b) {
  return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
}

// Pixel memory of finished renders, kept for the next ones: buffers allocated and freed anew on
// several threads at once make the allocator map and unmap memory, which stalls every thread of
// the process. What is kept stays small, so that a large render's memory does not linger.
struct Buffer {
  std::unique_ptr<unsigned char[]> data;
  std::size_t size = 0;
};

class Buffers {
 public:
  static Buffers& instance() {
    static Buffers buffers;
    return buffers;
  }

  // At least `bytes` bytes, their content undefined: the smallest kept buffer that holds them,
  // else a new one.
  Buffer take(std::size_t bytes) {
    {
      std::lock_guard lock(mutex_);
      auto best = free_.end();
      for (auto it = free_.begin(); it != free_.end(); ++it)
        if (it->size >= bytes && (best == free_.end() || it->size < best->size)) best = it;
      if (best != free_.end()) {
        Buffer out = std::move(*best);
        free_.erase(best);
        kept_ -= out.size;
        return out;
      }
    }
    return {std::make_unique_for_overwrite<unsigned char[]>(bytes), bytes};
  }

  // Keeps `buffer` while the kept ones stay within KEPT_BYTES, dropping the smallest first.
  void give(Buffer&& buffer) {
    if (!buffer.data || buffer.size > KEPT_BYTES) return;
    std::lock_guard lock(mutex_);
    while (kept_ + buffer.size > KEPT_BYTES) {
      const auto smallest = std::min_element(free_.begin(), free_.end(),
                                             [](const Buffer& a, const Buffer& b) { return a.size < b.size; });
      if (smallest->size > buffer.size) return;
      kept_ -= smallest->size;
      free_.erase(smallest);
    }
    kept_ += buffer.size;
    free_.push_back(std::move(buffer));
  }

 private:
  static constexpr std::size_t KEPT_BYTES = std::size_t{32} << 20;
  std::mutex mutex_;
  std::vector<Buffer> free_;
  std::size_t kept_ = 0;
};

// A render's pixels: packed RGB rows of `box`, in a buffer handed back when done.
struct Pixels {
  PixelBox box;
  Buffer samples;
  Pixels() = default;
  Pixels(const Pixels&) = delete;
  Pixels& operator=(const Pixels&) = delete;
  ~Pixels() { Buffers::instance().give(std::move(samples)); }
};

// Renders `box` on `ctx`, which the calling thread alone uses.
std::unique_ptr<Pixels> render_pixels(fz_context* ctx, const detail::PageState& s, fz_display_list* list,
                                      double scale, const PixelBox& box) {
  auto out = std::make_unique<Pixels>();
  out->box = box;
  out->samples = Buffers::instance().take(static_cast<std::size_t>(pixels_in(box)) * 3);
  fz_pixmap* pix = nullptr;
  rq_err err;
  if (rq_render_pixmap(ctx, list, static_cast<float>(scale), fz_irect{box.x0, box.y0, box.x1, box.y1},
                       out->samples.data.get(), &pix, &err))
    raise<RuntimeError>(err, "无法渲染 " + page_label(s) + "。");
  fz_drop_pixmap(ctx, pix);
  return out;
}

// The part `part` of rendered pixels as PNG bytes; no MuPDF call, so any thread may encode.
std::string encode_part(const Pixels& pixels, const PixelBox& part, bool fast) {
  const std::ptrdiff_t stride = static_cast<std::ptrdiff_t>(pixels.box.width()) * 3;
  const unsigned char* first = pixels.samples.data.get() + (part.y0 - pixels.box.y0) * stride + (part.x0 - pixels.box.x0) * 3;
  return detail::encode_png(part.width(), part.height(), 3, first, stride, fast);
}

// Rendering threads shared by every document, made on first use and kept for the process's
// life, each with its own context: a page's batch of crops starts no thread and clones no
// context. A batch runs `work` on the calling thread and on up to `helpers` pool threads at once;
// `work` must take its jobs from a shared list, so that a helper that comes late finds none.
class RenderPool {
 public:
  static RenderPool& instance() {
    static RenderPool pool;
    return pool;
  }

  void run(const std::function<void()>& work, std::size_t helpers) {
    Batch batch{&work, helpers};
    if (helpers) {
      std::lock_guard lock(mutex_);
      while (threads_.size() < std::min(helpers, MAX_HELPERS)) threads_.emplace_back([this] { serve(); });
      queue_.push_back(&batch);
    }
    // As many as the batch wants: the others would wake only to find it taken.
    for (std::size_t k = 0; k < helpers; ++k) wake_.notify_one();
    work();
    std::unique_lock lock(mutex_);
    if (auto it = std::find(queue_.begin(), queue_.end(), &batch); it != queue_.end()) queue_.erase(it);
    done_.wait(lock, [&] { return batch.running == 0; });
  }

  ~RenderPool() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }

 private:
  static constexpr std::size_t MAX_HELPERS = 7;
  struct Batch {
    const std::function<void()>* work;
    std::size_t wanted;
    int running = 0;
  };

  void serve() {
    while (true) {
      Batch* batch = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) return;
        batch = queue_.front();
        ++batch->running;
        if (--batch->wanted == 0) queue_.pop_front();
      }
      (*batch->work)();
      {
        std::lock_guard lock(mutex_);
        --batch->running;
      }
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<Batch*> queue_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

// An isolated document's render: on its own context, under its lock.
std::unique_ptr<Pixels> render_isolated(detail::PageState& s, double scale, const PixelBox& box) {
  std::lock_guard lock(s.doc->mutex);
  rq_err err;
  if (!s.list && rq_display_list(s.doc->ctx, s.page, to_fz(s.bounds), &s.list, &err))
    raise<RuntimeError>(err, "无法渲染 " + page_label(s) + "。");
  return render_pixels(s.doc->ctx, s, s.list, scale, box);
}

// A reference to the page's display list, dropped again on the document's context.
struct ListRef {
  detail::PageState& page;
  fz_display_list* list = keep_display_list(page);
  ~ListRef() {
    std::lock_guard lock(page.doc->mutex);
    fz_drop_display_list(page.doc->ctx, list);
  }
};

// A region holding several crops costs one walk of the page's recording where the crops would
// cost one each, and draws each glyph once where crops side by side draw the glyphs they share
// twice. Crops are cut from one render of their common region while it is at most this many
// times the pixels they hold themselves.
constexpr std::int64_t SHARED_AREA_FACTOR = 3;

// One save_pngs batch on the render pool. Renders run on the MuPDF context of the thread that
// takes them; each serves one job, or a group of jobs cut from one render of their common
// region. Encoding a job's PNG and writing its file call nothing of MuPDF and run on whichever
// thread is free. Jobs are done as if one after another: once job k failed, no work starts
// that only jobs after k need, and every job before k is still done.
//
// One render runs at a time: renders on contexts that share MuPDF's glyph cache and font
// rasteriser wait on each other's locks, and a thread that holds one while the machine is busy
// stalls all the others. At most two files are written at a time: the file system makes a
// folder's new names one after another, and more writers only spin on its lock. The other
// threads encode, each band's crops as soon as it is rendered.
class RenderBatch {
 public:
  RenderBatch(detail::PageState& page, const std::vector<PngJob>& jobs, std::vector<PngResult>& results,
              std::size_t threads)
      : page_(page), jobs_(jobs), results_(results), threads_(threads), boxes_(jobs.size()) {
    plan();
  }

  // The work of one thread until nothing is left for it: a render when none runs, else a file
  // to write when a writer's place is free, else a crop to encode.
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (rendering_ == 0 && next_render_ < renders_.size()) {
        const Render& r = renders_[next_render_++];
        if (r.members.front() > first_failed_) continue;
        ++rendering_;
        lock.unlock();
        std::shared_ptr<const Pixels> pixels;
        std::exception_ptr error;
        try {
          pixels = render_pixels(thread_context(), page_, list_.list, r.scale, r.box);
        } catch (...) {
          error = std::current_exception();
        }
        lock.lock();
        --rendering_;
        for (std::size_t k : r.members) {
          if (error) {
            fail(k, error);
          } else {
            encodes_.push_back({k, pixels});
          }
        }
        wake((error ? 0 : r.members.size()) + (next_render_ < renders_.size() ? 1 : 0));
        continue;
      }
      if (writing_ < MAX_WRITERS && !writes_.empty()) {
        Write w = std::move(writes_.front());
        writes_.pop_front();
        if (w.job > first_failed_) continue;
        ++writing_;
        lock.unlock();
        write(w);
        lock.lock();
        --writing_;
        wake(writes_.empty() ? 0 : 1);
        continue;
      }
      if (!encodes_.empty()) {
        Encode e = std::move(encodes_.front());
        encodes_.pop_front();
        if (e.job > first_failed_) continue;
        lock.unlock();
        std::string png;
        std::exception_ptr error;
        try {
          png = encode_part(*e.pixels, boxes_[e.job], jobs_[e.job].fast);
        } catch (...) {
          error = std::current_exception();
        }
        e.pixels.reset();
        lock.lock();
        if (error) {
          fail(e.job, error);
        } else {
          writes_.push_back({e.job, std::move(png)});
        }
        wake(error ? 0 : 1);
        continue;
      }
      if (rendering_ == 0 && next_render_ == renders_.size() && writes_.empty()) {
        changed_.notify_all();  // nothing is left for those waiting either
        return;
      }
      changed_.wait(lock);
    }
  }

  // Wakes a waiting thread for each of `tasks` new pieces of work: waking them all at every step
  // costs the waking thread a signal to each, and each of them a switch in and out, most for nothing.
  void wake(std::size_t tasks) {
    for (std::size_t k = 0; k < tasks; ++k) changed_.notify_one();
  }

  // Threads worth giving the batch: one per render or encoding, whichever is more.
  std::size_t tasks() const { return std::max(renders_.size(), jobs_.size()); }

 private:
  struct Render {
    double scale;
    PixelBox box;
    std::vector<std::size_t> members;  // ascending
  };
  struct Encode {
    std::size_t job;
    std::shared_ptr<const Pixels> pixels;
  };
  struct Write {
    std::size_t job;
    std::string png;
  };

  // Under mutex_ (or before any thread runs).
  void fail(std::size_t k, std::exception_ptr error) {
    results_[k].error = std::move(error);
    first_failed_ = std::min(first_failed_, k);
  }

  void write(const Write& w) {
    const PngJob& job = jobs_[w.job];
    try {
      files::atomic_text(job.file, w.png, files::WriteOptions{.sync = job.sync});
      std::lock_guard lock(mutex_);
      results_[w.job].written = true;
    } catch (...) {
      std::lock_guard lock(mutex_);
      fail(w.job, std::current_exception());
    }
  }

  // Checks every job's region, then groups the crops that may share a render: the same scale,
  // close together, and nothing whose pixels could change with the region rendered around them.
  // The draw device cuts what it rasterises at the region's edge: glyphs from the glyph cache and
  // rectangles come out the same either way, while a path cut there gets an edge of its own, a
  // little off the path's own (so a crop that a path, stroked text or a large glyph crosses, or a
  // shading, renders alone), and an image is decoded and scaled for the part it draws (so does a
  // crop that touches one).
  void plan() {
    std::vector<std::size_t> valid;
    for (std::size_t k = 0; k < jobs_.size(); ++k) {
      try {
        boxes_[k] = render_box(page_, jobs_[k].scale, jobs_[k].clip);
        valid.push_back(k);
      } catch (...) {
        fail(k, std::current_exception());
      }
    }
    std::vector<std::size_t> shareable;
    if (valid.size() > 1) {
      std::vector<Rect> images, paths;
      bool odd = false;
      double max_glyph = 0;
      try {
        std::lock_guard lock(page_.doc->mutex);
        const detail::Collected& c = collected(page_);
        for (const ImagePlacement& im : c.images) images.push_back(im.bbox);
        images.insert(images.end(), c.masks.begin(), c.masks.end());
        paths = c.uneven;
        odd = c.shades > 0 || c.odd_text > 0;
        max_glyph = c.max_glyph;
      } catch (const std::exception&) {
        odd = true;  // what the page draws is unknown: each crop renders on its own
      }
      for (std::size_t k : valid) {
        const PngJob& job = jobs_[k];
        const PixelBox& box = boxes_[k];
        // Glyphs past this size are drawn as paths, not cached images.
        bool alone = odd || max_glyph * job.scale > 100;
        for (const Rect& im : images) {
          const PixelBox b = pixel_box(im, job.scale);
          alone = alone || overlap({b.x0 - 1, b.y0 - 1, b.x1 + 1, b.y1 + 1}, box);
        }
        for (const Rect& p : paths) {
          if (alone) break;
          const PixelBox b = pixel_box(p, job.scale);
          const PixelBox reach{b.x0 - 2, b.y0 - 2, b.x1 + 2, b.y1 + 2};
          const bool inside = reach.x0 >= box.x0 && reach.y0 >= box.y0 && reach.x1 <= box.x1 && reach.y1 <= box.y1;
          alone = overlap(reach, box) && !inside;
        }
        (alone ? singles_ : shareable).push_back(k);
      }
    } else {
      singles_ = valid;
    }
    // Groups by scale, each read from the top down, closed when the common region would grow
    // past SHARED_AREA_FACTOR times the pixels of its crops.
    std::stable_sort(shareable.begin(), shareable.end(), [&](std::size_t a, std::size_t b) {
      if (jobs_[a].scale != jobs_[b].scale) return jobs_[a].scale < jobs_[b].scale;
      return boxes_[a].y0 < boxes_[b].y0;
    });
    for (std::size_t i = 0; i < shareable.size();) {
      PixelBox box = boxes_[shareable[i]];
      std::int64_t own = pixels_in(box);
      std::size_t j = i + 1;
      for (; j < shareable.size() && jobs_[shareable[j]].scale == jobs_[shareable[i]].scale; ++j) {
        const PixelBox wider = unite(box, boxes_[shareable[j]]);
        const std::int64_t more = own + pixels_in(boxes_[shareable[j]]);
        if (pixels_in(wider) > SHARED_AREA_FACTOR * more) break;
        box = wider;
        own = more;
      }
      add_bands({shareable.begin() + static_cast<std::ptrdiff_t>(i), shareable.begin() + static_cast<std::ptrdiff_t>(j)},
                own);
      i = j;
    }
    for (std::size_t k : singles_) renders_.push_back({jobs_[k].scale, boxes_[k], {k}});
    // Earlier jobs first, as they would be done one after another.
    std::sort(renders_.begin(), renders_.end(),
              [](const Render& a, const Render& b) { return a.members.front() < b.members.front(); });
  }

  // A group's renders: with several threads, bands of consecutive crops of about equal pixels,
  // one rendered after the other, each band's crops encoded while the next one renders.
  void add_bands(const std::vector<std::size_t>& group, std::int64_t pixels) {
    const std::size_t bands = threads_ > 1 ? std::min(MAX_BANDS, (group.size() + 1) / 2) : 1;
    const double scale = jobs_[group.front()].scale;
    std::int64_t done = 0;
    std::size_t band = 0;
    Render render{scale, {}, {}};
    for (std::size_t k : group) {
      render.box = render.members.empty() ? boxes_[k] : unite(render.box, boxes_[k]);
      render.members.push_back(k);
      done += pixels_in(boxes_[k]);
      const bool full = done * static_cast<std::int64_t>(bands) >= pixels * static_cast<std::int64_t>(band + 1);
      if (band + 1 < bands && full && k != group.back()) {
        std::sort(render.members.begin(), render.members.end());
        renders_.push_back(std::exchange(render, Render{scale, {}, {}}));
        ++band;
      }
    }
    std::sort(render.members.begin(), render.members.end());
    renders_.push_back(std::move(render));
  }

  static constexpr std::size_t MAX_BANDS = 4;
  static constexpr int MAX_WRITERS = 2;

  detail::PageState& page_;
  const std::vector<PngJob>& jobs_;
  std::vector<PngResult>& results_;
  const std::size_t threads_;
  std::vector<PixelBox> boxes_;  // each job's pixels
  std::vector<std::size_t> singles_;
  std::vector<Render> renders_;
  const ListRef list_{page_};
  std::mutex mutex_;
  std::condition_variable changed_;  // a render, an encoding or a write ended
  std::deque<Encode> encodes_;
  std::deque<Write> writes_;
  std::size_t next_render_ = 0;
  int rendering_ = 0, writing_ = 0;
  std::size_t first_failed_ = SIZE_MAX;
};

}  // namespace

double fitting_scale(const Rect& clip, double scale) {
  const PixelBox box = pixel_box(clip, scale);
  const double pixels = static_cast<double>(box.width()) * box.height();
  if (box.is_empty() || pixels <= static_cast<double>(MAX_RENDER_PIXELS)) return scale;
  double fit = scale * std::sqrt(static_cast<double>(MAX_RENDER_PIXELS) / pixels);
  // Rounding outwards adds up to a pixel on each edge: step down until the render fits.
  while (fit > 0) {
    const PixelBox b = pixel_box(clip, fit);
    if (static_cast<std::int64_t>(b.width()) * b.height() <= MAX_RENDER_PIXELS) break;
    fit *= 0.999;
  }
  return fit;
}

std::string Page::render_png(double scale, std::optional<Rect> clip) const {
  const PixelBox box = render_box(*state_, scale, clip);
  if (state_->doc->isolated) return encode_part(*render_isolated(*state_, scale, box), box, false);
  const ListRef ref{*state_};
  return encode_part(*render_pixels(thread_context(), *state_, ref.list, scale, box), box, false);
}

void Page::save_png(const fs::path& file, double scale, std::optional<Rect> clip) const {
  files::atomic_text(file, render_png(scale, clip));
}

std::vector<PngResult> Page::save_pngs(const std::vector<PngJob>& jobs, int threads) const {
  std::vector<PngResult> results(jobs.size());
  if (jobs.empty()) return results;
  if (state_->doc->isolated) {
    for (std::size_t k = 0; k < jobs.size(); ++k) {
      try {
        const PngJob& job = jobs[k];
        const PixelBox box = render_box(*state_, job.scale, job.clip);
        files::atomic_text(job.file, encode_part(*render_isolated(*state_, job.scale, box), box, job.fast),
                           files::WriteOptions{.sync = job.sync});
        results[k].written = true;
      } catch (...) {
        results[k].error = std::current_exception();
        break;
      }
    }
    return results;
  }
  if (threads <= 0) threads = std::clamp(process::cpu_count(), 1, 8);
  RenderBatch batch(*state_, jobs, results, static_cast<std::size_t>(threads));
  RenderPool::instance().run([&] { batch.work(); },
                             std::min(static_cast<std::size_t>(threads), batch.tasks()) - 1);
  return results;
}

}  // namespace rovuqx::pdf
