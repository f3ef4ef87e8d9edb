// The main window with a scripted web view in place of WebView2: the close handshake, the set-up
// close and the update handoff, the delivery of documents, the first navigation's URL and every
// rule of the bridge's message handler.
#include "shell/main_window.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "shell/single_instance.h"
#include "shell_update_support/testing/scratch.h"
#include "shell_update_support/shell_update_support.h"
#include "shell/web_bridge.h"
#include "shell/worker_launch.h"

namespace rovuqx::shell {
namespace {

// kUrl carries the token and kRoot is the same address without it. Messages sent from either
// address are accepted, and kRoot is also the expected first navigation once the view has taken
// the token as a cookie.
constexpr wchar_t kUrl[] = L"http://127.0.0.1:8765/?token=t";
constexpr wchar_t kRoot[] = L"http://127.0.0.1:8765/";

// The page as the window sees it: scripts are recorded and answered when the test says so.
class ScriptedView final : public WebViewHost {
 public:
  struct Script {
    std::wstring text;
    ScriptDone done;
  };
  bool ExecuteScript(const std::wstring& script, ScriptDone done) override {
    // A refused script is not queued and its callback is dropped uncalled, so the window learns of
    // the refusal from the return value alone.
    if (refuse_scripts) return false;
    scripts.push_back({script, std::move(done)});
    return true;
  }
  void Navigate(const std::wstring& url) override { navigations.push_back(url); }
  bool SetCookie(const PageCookie& cookie) override {
    cookies.push_back(cookie.name + L"=" + cookie.value + L" " + cookie.domain + cookie.path);
    return takes_cookies;
  }
  void PostJson(const std::wstring& json) override { posted.push_back(json); }
  void SetBounds(const RECT& bounds) override { this->bounds = bounds; }

  // Completes the oldest waiting script.
  void Answer(bool ok, const std::wstring& json) {
    ASSERT_FALSE(scripts.empty());
    // The entry is taken out of the queue before its callback runs. The callback may push the next
    // script, as the delivery of documents does, or close the window, so it must not run from
    // inside the deque.
    Script script = std::move(scripts.front());
    scripts.pop_front();
    if (script.done) script.done(ok, json);
  }

  bool refuse_scripts = false;
  // With the default the token stays in the navigated address. A test that wants the cookie form
  // has to set this before the view is handed to the window.
  bool takes_cookies = false;
  // Unanswered scripts, oldest first. An answered one leaves the queue, so the size tells how many
  // calls the window is still waiting for.
  std::deque<Script> scripts;
  std::vector<std::wstring> cookies;
  std::vector<std::wstring> navigations;
  std::vector<std::wstring> posted;
  RECT bounds{};
};

class FakeUpdater final : public UpdateClient {
 public:
  bool IsHandoffReady() const override { return ready; }
  bool CommitHandoff() override {
    // An attempt counts even when it fails. That is how the failed commit can be told from one
    // that was not tried: it shows one commit and one cancel.
    ++commits;
    return commit_succeeds;
  }
  void CancelHandoff() override { ++cancels; }
  void HandleUpdateCommand(const std::wstring& command) override { commands.push_back(command); }

  bool ready = false;
  bool commit_succeeds = true;
  int commits = 0;
  int cancels = 0;
  std::vector<std::wstring> commands;
};

void Pump() {
  MSG message;
  // Takes what is already queued for this thread and returns when the queue is empty, so it does
  // not wait for messages that come later.
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    // A quit message is dropped and draining goes on. A window closed in one case therefore
    // neither stops this loop nor leaves a quit behind for the next case.
    if (message.message == WM_QUIT) continue;
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

class MainWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The globals outlive a test, so they are reset on both sides of it. Anything a test puts
    // there, such as the updater or pending paths, has to be set after this call.
    Globals() = ShellGlobals{};
    // The recorders are cleared by hand because the table tests call SetUp again on the same
    // fixture object. The field chosen is not among them: a test that needs a value sets it after
    // SetUp.
    errors.clear();
    task_managers = 0;
    suggestions.clear();
    exports.clear();
    previews.clear();
    MainWindowEnvironment start;
    start.instance = ::GetModuleHandleW(nullptr);
    start.show_error = [this](HWND, const std::wstring& text) { errors.push_back(text); };
    start.open_task_manager = [this] {
      ++task_managers;
      return true;
    };
    // An empty optional plays the user cancelling the save dialog, a path plays the file picked
    // there.
    start.choose_export_path = [this](HWND, const std::wstring& suggested) -> std::optional<std::wstring> {
      suggestions.push_back(suggested);
      return chosen;
    };
    start.start_print_document = [this](HWND, const std::wstring& url, const std::wstring& path,
                                        std::function<void(bool)> done) {
      exports.push_back(url + L" -> " + path);
      // The export finishes inside the call, so the page's nativeFinished script is already
      // recorded when the message handler returns.
      done(true);
    };
    start.handle_preview = [this](HWND, const std::vector<std::wstring>& fields) { previews.push_back(fields); };
    printing = false;
    // The field is read at each call, which lets a test start and end a print job while the window
    // lives.
    start.print_in_progress = [this] { return printing; };
    window = CreateMainWindow(start);
    ASSERT_NE(window, nullptr);
  }
  void TearDown() override {
    // Many tests close the window themselves, hence the check. The queue is drained before the
    // globals are reset, so messages still waiting are handled while that state is in place.
    if (::IsWindow(window)) ::DestroyWindow(window);
    Pump();
    Globals() = ShellGlobals{};
  }

  // The page loaded from the runtime's URL, its view scripted by the test.
  ScriptedView& ShowPage() {
    auto owned = std::make_unique<ScriptedView>();
    // The reference is taken before ownership moves to the window. It may be used as long as the
    // window keeps this view.
    ScriptedView& view = *owned;
    // The URL has to be there first, because handing over the view makes the first navigation from
    // it.
    Globals().runtimeUrl = kUrl;
    OnMainControllerCreated(window, std::move(owned));
    return view;
  }

  FakeUpdater& InstallUpdater() {
    // The updater starts with nothing ready, so installing it changes no close until a test sets
    // ready. Install it after SetUp, which replaces the globals that own it.
    auto owned = std::make_unique<FakeUpdater>();
    FakeUpdater& updater = *owned;
    Globals().updater = std::move(owned);
    return updater;
  }

  // Registering the same name gives the same message number, so test and window agree on it. The
  // close request answers 1 when it is taken. The state answers 1 while the page is being asked
  // and 2 once the window has stayed open.
  LRESULT SendRegistered(const wchar_t* name) { return ::SendMessageW(window, ::RegisterWindowMessageW(name), 0, 0); }

  HWND window = nullptr;
  std::vector<std::wstring> errors;
  int task_managers = 0;
  std::vector<std::wstring> suggestions;
  std::optional<std::wstring> chosen;
  std::vector<std::wstring> exports;
  std::vector<std::vector<std::wstring>> previews;
  bool printing = false;  // a print job's nested loop runs
};

// How the page answers the close script.
enum class Page { kAnswers, kStaleAnswer, kNeverAnswers, kNoFunction, kScriptFails, kScriptsRefused, kOddResult };

TEST_F(MainWindow, ClosesOnlyWhenThePageSaysSaveOrDiscard) {
  const struct {
    const char* name;
    Page page;
    // Read for the two kinds of page that send a close message; the others leave it null.
    const wchar_t* answer;
    bool closes;
    bool still_waiting;  // the handshake waits for another answer
  } cases[] = {
      {"save", Page::kAnswers, L"save", true, false},
      {"discard", Page::kAnswers, L"discard", true, false},
      {"cancel", Page::kAnswers, L"cancel", false, false},
      {"a choice with a tab", Page::kAnswers, L"save\tlater", false, false},
      {"stale id", Page::kStaleAnswer, L"save", false, true},
      {"no answer in time", Page::kNeverAnswers, nullptr, false, false},
      {"no rovuRequestClose", Page::kNoFunction, nullptr, true, false},
      {"script fails", Page::kScriptFails, nullptr, false, false},
      {"scripts refused", Page::kScriptsRefused, nullptr, false, false},
      {"odd result", Page::kOddResult, nullptr, false, false},
  };
  // Each of the ten answers runs twice, once for the user's close and once for the set-up close,
  // to show that both follow the same rules.
  for (const bool setup : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (setup ? ", set-up close" : ""));
      // The test framework has already run SetUp once, so each case first takes that window down.
      // A new window counts its close requests from 1 again, which the expected CloseScript(1,
      // false) relies on.
      TearDown();
      SetUp();
      ScriptedView& view = ShowPage();
      // This must be set before the close is requested, since the refusal happens at the moment
      // the window tries to run its script.
      view.refuse_scripts = c.page == Page::kScriptsRefused;
      if (setup) {
        EXPECT_EQ(SendRegistered(kSetupCloseRequest), 1);
      } else {
        ::PostMessageW(window, WM_CLOSE, 0, 0);
      }
      // The user's close was posted and not sent, so it reaches the window here.
      Pump();
      // A second close while the first is running starts nothing.
      ::SendMessageW(window, WM_CLOSE, 0, 0);
      if (c.page != Page::kScriptsRefused) {
        // Still one script after two closes: the second neither asks again nor uses up a request
        // number.
        ASSERT_EQ(view.scripts.size(), 1u);
        // A set-up close asks the page like the user's close does: it never forces it.
        EXPECT_EQ(view.scripts.front().text, CloseScript(1, false));
        if (setup) {
          EXPECT_EQ(SendRegistered(kSetupCloseState), 1);
        }
      }
      switch (c.page) {
        case Page::kAnswers:
          // The result "true" says that the page took the request, not what the user chose. The
          // choice follows as its own message, here "close", the request number 1 and the answer,
          // parted by tabs.
          view.Answer(true, L"true");
          OnMainWebMessage(window, std::wstring(L"close\t1\t") + c.answer, kRoot);
          break;
        case Page::kStaleAnswer:
          view.Answer(true, L"true");
          // Number 0 does not match the running request 1, so the message is passed over and the
          // handshake stays open, even though the answer is "save".
          OnMainWebMessage(window, std::wstring(L"close\t0\t") + c.answer, kRoot);
          break;
        case Page::kNeverAnswers:
          // The page took the request but sends no choice. The timer message is sent by hand, so
          // the case needs no real waiting time.
          view.Answer(true, L"true");
          ::SendMessageW(window, WM_TIMER, kCloseAnswerTimer, 0);
          break;
        // The result "false" means the page has no function to ask, so there is nobody to wait for
        // and the window closes. Compare "null" below, which is neither result and keeps the
        // window open.
        case Page::kNoFunction: view.Answer(true, L"false"); break;
        case Page::kScriptFails: view.Answer(false, L""); break;
        case Page::kOddResult: view.Answer(true, L"null"); break;
        case Page::kScriptsRefused: break;
      }
      EXPECT_EQ(::IsWindow(window) == FALSE, c.closes);
      // The flag is down again after each outcome except the stale answer, also when the window
      // has closed.
      EXPECT_EQ(Globals().closing, c.still_waiting);
      if (setup && !c.closes) {
        // The set-up program can tell the two apart: 1 while an answer may still come, 2 once the
        // close has come to nothing.
        EXPECT_EQ(SendRegistered(kSetupCloseState), c.still_waiting ? 1 : 2);
      }
      // A closed window cannot be asked, an open handshake would ignore another close, and the
      // refusing view would record no script to look at.
      if (c.closes || c.still_waiting || c.page == Page::kScriptsRefused) continue;
      // The window that stayed can be closed again: the next request asks the page anew.
      ::SendMessageW(window, WM_CLOSE, 0, 0);
      // The request number has moved from 1 to 2, so a late answer to the first request can be
      // recognised and dropped.
      ASSERT_EQ(view.scripts.size(), 1u);
      EXPECT_EQ(view.scripts.front().text, CloseScript(2, false));
    }
  }
}

TEST_F(MainWindow, AnswersFromAnotherPageOrAnOldRequestChangeNothing) {
  ScriptedView& view = ShowPage();
  ::SendMessageW(window, WM_CLOSE, 0, 0);
  view.Answer(true, L"true");
  // The print page has the same scheme, host and port as the main page, yet its answer is not
  // taken. Sharing the origin is not enough; the next line tries another host.
  OnMainWebMessage(window, L"close\t1\tsave", L"http://127.0.0.1:8765/print/document?id=1");
  OnMainWebMessage(window, L"close\t1\tsave", L"http://evil.example/");
  EXPECT_TRUE(::IsWindow(window));
  // The same text from the main page is heeded. It ends request 1 and leaves the window open.
  OnMainWebMessage(window, L"close\t1\tcancel", kRoot);
  // The next close is request 2: an answer for request 1 comes too late.
  ::SendMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_EQ(view.scripts.size(), 1u);
  EXPECT_EQ(view.scripts.front().text, CloseScript(2, false));
  view.Answer(true, L"true");
  // Request 2 is running and accepted by the page, so only the old number keeps this "save" from
  // closing the window.
  OnMainWebMessage(window, L"close\t1\tsave", kRoot);
  EXPECT_TRUE(::IsWindow(window));
  OnMainWebMessage(window, L"close\t2\tdiscard", kRoot);
  EXPECT_FALSE(::IsWindow(window));
}

TEST_F(MainWindow, RefusesEveryCloseWhileAPrintJobRuns) {
  ScriptedView& view = ShowPage();
  // The print job runs a nested message loop, so a close can arrive in the middle of it. The
  // window must outlive that loop, and the page is not even asked.
  printing = true;
  ::SendMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_TRUE(::IsWindow(window));
  EXPECT_TRUE(view.scripts.empty());
  EXPECT_FALSE(Globals().closing);
  // The update helper's close is refused as if the page had refused it.
  EXPECT_EQ(SendRegistered(kSetupCloseRequest), 1);
  Pump();
  // The state is 2 although the page was not asked, so the set-up program does not go on waiting
  // for an answer.
  EXPECT_EQ(SendRegistered(kSetupCloseState), 2);
  EXPECT_TRUE(::IsWindow(window));
  // An update waiting for the program to exit is called off, not installed under the print job.
  FakeUpdater& updater = InstallUpdater();
  // The updater is ready before the message is handled, because the arriving update state is what
  // makes the window look for a waiting installer.
  updater.ready = true;
  ::PostMessageW(window, WM_POST_PAGE_JSON, 0, reinterpret_cast<LPARAM>(new std::wstring(L"{}")));
  Pump();
  EXPECT_EQ(updater.commits, 0);
  // Cancelled once and not committed. Without the cancel the handoff would stay ready with no
  // close running to complete it.
  EXPECT_EQ(updater.cancels, 1);
  EXPECT_TRUE(::IsWindow(window));
  EXPECT_TRUE(view.scripts.empty());
  // Once the job is over a close asks the page again.
  printing = false;
  // With no update waiting the next close is the user's plain one, which is why the script below
  // has false as its second argument.
  updater.ready = false;
  ::SendMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_EQ(view.scripts.size(), 1u);
  // The number is still 1: the closes refused during printing took none.
  EXPECT_EQ(view.scripts.front().text, CloseScript(1, false));
}

TEST_F(MainWindow, ClosesAtOnceBeforeThePageIsShown) {
  // The view is put in place directly, since handing it over in the usual way would go with a URL
  // and a first navigation. With no page there to ask, one close message is enough.
  Globals().mainWebView = std::make_unique<ScriptedView>();  // the view exists, the URL does not yet
  ::SendMessageW(window, WM_CLOSE, 0, 0);
  EXPECT_FALSE(::IsWindow(window));
}

TEST_F(MainWindow, AWaitingUpdateForcesTheHandshakeAndCommitsOnlyOnSaveOrDiscard) {
  const struct {
    const wchar_t* answer;
    bool commit_succeeds;
    // With "save" and a commit that fails, the commit is tried once, then the handoff is cancelled
    // once and the window stays. With "cancel" no commit is tried and the handoff is cancelled.
    int commits, cancels;
    bool closes;
  } cases[] = {
      {L"save", true, 1, 0, true},
      {L"discard", true, 1, 0, true},
      {L"cancel", true, 0, 1, false},
      {L"save", false, 1, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.answer));
    TearDown();
    SetUp();
    ScriptedView& view = ShowPage();
    FakeUpdater& updater = InstallUpdater();
    // The update client is set up after the page is shown and before the message below, whose
    // handling reads both values.
    updater.ready = true;
    updater.commit_succeeds = c.commit_succeeds;
    // The update client's state arrives; with the installer waiting it starts the close.
    ::PostMessageW(window, WM_POST_PAGE_JSON, 0, reinterpret_cast<LPARAM>(new std::wstring(L"{\"type\":\"rovu-update-state\"}")));
    // The string is handed over with the message and the test does not touch it again.
    Pump();
    // Starting the close does not swallow the state: the page still gets the same JSON, unchanged.
    EXPECT_EQ(view.posted, std::vector<std::wstring>{L"{\"type\":\"rovu-update-state\"}"});
    ASSERT_EQ(view.scripts.size(), 1u);
    // The second argument is true here and false for a user's or set-up close. It is the one
    // difference in how the page is asked.
    EXPECT_EQ(view.scripts.front().text, CloseScript(1, true));
    view.Answer(true, L"true");
    OnMainWebMessage(window, std::wstring(L"close\t1\t") + c.answer, kRoot);
    EXPECT_EQ(updater.commits, c.commits);
    EXPECT_EQ(updater.cancels, c.cancels);
    EXPECT_EQ(::IsWindow(window) == FALSE, c.closes);
  }
}

TEST_F(MainWindow, DeliversPendingDocumentsInOrderUntilThePageTakesEach) {
  // Two paths are waiting before the page exists. The first leaves the list with the first
  // navigation, so one is left to be delivered by script.
  Globals().pendingOpen = {L"C:\\first.md", L"C:\\papers\\second.pdf"};
  ScriptedView& view = ShowPage();
  // The first path went into the first URL; the page is not ready for the second yet.
  ASSERT_EQ(view.navigations.size(), 1u);
  EXPECT_TRUE(view.scripts.empty());
  OnMainWebMessage(window, L"documents-ready", kRoot);
  ASSERT_EQ(view.scripts.size(), 1u);
  EXPECT_EQ(view.scripts.front().text, OpenAssociatedScript(L"C:\\papers\\second.pdf"));
  // A second trigger while the call runs starts no second call.
  OnMainWebMessage(window, L"documents-ready", kRoot);
  EXPECT_EQ(view.scripts.size(), 1u);

  // A forwarded document waits behind it.
  rovuqx::testing::ScratchFolder folder;
  testing::write_bytes(folder / L"third.md", "# third");
  const std::wstring third = (folder / L"third.md").wstring();
  // The size is in bytes and includes the closing null: a path of 10 characters gives (10 + 1) * 2
  // = 22 bytes with the two-byte wchar_t of Windows.
  COPYDATASTRUCT data{kCopyDataOpenPath, static_cast<DWORD>((third.size() + 1) * sizeof(wchar_t)),
                      const_cast<wchar_t*>(third.c_str())};
  // Sending returns after the window has handled the data, so the string needs to live no longer
  // than this call. The result 1 says that the path was taken.
  EXPECT_EQ(::SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data)), 1);
  EXPECT_EQ(view.scripts.size(), 1u);

  view.Answer(true, L"false");  // the page function is not there yet: the path stays first
  // The refused path is not tried again by itself, which would loop against a page that is not
  // ready. It waits for the next trigger.
  EXPECT_TRUE(view.scripts.empty());
  EXPECT_EQ(Globals().pendingOpen.front(), L"C:\\papers\\second.pdf");
  // A finished navigation is such a trigger, just as the documents-ready message is.
  MainWebViewEvents(window).navigation_completed();
  ASSERT_EQ(view.scripts.size(), 1u);
  view.Answer(false, L"");  // the call failed: still first
  OnMainWebMessage(window, L"documents-ready", kRoot);
  ASSERT_EQ(view.scripts.size(), 1u);
  EXPECT_EQ(view.scripts.front().text, OpenAssociatedScript(L"C:\\papers\\second.pdf"));
  // Only the result "true" removes a path. The callback then sends the next one at once, so the
  // third document goes out without another trigger.
  view.Answer(true, L"true");
  ASSERT_EQ(view.scripts.size(), 1u);
  EXPECT_EQ(view.scripts.front().text, OpenAssociatedScript(third));
  view.Answer(true, L"true");
  EXPECT_TRUE(view.scripts.empty());
  EXPECT_TRUE(Globals().pendingOpen.empty());
}

TEST_F(MainWindow, NavigatesOnceWithTheFirstUrlsQueryValues) {
  // The address without the secret where the view takes the secret as a cookie, else with it.
  const struct {
    const wchar_t* review;
    // Just the first path goes into the address, and single=1 goes with it. A second path stays in
    // the list for delivery by script.
    std::deque<std::wstring> pending;
    // Values are percent-encoded from their UTF-8 bytes: a space gives %20, the drive colon %3A, a
    // backslash %5C and the character 论 the three bytes %E8%AE%BA. The tilde is encoded too, so
    // "t/1~" becomes t%2F1%7E.
    const wchar_t* transfer;
    const wchar_t* url;
    const wchar_t* without_secret;
  } cases[] = {
      {L"", {}, L"", kUrl, kRoot},
      {L"r 1", {}, L"", L"http://127.0.0.1:8765/?token=t&review=r%201", L"http://127.0.0.1:8765/?review=r%201"},
      {L"", {L"C:\\论文\\a.md", L"C:\\b.md"}, L"", L"http://127.0.0.1:8765/?token=t&open=C%3A%5C%E8%AE%BA%E6%96%87%5Ca.md&single=1",
       L"http://127.0.0.1:8765/?open=C%3A%5C%E8%AE%BA%E6%96%87%5Ca.md&single=1"},
      {L"x", {L"C:\\a.pdf"}, L"t/1~", L"http://127.0.0.1:8765/?token=t&review=x&open=C%3A%5Ca.pdf&single=1&transfer=t%2F1%7E",
       L"http://127.0.0.1:8765/?review=x&open=C%3A%5Ca.pdf&single=1&transfer=t%2F1%7E"},
  };
  for (const bool takes_cookies : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(WideToUtf8(c.url) + (takes_cookies ? " (cookie)" : ""));
      TearDown();
      SetUp();
      Globals().reviewValue = c.review;
      Globals().pendingOpen = c.pending;
      Globals().transferValue = c.transfer;
      auto owned = std::make_unique<ScriptedView>();
      ScriptedView& view = *owned;
      // ShowPage cannot be used here, because the answer about cookies must be known before the
      // window takes the view and navigates.
      view.takes_cookies = takes_cookies;
      Globals().runtimeUrl = kUrl;
      OnMainControllerCreated(window, std::move(owned));
      // The hand-over has already navigated. This second call must add neither a navigation nor a
      // cookie, which the two one-element lists below check.
      NavigateToRuntimeUrl(window);
      // The cookie is offered in both modes, and the view's answer then decides which address is
      // used. Cookies are not kept apart by port, so the port in the name separates two runtimes
      // on one host.
      EXPECT_EQ(view.cookies, std::vector<std::wstring>{L"rovuqx_token_8765=t 127.0.0.1/"});
      EXPECT_EQ(view.navigations, std::vector<std::wstring>{takes_cookies ? c.without_secret : c.url});
      // The values are used up by the navigation, so a later one cannot repeat the review or the
      // transfer.
      EXPECT_TRUE(Globals().reviewValue.empty());
      EXPECT_TRUE(Globals().transferValue.empty());
      EXPECT_EQ(Globals().pendingOpen.size(), c.pending.empty() ? 0u : c.pending.size() - 1);
    }
  }
}

// Only http://<host>:<port>/... with a token gives a cookie; other parameters stay in the address.
TEST(RuntimeSecret, TakesTheTokenOutOfTheRuntimesUrl) {
  // Removing the token keeps the order of the rest: p?a=1&token=s&b=2 becomes p?a=1&b=2. If it was
  // the sole parameter the question mark goes too. An empty token, a missing port, a port such as
  // 50x0 or the https scheme gives no secret at all.
  const struct {
    const wchar_t* runtime_url;
    const wchar_t* cookie;  // nullptr: none
    const wchar_t* url;
  } cases[] = {
      {L"http://127.0.0.1:5000/?token=abc", L"rovuqx_token_5000=abc 127.0.0.1/", L"http://127.0.0.1:5000/"},
      {L"http://localhost:81/p?a=1&token=s&b=2", L"rovuqx_token_81=s localhost/", L"http://localhost:81/p?a=1&b=2"},
      {L"http://127.0.0.1:5000/?token=", nullptr, L""},
      {L"http://127.0.0.1:5000/", nullptr, L""},
      {L"http://127.0.0.1/?token=abc", nullptr, L""},
      {L"http://127.0.0.1:50x0/?token=abc", nullptr, L""},
      {L"https://127.0.0.1:5000/?token=abc", nullptr, L""},
      {L"http://127.0.0.1:5000", nullptr, L""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(WideToUtf8(c.runtime_url));
    const std::optional<RuntimeSecret> secret = TakeRuntimeSecret(c.runtime_url);
    ASSERT_EQ(secret.has_value(), c.cookie != nullptr);
    // Without a secret there is no cookie or address to compare.
    if (!secret) continue;
    EXPECT_EQ(secret->cookie.name + L"=" + secret->cookie.value + L" " + secret->cookie.domain + secret->cookie.path, c.cookie);
    EXPECT_EQ(secret->url, c.url);
  }
}

TEST_F(MainWindow, HandlesEachMessageByTheFirstRuleThatMatches) {
  // The two strings are equal but play different parts: print_url is the document a message asks
  // to export, other_page is the page that sends a message.
  const std::wstring print_url = L"http://127.0.0.1:8765/print/document?id=9";
  const std::wstring other_page = L"http://127.0.0.1:8765/print/document?id=9";
  const struct {
    const char* name;
    // Fields are parted by tabs and their number matters. "system-task-manager" with a trailing
    // tab has an empty second field and opens nothing, and a print message with five fields
    // exports nothing, while "update" with a trailing tab passes on an empty command.
    std::wstring message;
    std::wstring source;
    // The defaults describe a message that has no effect, so a row names just what its message
    // changes and the rest is still checked. This title is the one the window has before the page
    // sends its own.
    std::wstring title = L"罗甫·启翔 | Rovu·QX";
    int task_managers = 0;
    bool documents_ready = false;
    std::vector<std::vector<std::wstring>> previews = {};
    std::vector<std::wstring> updates = {};
    std::vector<std::wstring> exports = {};
    std::vector<std::wstring> scripts = {};
  } cases[] = {
      {.name = "title", .message = L"title\t论文 A", .source = kRoot, .title = L"论文 A"},
      {.name = "title, long", .message = L"title\t" + std::wstring(500, L'x'), .source = kRoot, .title = std::wstring(400, L'x')},
      {.name = "title from another page", .message = L"title\tx", .source = other_page},
      {.name = "title from another site", .message = L"title\tx", .source = L"https://evil.example/"},
      {.name = "task manager", .message = L"system-task-manager", .source = kRoot, .task_managers = 1},
      {.name = "task manager, extra field", .message = L"system-task-manager\t", .source = kRoot},
      {.name = "documents ready", .message = L"documents-ready", .source = kUrl, .documents_ready = true},
      {.name = "documents ready, untrusted", .message = L"documents-ready", .source = other_page},
      {.name = "preview alone", .message = L"preview", .source = kRoot, .previews = {{L"preview"}}},
      {.name = "preview begin", .message = L"preview-begin\t3\t12", .source = kRoot,
       .previews = {{L"preview-begin", L"3", L"12"}}},
      {.name = "preview, untrusted", .message = L"preview-begin\t3", .source = other_page},
      {.name = "update", .message = L"update\tcheck", .source = kRoot, .updates = {L"check"}},
      {.name = "update, untrusted", .message = L"update\tinstall", .source = other_page},
      {.name = "update without a command", .message = L"update\t", .source = kRoot, .updates = {L""}},
      {.name = "close outside a handshake", .message = L"close\t0\tsave", .source = kRoot},
      {.name = "print", .message = L"print\t7\t" + print_url + L"\tC:\\out\\paper.PDF", .source = kRoot,
       .exports = {print_url + L" -> D:\\chosen.pdf"}, .scripts = {L"window.RovuExport?.nativeFinished(\"7\",true)"}},
      {.name = "print, not a PDF", .message = L"print\t7\t" + print_url + L"\tC:\\out\\paper.exe", .source = kRoot},
      {.name = "print, five fields", .message = L"print\t7\t" + print_url + L"\tC:\\a.pdf\t", .source = kRoot},
      {.name = "print, page of another origin",
       .message = L"print\t7\thttp://127.0.0.1:9/print/document?id=9\tC:\\a.pdf", .source = kRoot},
      {.name = "print from the print page", .message = L"print\t7\t" + print_url + L"\tC:\\a.pdf", .source = other_page},
      {.name = "unknown", .message = L"print-ready", .source = kRoot},
      {.name = "empty", .message = L"", .source = kRoot},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    ScriptedView& view = ShowPage();
    FakeUpdater& updater = InstallUpdater();
    // This differs from the path in the print messages, so the expected export shows that the
    // user's choice decides where the file goes.
    chosen = L"D:\\chosen.pdf";
    OnMainWebMessage(window, c.message, c.source);
    Pump();
    // The buffer is larger than the 400 characters expected for the long title, so the cut from
    // 500 to 400 is the window's and not the buffer's.
    wchar_t title[512] = {};
    ::GetWindowTextW(window, title, 512);
    EXPECT_EQ(title, c.title);
    EXPECT_EQ(task_managers, c.task_managers);
    EXPECT_EQ(Globals().documentsReady, c.documents_ready);
    EXPECT_EQ(previews, c.previews);
    EXPECT_EQ(updater.commands, c.updates);
    EXPECT_EQ(exports, c.exports);
    // All scripts are compared, so an ignored print message must not send the page a
    // nativeFinished either.
    std::vector<std::wstring> scripts;
    for (const auto& script : view.scripts) scripts.push_back(script.text);
    EXPECT_EQ(scripts, c.scripts);
    // This matters most for the close message sent outside a handshake: "save" alone must not
    // close the window.
    EXPECT_TRUE(::IsWindow(window));
  }
}

TEST_F(MainWindow, AnExportTheUserCancelsWritesNothingAndTellsThePage) {
  ScriptedView& view = ShowPage();
  chosen.reset();
  OnMainWebMessage(window, L"print\t4\thttp://127.0.0.1:8765/print/document?x=1\tC:\\Windows\\evil.pdf", kRoot);
  // The path from the page is no more than the suggestion shown in the dialog. With no choice
  // made, nothing is exported.
  EXPECT_EQ(suggestions, std::vector<std::wstring>{L"C:\\Windows\\evil.pdf"});
  EXPECT_TRUE(exports.empty());
  ASSERT_EQ(view.scripts.size(), 1u);
  // The page is told false under its own job number, here 4, so that it does not wait for an
  // export that will not come.
  EXPECT_EQ(view.scripts.front().text, L"window.RovuExport?.nativeFinished(\"4\",false)");
}

TEST_F(MainWindow, TheViewFillsTheClientAreaAndTheWindowTakesTheSuggestedDpiRectangle) {
  ScriptedView& view = ShowPage();
  ::SetWindowPos(window, nullptr, 0, 0, 700, 500, SWP_NOZORDER | SWP_NOACTIVATE);
  RECT client;
  ::GetClientRect(window, &client);
  EXPECT_TRUE(::EqualRect(&view.bounds, &client));
  // A rectangle of 900 by 600 at the left edge 40 and the top edge 30, in screen coordinates. It
  // differs from the size and place set before, so a window that ignored the message would be
  // noticed.
  RECT suggested{40, 30, 940, 630};
  ::SendMessageW(window, WM_DPICHANGED, MAKEWPARAM(144, 144), reinterpret_cast<LPARAM>(&suggested));
  RECT now;
  ::GetWindowRect(window, &now);
  EXPECT_TRUE(::EqualRect(&now, &suggested));
  ::GetClientRect(window, &client);
  // Taking the new rectangle changes the client area as well, and the view has to follow it a
  // second time.
  EXPECT_TRUE(::EqualRect(&view.bounds, &client));
}

TEST_F(MainWindow, WithoutAnEnvironmentTellsTheUserAndCloses) {
  // The result false tells the caller not to go on, since the window is already gone when the call
  // returns.
  EXPECT_FALSE(OnEnvironmentCreated(window, nullptr));
  EXPECT_EQ(errors, std::vector<std::wstring>{L"需要安装 Microsoft Edge WebView2 Runtime。"});
  EXPECT_FALSE(::IsWindow(window));
  // No TearDown is needed before this, because the window has closed itself. SetUp also clears the
  // recorded error, so the last check sees just what the missing controller does: it closes the
  // window without a message.
  SetUp();
  OnMainControllerCreated(window, nullptr);
  EXPECT_FALSE(::IsWindow(window));
  EXPECT_TRUE(errors.empty());
}

}  // namespace
}  // namespace rovuqx::shell
