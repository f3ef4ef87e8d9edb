#include "printing/render_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace rovuqx::printing {
namespace {

// A document of A4 pages whose renders can be held at a gate, so a test can make requests while
// the thread is busy.
struct Shared {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  int rendering = 0;  // renders started and not yet released
  int renders = 0;
  int opens = 0;
  int closes = 0;
  int notices = 0;
  int failPage = -1;
  struct Call {
    int index, pageWidth, pageHeight, x, y, width, height, stride;
  } last{};

  template <class Pred>
  void Await(Pred pred) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(20), pred));
  }
};

class FakePages : public PdfPages {
 public:
  FakePages(Shared& shared, int pages) : shared_(shared), pages_(pages) {}
  ~FakePages() override {
    std::lock_guard lock(shared_.mutex);
    ++shared_.closes;
    shared_.changed.notify_all();
  }
  int PageCount() const override { return pages_; }
  bool PageSize(int index, double& width, double& height) override {
    if (index < 0 || index >= pages_) return false;
    width = 595;
    height = 842;
    return true;
  }
  bool RenderToBuffer(int index, int pageWidth, int pageHeight, int x, int y, int width, int height,
                      void* pixels, int stride, bool) override {
    std::unique_lock lock(shared_.mutex);
    ++shared_.rendering;
    ++shared_.renders;
    shared_.last = {index, pageWidth, pageHeight, x, y, width, height, stride};
    shared_.changed.notify_all();
    shared_.changed.wait(lock, [&] { return !shared_.hold; });
    --shared_.rendering;
    if (index == shared_.failPage) return false;
    static_cast<std::uint32_t*>(pixels)[0] = 0xFF000000u | static_cast<std::uint32_t>(index);
    return true;
  }

 private:
  Shared& shared_;
  int pages_;
};

RenderRequest A4Request(int zoom, int dpi, int width, int height, int scrollX = 0, int scrollY = 0) {
  RenderRequest request;
  request.path = "paper.pdf";
  request.view = {1, zoom, dpi, width, height, scrollX, scrollY};
  return request;
}

TEST(RenderPreviewSurface, Geometry) {
  Shared shared;
  FakePages pages(shared, 3);

  // A4 at 96 dpi and 100 %: 793 x 1123 pixels, a 14 pixel margin, centred in a wider view.
  Surface s = RenderPreviewSurface(pages, A4Request(100, 96, 1000, 500));
  EXPECT_EQ(s.pageWidth, 793);
  EXPECT_EQ(s.pageHeight, 1123);
  EXPECT_EQ(s.contentWidth, 821);
  EXPECT_EQ(s.contentHeight, 1151);
  EXPECT_EQ(s.zoom, 100);
  EXPECT_EQ(s.destinationX, (1000 - 793) / 2);
  EXPECT_EQ(s.destinationY, 14);
  EXPECT_EQ(s.visibleWidth, 793);
  EXPECT_EQ(s.visibleHeight, 500 - 14);
  EXPECT_EQ(s.pixels.size(), 793u * 486u);
  EXPECT_EQ(shared.last.x, 0);
  EXPECT_EQ(shared.last.y, 0);
  EXPECT_EQ(shared.last.stride, 4 * 793);

  // Scrolled down a larger page: the render starts inside the page; the scroll is clamped.
  s = RenderPreviewSurface(pages, A4Request(100, 96, 400, 500, 50, 5000));
  EXPECT_EQ(s.scrollX, 50);
  EXPECT_EQ(s.scrollY, 1151 - 500);
  EXPECT_EQ(s.destinationX, 0);
  EXPECT_EQ(s.destinationY, 0);
  EXPECT_EQ(shared.last.x, 50 - 14);
  EXPECT_EQ(shared.last.y, 1151 - 500 - 14);
  EXPECT_EQ(s.visibleHeight, 500 - 14);  // scrolled to the end, the bottom margin shows

  // Fit in a view narrower than two margins: one pixel of room, still at least 1 x 1.
  s = RenderPreviewSurface(pages, A4Request(0, 96, 20, 2000));
  EXPECT_EQ(s.pageWidth, 1);
  EXPECT_GE(s.pageHeight, 1);
  EXPECT_GE(s.zoom, 1);

  // Fit at 144 dpi: the margin scales with the DPI and the zoom reports what fit made.
  s = RenderPreviewSurface(pages, A4Request(0, 144, 1000, 1000));
  EXPECT_EQ(s.pageHeight, 1000 - 2 * 21);
  EXPECT_EQ(s.zoom, static_cast<int>(std::lround(958.0 / 842 / 2 * 100)));
}

TEST(RenderPreviewSurface, PagesAndLimits) {
  Shared shared;
  FakePages pages(shared, 3);
  RenderRequest request = A4Request(100, 96, 300, 300);
  request.view.page = 0;
  EXPECT_EQ(RenderPreviewSurface(pages, request).page, 1);
  request.view.page = 9;
  EXPECT_EQ(RenderPreviewSurface(pages, request).page, 3);
  EXPECT_EQ(shared.last.index, 2);

  // A view of 8000 x 6000 wholly covered by the page is more than the pixel cap.
  EXPECT_THROW(RenderPreviewSurface(pages, A4Request(1000, 96, 8000, 6000, 100, 100)),
               std::runtime_error);

  shared.failPage = 2;
  EXPECT_THROW(RenderPreviewSurface(pages, request), std::runtime_error);
}

class RenderThread : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_ = std::make_shared<RenderQueue>();
    thread_ = std::thread(PreviewRenderThread, queue_,
                          [this](const std::filesystem::path& path) -> std::unique_ptr<PdfPages> {
                            {
                              std::lock_guard lock(shared_.mutex);
                              ++shared_.opens;
                            }
                            if (path.filename() == "damaged.pdf") throw std::runtime_error("bad");
                            return std::make_unique<FakePages>(shared_, 4);
                          },
                          [this] {
                            std::lock_guard lock(shared_.mutex);
                            ++shared_.notices;
                            shared_.changed.notify_all();
                          });
  }
  void TearDown() override {
    Release();
    queue_->Stop();
    thread_.join();
  }
  void Hold() {
    std::lock_guard lock(shared_.mutex);
    shared_.hold = true;
  }
  void Release() {
    std::lock_guard lock(shared_.mutex);
    shared_.hold = false;
    shared_.changed.notify_all();
  }
  void Request(const char* path, int page) {
    ViewValues view;
    view.page = page;
    view.zoom = 50;
    view.viewWidth = 200;
    view.viewHeight = 200;
    queue_->Request(path, view);
  }
  void AwaitNotices(int n) {
    shared_.Await([&] { return shared_.notices >= n; });
  }

  Shared shared_;
  std::shared_ptr<RenderQueue> queue_;
  std::thread thread_;
};

TEST_F(RenderThread, OnlyTheNewestRequestIsShown) {
  Hold();
  Request("a.pdf", 1);
  shared_.Await([&] { return shared_.rendering == 1; });
  for (int page = 2; page <= 4; ++page) Request("a.pdf", page);
  Request("a.pdf", 3);  // the fifth request while the first renders
  Release();
  AwaitNotices(1);
  std::shared_ptr<const Surface> surface = queue_->TakeResult();
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(surface->page, 3);
  std::lock_guard lock(shared_.mutex);
  EXPECT_EQ(shared_.renders, 2);  // the first and the fifth; nothing in between
  EXPECT_EQ(shared_.notices, 1);  // the first result was dropped unannounced
  EXPECT_EQ(shared_.opens, 1);    // the same file stays open
}

TEST_F(RenderThread, ResultForAnOlderRequestIsNotTaken) {
  Request("a.pdf", 1);
  AwaitNotices(1);
  Hold();
  Request("a.pdf", 2);
  EXPECT_EQ(queue_->TakeResult(), nullptr);
  Release();
  AwaitNotices(2);
  std::shared_ptr<const Surface> surface = queue_->TakeResult();
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(surface->page, 2);
  EXPECT_EQ(queue_->TakeResult(), nullptr);  // taken once
}

TEST_F(RenderThread, FailuresBecomeTheMessageSurface) {
  Request("damaged.pdf", 1);
  AwaitNotices(1);
  std::shared_ptr<const Surface> surface = queue_->TakeResult();
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(surface->message, kPreviewPageMessage);
  EXPECT_EQ(surface->pageCount, 0);
  EXPECT_TRUE(surface->pixels.empty());

  // A page that fails in an open document keeps the document's page count.
  {
    std::lock_guard lock(shared_.mutex);
    shared_.failPage = 3;
  }
  Request("a.pdf", 7);
  AwaitNotices(2);
  surface = queue_->TakeResult();
  ASSERT_NE(surface, nullptr);
  EXPECT_EQ(surface->message, kPreviewPageMessage);
  EXPECT_EQ(surface->pageCount, 4);
  EXPECT_EQ(surface->page, 4);

  // After a failed open the previous document stays open and is used again.
  Request("damaged.pdf", 1);
  AwaitNotices(3);
  Request("a.pdf", 1);
  AwaitNotices(4);
  surface = queue_->TakeResult();
  ASSERT_NE(surface, nullptr);
  EXPECT_TRUE(surface->message.empty());
  std::lock_guard lock(shared_.mutex);
  EXPECT_EQ(shared_.opens, 3);  // damaged, a, damaged again
  EXPECT_EQ(shared_.closes, 0);
}

TEST_F(RenderThread, ClearingDropsTheRenderAndClosesTheDocument) {
  Hold();
  Request("a.pdf", 1);
  shared_.Await([&] { return shared_.rendering == 1; });
  queue_->Clear();
  Release();
  shared_.Await([&] { return shared_.closes == 1; });
  EXPECT_EQ(queue_->TakeResult(), nullptr);
  std::lock_guard lock(shared_.mutex);
  EXPECT_EQ(shared_.notices, 0);
}

TEST_F(RenderThread, OtherFileReplacesTheDocument) {
  Request("a.pdf", 1);
  AwaitNotices(1);
  Request("b.pdf", 1);
  AwaitNotices(2);
  std::lock_guard lock(shared_.mutex);
  EXPECT_EQ(shared_.opens, 2);
  EXPECT_EQ(shared_.closes, 1);
}

TEST(RenderThreadStop, StopDuringARenderDropsTheImage) {
  Shared shared;
  auto queue = std::make_shared<RenderQueue>();
  shared.hold = true;
  std::thread thread(PreviewRenderThread, queue,
                     [&](const std::filesystem::path&) -> std::unique_ptr<PdfPages> {
                       return std::make_unique<FakePages>(shared, 2);
                     },
                     [&] {
                       std::lock_guard lock(shared.mutex);
                       ++shared.notices;
                     });
  queue->Request("a.pdf", ViewValues{1, 100, 96, 100, 100, 0, 0});
  shared.Await([&] { return shared.rendering == 1; });
  queue->Stop();
  {
    std::lock_guard lock(shared.mutex);
    shared.hold = false;
    shared.changed.notify_all();
  }
  thread.join();
  EXPECT_EQ(shared.notices, 0);
  EXPECT_EQ(shared.closes, 1);
}

}  // namespace
}  // namespace rovuqx::printing
