// The isolated copies of documents (Document::open_isolated and the read-ahead threads' copies):
// their contexts, and the memory budget they keep within together.
#include <algorithm>
#include <atomic>

#include "base/files.h"
#include "base/process.h"
#include "platform/pdf/mupdf_internal.h"

namespace rovuqx::pdf {

using namespace detail;  // the adapter's shared pieces (mupdf_internal.h)

namespace detail {

fz_context* isolated_context() {
  fz_context* ctx = rq_new_context(detail::kCopyStoreBytes);
  if (!ctx) throw RuntimeError("无法初始化 PDF 引擎（MuPDF），内存可能不足。");
  return ctx;
}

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
  if (rq_open_document(s.ctx, files::utf8(s.path).c_str(), &fresh, &err)) return;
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

}  // namespace rovuqx::pdf
