// The MuPDF adapter's own state and the pieces its files share. Only platform/pdf's sources
// include this header (it names MuPDF).
//
// Every MuPDF call that may throw goes through mupdf_calls.c; elsewhere only non-throwing MuPDF
// accessors are used (reading structured-text fields, font names, keeping and dropping objects).
// Each document owns a cloned context, used only under the document's mutex, so a context is
// never used by two threads at once and no jump ever crosses a C++ frame. Rendering is the one
// exception to the mutex: a page's display list, once made, is read-only, and each rendering
// thread replays it on a context of its own. An isolated document (open_isolated) has a context
// cloned from nothing and renders on it, under its mutex. A document reading ahead has threads
// that each read its pages on an isolated copy and hand over only what they converted.
//
// The files:
// - pdf.cpp: contexts, errors, documents and pages, text and drawing conversion, the scans a
//   document keeps;
// - read_ahead.cpp: the read-ahead threads (Document::read_ahead) and what they hand over;
// - copy_budget.cpp: the isolated copies' contexts and their common memory budget;
// - render.cpp: display lists and single renders (render_png, save_png);
// - buffer_pool.cpp: the pixel buffers renders reuse;
// - crop_scheduler.cpp: the render pool's threads and a page's batch of crops (save_pngs).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "platform/pdf/mupdf_calls.h"
#include "platform/pdf/pdf.h"
#include "platform/pdf/pdf_internal.h"

namespace rovuqx::pdf::detail {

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

// ---- pdf.cpp ----

fz_context* new_context();
// The calling thread's own context for rendering, cloned on first use and dropped when the
// thread ends.
fz_context* thread_context();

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

Rect to_rect(const fz_rect& r);
fz_rect to_fz(const Rect& r);
std::string page_label(const PageState& s);

AlphaMap alpha_map(const rq_collection& c);
TextPage convert_text(fz_context* ctx, fz_stext_page* sp, const AlphaMap& alphas, const Rect& page_rect,
                      bool keep_images, bool keep_chars);
// The structured-text flags of the default TextOptions, with which pages are scanned.
extern const int DEFAULT_FLAGS;
Collected convert_collection(const rq_collection& c);
// What a page's reading holds, roughly, with its converted text (and `chars`, its characters).
std::size_t scanned_bytes(const fz_stext_page* text, const Scanned& scan, bool chars = false);
// What the page draws, from its scan; under the document's mutex.
const Collected& collected(PageState& s);

// Opens `bytes`, which outlive the document, on the state's context.
void open_memory(DocumentState& s, const std::string& bytes);
// A PDF file opened on a clone of the shared context, or, `isolated`, on a context of its own.
std::shared_ptr<DocumentState> open_file(const fs::path& path, bool isolated);
std::shared_ptr<DocumentState> finish_open(std::shared_ptr<DocumentState> s);

// ---- read_ahead.cpp ----

// The page as a read-ahead thread read it, waiting for it while one is reading it; null when no
// thread will (the caller reads it itself) or the thread could not. Under the document's mutex.
std::shared_ptr<const Scanned> read_ahead_scan(DocumentState& doc, int index);

// ---- copy_budget.cpp ----

// A context of an isolated document, with a store that holds what one page uses: several of these
// live side by side, and each page an image or read-ahead thread takes is taken once.
fz_context* isolated_context();

// ---- render.cpp ----

// The page's display list, made on first use under the document's mutex; the caller holds a
// reference of its own until it drops it (fz_drop_display_list does not throw).
fz_display_list* keep_display_list(PageState& s);
// The pixels a render of `clip` (the page when none) at `scale` covers, checked before anything is
// rendered: an empty or oversized region raises ValueError.
PixelBox render_box(const PageState& s, double scale, const std::optional<Rect>& clip);
std::int64_t pixels_in(const PixelBox& b);

// Pixel memory of finished renders, kept for the next ones: buffers allocated and freed anew on
// several threads at once make the allocator map and unmap memory, which stalls every thread of
// the process. What is kept stays small, so that a large render's memory does not linger.
struct Buffer {
  std::unique_ptr<unsigned char[]> data;
  std::size_t size = 0;
};

class Buffers {
 public:
  static Buffers& instance();

  // At least `bytes` bytes, their content undefined: the smallest kept buffer that holds them,
  // else a new one.
  Buffer take(std::size_t bytes);
  // Keeps `buffer` while the kept ones stay within KEPT_BYTES, dropping the smallest first.
  void give(Buffer&& buffer);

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
std::unique_ptr<Pixels> render_pixels(fz_context* ctx, const PageState& s, fz_display_list* list, double scale,
                                      const PixelBox& box);
// The part `part` of rendered pixels as PNG bytes; no MuPDF call, so any thread may encode.
std::string encode_part(const Pixels& pixels, const PixelBox& part, bool fast);
// An isolated document's render: on its own context, under its lock.
std::unique_ptr<Pixels> render_isolated(PageState& s, double scale, const PixelBox& box);

// A reference to the page's display list, dropped again on the document's context.
struct ListRef {
  PageState& page;
  fz_display_list* list = keep_display_list(page);
  ~ListRef() {
    std::lock_guard lock(page.doc->mutex);
    fz_drop_display_list(page.doc->ctx, list);
  }
};

}  // namespace rovuqx::pdf::detail
