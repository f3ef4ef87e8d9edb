// The read-ahead threads of a document (Document::read_ahead): each reads pages on an isolated
// copy of the document and hands over only what it converted, under the ReadAhead's mutex, which
// is never held while a page is read and is taken after the document's.
#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/pdf/mupdf_internal.h"

namespace rovuqx::pdf {

using namespace detail;  // the adapter's shared pieces (mupdf_internal.h)

namespace {

// What the read-ahead threads of the process have done, for read_ahead_counts(). Its mutex is
// taken last and held only to count.
struct Activity {
  std::mutex mutex;
  std::condition_variable ended;
  ReadAheadCounts counts;
};

Activity& activity() {
  static Activity a;
  return a;
}

// Adds pages read and taken, and threads started (ended ones negative).
void count(std::size_t read, std::size_t taken, int running) {
  Activity& a = activity();
  {
    std::lock_guard lock(a.mutex);
    a.counts.read += read;
    a.counts.taken += taken;
    a.counts.running += running;
  }
  if (running < 0) a.ended.notify_all();
}

}  // namespace

namespace detail {

ReadAheadCounts read_ahead_counts() {
  Activity& a = activity();
  std::lock_guard lock(a.mutex);
  return a.counts;
}

ReadAheadCounts settled_read_ahead_counts() {
  Activity& a = activity();
  std::unique_lock lock(a.mutex);
  a.ended.wait(lock, [&] { return a.counts.running == 0; });
  return a.counts;
}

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
  count(0, 1, 0);
  return scanned;
}

}  // namespace detail

namespace {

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
  struct Ended {
    ~Ended() { count(0, 0, -1); }
  } ended;  // counted as running by the thread that started this one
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
        count(1, 0, 0);
      }
    }
    a.done.notify_all();
  }
}

}  // namespace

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
    count(0, 0, 1);
    try {
      a->threads.emplace_back(read_ahead_pages, std::cref(s), std::ref(*a));
    } catch (const std::system_error&) {
      count(0, 0, -1);
      break;  // fewer threads read ahead; the document reads the rest itself
    }
  }
  s.ahead = std::move(a);
}

}  // namespace rovuqx::pdf
