// The PDF library binding against the stub library of the tests.
#include "printing/pdf_document.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "printing/tests/memory_dc.h"
#include "printing/tests/stub_pdf.h"
#include "shell_update_support/testing/scratch.h"

namespace rovuqx::printing {
namespace {

using namespace testing;
using rovuqx::testing::ScratchFolder;
using rovuqx::testing::write_bytes;

// Only std::runtime_error is turned into text; any other exception passes through and fails the
// test.
std::string ErrorOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  return "(no error)";
}

class PdfDocument : public ::testing::Test {
 protected:
  // Reading the events is expected to empty the log as well, so each later comparison covers only
  // what happened since the previous read.
  void SetUp() override { StubEvents(StubLibrary()); }
  std::wstring Write(const std::string& bytes, const wchar_t* name = L"doc.pdf") {
    write_bytes(scratch_ / name, bytes);
    return (scratch_ / name).wstring();
  }
  ScratchFolder scratch_;
};

// Runs first: no other test here touches the process's library, which stays loaded once made.
TEST_F(PdfDocument, TheProcessLibraryIsMadeOnceFromTheFirstGoodPath) {
  const std::wstring pdf = Write(StubPdf({{}}));
  // A refused path must not settle the choice of library: the next line still has to succeed with
  // a good one.
  EXPECT_EQ(ErrorOf([&] { PrintPdfDocument(L"pdfium.dll", pdf); }), "PDFium requires an absolute path");
  PrintPdfDocument first(StubLibrary(), pdf);
  // This path differs from the first but is expected to be ignored, which the check below confirms
  // by finding that its module was never loaded.
  PrintPdfDocument second(StubLibrary(L"pdfium_no_render_page"), pdf);
  EXPECT_EQ(::GetModuleHandleW(StubLibrary(L"pdfium_no_render_page").c_str()), nullptr);
  MemoryDc memory(10, 10);
  EXPECT_TRUE(second.RenderToDc(0, memory.dc, 0, 0, 10, 10));  // the first library can
}

TEST_F(PdfDocument, LoadingRefusesBadLibraries) {
  // "\\pdfium.dll" starts at a root but names no drive, so it depends on the current drive and
  // counts as relative. The last row is a DLL that loads but lacks a required entry point.
  struct Case {
    std::wstring path;
    const char* error;
  } cases[] = {
      {L"pdfium.dll", "PDFium requires an absolute path"},
      {L"sub\\pdfium.dll", "PDFium requires an absolute path"},
      {L"\\pdfium.dll", "PDFium requires an absolute path"},
      {(scratch_ / L"none.dll").wstring(), "Cannot load the PDFium library in the install folder"},
      {StubLibrary(L"pdfium_no_ffldraw"), "Missing PDFium API: FPDF_FFLDraw"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrorOf([&] { LoadPdfium(c.path); }), c.error);
  // Refusing the library must also unload it, or its module handle would still be found.
  EXPECT_EQ(::GetModuleHandleW(StubLibrary(L"pdfium_no_ffldraw").c_str()), nullptr) << "freed again";
}

TEST_F(PdfDocument, WithoutTheDeviceEntryPointOnlyBitmapsAreDrawn) {
  // FPDF_RenderPage is optional, unlike FPDF_FFLDraw: loading succeeds without it and only drawing
  // to a device context is refused.
  auto library = LoadPdfium(StubLibrary(L"pdfium_no_render_page"));
  PrintPdfDocument document(library, Write(StubPdf({{}})));
  MemoryDc memory(10, 10);
  EXPECT_FALSE(document.RenderToDc(0, memory.dc, 0, 0, 10, 10));
  // Starts at 0, so white pixels prove that the background was painted.
  std::vector<std::uint32_t> pixels(4, 0);
  EXPECT_TRUE(document.RenderToBuffer(0, 2, 2, 0, 0, 2, 2, pixels.data(), 8, false));
  EXPECT_EQ(pixels, std::vector<std::uint32_t>(4, kWhite));
}

TEST_F(PdfDocument, OpeningReportsWhatFailed) {
  auto library = LoadPdfium(StubLibrary());
  // name is also the file name. Windows cannot map a file of length zero, hence the separate error
  // for "empty". The "no pages" text has a good header, so the stub opens it and reports a page
  // count of 0.
  struct Case {
    const char* name;
    const char* bytes;  // nullptr: no file
    const char* error;
  } cases[] = {
      {"missing", nullptr, "Cannot open the PDF"},
      {"empty", "", "Cannot map the PDF"},
      {"locked", "%PDF-1.7\n1 0 obj << /Encrypt 2 0 R >> endobj\n", "PDF is invalid or password protected"},
      {"not a pdf", "hello", "PDF is invalid or password protected"},
      {"no pages", "%PDF-1.7\n1 0 obj << /Type /Catalog >> endobj\n", "PDF contains no printable pages"},
  };
  for (const Case& c : cases) {
    const std::wstring path = (scratch_ / c.name).wstring();
    if (c.bytes != nullptr) write_bytes(path, c.bytes);
    EXPECT_EQ(ErrorOf([&] { PrintPdfDocument(library, path); }), c.error) << c.name;
  }
  StubEvents(StubLibrary());
}

TEST_F(PdfDocument, PageSizesFollowTheBoxAndRotation) {
  PrintPdfDocument document(LoadPdfium(StubLibrary()),
                            Write(StubPdf({{595, 842}, {842, 595}, {200, 100, 90}})));
  ASSERT_EQ(document.PageCount(), 3);
  // The third page has a 200 x 100 box turned by 90 degrees, so its sides are swapped.
  const double expected[][2] = {{595, 842}, {842, 595}, {100, 200}};
  for (int i = 0; i < 3; ++i) {
    double w = 0, h = 0;
    ASSERT_TRUE(document.PageSize(i, w, h));
    EXPECT_EQ(w, expected[i][0]);
    EXPECT_EQ(h, expected[i][1]);
  }
  for (int index : {-1, 3}) {
    // -7 is no possible size, so finding it again shows that a failed call leaves the outputs
    // alone.
    double w = -7, h = -7;
    EXPECT_FALSE(document.PageSize(index, w, h));
    EXPECT_EQ(w, -7);
    EXPECT_EQ(h, -7);
  }
  EXPECT_EQ(StubEvents(StubLibrary()).find("load"), std::string::npos) << "sizes load no page";
}

TEST_F(PdfDocument, BadRenderArgumentsLeaveTheBufferAlone) {
  PrintPdfDocument document(LoadPdfium(StubLibrary()), Write(StubPdf({{}})));
  // Each row departs in one respect from a valid call: a 2 x 2 window of a 4 x 4 page with a
  // stride of 8.
  struct Case {
    int index, pageWidth, pageHeight, x, y, width, height, stride;
    bool buffer = true;
  } cases[] = {
      {0, 4, 4, 0, 0, 2, 2, 7},          // stride below 4 x width
      {0, 4, 4, 0, 0, 2, 2, 8, false},   // no buffer
      {0, 4, 4, -1, 0, 2, 2, 8},         // negative x
      {0, 4, 4, 0, -1, 2, 2, 8},
      {0, 0, 4, 0, 0, 2, 2, 8},          // no page width
      {0, 4, 4, 0, 0, 0, 2, 8},
      {0, 4, 4, 0, 0, 2, 0, 8},
      {1, 4, 4, 0, 0, 2, 2, 8},          // no such page
  };
  for (const Case& c : cases) {
    std::vector<std::uint32_t> pixels(4, 0x12345678u);
    EXPECT_FALSE(document.RenderToBuffer(c.index, c.pageWidth, c.pageHeight, c.x, c.y, c.width, c.height,
                                         c.buffer ? pixels.data() : nullptr, c.stride, true));
    EXPECT_EQ(pixels, std::vector<std::uint32_t>(4, 0x12345678u));
  }
}

TEST_F(PdfDocument, OnePageStaysLoaded) {
  const std::wstring library = StubLibrary();
  {
    PrintPdfDocument document(LoadPdfium(library), Write(StubPdf({{}, {}, {}, {}})));
    StubEvents(library);
    std::uint32_t pixel = 0;
    // Only the first round sets the printing flag. The page must be loaded once for all three
    // renders, even though that flag changes.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(document.RenderToBuffer(2, 1, 1, 0, 0, 1, 1, &pixel, 4, i == 0));
    EXPECT_EQ(StubEvents(library), "load 2 render 2 printing render 2 render 2 ");
    ASSERT_TRUE(document.RenderToBuffer(3, 1, 1, 0, 0, 1, 1, &pixel, 4, true));
    // The old page has to be closed before the new one is loaded, so at most one is open.
    EXPECT_EQ(StubEvents(library), "close 2 load 3 render 3 printing ");
  }
  // The document held the last reference to the library, so leaving the block closes the page,
  // then the document, then the library.
  EXPECT_EQ(StubEvents(library), "close 3 close-document destroy ");
}

// Page 1: 200 x 100 pt with a red lower-left quarter; page 2 the same turned by 90 degrees.
TEST_F(PdfDocument, RenderedWindowsShowTheirPartOfThePage) {
  const std::string content = "1 0 0 rg 0 0 100 50 re f";
  PrintPdfDocument document(LoadPdfium(StubLibrary()),
                            Write(StubPdf({{200, 100, 0, content}, {200, 100, 90, content}})));
  auto render = [&](int index, int pw, int ph, int x, int y, int w, int h, int stride) {
    // stride is in bytes and a pixel takes 4, so a row occupies stride / 4 elements.
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(stride / 4) * h, 0);
    EXPECT_TRUE(document.RenderToBuffer(index, pw, ph, x, y, w, h, pixels.data(), stride, true));
    return pixels;
  };
  const auto whole = render(0, 200, 100, 0, 0, 200, 100, 800);
  // Rows run from the top, so the lower-left quarter covers x 0..99 and y 50..99; (10, 90) lies
  // inside it.
  EXPECT_EQ(whole[90 * 200 + 10], kRed);
  EXPECT_EQ(whole[10 * 200 + 10], kWhite);
  EXPECT_EQ(whole[90 * 200 + 150], kWhite);
  // Tiles with a wider stride make up the whole render.
  for (int ty = 0; ty < 100; ty += 30) {
    for (int tx = 0; tx < 200; tx += 70) {
      // The last tiles are cut to fit: columns are 70, 70 and 60 wide, rows 30, 30, 30 and 10
      // high.
      const int w = std::min(70, 200 - tx), h = std::min(30, 100 - ty);
      // The 12 extra bytes are three pixels of padding, which is why the tile is indexed with w +
      // 3.
      const auto tile = render(0, 200, 100, tx, ty, w, h, 4 * w + 12);
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) ASSERT_EQ(tile[y * (w + 3) + x], whole[(ty + y) * 200 + tx + x]);
      }
    }
  }
  // The clockwise turn moves the red quarter to the top left, where it covers x 0..49 and y 0..99:
  // (40, 90) is red and (60, 10) is white.
  const auto turned = render(1, 100, 200, 0, 0, 100, 200, 400);
  EXPECT_EQ(turned[10 * 100 + 10], kRed);
  EXPECT_EQ(turned[90 * 100 + 40], kRed);
  EXPECT_EQ(turned[190 * 100 + 90], kWhite);
  EXPECT_EQ(turned[10 * 100 + 60], kWhite);
  // A window wholly beyond the page is white.
  EXPECT_EQ(render(0, 200, 100, 500, 300, 4, 4, 16), std::vector<std::uint32_t>(16, kWhite));
}

TEST_F(PdfDocument, FormsAreDrawnIntoBitmapsOnly) {
  const std::wstring library = StubLibrary();
  {
    PrintPdfDocument document(LoadPdfium(library), Write(StubPdf({{200, 100}}, true)));
    MemoryDc memory(10, 10);
    // Refused although this library has FPDF_RenderPage, and the log below holds no "render-dc",
    // so the call never reached it.
    EXPECT_FALSE(document.RenderToDc(0, memory.dc, 0, 0, 10, 10));
    std::vector<std::uint32_t> pixels(200 * 100, 0);
    ASSERT_TRUE(document.RenderToBuffer(0, 200, 100, 0, 0, 200, 100, pixels.data(), 800, true));
    // In a 100 pixel high render the widget covers x 0..19 and y 90..99, so (5, 95) is inside and
    // (5, 80) above it.
    EXPECT_EQ(pixels[95 * 200 + 5], 0xFF3366CCu) << "the widget at [0 0 20 10]";
    EXPECT_EQ(pixels[80 * 200 + 5], kWhite);
  }
  // Teardown mirrors setup: the form hook runs before the page closes, and the form environment
  // ends before its document.
  EXPECT_EQ(StubEvents(library),
            "init form load 0 form-load render 0 printing form-close close 0 exit-form close-document destroy ");
}

TEST_F(PdfDocument, DocumentsOnSeveralThreadsNeverEnterTheLibraryTogether) {
  const std::wstring library = StubLibrary();
  auto pdfium = LoadPdfium(library);
  const std::wstring a = Write(StubPdf({{}, {}}), L"a.pdf"), b = Write(StubPdf({{}, {}}), L"b.pdf");
  auto work = [&](const std::wstring& path) {
    PrintPdfDocument document(pdfium, path);
    std::vector<std::uint32_t> pixels(64 * 64);
    // Alternating between two pages forces a close and a load in each round, which gives the
    // threads many more chances to collide than repeated renders of one page.
    for (int i = 0; i < 200; ++i) document.RenderToBuffer(i % 2, 64, 64, 0, 0, 64, 64, pixels.data(), 256, true);
  };
  std::thread first(work, a), second(work, b);
  first.join();
  second.join();
  // The stub writes "overlap" when a guarded call starts while another is still running, so its
  // absence shows that calls through the shared library were serialised.
  EXPECT_EQ(StubEvents(library).find("overlap"), std::string::npos);
}

}  // namespace
}  // namespace rovuqx::printing
