#pragma once
// The platform-free rules of a system print session: the first result wins and is delivered
// exactly once, after the last running operation has ended; a later Start supersedes an earlier
// one; the preview raster of a job page; the page ranges a job prints; which options a mode shows
// and how booklet mode sets orientation and duplex once a burst of changes has settled. The
// Windows session holds one of each and calls into the print system around them.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "printing/render_queue.h"
#include "printing/sheet_layout.h"

namespace rovuqx::printing {

// HRESULTs that the print rules answer with.
inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kFail = static_cast<std::int32_t>(0x80004005u);
inline constexpr std::int32_t kAbort = static_cast<std::int32_t>(0x80004004u);
inline constexpr std::int32_t kBounds = static_cast<std::int32_t>(0x8000000Bu);
inline constexpr std::int32_t kInvalidArg = static_cast<std::int32_t>(0x80070057u);

struct SystemPrintResult {
  int status = 0;  // 0 submitted, 1 cancelled or abandoned, 2 failed
  std::wstring message;
};

// The PDF a session shows and prints.
struct Snapshot {
  std::shared_ptr<PdfPages> pdfium;
  std::shared_ptr<void> pdfDocument;  // the system's own document of a complete PDF
  bool complete = false;
};

// The orientation and duplex of the current print task (the Windows adapter maps them onto the
// task's options; a setter does nothing where the task has no such option).
class PrintTaskOrientation {
 public:
  struct Values {
    int orientation = 0;
    int duplex = 0;
  };
  virtual ~PrintTaskOrientation() = default;
  virtual Values Read() = 0;
  virtual void SetOrientation(int orientation) = 0;
  virtual void SetDuplex(int duplex) = 0;
};

// The print system's orientation and duplex values that booklets use.
inline constexpr int kOrientationLandscape = 5;
inline constexpr int kDuplexNotAvailable = 1;
inline constexpr int kDuplexOneSided = 3;
inline constexpr int kDuplexTwoSidedShortEdge = 4;

class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  using OnResult = std::function<void(const SystemPrintResult&)>;
  // A one-shot timer that calls `fire` after `delayMs` on another thread.
  using Timer = std::function<void(int delayMs, std::function<void()> fire)>;

  static std::shared_ptr<SessionCore> Create(int initialPage, unsigned dpi, OnResult onResult,
                                             Timer timer);

  int initialPage() const { return initialPage_; }
  float previewScale() const { return previewScale_; }

  // Start(path, complete): the generation to start a reading thread with (one operation counted),
  // or none when a result exists or a complete document was already started.
  std::optional<int> BeginStart(bool complete);
  // A reading thread's snapshot becomes the session's only while no result is set and no later
  // Start ran. Completing it signals that the document is ready.
  bool Publish(int generation, std::shared_ptr<Snapshot> snapshot);
  bool Complete(int generation, const std::shared_ptr<Snapshot>& snapshot,
                std::shared_ptr<void> pdfDocument);

  // Records the first result (later ones are dropped) and delivers it when nothing runs.
  void SetResult(int status, std::wstring message);
  // Ends one counted operation when releaseOne, and delivers a due result on this thread.
  void DeliverResult(bool releaseOne);
  // A source call: counts one operation, or false (E_ABORT) once a result exists.
  bool Acquire();

  std::optional<SystemPrintResult> result() const;
  std::shared_ptr<Snapshot> snapshot() const;
  SheetLayout layout() const;
  // Waits until a complete snapshot is published or a result is set.
  void WaitForDocument() const;

  // The print task whose orientation and duplex booklets set.
  void set_task(std::shared_ptr<PrintTaskOrientation> task);
  struct OptionChange {
    bool known = false;                // one of the program's options
    std::optional<int> showModeOptions;  // the mode whose options are now to be shown
    bool invalidate = false;           // the preview must be redrawn
  };
  // An option's new value: sets the layout, saves the task's orientation and duplex on entering
  // booklet mode and schedules the booklet page setup. Nothing once a result exists.
  OptionChange OnOptionChanged(std::wstring_view id, std::wstring_view value);

 private:
  SessionCore(int initialPage, unsigned dpi, OnResult onResult, Timer timer);
  void ScheduleBookletPageSetup(bool booklet);
  void ApplyBookletPageSetup(int n, bool booklet);

  mutable std::mutex mutex_;
  mutable std::condition_variable ready_;
  bool documentReady_ = false;
  int initialPage_;
  float previewScale_;
  SheetLayout layout_;
  std::shared_ptr<Snapshot> snapshot_;
  OnResult onResult_;
  Timer timer_;
  std::optional<SystemPrintResult> result_;
  int inFlight_ = 0;
  int generation_ = 0;
  bool completeStarted_ = false;
  std::shared_ptr<PrintTaskOrientation> task_;
  PrintTaskOrientation::Values saved_;
  int bookletSetupSequence_ = 0;
};

// A page description of the print system, in 1/96 inch.
struct PageDescription {
  float width = 816;
  float height = 1056;
  RectF imageable{0, 0, 816, 1056};
};

struct SheetBitmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;  // BGRA, top-down
};

// The job page the print system asks for when it wants the application's current page.
inline constexpr int kJobPageApplicationDefined = -1;

// The preview raster of job page j for a preview of previewWidth x previewHeight (1/96 inch):
// kOk with the bitmap, or the HRESULT. Only what each cell shows of its page is rendered, and the
// sheet's longer side is never above 4096 pixels.
std::int32_t RasterizeSheet(PdfPages& pdf, const SheetLayout& layout, const PageDescription& page,
                            float previewScale, int initialPage, int j, double previewWidth,
                            double previewHeight, SheetBitmap& out);

// The job pages a print takes: the custom ranges (first, last) checked against the job page
// count, or every page when none was given. Throws PrintError(kBounds) for a bad range.
struct PrintError {
  std::int32_t code;
};
std::vector<std::pair<int, int>> CheckPageRanges(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges,
                                                 int jobPageCount);

// Whether an option of the program is shown in a print mode; the print mode itself always is.
bool OptionShownInMode(std::wstring_view id, int mode);

}  // namespace rovuqx::printing
