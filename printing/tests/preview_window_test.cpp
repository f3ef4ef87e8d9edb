// The own preview window under wine, driven with messages: pages from the render thread with the
// stub PDF library, the keys, the wheel and the zoom steps, printing and closing.
#include "printing/preview_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "printing/tests/memory_dc.h"
#include "printing/tests/pump_messages.h"
#include "printing/tests/stub_pdf.h"
#include "shell_update_support/testing/scratch.h"

namespace rovuqx::printing {
namespace {

using namespace testing;
using rovuqx::testing::ScratchFolder;
using rovuqx::testing::write_bytes;
using testing::PumpUntil;

// An id of 0 reads the window's own title, any other id the text of that child control.
std::wstring Text(HWND window, int id = 0) {
  wchar_t text[256] = {};
  ::GetWindowTextW(id == 0 ? window : ::GetDlgItem(window, id), text, 256);
  return text;
}

class PreviewWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three tall pages, red, green and blue all over.
    std::vector<StubPage> pages;
    for (const char* colour : {"1 0 0", "0 1 0", "0 0 1"}) {
      // The content stream sets the fill colour with rg and fills the whole 300 x 800 point page,
      // so a pixel's colour tells which page was drawn.
      pages.push_back({300, 800, 0, std::string(colour) + " rg 0 0 300 800 re f"});
    }
    write_bytes(scratch_ / L"doc.pdf", StubPdf(pages));
    pdf_ = (scratch_ / L"doc.pdf").wstring();
    window_ = CreatePreviewWindow(nullptr, L"论文", StubLibrary(), [this](HWND, int page) { printed_.push_back(page); },
                                  [this] { ++closed_; });
    ASSERT_NE(window_, nullptr);
    view_ = ::GetDlgItem(window_, 4111);
  }
  void TearDown() override {
    // Both callbacks given to the window capture this fixture, so the window has to go before the
    // fixture's members do. After a failed creation the handle is null and nothing is destroyed.
    if (::IsWindow(window_)) ::DestroyWindow(window_);
  }

  // Shows the document and waits for its first image.
  void ShowDocument(bool partial = false) {
    ShowPreviewDocument(window_, pdf_, partial);
    // The zoom label reads a dash as long as there is no image, so its change marks the first
    // result of the render thread.
    ASSERT_TRUE(PumpUntil([&] { return Text(window_, 4110) != L"—"; }));
  }
  // SendMessage calls the window procedure directly, so a key reaches its target whatever has the
  // focus, and Ctrl or Shift count only if the test has set the keyboard state.
  void Key(WPARAM key, HWND to = nullptr) { ::SendMessageW(to ? to : view_, WM_KEYDOWN, key, 0); }
  void Command(int id) { ::SendMessageW(window_, WM_COMMAND, MAKEWPARAM(id, 0), 0); }
  // The delta travels as a 16-bit value in the high word: -120 becomes 0xFF88 and is read back as
  // a signed number. Down is negative, up positive.
  void Wheel(int delta, bool ctrl = false) {
    ::SendMessageW(window_, WM_MOUSEWHEEL, MAKEWPARAM(ctrl ? MK_CONTROL : 0, delta), 0);
  }
  // Waits until the page box and the zoom label show what is expected.
  bool Shows(const std::wstring& page, const std::wstring& zoom) {
    return PumpUntil([&] { return Text(window_, 4102) == page && Text(window_, 4110) == zoom; });
  }
  int FitZoom() { return std::stoi(Text(window_, 4110)); }

  ScratchFolder scratch_;
  std::wstring pdf_;
  HWND window_ = nullptr;
  HWND view_ = nullptr;
  std::vector<int> printed_;
  int closed_ = 0;
};

TEST_F(PreviewWindow, ShowsAPageFromTheRenderThread) {
  EXPECT_EQ(Text(window_), L"打印预览 · 论文");
  // 940 x 850 at 96 dpi, at most the work area, centred in it.
  RECT work{}, placed{};
  ::SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
  ::GetWindowRect(window_, &placed);
  // On a work area of 1920 x 1040, for example, this gives 940 x 850 at left (1920 - 940) / 2 =
  // 490 and top (1040 - 850) / 2 = 95.
  const LONG width = std::min(940L, work.right - work.left), height = std::min(850L, work.bottom - work.top);
  EXPECT_EQ(placed.right - placed.left, width);
  EXPECT_EQ(placed.bottom - placed.top, height);
  EXPECT_EQ(placed.left, work.left + (work.right - work.left - width) / 2);
  EXPECT_EQ(placed.top, work.top + (work.bottom - work.top - height) / 2);
  EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(window_, 4106)));
  ShowDocument();
  EXPECT_EQ(Text(window_, 4109), L"/ 3");
  EXPECT_TRUE(::IsWindowEnabled(::GetDlgItem(window_, 4106)));
  EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(window_, 4101)));
  EXPECT_TRUE(::IsWindowEnabled(::GetDlgItem(window_, 4103)));

  // The page view's picture: the red page centred on the grey background.
  RECT client{};
  ::GetClientRect(view_, &client);
  MemoryDc shot(client.right, client.bottom);
  ::SendMessageW(view_, WM_PRINTCLIENT, reinterpret_cast<WPARAM>(shot.dc), PRF_CLIENT);
  EXPECT_EQ(shot.at(client.right / 2, client.bottom / 2), kRed);
  EXPECT_EQ(shot.at(3, 3), 0xFFE1E6ECu);
  EXPECT_EQ(shot.at(client.right / 2, 5), 0xFFE1E6ECu) << "the margin above the page";
}

TEST_F(PreviewWindow, ADpiChangeScalesTheLayout) {
  // 192 is twice 96, so the layout doubles: 4101, 60 wide at 96 dpi, becomes 120. The window
  // itself takes over the suggested rectangle, 1200 x 900 at 10, 20.
  RECT suggested{10, 20, 1210, 920};
  ::SendMessageW(window_, WM_DPICHANGED, MAKEWPARAM(192, 192), reinterpret_cast<LPARAM>(&suggested));
  RECT placed{}, client{};
  ::GetWindowRect(window_, &placed);
  EXPECT_EQ(placed.left, 10);
  EXPECT_EQ(placed.bottom, 920);
  ::GetClientRect(window_, &client);
  auto at = [&](int id) {
    RECT r{};
    ::GetWindowRect(::GetDlgItem(window_, id), &r);
    ::MapWindowPoints(nullptr, window_, reinterpret_cast<POINT*>(&r), 2);
    return r;
  };
  // Row from x = 20 with gaps of 10; print and close against the right edge.
  EXPECT_EQ(at(4101).left, 20);
  EXPECT_EQ(at(4101).right, 140);
  EXPECT_EQ(at(4102).left, 150);
  // Eight controls with seven gaps: the widths add up to 402, doubled 804, and with the 20 at the
  // left and 70 of gaps the row ends at 894.
  EXPECT_EQ(at(4108).right, 20 + 2 * (60 + 42 + 54 + 60 + 32 + 50 + 32 + 72) + 7 * 10);
  EXPECT_EQ(at(4107).left, client.right - 134);
  EXPECT_EQ(at(4106).left, client.right - 272);
  EXPECT_EQ(at(4106).right - at(4106).left, 128);
  EXPECT_EQ(at(4111).top, 94);
  EXPECT_EQ(at(4111).bottom, client.bottom);
  MINMAXINFO limits{};
  ::SendMessageW(window_, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&limits));
  EXPECT_EQ(limits.ptMinTrackSize.x, 1260);
  EXPECT_EQ(limits.ptMinTrackSize.y, 540);
}

TEST_F(PreviewWindow, KeysWheelAndZoomSteps) {
  ShowDocument();
  const int fit = FitZoom();
  // The table expects the first zoom in from fit to land on 75%, so fit must lie below that level.
  ASSERT_GT(fit, 50);
  ASSERT_LT(fit, 75);
  const std::wstring fitLabel = std::to_wstring(fit) + L"%";
  // The steps build on each other: each starts from the page and zoom the one before left behind.
  // A wheel notch is 120, so two moves of 60 turn one page; with Ctrl, 240 still goes up only one
  // level, from 100% to 125%.
  struct Step {
    const char* name;
    std::function<void()> act;
    const wchar_t* page;
    std::wstring zoom;
  } steps[] = {
      {"page down", [&] { Key(VK_NEXT); }, L"2", fitLabel},
      {"end", [&] { Key(VK_END); }, L"3", fitLabel},
      {"right stays on the last", [&] { Key(VK_RIGHT); }, L"3", fitLabel},
      {"home", [&] { Key(VK_HOME); }, L"1", fitLabel},
      {"wheel down in fit mode turns the page", [&] { Wheel(-120); }, L"2", fitLabel},
      {"two half steps are one", [&] { Wheel(60); Wheel(60); }, L"1", fitLabel},
      {"zoom in from fit", [&] { Command(4105); }, L"1", L"75%"},
      {"zoom in", [&] { Command(4105); }, L"1", L"100%"},
      {"ctrl and a long wheel turn one level", [&] { Wheel(240, true); }, L"1", L"125%"},
      {"zoom out", [&] { Command(4104); }, L"1", L"100%"},
      {"fit", [&] { Command(4108); }, L"1", fitLabel},
  };
  for (const Step& step : steps) {
    step.act();
    EXPECT_TRUE(Shows(step.page, step.zoom)) << step.name;
  }
  for (int i = 0; i < 12; ++i) Command(4105);
  EXPECT_TRUE(Shows(L"1", L"400%")) << "400 is the largest";
  for (int i = 0; i < 12; ++i) Command(4104);
  EXPECT_TRUE(Shows(L"1", L"25%")) << "25 is the smallest";
}

TEST_F(PreviewWindow, WithAZoomTheWheelAndArrowsScroll) {
  ShowDocument();
  // Two steps lead from fit over 75% to 100%. There the page is 800 / 72 x 96, about 1067 pixels
  // high, more than the window's 850 at most, so it can scroll.
  Command(4105);
  Command(4105);
  ASSERT_TRUE(Shows(L"1", L"100%"));
  Wheel(-120);
  // One notch scrolls 72 pixels instead of turning the page, and the arrow key adds 40: 72 + 40 =
  // 112.
  EXPECT_TRUE(PumpUntil([&] { return ::GetScrollPos(view_, SB_VERT) == 72; }));
  Key(VK_DOWN);
  EXPECT_TRUE(PumpUntil([&] { return ::GetScrollPos(view_, SB_VERT) == 112; }));
  ::SendMessageW(view_, WM_VSCROLL, SB_TOP, 0);
  EXPECT_TRUE(PumpUntil([&] { return ::GetScrollPos(view_, SB_VERT) == 0; }));
  EXPECT_EQ(Text(window_, 4102), L"1");
}

TEST_F(PreviewWindow, ThePageBoxTakesANumberOnEnterAndTabMovesOn) {
  ShowDocument();
  HWND box = ::GetDlgItem(window_, 4102);
  // Numbers outside the document are brought to the nearest page: 0 gives 1. 4294967295 is the
  // largest 32-bit value and would turn into -1 in a signed int, and the 20 digits exceed even 64
  // bits; both must give the last page, 3. The empty box goes back to 3, the page shown by then,
  // so the order of the cases matters.
  struct Case {
    const wchar_t* typed;
    const wchar_t* page;
  } cases[] = {{L"2", L"2"}, {L"0", L"1"}, {L"4294967295", L"3"}, {L"", L"3"}, {L"99999999999999999999", L"3"}};
  for (const Case& c : cases) {
    ::SetWindowTextW(box, c.typed);
    Key(VK_RETURN, box);
    EXPECT_TRUE(PumpUntil([&] { return Text(window_, 4102) == c.page; })) << c.page;
  }
  EXPECT_EQ(::GetFocus(), view_) << "Enter hands the focus to the page view";

  // Tab walks the enabled tab stops; the labels and disabled buttons are passed over.
  ::SetFocus(box);
  Key(VK_TAB, box);
  EXPECT_EQ(::GetDlgCtrlID(::GetFocus()), 4104) << "page 3: next is disabled";
  BYTE keys[256] = {};
  ::GetKeyboardState(keys);
  // The high bit marks a key as held in this thread's keyboard state, which is where GetKeyState
  // looks; Shift+Tab must walk back from 4104 to the page box.
  keys[VK_SHIFT] = 0x80;
  ::SetKeyboardState(keys);
  Key(VK_TAB, ::GetFocus());
  keys[VK_SHIFT] = 0;
  ::SetKeyboardState(keys);
  EXPECT_EQ(::GetFocus(), box);
}

TEST_F(PreviewWindow, PrintingNeedsTheCompleteShownPage) {
  ShowDocument(true);
  EXPECT_EQ(Text(window_, 4109), L"/ …");
  EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(window_, 4106)));
  BYTE keys[256] = {};
  ::GetKeyboardState(keys);
  keys[VK_CONTROL] = 0x80;
  ::SetKeyboardState(keys);
  Key('P');
  EXPECT_TRUE(printed_.empty()) << "Ctrl+P does nothing while printing is off";

  // The complete file keeps the zoom; its first image enables printing.
  Command(4105);
  ASSERT_TRUE(PumpUntil([&] { return Text(window_, 4110) == L"75%"; }));
  ShowPreviewDocument(window_, pdf_, false);
  ASSERT_TRUE(PumpUntil([&] { return ::IsWindowEnabled(::GetDlgItem(window_, 4106)) != FALSE; }));
  EXPECT_EQ(Text(window_, 4110), L"75%");
  Key(VK_NEXT);
  ASSERT_TRUE(PumpUntil([&] { return ::IsWindowEnabled(::GetDlgItem(window_, 4106)) != FALSE; }));
  Key('P');
  keys[VK_CONTROL] = 0;
  ::SetKeyboardState(keys);
  EXPECT_EQ(printed_, std::vector<int>{2});
}

TEST_F(PreviewWindow, MessagesReplaceTheDocument) {
  ShowDocument();
  SetPreviewStatus(window_, L"稍候");
  ShowPreviewMessage(window_, L"出错了");
  EXPECT_EQ(Text(window_, 4109), L"/ —");
  EXPECT_EQ(Text(window_, 4110), L"—");
  EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(window_, 4106)));
  EXPECT_FALSE(::IsWindowEnabled(::GetDlgItem(window_, 4103)));

  // A file the library refuses comes back as the page message.
  write_bytes(scratch_ / L"bad.pdf", "not a pdf");
  ShowPreviewDocument(window_, (scratch_ / L"bad.pdf").wstring(), false);
  EXPECT_TRUE(PumpUntil([&] { return Text(window_, 4109) == L"/ —" && Text(window_, 4102) == L"1"; }));
  // This wait works because the message has put the zoom label back to the dash; a good document
  // must then replace the message.
  ShowDocument();
  EXPECT_EQ(Text(window_, 4109), L"/ 3");
}

TEST_F(PreviewWindow, ClosingRunsOnCloseOnce) {
  // Each way of closing gets its own owner and preview. The owner case rests on Windows destroying
  // owned windows along with their owner. The last one destroys the window inside its own print
  // handler, which has to cope with the window being gone when the callback returns.
  struct Case {
    const char* name;
    std::function<void(HWND preview, HWND owner)> close;
  } cases[] = {
      {"escape", [](HWND preview, HWND) { ::SendMessageW(preview, WM_KEYDOWN, VK_ESCAPE, 0); }},
      {"close button", [](HWND preview, HWND) { ::SendMessageW(preview, WM_COMMAND, 4107, 0); }},
      {"owner destroyed", [](HWND, HWND owner) { ::DestroyWindow(owner); }},
      {"print callback closes it", [](HWND preview, HWND) { ::SendMessageW(preview, WM_COMMAND, 4106, 0); }},
  };
  for (const Case& c : cases) {
    HWND owner = ::CreateWindowExW(0, L"STATIC", L"owner", WS_OVERLAPPEDWINDOW, 0, 0, 200, 200, nullptr, nullptr,
                                   nullptr, nullptr);
    int closed = 0;
    HWND preview = CreatePreviewWindow(owner, L"", StubLibrary(), [](HWND window, int) { ::DestroyWindow(window); },
                                       [&] { ++closed; });
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(Text(preview), L"打印预览");
    ShowPreviewDocument(preview, pdf_, false);
    ASSERT_TRUE(PumpUntil([&] { return ::IsWindowEnabled(::GetDlgItem(preview, 4106)) != FALSE; }));
    // Both SendMessage and DestroyWindow return after the work is done, so the checks need no
    // pumping.
    c.close(preview, owner);
    EXPECT_FALSE(::IsWindow(preview)) << c.name;
    EXPECT_EQ(closed, 1) << c.name;
    if (::IsWindow(owner)) ::DestroyWindow(owner);
  }
}

}  // namespace
}  // namespace rovuqx::printing
