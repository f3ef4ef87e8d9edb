/*
 * Holds the shared state of one print session and the arithmetic that turns job pages into bitmaps
 * and page ranges into checked pairs. A start takes a generation number, its reader passes that to
 * Publish and then Complete, and a reader whose number is out of date is turned away. The first
 * result closes the session, but its callback waits until the count of running operations is back
 * at zero. One mutex guards the changing state and is released before the result callback, the
 * timer or the print task is called. The free functions keep no state.
 */
#include "printing/print_session.h"

#include <algorithm>
#include <cmath>

namespace rovuqx::printing {

std::shared_ptr<SessionCore> SessionCore::Create(int initialPage, unsigned dpi, OnResult onResult,
                                                 Timer timer) {
  return std::shared_ptr<SessionCore>(
      new SessionCore(initialPage, dpi, std::move(onResult), std::move(timer)));
}

// The scale is dpi / 96 held within 1 to 3, so 144 dpi gives 1.5, 72 gives 1 and 384 gives 3.
SessionCore::SessionCore(int initialPage, unsigned dpi, OnResult onResult, Timer timer)
    : initialPage_(std::max(1, initialPage)),
      previewScale_(std::clamp(static_cast<float>(dpi) / 96.0f, 1.0f, 3.0f)),
      onResult_(std::move(onResult)),
      timer_(std::move(timer)) {}

std::optional<int> SessionCore::BeginStart(bool complete) {
  std::lock_guard lock(mutex_);
  // Partial starts may follow one another, but nothing may start after a complete one. On success
  // the caller owes one DeliverResult(true), or the result is held back for good.
  if (result_ || completeStarted_) return std::nullopt;
  completeStarted_ = complete;
  ++generation_;
  ++inFlight_;
  return generation_;
}

bool SessionCore::Publish(int generation, std::shared_ptr<Snapshot> snapshot) {
  std::lock_guard lock(mutex_);
  if (result_ || generation != generation_) return false;
  snapshot_ = std::move(snapshot);
  return true;
}

// Does not store the snapshot, so Publish must have accepted the same object under the same
// generation before.
bool SessionCore::Complete(int generation, const std::shared_ptr<Snapshot>& snapshot,
                           std::shared_ptr<void> pdfDocument) {
  {
    std::lock_guard lock(mutex_);
    if (result_ || generation != generation_) return false;
    snapshot->pdfDocument = std::move(pdfDocument);
    snapshot->complete = true;
    documentReady_ = true;
  }
  ready_.notify_all();
  return true;
}

void SessionCore::SetResult(int status, std::wstring message) {
  {
    std::lock_guard lock(mutex_);
    if (result_) return;
    result_ = SystemPrintResult{status, std::move(message)};
    // Also set without a document, so that threads in WaitForDocument wake up; they have to check
    // result() afterwards.
    documentReady_ = true;
  }
  ready_.notify_all();
  DeliverResult(false);
}

void SessionCore::DeliverResult(bool releaseOne) {
  OnResult deliver;
  SystemPrintResult copy;
  {
    std::lock_guard lock(mutex_);
    if (releaseOne) --inFlight_;
    // A result set while one operation runs is only recorded here; that operation's own
    // DeliverResult(true) brings the count from 1 to 0 and delivers it.
    if (result_ && inFlight_ == 0 && onResult_) {
      snapshot_.reset();  // the documents go before the caller hears of the end
      copy = *result_;
      deliver = std::move(onResult_);
      // A moved-from std::function has an unspecified state, so it is emptied explicitly; this is
      // what keeps a later call from delivering twice.
      onResult_ = nullptr;
    }
  }
  if (deliver) deliver(copy);
}

bool SessionCore::Acquire() {
  std::lock_guard lock(mutex_);
  if (result_) return false;
  ++inFlight_;
  return true;
}

std::optional<SystemPrintResult> SessionCore::result() const {
  std::lock_guard lock(mutex_);
  return result_;
}

std::shared_ptr<Snapshot> SessionCore::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

SheetLayout SessionCore::layout() const {
  std::lock_guard lock(mutex_);
  return layout_;
}

void SessionCore::WaitForDocument() const {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return documentReady_; });
}

void SessionCore::set_task(std::shared_ptr<PrintTaskOrientation> task) {
  std::lock_guard lock(mutex_);
  task_ = std::move(task);
}

SessionCore::OptionChange SessionCore::OnOptionChanged(std::wstring_view id,
                                                       std::wstring_view value) {
  OptionChange change;
  SheetLayout probe;
  // Tried on a throwaway layout first, so an unknown option or a bad value leaves the session
  // untouched.
  if (!ApplyLayoutOption(probe, id, value)) return change;
  change.known = true;
  int old_mode, new_mode;
  std::shared_ptr<PrintTaskOrientation> task;
  {
    std::lock_guard lock(mutex_);
    if (result_) return change;
    old_mode = layout_.mode;
    ApplyLayoutOption(layout_, id, value);
    new_mode = layout_.mode;
    task = task_;
  }
  // Saved only on entry: a read while already in booklet mode could pick up the landscape that the
  // booklet set itself.
  if (new_mode == 2 && old_mode != 2 && task) {
    const PrintTaskOrientation::Values current = task->Read();
    std::lock_guard lock(mutex_);
    saved_ = current;
  }
  // Still a booklet, but its sides may have changed, so the page setup is applied again while the
  // shown options stay as they are.
  if (old_mode == 2 && new_mode == 2) {
    ScheduleBookletPageSetup(true);
  } else {
    if (new_mode != old_mode) change.showModeOptions = new_mode;
    if (old_mode == 2 || new_mode == 2) ScheduleBookletPageSetup(new_mode == 2);
  }
  change.invalidate = true;
  return change;
}

void SessionCore::ScheduleBookletPageSetup(bool booklet) {
  int n;
  {
    std::lock_guard lock(mutex_);
    n = ++bookletSetupSequence_;
  }
  // Weak, so a pending timer does not keep a finished session alive.
  std::weak_ptr<SessionCore> weak = weak_from_this();
  if (timer_) {
    // Each change restarts the wait. With changes at 0 and 150 ms, the timer at 200 ms carries
    // number 1, finds 2 and does nothing; the one at 350 ms applies the setup.
    timer_(200, [weak, n, booklet] {
      if (std::shared_ptr<SessionCore> session = weak.lock()) session->ApplyBookletPageSetup(n, booklet);
    });
  }
}

void SessionCore::ApplyBookletPageSetup(int n, bool booklet) {
  std::shared_ptr<PrintTaskOrientation> task;
  PrintTaskOrientation::Values wanted;
  {
    std::lock_guard lock(mutex_);
    if (result_ || n != bookletSetupSequence_ || !task_) return;  // superseded or over
    task = task_;
    if (booklet) {
      wanted = {kOrientationLandscape,
                layout_.bookletSides == 0 ? kDuplexTwoSidedShortEdge : kDuplexOneSided};
    } else {
      wanted = saved_;
    }
  }
  try {
    const PrintTaskOrientation::Values current = task->Read();
    if (current.orientation != wanted.orientation) task->SetOrientation(wanted.orientation);
    if (current.duplex != kDuplexNotAvailable && current.duplex != wanted.duplex) {
      task->SetDuplex(wanted.duplex);
    }
  } catch (...) {
    // The dialog then keeps the orientation and duplex the user has.
  }
}

std::int32_t RasterizeSheet(PdfPages& pdf, const SheetLayout& layout, const PageDescription& page,
                            float previewScale, int initialPage, int j, double previewWidth,
                            double previewHeight, SheetBitmap& out) {
  const int n = pdf.PageCount();
  // Must come before the range check, which would refuse the value -1.
  if (j == kJobPageApplicationDefined) j = layout.JobPageForPdfPage(initialPage, n);
  if (j <= 0 || j > layout.CountSheets(n)) return kBounds;
  if (!std::isfinite(previewWidth) || !std::isfinite(previewHeight)) return kInvalidArg;

  // The smallest factor wins. An 816 x 1056 page in a 408 x 528 preview at scale 1.5 gives 0.75
  // both ways, below the cap of 4096 / 1056, so the bitmap is 612 x 792.
  const double k = std::min({std::max(1.0, previewWidth) * previewScale / page.width,
                             std::max(1.0, previewHeight) * previewScale / page.height,
                             4096.0 / std::max(page.width, page.height)});
  const auto px = [k](double units) { return std::lround(units * k); };
  out.width = std::max(1L, std::lround(page.width * k));
  out.height = std::max(1L, std::lround(page.height * k));
  out.pixels.assign(static_cast<std::size_t>(out.width) * out.height, 0xFFFFFFFFu);

  std::vector<std::uint32_t> buffer;
  const int cells = layout.SheetGrid().cells;
  for (int i = 0; i < cells; ++i) {
    const int p = layout.PageForCell(j, i, n);
    // A cell without a page stays white.
    if (p < 0) continue;
    double points_w = 0, points_h = 0;
    if (!pdf.PageSize(p, points_w, points_h) || !(points_w > 0) || !(points_h > 0)) return kFail;
    // From points to 1/96 inch: 612 points become 816 units.
    const double w = points_w * 96 / 72, h = points_h * 96 / 72;
    const RectF cell = layout.CellRect(page.imageable, page.width, page.height, i);
    const double s = layout.FitScale(cell.width, cell.height, w, h);
    const float dw = static_cast<float>(s * w), dh = static_cast<float>(s * h);

    // Centres the page in its cell. A page larger than the cell starts before the cell's edge, and
    // the clipping below cuts off the excess.
    const long x0 = px((cell.width - dw) * 0.5 + cell.x);
    const long y0 = px((cell.height - dh) * 0.5 + cell.y);
    const long pw = std::max(1L, px(dw)), ph = std::max(1L, px(dh));
    // Only what the cell shows of the page, inside the sheet.
    const long left = std::max({0L, x0, px(cell.x)});
    const long top = std::max({0L, y0, px(cell.y)});
    const long right = std::min({static_cast<long>(out.width), x0 + pw, px(cell.x + cell.width)});
    const long bottom = std::min({static_cast<long>(out.height), y0 + ph, px(cell.y + cell.height)});
    if (right <= left || bottom <= top) continue;
    const int rw = static_cast<int>(right - left), rh = static_cast<int>(bottom - top);
    buffer.assign(static_cast<std::size_t>(rw) * rh, 0);
    // The offsets say where the visible part begins within the scaled page: with x0 at 10 and left
    // at 30, rendering starts 20 pixels in.
    if (!pdf.RenderToBuffer(p, static_cast<int>(pw), static_cast<int>(ph), static_cast<int>(left - x0),
                            static_cast<int>(top - y0), rw, rh, buffer.data(), rw * 4, true)) {
      return kFail;
    }
    for (int row = 0; row < rh; ++row) {
      std::copy_n(buffer.begin() + static_cast<std::ptrdiff_t>(row) * rw, rw,
                  out.pixels.begin() + static_cast<std::ptrdiff_t>(top + row) * out.width + left);
    }
  }
  return kOk;
}

std::vector<std::pair<int, int>> CheckPageRanges(
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges, int jobPageCount) {
  std::vector<std::pair<int, int>> checked;
  for (const auto& [first, last] : ranges) {
    // Clamped before the cast, since a negative count would turn into a huge unsigned limit. With
    // 10 job pages, 3 to 5 passes while 8 to 11 throws. Ranges keep their order and may overlap.
    if (first == 0 || last < first || last > static_cast<std::uint32_t>(std::max(0, jobPageCount))) {
      throw PrintError{kBounds};
    }
    checked.emplace_back(static_cast<int>(first), static_cast<int>(last));
  }
  if (ranges.empty()) checked.emplace_back(1, jobPageCount);
  return checked;
}

bool OptionShownInMode(std::wstring_view id, int mode) {
  if (id == L"RovuPrintMode") return true;
  if (id == L"RovuPrintScale") return mode == 0;
  if (id == L"RovuPagesPerSheet") return mode == 1;
  if (id == L"RovuBookletBinding" || id == L"RovuBookletSides") return mode == 2;
  return false;
}

}  // namespace rovuqx::printing
