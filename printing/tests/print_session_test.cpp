/*
 * Checks the life of a print session, its booklet and layout options, the page ranges and the
 * drawing of one sheet, without a printer or a PDF library. A test starts readings, publishes
 * their snapshots and sets a result; DeliverResult then hands the result to a callback that
 * appends it to Results, but only when the readings and calls still running have ended. Option
 * changes pass through Timers, which a test fires by hand, to FakeTask, which logs what was set.
 * RasterizeSheet draws from SizedPages, whose pixels carry the page number.
 */
#include "printing/print_session.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace rovuqx::printing {
namespace {

using Results = std::vector<std::pair<int, std::wstring>>;

// The callback keeps a reference to results, so the vector has to outlive the session.
std::shared_ptr<SessionCore> Session(Results& results, SessionCore::Timer timer = nullptr,
                                     int initialPage = 1, unsigned dpi = 96) {
  return SessionCore::Create(initialPage, dpi,
                             [&results](const SystemPrintResult& r) { results.emplace_back(r.status, r.message); },
                             std::move(timer));
}

TEST(PrintSession, CreationValues) {
  Results results;
  EXPECT_EQ(Session(results, nullptr, 0)->initialPage(), 1);
  EXPECT_EQ(Session(results, nullptr, -3)->initialPage(), 1);
  // The scale is dpi / 96 held between 1 and 3: 144 / 96 = 1.5, while 72 would give 0.75 and 480
  // would give 5.
  const std::pair<unsigned, float> scales[] = {{72, 1.0f}, {96, 1.0f}, {144, 1.5f}, {480, 3.0f}};
  for (auto [dpi, scale] : scales) EXPECT_FLOAT_EQ(Session(results, nullptr, 1, dpi)->previewScale(), scale) << dpi;
}

TEST(PrintSession, FirstResultWinsAndIsDeliveredOnce) {
  Results results;
  auto session = Session(results);
  session->SetResult(1, L"");
  session->SetResult(2, L"未能生成打印页面");
  // False means that no reading or call ends with this delivery; true, as used further down, gives
  // back one successful BeginStart or Acquire.
  session->DeliverResult(false);
  EXPECT_EQ(results, (Results{{1, L""}}));
  EXPECT_FALSE(session->BeginStart(false).has_value());  // no reading thread after a result
  EXPECT_FALSE(session->Acquire());                      // source calls answer E_ABORT
}

TEST(PrintSession, LaterStartsSupersedeEarlierOnes) {
  Results results;
  auto session = Session(results);
  const auto first = session->BeginStart(false);
  const auto second = session->BeginStart(false);
  ASSERT_TRUE(first && second);
  auto b = std::make_shared<Snapshot>();
  EXPECT_TRUE(session->Publish(*second, b));
  // The first reading ends after the second has published, so its older start is refused and b
  // stays the snapshot.
  EXPECT_FALSE(session->Publish(*first, std::make_shared<Snapshot>()));  // finished last
  EXPECT_EQ(session->snapshot(), b);

  const auto whole = session->BeginStart(true);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(session->BeginStart(true).has_value());  // a complete document is started once
  // Once a complete start has been made, starts of both kinds are refused. Refused starts do not
  // count among the readings to wait for, so three deliveries are enough below.
  EXPECT_FALSE(session->BeginStart(false).has_value());
  auto complete = std::make_shared<Snapshot>();
  ASSERT_TRUE(session->Publish(*whole, complete));
  EXPECT_TRUE(session->Complete(*whole, complete, std::make_shared<int>(7)));
  EXPECT_TRUE(complete->complete);
  session->WaitForDocument();  // returns at once now

  // Three reading threads end; the result waits for all of them, and drops the documents.
  session->SetResult(0, L"");
  EXPECT_TRUE(results.empty());
  session->DeliverResult(true);
  session->DeliverResult(true);
  EXPECT_TRUE(results.empty());
  session->DeliverResult(true);
  EXPECT_EQ(results, (Results{{0, L""}}));
  EXPECT_EQ(session->snapshot(), nullptr);
}

TEST(PrintSession, ResultDuringASourceCallIsDeliveredOnItsThread) {
  Results results;
  std::thread::id delivered_on;
  auto session = SessionCore::Create(1, 96, [&](const SystemPrintResult& r) {
    results.emplace_back(r.status, r.message);
    delivered_on = std::this_thread::get_id();
  }, nullptr);
  // With this source call open, SetResult stores the result but does not deliver it; the delivery
  // falls to the thread that ends the call.
  ASSERT_TRUE(session->Acquire());
  std::thread waiter([&] { session->WaitForDocument(); });  // MakeDocument before the document
  session->SetResult(2, L"Windows 未能完成打印。");
  waiter.join();  // a result also ends the wait
  EXPECT_TRUE(results.empty());
  std::thread::id call_thread;
  std::thread call([&] {
    call_thread = std::this_thread::get_id();
    session->DeliverResult(true);
  });
  call.join();
  EXPECT_EQ(results, (Results{{2, L"Windows 未能完成打印。"}}));
  EXPECT_EQ(delivered_on, call_thread);
}

// A print task's orientation and duplex, and a timer fired by hand.
struct FakeTask : PrintTaskOrientation {
  Values values{1, 3};
  // Setter calls are logged in order, so a test sees both the sequence and any set that was not
  // needed.
  std::vector<std::string> sets;
  Values Read() override { return values; }
  void SetOrientation(int orientation) override {
    sets.push_back("orientation " + std::to_string(orientation));
    values.orientation = orientation;
  }
  void SetDuplex(int duplex) override {
    sets.push_back("duplex " + std::to_string(duplex));
    values.duplex = duplex;
  }
};

struct Timers {
  std::vector<std::function<void()>> pending;
  SessionCore::Timer timer() {
    return [this](int delay, std::function<void()> fire) {
      EXPECT_EQ(delay, 200);
      pending.push_back(std::move(fire));
    };
  }
  void FireAll() {
    // Moved out first, so a callback that starts a new timer adds to the emptied list and not to
    // the one being walked.
    auto fired = std::move(pending);
    pending.clear();
    for (auto& f : fired) f();
  }
};

TEST(PrintSession, BookletSetsOrientationAndDuplexOnceSettled) {
  Results results;
  Timers timers;
  auto session = Session(results, timers.timer());
  auto task = std::make_shared<FakeTask>();
  task->values = {1, 3};  // portrait, one-sided
  session->set_task(task);

  SessionCore::OptionChange change = session->OnOptionChanged(L"RovuPrintMode", L"booklet");
  EXPECT_TRUE(change.known && change.invalidate);
  EXPECT_EQ(change.showModeOptions, 2);
  EXPECT_TRUE(task->sets.empty());  // nothing before the timer
  timers.FireAll();
  EXPECT_EQ(task->sets, (std::vector<std::string>{"orientation 5", "duplex 4"}));

  task->sets.clear();
  change = session->OnOptionChanged(L"RovuBookletSides", L"front");
  // The sides do not change the mode, so there is nothing to show or hide. Orientation is 5
  // already and is not set again.
  EXPECT_FALSE(change.showModeOptions.has_value());
  timers.FireAll();
  EXPECT_EQ(task->sets, std::vector<std::string>{"duplex 3"});

  // Leaving booklet mode puts back what the task had before it.
  task->sets.clear();
  change = session->OnOptionChanged(L"RovuPrintMode", L"multiple");
  EXPECT_EQ(change.showModeOptions, 1);
  timers.FireAll();
  // The task stood at 1 and 3 before booklet and at 5 and 3 now, so only orientation goes back.
  EXPECT_EQ(task->sets, (std::vector<std::string>{"orientation 1"}));  // duplex was one-sided already
  EXPECT_EQ(session->layout().mode, 1);
}

TEST(PrintSession, OnlyTheLastOfABurstApplies) {
  Results results;
  Timers timers;
  auto session = Session(results, timers.timer());
  auto task = std::make_shared<FakeTask>();
  task->values = {1, kDuplexNotAvailable};  // a printer without duplex
  session->set_task(task);
  session->OnOptionChanged(L"RovuPrintMode", L"booklet");
  session->OnOptionChanged(L"RovuBookletSides", L"back");
  session->OnOptionChanged(L"RovuBookletBinding", L"right");
  // Each change starts its own timer and none is cancelled, so all three fire; the two outdated
  // ones have to do nothing.
  ASSERT_EQ(timers.pending.size(), 3u);
  timers.FireAll();
  EXPECT_EQ(task->sets, std::vector<std::string>{"orientation 5"});
  EXPECT_TRUE(session->layout().rightBinding);

  // A standard option changes nothing and asks for no redraw; after a result nothing changes.
  const SessionCore::OptionChange standard = session->OnOptionChanged(L"PageMediaSize", L"A4");
  EXPECT_FALSE(standard.known || standard.invalidate);
  session->SetResult(1, L"");
  const SessionCore::OptionChange late = session->OnOptionChanged(L"RovuPrintMode", L"single");
  EXPECT_FALSE(late.invalidate);
  EXPECT_EQ(session->layout().mode, 2);
  EXPECT_TRUE(timers.pending.empty());
}

TEST(PrintSession, OptionVisibility) {
  // The three flags stand for modes 0, 1 and 2: single, multiple and booklet.
  const std::pair<const wchar_t*, std::array<bool, 3>> table[] = {
      {L"RovuPrintMode", {true, true, true}},       {L"RovuPrintScale", {true, false, false}},
      {L"RovuPagesPerSheet", {false, true, false}}, {L"RovuBookletBinding", {false, false, true}},
      {L"RovuBookletSides", {false, false, true}},  {L"Duplex", {false, false, false}},
  };
  for (const auto& [id, shown] : table) {
    for (int mode = 0; mode < 3; ++mode) EXPECT_EQ(OptionShownInMode(id, mode), shown[mode]);
  }
}

TEST(PrintSession, PageRanges) {
  using Given = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
  using Ranges = std::vector<std::pair<int, int>>;
  // No ranges mean the whole document. Given ranges keep their order, and the overlap of 3-4 and
  // 3-3 stays.
  EXPECT_EQ(CheckPageRanges({}, 6), (Ranges{{1, 6}}));
  EXPECT_EQ(CheckPageRanges(Given{{3, 4}, {1, 1}, {3, 3}}, 6), (Ranges{{3, 4}, {1, 1}, {3, 3}}));
  // Page 0, a range that runs backwards, and one past page 6 that follows a valid range.
  for (const Given& bad : {Given{{0, 1}}, Given{{4, 3}}, Given{{1, 1}, {2, 7}}}) {
    try {
      CheckPageRanges(bad, 6);
      ADD_FAILURE() << "accepted a bad range";
    } catch (const PrintError& e) {
      EXPECT_EQ(e.code, kBounds);
    }
  }
}

// Pages of given sizes in points; a render fills its buffer with the page's number.
class SizedPages : public PdfPages {
 public:
  explicit SizedPages(std::vector<std::pair<double, double>> sizes) : sizes_(std::move(sizes)) {}
  int PageCount() const override { return static_cast<int>(sizes_.size()); }
  bool PageSize(int index, double& width, double& height) override {
    if (index < 0 || index >= PageCount()) return false;
    std::tie(width, height) = sizes_[index];
    return true;
  }
  bool RenderToBuffer(int index, int pageWidth, int pageHeight, int x, int y, int width, int height,
                      void* pixels, int stride, bool printing) override {
    calls.push_back({index, pageWidth, pageHeight, x, y, width, height});
    // Four bytes a pixel and no padding at the line ends, which the fill below relies on to treat
    // the buffer as one run.
    EXPECT_EQ(stride, 4 * width);
    EXPECT_TRUE(printing);
    auto* out = static_cast<std::uint32_t*>(pixels);
    // Opaque, with the page number from 1 in the low bits: index 2 gives 0xFF000003.
    std::fill(out, out + static_cast<std::ptrdiff_t>(width) * height, 0xFF000000u | static_cast<std::uint32_t>(index + 1));
    return true;
  }
  struct Call {
    int index, pageWidth, pageHeight, x, y, width, height;
  };
  std::vector<Call> calls;

 private:
  std::vector<std::pair<double, double>> sizes_;
};

TEST(RasterizeSheet, SizesAndPlacement) {
  SizedPages letter(std::vector<std::pair<double, double>>(3, {612, 792}));  // 816 x 1056 units
  SheetLayout single;
  PageDescription page;  // Letter, whole page imageable
  SheetBitmap sheet;
  ASSERT_EQ(RasterizeSheet(letter, single, page, 2.0f, 1, 1, 2000, 3000, sheet), kOk);
  // The width follows the shape of the Letter page, not that of the 2000 x 3000 asked for: 4096 x
  // 816 / 1056 = 3165.09.
  EXPECT_EQ(sheet.width, 3165);  // capped by 4096 on the longer side
  EXPECT_EQ(sheet.height, 4096);
  ASSERT_EQ(letter.calls.size(), 1u);
  EXPECT_EQ(letter.calls[0].pageWidth, 3165);
  EXPECT_EQ(sheet.pixels[0], 0xFF000001u);

  // The application's page beyond the end shows the last page's job page.
  letter.calls.clear();
  ASSERT_EQ(RasterizeSheet(letter, single, page, 1.0f, 9, kJobPageApplicationDefined, 408, 528, sheet), kOk);
  EXPECT_EQ(letter.calls.at(0).index, 2);
  EXPECT_EQ(sheet.width, 408);

  // Two per sheet on Letter: each page shrinks into a half and is centred in it.
  SheetLayout two;
  two.mode = 1;
  letter.calls.clear();
  ASSERT_EQ(RasterizeSheet(letter, two, page, 1.0f, 1, 2, 816, 1056, sheet), kOk);
  ASSERT_EQ(letter.calls.size(), 1u);  // job page 2 holds page 3 and a blank cell
  // Half the sheet is a cell of 408 x 1056 units. The width decides, so s = 0.5, the page becomes
  // 408 x 528 and its top lies at (1056 - 528) / 2 = 264.
  const double s = std::min(1056.0 / 1056, 408.0 / 816);
  EXPECT_EQ(letter.calls[0].pageWidth, std::lround(816 * s));
  EXPECT_EQ(letter.calls[0].index, 2);
  const long top = std::lround((1056 - 1056 * s) * 0.5);
  // Rows 263 and 265 lie on both sides of that edge; column 600 is in the right half, where no
  // page is left.
  EXPECT_EQ(sheet.pixels[static_cast<std::size_t>(top - 1) * sheet.width + 10], 0xFFFFFFFFu);
  EXPECT_EQ(sheet.pixels[static_cast<std::size_t>(top + 1) * sheet.width + 10], 0xFF000003u);
  EXPECT_EQ(sheet.pixels[static_cast<std::size_t>(top + 1) * sheet.width + 600], 0xFFFFFFFFu);  // blank cell
}

TEST(RasterizeSheet, Refusals) {
  SheetLayout single;
  PageDescription page;
  SheetBitmap sheet;
  SizedPages pages({{612, 792}, {0, 792}});
  // Two pages on single sheets make job pages 1 and 2; 0 and 3 lie outside.
  EXPECT_EQ(RasterizeSheet(pages, single, page, 1.0f, 1, 0, 100, 100, sheet), kBounds);
  EXPECT_EQ(RasterizeSheet(pages, single, page, 1.0f, 1, 3, 100, 100, sheet), kBounds);
  // NaN compares false with every number, so a plain check for too small or too large would let it
  // through; it is refused like infinity.
  EXPECT_EQ(RasterizeSheet(pages, single, page, 1.0f, 1, 1, std::nan(""), 100, sheet), kInvalidArg);
  EXPECT_EQ(RasterizeSheet(pages, single, page, 1.0f, 1, 1, HUGE_VAL, 100, sheet), kInvalidArg);
  EXPECT_EQ(RasterizeSheet(pages, single, page, 1.0f, 1, 2, 100, 100, sheet), kFail);  // zero-size page
}

}  // namespace
}  // namespace rovuqx::printing
