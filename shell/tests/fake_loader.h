// The fake WebView2 loader (tests/helpers/fake_webview2_loader.cpp) as the window tests drive it,
// and a fixture with the main window and its page shown through the WebView2 adapter.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shell/main_window.h"
#include "shell_update_support/shell_update_support.h"
#include "shell/webview2_host.h"

namespace rovuqx::shell {

inline constexpr wchar_t kFakePageUrl[] = L"http://127.0.0.1:8765/?token=t";
// The address the main view is sent to: the runtime's URL without its secret, which the view's
// cookie store holds instead.
inline constexpr wchar_t kFakePageAddress[] = L"http://127.0.0.1:8765/";

// The fake loader and its page's controls.
struct FakeLoader {
  // Never freed, so the function pointers below stay valid until the process ends.
  HMODULE module = nullptr;
  void* create = nullptr;
  void (*configure)(const wchar_t*, const wchar_t*) = nullptr;
  void (*post)(const wchar_t*, const wchar_t*) = nullptr;
  void (*navigate)(const wchar_t*) = nullptr;
  void (*zoom)(double) = nullptr;
  int (*log)(wchar_t*, int) = nullptr;
  void (*reset)() = nullptr;
  void (*view_post)(int, const wchar_t*, const wchar_t*) = nullptr;
  void (*process_failed)(int) = nullptr;

  // A failed load leaves every pointer null; the fixture's SetUp asserts `create` and `reset`
  // before it uses them.
  FakeLoader() {
    const std::filesystem::path path =
        std::filesystem::path(OwnExePath()).parent_path() / L"fake_webview2" / L"WebView2Loader.dll";
    module = ::LoadLibraryW(path.c_str());
    if (module == nullptr) return;
    create = reinterpret_cast<void*>(::GetProcAddress(module, "CreateCoreWebView2EnvironmentWithOptions"));
    Find(configure, "FakeWebView2Configure");
    Find(post, "FakeWebView2PagePost");
    Find(navigate, "FakeWebView2PageNavigate");
    Find(zoom, "FakeWebView2UserZoom");
    Find(log, "FakeWebView2Log");
    Find(reset, "FakeWebView2Reset");
    Find(view_post, "FakeWebView2ViewPost");
    Find(process_failed, "FakeWebView2ProcessFailed");
  }
  template <class F>
  void Find(F& function, const char* name) {
    // The type comes from the member passed in, so each member's declaration must match the
    // export's real signature; a missing export gives null.
    function = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
  }
  // Asks for the length first, adds one character for the terminator, then trims to what the
  // second call reports: a length of 5 gives a buffer of 6 and a text of 5.
  std::wstring Log() const {
    std::wstring text(static_cast<std::size_t>(log(nullptr, 0)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(log(text.data(), static_cast<int>(text.size()))));
    return text;
  }
};

// Loaded at the first call and shared by all tests of the process, which is why SetUp resets it.
inline FakeLoader& Loader() {
  static FakeLoader loader;
  return loader;
}

// Serves this thread's messages until `done` holds (or about ten seconds have gone by).
inline void PumpUntil(const std::function<bool()>& done) {
  // 2000 rounds of at most 5 ms of waiting make the ten seconds. Running out of rounds is not
  // reported, so callers have to test their condition again.
  for (int i = 0; i < 2000 && !done(); ++i) {
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      // Dropped, so that a quit message neither ends this loop nor reaches a later one.
      if (message.message == WM_QUIT) continue;
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    // Asked again because the messages just dispatched may have fulfilled it; new input ends the
    // wait early.
    if (!done()) ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
  }
}

inline void PumpBriefly() {
  int rounds = 0;
  // The condition is asked twice a round, so calls 1 to 20 fill ten rounds, each with a wait, and
  // call 21 ends it: about 50 ms at most.
  PumpUntil([&] { return ++rounds > 20; });
}

// Only the end of the line is anchored, so a longer line that ends in `line` matches too.
inline bool Contains(const std::wstring& log, const std::wstring& line) {
  return log.find(line + L"\n") != std::wstring::npos;
}

// How often `text` occurs in `log`.
inline int Count(const std::wstring& log, const std::wstring& text) {
  int count = 0;
  // Goes on behind each match, so overlaps are not counted ("aa" occurs once in "aaa"); `text`
  // must not be empty, or the search would not advance.
  for (std::size_t at = log.find(text); at != std::wstring::npos; at = log.find(text, at + text.size())) ++count;
  return count;
}

class FakePageWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Loader().create, nullptr);
    ASSERT_NE(Loader().reset, nullptr);
    Loader().reset();
    // The globals outlive a test, so they are put back to their defaults before the window is
    // created.
    Globals() = ShellGlobals{};
    Globals().runtimeUrl = kFakePageUrl;
    MainWindowEnvironment start;
    start.instance = ::GetModuleHandleW(nullptr);
    start.show_error = [this](HWND, const std::wstring& text) { errors.push_back(text); };
    start.show_print_failure = [this](HWND, const std::wstring& text) { print_failures.push_back(text); };
    start.close_answer_ms = 200;
    errors.clear();
    print_failures.clear();
    window = CreateMainWindow(start);
    ASSERT_NE(window, nullptr);
  }
  void TearDown() override {
    // The view goes before its parent window. The pump then serves what is still queued while the
    // fixture, which the callbacks point to, exists; the globals are cleared last.
    Globals().mainWebView.reset();
    if (::IsWindow(window)) ::DestroyWindow(window);
    PumpBriefly();
    Globals() = ShellGlobals{};
  }

  // The result covers only the start of the creation; the environment and the controller arrive
  // through the callbacks, so the caller has to pump messages afterwards.
  HRESULT Create() {
    MainWebViewStart start;
    start.environment_created = [this](std::shared_ptr<IUnknown> environment) {
      return OnEnvironmentCreated(window, std::move(environment));
    };
    start.controller_created = [this](std::unique_ptr<WebViewHost> host) { OnMainControllerCreated(window, std::move(host)); };
    start.events = MainWebViewEvents(window);
    return CreateMainWebView(Loader().create, L"C:\\profile", window, std::move(start));
  }

  // The page shown from the runtime's URL (with or without its secret, as the view allows).
  void ShowPage() {
    ASSERT_HRESULT_SUCCEEDED(Create());
    // The leading newline ties the match to the start of a line; the open end also accepts the
    // address followed by "?token=t".
    const std::wstring loaded = L"\nloaded " + std::wstring(kFakePageAddress);
    PumpUntil([&] { return Loader().Log().find(loaded) != std::wstring::npos; });
    // Searched again, since the pump may have given up; the failure then prints the whole log.
    ASSERT_NE(Loader().Log().find(loaded), std::wstring::npos) << WideToUtf8(Loader().Log());
  }

  std::wstring Title() const {
    // Longer titles are cut to 511 characters.
    wchar_t title[512] = {};
    ::GetWindowTextW(window, title, 512);
    return title;
  }

  // Null until SetUp creates it, so TearDown skips the destruction when SetUp fails early.
  HWND window = nullptr;
  std::vector<std::wstring> errors;
  std::vector<std::wstring> print_failures;
};

}  // namespace rovuqx::shell
