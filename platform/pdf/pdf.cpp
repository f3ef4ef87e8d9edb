// The MuPDF adapter: contexts and errors, documents and pages, and what is read from them (text,
// drawings, images, tables). mupdf_internal.h describes how contexts and threads meet.
#include "platform/pdf/pdf.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/pdf/mupdf_calls.h"
#include "platform/pdf/mupdf_internal.h"
#include "platform/pdf/pdf_internal.h"

namespace rovuqx::pdf {

using namespace detail;  // the adapter's shared pieces (mupdf_internal.h)

namespace {

// Turns a null context into a RuntimeError, so users of new_context() and thread_context() can
// take the pointer without testing it.
fz_context* made(fz_context* ctx) {
  if (!ctx) throw RuntimeError("无法初始化 PDF 引擎（MuPDF），内存可能不足。");
  return ctx;
}

}  // namespace

namespace detail {

// Whoever asks for this context has to give it back: load_image() drops its own on every way out,
// while an opened document keeps its own in its state.
fz_context* new_context() { return made(rq_clone_context()); }

fz_context* thread_context() { return made(rq_thread_context()); }

Rect to_rect(const fz_rect& r) { return {r.x0, r.y0, r.x1, r.y1}; }
// Narrows to MuPDF's floats. A rectangle that came from to_rect() goes back unchanged, since every
// float is exactly representable as a double.
fz_rect to_fz(const Rect& r) {
  return fz_make_rect(static_cast<float>(r.x0), static_cast<float>(r.y0), static_cast<float>(r.x1),
                      static_cast<float>(r.y1));
}

// Messages count pages from 1, so index 0 reads as page 1. Needs s.doc to be set, which is why
// Document::page() fills in the document and index before it loads anything.
std::string page_label(const detail::PageState& s) {
  return "PDF 第 " + std::to_string(s.index + 1) + " 页（" + s.doc->name + "）";
}

}  // namespace detail

namespace {

// Cuts a subset prefix of six capitals and a plus: "ABCDEF+Arial" becomes "Arial". A name that is
// nothing but the prefix stays as it is, because the size must exceed 7; a null name gives an
// empty string.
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

}  // namespace

namespace detail {

// Keyed by the address of MuPDF's character, so a map fits only the structured text made in the
// same run. A character listed twice keeps its last value; one that is not listed counts as opaque
// (255) in convert_text().
AlphaMap alpha_map(const rq_collection& c) {
  AlphaMap out;
  out.reserve(static_cast<std::size_t>(c.nalphas));
  for (int i = 0; i < c.nalphas; ++i) out[c.alphas[i].ch] = c.alphas[i].alpha;
  return out;
}

// Walks MuPDF's blocks, lines and characters and cuts each line into spans wherever the look of
// the text changes. Everything is copied, so the result may outlive `sp`, which must not be null.
TextPage convert_text(fz_context* ctx, fz_stext_page* sp, const AlphaMap& alphas, const Rect& page_rect,
                      bool keep_images, bool keep_chars) {
  TextPage out;
  out.rect = page_rect;
  std::unordered_map<fz_font*, FontInfo> fonts;
  // Looks a font up once per conversion. The reference stays valid while more fonts are added,
  // because unordered_map does not move its elements when it grows. A null font gets an empty name
  // and no flags.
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
    // Copied as a number: BlockType has MuPDF's values for text (0) and image (1), and
    // plain_text() and extract() compare against those. Any other type passes through with only
    // its type and box.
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
        // For dir (1, 0) this is (0, -1): a character at y = 700 has base -700, one raised to y =
        // 696 has base -696. A greater base means higher above the line, whichever way the line
        // runs.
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
          // The baseline is compared with that of the span's first character, not of the previous
          // one, so a slow drift cannot carry a span away from where it started. At size 12 the
          // tolerance is 1.2 points, so a character raised by 4 starts a new span even in the same
          // font and size.
          const bool same = !line.spans.empty() && ch->font == cur_font && ch->size == cur_size &&
                            ch->color == cur_color && alpha == cur_alpha &&
                            std::abs(base - cur_base) <= 0.1 * std::max(1.0f, ch->size);
          if (!same) {
            const FontInfo& info = font_info(ch->font);
            Span span;
            span.font = info.name;
            span.flags = info.flags;
            span.size = ch->size;
            // The comparison above used the whole value; only the low 24 bits, 0xRRGGBB, are
            // handed out.
            span.color = static_cast<std::uint32_t>(ch->color) & 0xFFFFFFu;
            span.alpha = static_cast<std::uint8_t>(alpha);
            span.origin = {ch->origin.x, ch->origin.y};
            // Starts from the first character's box: a default Rect at (0, 0) would, through the
            // minimum below, pull the box to the page's corner.
            span.bbox = to_rect(fz_rect_from_quad(ch->quad));
            line.spans.push_back(std::move(span));
            cur_font = ch->font;
            cur_size = ch->size;
            cur_color = ch->color;
            cur_alpha = alpha;
            cur_base = base;
          }
          Span& span = line.spans.back();
          // A code point below 0x80 is a single byte in UTF-8 and can be appended directly.
          if (ch->c >= 0 && ch->c < 0x80) {
            span.text += static_cast<char>(ch->c);
          } else {
            text::append_utf8(span.text, static_cast<char32_t>(ch->c));
          }
          const fz_quad& q = ch->quad;
          // In rotated text the corner called upper left need not have the smallest x or y, so all
          // four corners are compared on both axes.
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
        // Only once the line is complete: a superscript is judged against the line's dominant size
        // and its baseline, which depend on all of its spans.
        detail::mark_superscripts(line);
        block.lines.push_back(std::move(line));
      }
    }
    out.blocks.push_back(std::move(block));
  }
  return out;
}

}  // namespace detail

namespace {

// The options `images` and `chars` leave the flags alone, so a call that differs from the defaults
// only in those can still use the page's kept reading.
int text_flags(const TextOptions& o) {
  int flags = FZ_STEXT_PRESERVE_IMAGES;  // leaving images out drops their blocks afterwards
  if (o.ligatures) flags |= FZ_STEXT_PRESERVE_LIGATURES;
  if (o.whitespace) flags |= FZ_STEXT_PRESERVE_WHITESPACE;
  if (o.clip) flags |= FZ_STEXT_MEDIABOX_CLIP;
  return flags;
}

}  // namespace

namespace detail {

// The flags scan() reads with. extract() compares a request's flags with these to decide whether
// that reading can answer it.
const int DEFAULT_FLAGS = text_flags(TextOptions{});

// Copies the drawings and images out of the C arrays, then gathers the boxes of everything that is
// not made of plain horizontal and vertical edges.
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
      // All paths share one segment array: a path with seg_start 8 and seg_count 4 owns entries 8
      // to 11.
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
    // Upright means no curves, every piece exactly horizontal or vertical, and for a stroke also
    // `square`. The loop stops at the first slanted piece.
    bool upright = p.curves == 0 && (!p.stroked || p.square);
    for (int k = 0; k < p.seg_count && upright; ++k) {
      const rq_seg& g = c.segs[p.seg_start + k];
      upright = g.x0 == g.x1 || g.y0 == g.y1;
    }
    // A stroke's corners reach past its half width: up to the usual miter limit of 10.
    const double reach = p.stroked ? 5 * p.line_width : 0;
    // Ten times half the line width is five times the width: a stroke of width 2 grows its box by
    // 10 points on each side, a fill by nothing.
    if (!upright) out.uneven.push_back(to_rect(p.bbox).grown(reach, reach, reach, reach));
  }
  // Clips made by an image go to the masks; all others join the uneven paths.
  for (int i = 0; i < c.nclips; ++i) (c.clips[i].image ? out.masks : out.uneven).push_back(to_rect(c.clips[i].bbox));
  out.shades = c.shades;
  out.odd_text = c.odd_text;
  out.max_glyph = c.max_glyph;
  return out;
}

// Estimates what keeping a reading costs, for the budget in keep_scan(). The text is passed
// separately and must not be null, whatever scan.text holds; `chars` adds the cost of one Char per
// character.
std::size_t scanned_bytes(const fz_stext_page* text, const detail::Scanned& scan, bool chars) {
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

}  // namespace detail

namespace {

// Keeps a page's reading for later passes while the document's budget allows. An isolated copy
// keeps none: a reading holds the fonts its page loaded, which the copy could then never give
// back to keep within the copies' budget, and copies read in parallel each load them again.
void keep_scan(detail::DocumentState& doc, int index, const std::shared_ptr<const detail::Scanned>& scanned) {
  // A reading that fills the budget exactly is still kept. Nothing is removed here to make room,
  // so after a large page was refused a smaller one may still fit.
  if (doc.isolated || doc.scan_bytes + scanned->bytes > detail::kKeptScanBytes) return;
  doc.scan_bytes += scanned->bytes;
  // Call this only for a page not yet in `scans`: emplace leaves an existing entry alone, but its
  // bytes would be counted a second time.
  doc.scans.emplace(index, scanned);
}

// Runs the page once for its default text and its drawings, unless the document kept that run.
void scan(detail::PageState& s) {
  // Sources are tried from cheapest to dearest: this page's own reading, the one the document
  // kept, one read ahead, and last a run of the page. The caller holds the document's mutex.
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
  // Frees the C arrays on every way out from here, also when a conversion below throws.
  struct Free {
    fz_context* ctx;
    rq_collection* c;
    ~Free() { rq_free_collection(ctx, c); }
  } free_c{doc.ctx, &c};
  scanned->text_alpha = alpha_map(c);
  scanned->collected = convert_collection(c);
  // Must come before keep_scan(), which charges this number to the document's budget.
  scanned->bytes = scanned_bytes(scanned->text, *scanned);
  keep_scan(doc, s.index, scanned);
  // Set last, so an exception above leaves the page without a reading and the next call starts
  // afresh.
  s.scanned = std::move(scanned);
}

// The page's default text, converted once; under the document's mutex.
const TextPage& converted(detail::PageState& s) {
  scan(s);
  const detail::Scanned& scanned = *s.scanned;
  // The result is stored in the reading itself, so a page loaded again later finds it there if the
  // document kept the reading. A reading without `text` must already hold its converted form,
  // since convert_text() needs the MuPDF page.
  if (!scanned.converted) {
    scanned.converted = convert_text(s.doc->ctx, scanned.text, scanned.text_alpha, s.bounds, true, false);
  }
  return *scanned.converted;
}

// Answers from the kept reading where it can and runs the page again otherwise. Default flags
// without characters copy the converted page; default flags with characters convert the kept MuPDF
// text anew or take `with_chars`; other flags need a run of their own, whose result is not kept.
TextPage extract(detail::PageState& s, const TextOptions& options) {
  fz_context* ctx = s.doc->ctx;
  const int flags = text_flags(options);
  // Filters a copy, because the page passed in belongs to the shared reading and must keep its
  // images for later calls.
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
  // Its keys are addresses of characters in `sp`, so it must be used with this run's page and not
  // with the kept reading's.
  const AlphaMap alphas = alpha_map(c);
  // Conversion does not call into MuPDF's throwing functions; dropping afterwards is safe.
  struct Drop {
    fz_context* ctx;
    fz_stext_page* sp;
    ~Drop() { fz_drop_stext_page(ctx, sp); }
  } drop{ctx, sp};
  return convert_text(ctx, sp, alphas, s.bounds, options.images, options.chars);
}

}  // namespace

namespace detail {

// The reference points into the page's reading and holds as long as s.scanned is not replaced. The
// caller holds the document's mutex while using it.
const detail::Collected& collected(detail::PageState& s) {
  scan(s);
  return s.scanned->collected;
}

}  // namespace detail

// ---- geometry ----

Rect Rect::intersect(const Rect& o) const {
  // Without overlap the raw result could have negative sides, so it collapses to a point: (0, 0,
  // 10, 10) with (20, 5, 30, 8) gives (20, 5, 20, 5). Boxes that only touch at an edge count as
  // empty too.
  Rect r{std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  if (r.is_empty()) return {r.x0, r.y0, r.x0, r.y0};
  return r;
}

// A box without width or height is empty here, so a rule from (0, 5) to (100, 5) with no thickness
// does not widen the other box.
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

// The limit allows for rounding: 254/255 is about 0.996 and passes as white, 253/255 is about
// 0.992 and does not. A stroked path, or one without a known colour, counts as visible unless it
// is fully transparent.
bool Drawing::invisible() const {
  if (alpha <= 0) return true;
  return !stroked && has_color && rgb[0] >= 0.995 && rgb[1] >= 0.995 && rgb[2] >= 0.995;
}

PixelBox pixel_box(const Rect& clip, double scale) {
  // A clip from 10.2 to 20.3 at scale 2 spans 20.4 to 40.6 and becomes pixels 20 to 41, so 21
  // pixels and not 20.
  const fz_matrix m = fz_scale(static_cast<float>(scale), static_cast<float>(scale));
  const fz_irect b = fz_round_rect(fz_transform_rect(to_fz(clip), m));
  return {b.x0, b.y0, b.x1, b.y1};
}

Raster load_image(const fs::path& path) {
  if (!fs::exists(path)) throw FileNotFoundError("找不到图像文件：" + files::utf8(path));
  fz_context* ctx = new_context();
  // Declared before the pixmap's guard: locals are destroyed in reverse order, and dropping the
  // pixmap still needs the context.
  struct DropCtx {
    fz_context* ctx;
    ~DropCtx() { fz_drop_context(ctx); }
  } drop_ctx{ctx};
  fz_pixmap* pix = nullptr;
  rq_err err;
  if (rq_load_image(ctx, files::utf8(path).c_str(), &pix, &err)) raise(err, "无法读取图像文件：" + files::utf8(path));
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
  // Copied row by row because the pixmap's stride may be longer than its pixels, while a Raster
  // has no padding. With width 5 and 3 channels, row 2 starts at byte 30 of the samples, but at 2
  // × stride in the pixmap.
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
  // A file of 120 objects that claims 5,000,000 pages is taken to have 120. A negative object
  // count sets no bound.
  if (objects >= 0) pages = std::min(pages, objects);
  if (pages <= 0) throw ValueError("PDF 文件没有可读取的页面（文件可能已损坏或不完整）：" + s.name);
  // Stored only after the checks. While the count is negative, page_count() and page() refuse to
  // work.
  s.pages = pages;
}

}  // namespace

namespace detail {

std::shared_ptr<detail::DocumentState> finish_open(std::shared_ptr<detail::DocumentState> s) {
  rq_err err;
  int locked = 0;
  if (rq_needs_password(s->ctx, s->doc, &locked, &err)) raise(err, "无法打开 PDF 文件：" + s->name);
  // authenticate() later clears `locked` but leaves `encrypted`, so the state still tells that the
  // file was encrypted after it has been opened up.
  s->locked = s->encrypted = locked != 0;
  // A locked document is not counted yet; authenticate() does that once a password is accepted.
  if (!locked) count_pages(*s);
  return s;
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
  // The overload with an error code does not throw for a path it cannot examine. That case, like a
  // directory, ends in the same FileNotFoundError as a missing file.
  if (!fs::is_regular_file(path, ec)) throw FileNotFoundError("找不到 PDF 文件：" + files::utf8(path));
  auto s = std::make_shared<detail::DocumentState>();
  s->name = files::utf8(path);
  s->path = path;
  s->isolated = isolated;
  s->ctx = isolated ? isolated_context() : new_context();
  rq_err err;
  if (rq_open_document(s->ctx, s->name.c_str(), &s->doc, &err))
    raise(err, "无法打开 PDF 文件，文件可能已损坏或不是 PDF：" + s->name);
  return finish_open(std::move(s));
}

}  // namespace detail

Document Document::open(const fs::path& path) { return Document(open_file(path, false)); }

Document Document::open_isolated(const fs::path& path) { return Document(open_file(path, true)); }

Document Document::from_bytes(std::string bytes, std::string name) {
  auto s = std::make_shared<detail::DocumentState>();
  s->name = std::move(name);
  // The bytes move into the state before the document is opened on them, so the buffer MuPDF reads
  // from lives in the state and is not moved afterwards.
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
  // A string_view need not end in a null character, which the C call relies on, hence the copy.
  const std::string pw(password);
  if (rq_authenticate(state_->ctx, state_->doc, pw.c_str(), &ok, &err))
    raise(err, "无法验证 PDF 密码：" + state_->name);
  if (ok) state_->locked = false;
  // Counting had to wait for the password; a count that is already there is not repeated.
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
  // The size grows fourfold from 4096 up to 1,048,576 bytes, where the loop ends even if the title
  // is still cut.
  std::string buf(4096, '\0');
  for (;;) {
    rq_err err;
    int found = 0;
    if (rq_metadata(state_->ctx, state_->doc, FZ_META_INFO_TITLE, buf.data(), static_cast<int>(buf.size()), &found,
                    &err))
      raise(err, "无法读取 PDF 的元数据（" + state_->name + "）。");
    if (!found) return {};
    // A length of 4095 in a buffer of 4096 may be a whole title or a cut one, so it counts as cut;
    // 4094 is surely whole.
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
  // Carried out of the locked block, so that the error is raised only after the mutex is free.
  int rc = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->pages < 0) throw ValueError("PDF 已加密，请先提供可读取的 PDF。");
    if (index < 0 || index >= state_->pages) {
      throw ValueError("PDF 页码超出范围：第 " + std::to_string(index + 1) + " 页（共 " +
                       std::to_string(state_->pages) + " 页，" + state_->name + "）");
    }
    // Handles to the same page share one state, and with it the reading. The map holds weak
    // references, so it keeps no page alive; an expired entry is overwritten by the load below.
    if (auto it = state_->live.find(index); it != state_->live.end()) {
      if (auto existing = it->second.lock()) return Page(std::move(existing));
    }
    // Done before the load and only when the page is not already open, since a copy can give back
    // its memory only while it has no page open.
    if (state_->isolated) detail::keep_copies_within_budget(*state_);
    rc = rq_load_page(state_->ctx, state_->doc, index, &ps->page, &bounds, &ps->rotation, &err);
    if (!rc) {
      ps->bounds = to_rect(bounds);
      // Registered only after a successful load, so a later call cannot be handed a page that
      // failed.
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

// Like the queries below, it takes the document's mutex once and then works through helpers that
// do not lock; the result is a copy that stays valid after the mutex is released.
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
    // Invisible drawings are left out before grouping; otherwise a white background the size of
    // the page would join everything on it into one cluster.
    if (d.invisible()) continue;
    const Rect r = d.bbox.intersect(page);
    // Drawings wholly off the page come out empty here and cannot link two groups.
    if (!r.is_empty()) boxes.push_back(r);
  }
  std::vector<Rect> clusters = detail::cluster_boxes(boxes, 3.0);
  // Cut to the page once more, so that the result stays on it whatever margin the grouping leaves
  // around a cluster.
  for (Rect& r : clusters) r = r.intersect(page);
  return clusters;
}

std::vector<Table> Page::find_tables() const {
  std::lock_guard lock(state_->doc->mutex);
  // The reference stays valid through the extract() call below, because the page already has its
  // reading and scan() returns at once.
  const auto& drawings = collected(*state_).drawings;
  if (drawings.empty()) return {};
  TextOptions o;
  // Neither option changes the text flags, so extract() can usually answer from the kept reading
  // instead of running the page again.
  o.images = false;
  o.chars = true;
  return detail::find_tables(drawings, extract(*state_, o), state_->bounds);
}

}  // namespace rovuqx::pdf
