// The WebView2 adapter against the fake loader's scripted page: the web view's set-up, the
// navigation filter and the zoom lock, messages by their sender, the close handshake end to end,
// and a screenshot of the window with the page.
#include "shell/webview2_host.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "shell/main_window.h"
#include "shell/tests/fake_loader.h"
#include "shell/webview2_api.h"
#include "shell_update_support/shell_update_support.h"

namespace rovuqx::shell {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kUrl = kFakePageUrl;

using WebView2Adapter = FakePageWindow;

TEST_F(WebView2Adapter, SetsTheViewUpAndNavigatesToTheRuntimesPage) {
  ShowPage();
  const std::wstring log = Loader().Log();
  for (const wchar_t* line : {L"environment C:\\profile", L"setting MonitorScale=1", L"setting DevTools=0", L"setting StatusBar=0",
                              L"setting ZoomControl=0", L"setting ContextMenus=0", L"setting AcceleratorKeys=0", L"zoom 1"}) {
    EXPECT_TRUE(Contains(log, line)) << WideToUtf8(line) << "\n" << WideToUtf8(log);
  }
  EXPECT_TRUE(Globals().navigated);
  EXPECT_NE(Globals().environment, nullptr);
}

// The secret reaches the view only through its cookie store, as the cookie the worker's server
// takes for it; an older runtime without a cookie store, or one that refuses the cookie, is sent to
// the address with the secret, which the server trades for the same cookie.
TEST_F(WebView2Adapter, HandsTheSecretToTheCookieStoreAndNavigatesWithoutIt) {
  const std::wstring secret = L"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  const std::wstring runtime_url = L"http://127.0.0.1:8765/?token=" + secret;
  const struct {
    const wchar_t* cookies;
    bool in_store;
  } cases[] = {{L"", true}, {L"none", false}, {L"refuse", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.cookies));
    TearDown();
    SetUp();
    Loader().configure(L"cookies", c.cookies);
    Globals().runtimeUrl = runtime_url;
    Globals().pendingOpen = {L"C:\\a.md"};
    ShowPage();
    const std::wstring log = Loader().Log();
    const std::wstring cookie =
        L"cookie rovuqx_token_8765=" + secret + L" domain=127.0.0.1 path=/ httponly=1 samesite=2";
    const std::wstring navigated = c.in_store ? L"navigate http://127.0.0.1:8765/?open=C%3A%5Ca.md&single=1"
                                              : L"navigate " + runtime_url + L"&open=C%3A%5Ca.md&single=1";
    EXPECT_EQ(Count(log, L"\nnavigate "), 1) << WideToUtf8(log);
    EXPECT_TRUE(Contains(log, navigated)) << WideToUtf8(log);
    EXPECT_EQ(Contains(log, cookie), c.in_store) << WideToUtf8(log);
    if (c.in_store) {
      EXPECT_LT(log.find(cookie), log.find(navigated));
      EXPECT_EQ(log.find(L"navigate http://127.0.0.1:8765/?token"), std::wstring::npos);
      EXPECT_EQ(Count(log, secret), 1) << "only in the cookie: " << WideToUtf8(log);
    }
  }
}

// The declared interface ids and enumeration values, against the published ones.
TEST(WebView2Interfaces, IdsAreThePublishedOnes) {
  const std::pair<const wchar_t*, GUID> ids[] = {
      {L"{76ECEACB-0462-4D94-AC83-423A6793775E}", IID_ICoreWebView2},
      {L"{9E8F0CF8-E670-4B5E-B2BC-73E061E3184C}", IID_ICoreWebView2_2},
      {L"{177CD9E7-B6F5-451A-94A0-5D7A3A4C4141}", IID_ICoreWebView2CookieManager},
      {L"{AD26D6BE-1486-43E6-BF87-A2034006CA21}", IID_ICoreWebView2Cookie},
  };
  for (const auto& [published, declared] : ids) {
    wchar_t text[40] = {};
    ::StringFromGUID2(declared, text, 40);
    EXPECT_STREQ(text, published);
  }
  EXPECT_EQ(COREWEBVIEW2_COOKIE_SAME_SITE_KIND_NONE, 0);
  EXPECT_EQ(COREWEBVIEW2_COOKIE_SAME_SITE_KIND_LAX, 1);
  EXPECT_EQ(COREWEBVIEW2_COOKIE_SAME_SITE_KIND_STRICT, 2);
}

TEST_F(WebView2Adapter, KeepsTheViewOnTheRuntimesOriginAndAtZoomOne) {
  ShowPage();
  const struct {
    const wchar_t* uri;
    bool loads;
  } cases[] = {
      {L"http://127.0.0.1:8765/print/document?id=1", true},
      {L"about:blank", true},
      {L"https://evil.example/", false},
      {L"http://127.0.0.1:8766/", false},
      {L"file:///C:/Windows/win.ini", false},
  };
  for (const auto& c : cases) {
    Loader().navigate(c.uri);
    const std::wstring loaded = L"loaded " + std::wstring(c.uri);
    const std::wstring cancelled = L"cancelled " + std::wstring(c.uri);
    PumpUntil([&] { return Contains(Loader().Log(), loaded) || Contains(Loader().Log(), cancelled); });
    EXPECT_TRUE(Contains(Loader().Log(), c.loads ? loaded : cancelled)) << WideToUtf8(c.uri);
  }
  for (const double factor : {1.5, 0.25, std::nan("")}) {
    Loader().zoom(factor);
    const std::wstring log = Loader().Log();
    EXPECT_TRUE(log.ends_with(L"zoom 1\n")) << WideToUtf8(log);
  }
}

TEST_F(WebView2Adapter, HeedsMessagesOnlyFromTheRootPage) {
  ShowPage();
  Loader().post(L"https://evil.example/", L"title\tevil");
  Loader().post(L"http://127.0.0.1:8765/print/document?id=1", L"title\tprint page");
  EXPECT_EQ(Title(), L"罗甫·启翔 | Rovu·QX");
  Loader().post(nullptr, L"title\t论文");
  EXPECT_EQ(Title(), L"论文");
}

TEST_F(WebView2Adapter, ClosesWhenThePageAgreesAndStaysWhenItRefuses) {
  const struct {
    const wchar_t* close;
    const wchar_t* scripts;
    bool closes;
  } cases[] = {
      {L"save", L"run", true},   {L"discard", L"run", true}, {L"cancel", L"run", false}, {L"stale", L"run", false},
      {L"", L"run", true},       {L"save", L"fail", false},  {L"save", L"refuse", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(std::wstring(c.close) + L"/" + c.scripts));
    TearDown();
    SetUp();
    ShowPage();
    Loader().configure(L"close", c.close);
    Loader().configure(L"scripts", c.scripts);
    ::SendMessageW(window, WM_CLOSE, 0, 0);
    // Until the window is gone or the handshake is over (a stale answer ends with the time-out).
    PumpUntil([&] { return !::IsWindow(window) || !Globals().closing; });
    EXPECT_EQ(::IsWindow(window) == FALSE, c.closes);
    if (std::wstring(c.scripts) == L"run") {
      EXPECT_TRUE(Contains(Loader().Log(), L"close-request 1 force=false"));
    }
  }
}

TEST_F(WebView2Adapter, DeliversDocumentsWhenThePageTakesThem) {
  Globals().pendingOpen = {L"C:\\first.md", L"C:\\second.md", L"C:\\third.pdf"};
  ShowPage();
  Loader().configure(L"open-refusals", L"1");
  Loader().post(nullptr, L"documents-ready");
  // The first call is refused; the next completed navigation brings the path again.
  PumpUntil([] { return !Globals().openInFlight; });
  EXPECT_EQ(Globals().pendingOpen.size(), 2u);
  Loader().navigate(L"http://127.0.0.1:8765/#again");
  PumpUntil([] { return Globals().pendingOpen.empty(); });
  const std::wstring log = Loader().Log();
  const std::size_t first = log.find(L"open \"C:\\\\second.md\"");
  const std::size_t second = log.find(L"open \"C:\\\\third.pdf\"");
  EXPECT_NE(first, std::wstring::npos) << WideToUtf8(log);
  EXPECT_NE(second, std::wstring::npos) << WideToUtf8(log);
  EXPECT_LT(first, second);
}

TEST_F(WebView2Adapter, FailuresOfTheRuntimeCloseTheWindow) {
  Loader().configure(L"environment", L"fail");
  ASSERT_HRESULT_SUCCEEDED(Create());
  PumpUntil([&] { return !::IsWindow(window); });
  EXPECT_FALSE(::IsWindow(window));
  EXPECT_EQ(errors, std::vector<std::wstring>{L"需要安装 Microsoft Edge WebView2 Runtime。"});
  TearDown();
  SetUp();
  Loader().configure(L"controller", L"fail");
  ASSERT_HRESULT_SUCCEEDED(Create());
  PumpUntil([&] { return !::IsWindow(window); });
  EXPECT_FALSE(::IsWindow(window));
  EXPECT_TRUE(errors.empty());
}

// Writes screenshots\main_window.bmp (in the test's working folder) and checks that the page drew.
TEST_F(WebView2Adapter, ShowsThePageInTheWindow) {
  ::MoveWindow(window, 0, 0, 900, 600, TRUE);
  ::ShowWindow(window, SW_SHOWNORMAL);
  ShowPage();
  ::RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  PumpBriefly();
  RECT area;
  ::GetClientRect(window, &area);
  const int width = area.right;
  const int height = area.bottom;
  ASSERT_GT(width, 0);
  HDC screen = ::GetDC(window);
  HDC memory = ::CreateCompatibleDC(screen);
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HBITMAP bitmap = ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = ::SelectObject(memory, bitmap);
  ::BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
  ::GdiFlush();
  const auto* pixels = static_cast<const std::uint32_t*>(bits);
  std::size_t white = 0;
  std::size_t dark = 0;
  for (int i = 0; i < width * height; ++i) {
    const std::uint32_t rgb = pixels[i] & 0xFFFFFF;
    if (rgb == 0xFFFFFF) ++white;
    if ((rgb & 0xFF) < 0x80 && ((rgb >> 8) & 0xFF) < 0x80 && ((rgb >> 16) & 0xFF) < 0x80) ++dark;
  }
  fs::create_directories(L"screenshots");
  std::ofstream out(L"screenshots\\main_window.bmp", std::ios::binary);
  BITMAPFILEHEADER file{};
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof file + sizeof info.bmiHeader;
  file.bfSize = file.bfOffBits + static_cast<DWORD>(width * height * 4);
  out.write(reinterpret_cast<const char*>(&file), sizeof file);
  out.write(reinterpret_cast<const char*>(&info.bmiHeader), sizeof info.bmiHeader);
  out.write(static_cast<const char*>(bits), static_cast<std::streamsize>(width) * height * 4);
  ::SelectObject(memory, old);
  ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(window, screen);
  // The page fills the client area white, with its address in dark text.
  EXPECT_GT(white, static_cast<std::size_t>(width * height) / 2);
  EXPECT_GT(dark, 0u);
}

}  // namespace
}  // namespace rovuqx::shell
