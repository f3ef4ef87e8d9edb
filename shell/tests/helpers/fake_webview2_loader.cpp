// A stand-in for the WebView2 loader, built as WebView2Loader.dll, so that the desktop program's
// WebView2 adapter runs under wine against a scripted page.
//
// The version entry point answers as the file webview2-fake.txt beside the DLL says: "version"
// (or no file) a version, "empty" an empty version, "error" a failure.
//
// The environment, controller, web view and settings implement the slots the program calls. Every
// event and completion arrives later on the creating thread, through a message-only window, as the
// real runtime's do. The page is scripted through the FakeWebView2* exports (tests find them with
// GetProcAddress):
//   FakeWebView2Configure(key, value): "close" = the value rovuRequestClose resolves to and the
//     page posts ("" the function is missing, "silent" it never answers, "stale" it answers "save"
//     for an older request); "scripts" = "run" | "refuse" (ExecuteScript fails) | "fail" (every
//     script completes with an error); "open-refusals" = how many rovuOpenAssociated calls answer
//     false before they answer true; "environment" / "controller" = "fail"; "cookies" = "none" (an
//     older runtime: the view has no ICoreWebView2_2, so no cookie manager) | "refuse" (adding a
//     cookie fails).
//   FakeWebView2PagePost(source, message): the page posts a string message (source null: the
//     page's own address).
//   FakeWebView2PageNavigate(uri): the page starts a navigation.
//   FakeWebView2UserZoom(factor): the user zooms.
//   FakeWebView2Log(buffer, size): what the program did, one line each ("navigate <url>",
//     "loaded <url>", "cancelled <url>", "open <json path>", "close-request <id> force=<bool>",
//     "script <text>", "json <text>", "zoom <factor>", "setting <name>=<0|1>", "cookie <name>=<value> domain=<domain> path=<path>
//     httponly=<0|1> samesite=<0|1|2>" for each cookie added); its length.
//   FakeWebView2Reset(): a new page with the default script and an empty log.
//   ROVUQX_FAKE_WEBVIEW2_LOG (environment): a file that receives the log lines too.
//   ROVUQX_FAKE_WEBVIEW2_PAGE (environment): a UTF-8 file scripting the page of a program the
//     test started in a process of its own: "key=value" lines configure it as FakeWebView2Configure
//     does, and each "post <message>" line is a message the main page posts once it has loaded
//     from an http address (as the real page posts "documents-ready").
//
// Every controller the environment creates has its own view, numbered from 0 in order of
// creation since the last reset (0 is the main page's). The main page's controls above speak to
// view 0; the print views of print documents are scripted through:
//   FakeWebView2ViewPost(index, source, message): view `index` posts a string message (source
//     null: the address the view was sent to).
//   FakeWebView2ProcessFailed(index): view `index`'s browser process fails.
//   FakeWebView2Configure keys for them: "print-to-pdf" = "ok" (writes a small PDF) | "fail" (writes
//     the start of one) |
//     "never" (never completes); "devtools" = "pdf" (Page.printToPDF gives a stream, IO.read the
//     PDF in one Base64 chunk, then the end) | "text" (a chunk of plain text that is no PDF) |
//     "never-read" (IO.read never completes) | "fail" (every method fails); "print-navigation" =
//     "fail" (their navigations fail).
//   Their log lines: "visible <index> <0|1>", "bounds <index> <l> <t> <r> <b>", "print-to-pdf
//     <path> <settings>", "devtools <index> <method> <params>", "unhooked <index> <event>",
//     "closed <index>".
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "shell/webview2_api.h"

namespace {

// Finds the folder this DLL was loaded from and reads the first word of the file there. The file
// is read again on each call, so a test can change the answer while the DLL stays loaded.
std::string Mode() {
  // An address inside this module identifies it whatever name it was loaded under. The reference
  // count stays unchanged, so no FreeLibrary is owed.
  HMODULE self = nullptr;
  ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&Mode), &self);
  wchar_t path[MAX_PATH] = {};
  const DWORD length = ::GetModuleFileNameW(self, path, MAX_PATH);
  std::wstring folder(path, length);
  // Keeps the trailing backslash: "C:\t\WebView2Loader.dll" becomes "C:\t\". Without any
  // backslash, npos + 1 wraps to 0 and the folder is empty.
  folder.resize(folder.find_last_of(L'\\') + 1);
  std::ifstream in(std::filesystem::path(folder + L"webview2-fake.txt"));
  std::string mode;
  in >> mode;
  return mode.empty() ? "version" : mode;
}

// Strings handed out through COM are freed by the receiver with CoTaskMemFree, so they must come
// from CoTaskMemAlloc. The extra character copies the terminator, and an empty text still gets a
// block of its own.
LPWSTR Copy(const std::wstring& text) {
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<LPWSTR>(::CoTaskMemAlloc(bytes));
  if (copy != nullptr) memcpy(copy, text.c_str(), bytes);
  return copy;
}

// ---- the page's script and what the program did ----

struct Page {
  // Looked up when a call needs it, so a change through FakeWebView2Configure affects the calls
  // that follow.
  std::map<std::wstring, std::wstring> config;
  std::vector<std::wstring> log;
  std::wstring source;  // the address the page was loaded from
  // Compared with "open-refusals" in ExecuteScript. A reset starts it at 0 again.
  int open_calls = 0;
  std::vector<std::wstring> posts;  // what the main page posts after each load from an http address

  std::wstring Get(const std::wstring& key, const std::wstring& fallback) const {
    // A key configured as "" counts as present and returns "", not the fallback.
    const auto found = config.find(key);
    return found == config.end() ? fallback : found->second;
  }
};

// The page's script from the file ROVUQX_FAKE_WEBVIEW2_PAGE names, when it names one.
// Its configuration goes into `page`; the messages to post are returned.
std::vector<std::wstring> PageScript(Page& page) {
  std::vector<std::wstring> posts;
  wchar_t file[MAX_PATH] = {};
  const DWORD length = ::GetEnvironmentVariableW(L"ROVUQX_FAKE_WEBVIEW2_PAGE", file, MAX_PATH);
  // 0 means the variable is unset or empty. A result of MAX_PATH or more means the path did not
  // fit and the buffer is of no use.
  if (length == 0 || length >= MAX_PATH) return posts;
  std::ifstream in{std::filesystem::path(file)};
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The length is passed explicitly, so the size excludes a terminator and fits the string
    // exactly. A blank line converts to an empty string and matches neither form below.
    const int size = ::MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), wide.data(), size);
    // Tested before the '=' split, so a message that itself contains '=' is still taken as a
    // message.
    if (wide.starts_with(L"post ")) {
      posts.push_back(wide.substr(5));
    } else if (const std::size_t equals = wide.find(L'='); equals != std::wstring::npos) {
      // Splits at the first '=' only: "a=b=c" stores "b=c" under "a". A later line with the same
      // key replaces the earlier one.
      page.config[wide.substr(0, equals)] = wide.substr(equals + 1);
    }
  }
  return posts;
}

// The script file is read once, on first use. PageScript gets the page as a parameter because
// calling ThePage() while its static is still being initialized would re-enter that
// initialization. FakeWebView2Reset assigns an empty Page, so the file's settings do not come back
// after a reset.
Page& ThePage() {
  static Page page = [] {
    Page scripted;
    scripted.posts = PageScript(scripted);
    return scripted;
  }();
  return page;
}

// With ROVUQX_FAKE_WEBVIEW2_LOG naming a file, each line is also appended to it (UTF-16), so that
// a test can follow a program it started in a process of its own.
void Log(std::wstring line) {
  wchar_t file[MAX_PATH] = {};
  const DWORD length = ::GetEnvironmentVariableW(L"ROVUQX_FAKE_WEBVIEW2_LOG", file, MAX_PATH);
  if (length > 0 && length < MAX_PATH) {
    // Opened and closed for each line, so another process can follow the file as it grows. Binary
    // mode matters: text mode would insert a single '\r' byte before the newline and shift the
    // UTF-16 that follows.
    std::ofstream out(std::filesystem::path(file), std::ios::binary | std::ios::app);
    const std::wstring text = line + L"\n";
    out.write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size() * sizeof(wchar_t)));
  }
  // Comes last because it moves the line away.
  ThePage().log.push_back(std::move(line));
}

// ---- later, on the creating thread ----

std::deque<std::function<void()>>& Tasks() {
  // There is no lock, so queueing and running must stay on one thread, the one whose message loop
  // serves TaskWindow().
  static std::deque<std::function<void()>> tasks;
  return tasks;
}

// Messages from WM_APP upwards are left to applications, so this does not clash with system
// messages.
constexpr UINT kRunTask = WM_APP + 1;

// Created on first use and owned by the thread that makes that call. Tasks run only while that
// thread dispatches messages, so a test has to pump its loop to see any event or completion.
HWND TaskWindow() {
  static HWND window = [] {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = [](HWND w, UINT message, WPARAM wparam, LPARAM lparam) -> LRESULT {
      if (message != kRunTask) return ::DefWindowProcW(w, message, wparam, lparam);
      // A message that finds nothing queued is harmless.
      if (Tasks().empty()) return 0;
      // The task leaves the queue before it runs. It may queue more work or pump messages itself,
      // and a nested kRunTask must then find the next task at the front, not this one again.
      std::function<void()> task = std::move(Tasks().front());
      Tasks().pop_front();
      task();
      return 0;
    };
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"FakeWebView2Tasks";
    ::RegisterClassW(&window_class);
    return ::CreateWindowExW(0, L"FakeWebView2Tasks", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  }();
  return window;
}

// Posts one message per queued task. A message is not tied to a particular task: it runs whatever
// is at the front when it arrives. Tasks queued here run in order, while ExecuteScript puts its
// answer at the front of the same queue.
void Later(std::function<void()> task) {
  Tasks().push_back(std::move(task));
  ::PostMessageW(TaskWindow(), kRunTask, 0, 0);
}

// ---- COM objects ----

template <class... Interfaces>
class Object : public Interfaces... {
 public:
  // Release deletes through this class, so the destructor has to be virtual for members of the
  // derived objects to be released.
  virtual ~Object() = default;
  // A plain increment, not an interlocked one: these objects are meant for a single thread.
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++references_); }
  // After the last reference is gone the object no longer exists, so the count is returned from a
  // local copy.
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = --references_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }

 protected:
  // QueryInterface for IUnknown and `ids`, answered with `Interface`.
  template <class Interface>
  HRESULT Offer(REFIID iid, void** out, std::initializer_list<const IID*> ids) {
    // One pointer of type Interface answers all the listed ids, which works because the newer
    // interfaces extend the older ones. On success the caller owns a new reference. An unknown id
    // sets the result to null, as COM requires.
    if (out == nullptr) return E_POINTER;
    bool known = iid == IID_IUnknown;
    for (const IID* id : ids) known = known || iid == *id;
    if (!known) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }

  // A new object starts with one reference that belongs to its creator. Methods that hand out a
  // fresh object therefore pass it on without AddRef, and code that only lends one to a handler
  // releases it afterwards.
  LONG references_ = 1;
};

// Fills an interface slot the program does not use. The number only keeps the names apart; the
// slot's position comes from the interface declaration, so the order of these lines is free. With
// override, a number the interface lacks fails to compile.
#define FAKE_UNUSED(n) \
  HRESULT STDMETHODCALLTYPE Unused##n() override { return E_NOTIMPL; }

// Keeps a completion handler alive until its queued task has run. Each use is paired with the
// Release at the end of that task. Null is accepted.
template <class T>
void Hold(T* object) {
  if (object != nullptr) object->AddRef();
}

// Holds no state, so get_Settings can return a new object each time. What the program sets is
// visible only in the log.
class Settings final : public Object<ICoreWebView2Settings3> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return Offer<ICoreWebView2Settings3>(iid, out, {&IID_ICoreWebView2Settings, &IID_ICoreWebView2Settings3});
  }
  FAKE_UNUSED(3) FAKE_UNUSED(4) FAKE_UNUSED(5) FAKE_UNUSED(6) FAKE_UNUSED(7) FAKE_UNUSED(8) FAKE_UNUSED(9)
  FAKE_UNUSED(11) FAKE_UNUSED(13) FAKE_UNUSED(15) FAKE_UNUSED(16) FAKE_UNUSED(17) FAKE_UNUSED(19) FAKE_UNUSED(20)
  FAKE_UNUSED(21) FAKE_UNUSED(22) FAKE_UNUSED(23)
  HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL on) override { return Set(L"StatusBar", on); }
  HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL on) override { return Set(L"DevTools", on); }
  HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL on) override { return Set(L"ContextMenus", on); }
  HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL on) override { return Set(L"ZoomControl", on); }
  HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL on) override { return Set(L"AcceleratorKeys", on); }

 private:
  // For example, put_IsZoomControlEnabled(FALSE) logs "setting ZoomControl=0".
  static HRESULT Set(const wchar_t* name, BOOL on) {
    Log(std::wstring(L"setting ") + name + L"=" + (on ? L"1" : L"0"));
    return S_OK;
  }
};

// Lent to the NavigationStarting handlers. StartNavigation looks at the flag once all of them have
// returned, so the last put_Cancel call decides.
class StartingArgs final : public Object<ICoreWebView2NavigationStartingEventArgs> {
 public:
  explicit StartingArgs(std::wstring uri) : uri_(std::move(uri)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return Offer<ICoreWebView2NavigationStartingEventArgs>(iid, out, {&IID_ICoreWebView2NavigationStartingEventArgs});
  }
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) override {
    *uri = Copy(uri_);
    return S_OK;
  }
  FAKE_UNUSED(4) FAKE_UNUSED(5) FAKE_UNUSED(6) FAKE_UNUSED(7)
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) override {
    cancelled = cancel != FALSE;
    return S_OK;
  }
  bool cancelled = false;

 private:
  std::wstring uri_;
};

// Tells the NavigationCompleted handlers whether the load succeeded. StartNavigation passes
// failure only for print views.
class CompletedArgs final : public Object<ICoreWebView2NavigationCompletedEventArgs> {
 public:
  explicit CompletedArgs(bool success) : success_(success) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return Offer<ICoreWebView2NavigationCompletedEventArgs>(iid, out, {&IID_ICoreWebView2NavigationCompletedEventArgs});
  }
  HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) override {
    *success = success_ ? TRUE : FALSE;
    return S_OK;
  }

 private:
  bool success_;
};

// Carries one posted string and the address it claims to come from. The getters return a new copy
// on each call, which the handler has to free.
class MessageArgs final : public Object<ICoreWebView2WebMessageReceivedEventArgs> {
 public:
  MessageArgs(std::wstring source, std::wstring message) : source_(std::move(source)), message_(std::move(message)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return Offer<ICoreWebView2WebMessageReceivedEventArgs>(iid, out, {&IID_ICoreWebView2WebMessageReceivedEventArgs});
  }
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) override {
    *source = Copy(source_);
    return S_OK;
  }
  FAKE_UNUSED(4)
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* message) override {
    *message = Copy(message_);
    return S_OK;
  }

 private:
  std::wstring source_;
  std::wstring message_;
};

// The text between `open` and the next `close` after it, or "".
std::wstring Between(const std::wstring& text, const std::wstring& open, const std::wstring& close) {
  // The search for the closing text starts after the opening one, so text before it cannot match:
  // "a)f(b)" with "f(" and ")" gives "b". An unterminated match gives "" as well.
  const std::size_t start = text.find(open);
  if (start == std::wstring::npos) return L"";
  const std::size_t from = start + open.size();
  const std::size_t end = text.find(close, from);
  return end == std::wstring::npos ? L"" : text.substr(from, end - from);
}

class View;
// Does not own the view. The view's destructor and FakeWebView2Reset clear it.
View* TheView = nullptr;  // view 0

// The position is the view's number. Entries do not own their views; a destroyed view leaves null
// behind, so the numbers of the others do not shift.
std::vector<View*>& Views() {
  static std::vector<View*> views;
  return views;
}

// Packs three bytes into 24 bits and cuts them into four 6-bit digits. Empty input gives an empty
// string.
std::string Base64(const std::string& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t chunk = 0;
    // The cast keeps bytes of 0x80 and above from being sign-extended over the bits already
    // collected. Bytes past the end count as 0.
    for (std::size_t k = 0; k < 3; ++k) chunk = (chunk << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    // n input bytes yield n + 1 digits, and the rest is padding. "M" is 0x4D, so the chunk is
    // 0x4D0000, its first digits are 19 and 16, and the result is "TQ==".
    for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[(chunk >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

// One A4 page, 595 by 842 points, from the %PDF- header to the %%EOF mark. Both ways of printing,
// PrintToPdf and IO.read, deliver these same bytes.
constexpr char kFakePdf[] =
    "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
    "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n";

// %g keeps six significant digits and drops trailing zeros: 1.0 becomes "1" and 0.3937007 becomes
// "0.393701". Tests have to expect the rounded form in log lines.
std::wstring Number(double value) {
  wchar_t text[32];
  std::swprintf(text, 32, L"%g", value);
  return text;
}

// The handlers of one event, removable by token while the event runs.
template <class Handler>
class HandlerList {
 public:
  // Releases the handlers that were not removed.
  ~HandlerList() {
    for (auto& entry : entries_) {
      if (entry.second != nullptr) entry.second->Release();
    }
  }
  // The counter belongs to the view and is shared by its lists, so a token is unique across all
  // events of that view. It is raised before use, so the first token is 1 and a zero token matches
  // nothing.
  HRESULT Add(Handler* handler, EventRegistrationToken* token, std::int64_t& next) {
    if (handler == nullptr) return E_INVALIDARG;
    handler->AddRef();
    entries_.emplace_back(++next, handler);
    if (token != nullptr) token->value = next;
    return S_OK;
  }
  // Blanks the entry instead of erasing it, and Each and the destructor skip blanked entries.
  // Removing the same token twice returns false the second time, which Unhook turns into an error.
  bool Remove(EventRegistrationToken token) {
    for (auto& entry : entries_) {
      if (entry.first == token.value && entry.second != nullptr) {
        entry.second->Release();
        entry.second = nullptr;
        return true;
      }
    }
    return false;
  }
  template <class Call>
  void Each(Call call) {
    // Calls go to a snapshot with a reference on each handler, so handlers may add or remove
    // during the event without disturbing the loop. One removed meanwhile is still called this
    // time, and one added waits for the next event.
    std::vector<Handler*> now;
    for (auto& entry : entries_) {
      if (entry.second == nullptr) continue;
      entry.second->AddRef();
      now.push_back(entry.second);
    }
    for (Handler* handler : now) {
      call(handler);
      handler->Release();
    }
  }

 private:
  std::vector<std::pair<std::int64_t, Handler*>> entries_;
};

// Only collects values. PrintToPdf reads them back through Describe, so a test checks print
// options in the log.
class PrintSettings final : public Object<ICoreWebView2PrintSettings> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return Offer<ICoreWebView2PrintSettings>(iid, out, {&IID_ICoreWebView2PrintSettings});
  }
  FAKE_UNUSED(3) FAKE_UNUSED(4) FAKE_UNUSED(5) FAKE_UNUSED(6) FAKE_UNUSED(7) FAKE_UNUSED(9) FAKE_UNUSED(11)
  FAKE_UNUSED(13) FAKE_UNUSED(15) FAKE_UNUSED(17) FAKE_UNUSED(19) FAKE_UNUSED(21) FAKE_UNUSED(22) FAKE_UNUSED(23)
  HRESULT STDMETHODCALLTYPE put_PageWidth(double v) override { return Set(width, v); }
  HRESULT STDMETHODCALLTYPE put_PageHeight(double v) override { return Set(height, v); }
  HRESULT STDMETHODCALLTYPE put_MarginTop(double v) override { return Set(top, v); }
  HRESULT STDMETHODCALLTYPE put_MarginBottom(double v) override { return Set(bottom, v); }
  HRESULT STDMETHODCALLTYPE put_MarginLeft(double v) override { return Set(left, v); }
  HRESULT STDMETHODCALLTYPE put_MarginRight(double v) override { return Set(right, v); }
  HRESULT STDMETHODCALLTYPE put_ShouldPrintBackgrounds(BOOL on) override {
    backgrounds = on != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ShouldPrintHeaderAndFooter(BOOL on) override {
    header_footer = on != FALSE;
    return S_OK;
  }

  // Margins appear as top, bottom, left, right. With only an 8.27 by 11.69 page set, the text is
  // "page=8.27x11.69 margins=0,0,0,0 backgrounds=0 header-footer=1".
  std::wstring Describe() const {
    return L"page=" + Number(width) + L"x" + Number(height) + L" margins=" + Number(top) + L"," + Number(bottom) + L"," +
           Number(left) + L"," + Number(right) + L" backgrounds=" + (backgrounds ? L"1" : L"0") + L" header-footer=" +
           (header_footer ? L"1" : L"0");
  }

  double width = 0, height = 0, top = 0, bottom = 0, left = 0, right = 0;
  bool backgrounds = false;
  // Starts as true, so the log shows whether the program turned it off.
  bool header_footer = true;

 private:
  static HRESULT Set(double& field, double value) {
    field = value;
    return S_OK;
  }
};

// Its attributes stay changeable until the cookie is added; AddOrUpdateCookie logs them as they
// are at that moment.
class Cookie final : public Object<ICoreWebView2Cookie> {
 public:
  Cookie(std::wstring name, std::wstring value, std::wstring domain, std::wstring path)
      : name_(std::move(name)), value_(std::move(value)), domain_(std::move(domain)), path_(std::move(path)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return Offer<ICoreWebView2Cookie>(iid, out, {&IID_ICoreWebView2Cookie});
  }
  FAKE_UNUSED(3) FAKE_UNUSED(4) FAKE_UNUSED(5) FAKE_UNUSED(6) FAKE_UNUSED(7) FAKE_UNUSED(8) FAKE_UNUSED(9)
  FAKE_UNUSED(10) FAKE_UNUSED(12) FAKE_UNUSED(14) FAKE_UNUSED(15) FAKE_UNUSED(16)
  HRESULT STDMETHODCALLTYPE put_IsHttpOnly(BOOL on) override {
    http_only_ = on != FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_SameSite(COREWEBVIEW2_COOKIE_SAME_SITE_KIND kind) override {
    same_site_ = static_cast<int>(kind);
    return S_OK;
  }

  // The same-site kind is written as its number, so an untouched cookie ends in "httponly=0
  // samesite=1".
  std::wstring Describe() const {
    return name_ + L"=" + value_ + L" domain=" + domain_ + L" path=" + path_ + L" httponly=" + (http_only_ ? L"1" : L"0") +
           L" samesite=" + std::to_wstring(same_site_);
  }

 private:
  std::wstring name_, value_, domain_, path_;
  bool http_only_ = false;
  int same_site_ = COREWEBVIEW2_COOKIE_SAME_SITE_KIND_LAX;  // the runtime's default
};

// Stores no cookies. Adding one leaves only a log line, so get_CookieManager can create a new
// manager for each call.
class CookieManager final : public Object<ICoreWebView2CookieManager> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return Offer<ICoreWebView2CookieManager>(iid, out, {&IID_ICoreWebView2CookieManager});
  }
  FAKE_UNUSED(4) FAKE_UNUSED(5) FAKE_UNUSED(7) FAKE_UNUSED(8) FAKE_UNUSED(9) FAKE_UNUSED(10)
  HRESULT STDMETHODCALLTYPE CreateCookie(LPCWSTR name, LPCWSTR value, LPCWSTR domain, LPCWSTR path,
                                         ICoreWebView2Cookie** cookie) override {
    // Checked first because the Cookie constructor builds strings from these pointers, and a
    // std::wstring cannot be built from null.
    if (cookie == nullptr || name == nullptr || value == nullptr || domain == nullptr || path == nullptr) return E_INVALIDARG;
    *cookie = new Cookie(name, value, domain, path);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE AddOrUpdateCookie(ICoreWebView2Cookie* cookie) override {
    if (cookie == nullptr) return E_INVALIDARG;
    // A refused cookie returns an error and leaves no log line.
    if (ThePage().Get(L"cookies", L"") == L"refuse") return E_FAIL;
    // The cast relies on the cookie coming from CreateCookie above.
    Log(L"cookie " + static_cast<Cookie*>(cookie)->Describe());
    return S_OK;
  }
};

class View final : public Object<ICoreWebView2_7> {
 public:
  // The number is taken before the view enters the table, so the first one gets 0. The table holds
  // no reference; the Controller owns the view.
  View() : index_(static_cast<int>(Views().size())) {
    Views().push_back(this);
    if (TheView == nullptr) TheView = this;
  }
  ~View() override {
    if (TheView == this) TheView = nullptr;
    // After a reset the table starts anew and this number may belong to a newer view, so the slot
    // is cleared only if it still points here.
    if (index_ < static_cast<int>(Views().size()) && Views()[index_] == this) Views()[index_] = nullptr;
    // Handlers parked by the "never-read" mode are let go here without having been called.
    for (IUnknown* held : held_) held->Release();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    // Only the ICoreWebView2_2 id is refused. The other ids still succeed, so a program that looks
    // for the cookie manager this way sees an older runtime.
    if (iid == IID_ICoreWebView2_2 && ThePage().Get(L"cookies", L"") == L"none") {
      if (out != nullptr) *out = nullptr;
      return E_NOINTERFACE;
    }
    return Offer<ICoreWebView2_7>(iid, out, {&IID_ICoreWebView2, &IID_ICoreWebView2_2, &IID_ICoreWebView2_7});
  }
  HRESULT STDMETHODCALLTYPE get_CookieManager(ICoreWebView2CookieManager** manager) override {
    if (manager == nullptr) return E_POINTER;
    *manager = new CookieManager();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) override {
    *settings = new Settings();
    return S_OK;
  }
  FAKE_UNUSED(4) FAKE_UNUSED(6) FAKE_UNUSED(8) FAKE_UNUSED(9) FAKE_UNUSED(10) FAKE_UNUSED(11) FAKE_UNUSED(12)
  FAKE_UNUSED(13) FAKE_UNUSED(14) FAKE_UNUSED(17) FAKE_UNUSED(18) FAKE_UNUSED(19) FAKE_UNUSED(20)
  FAKE_UNUSED(21) FAKE_UNUSED(22) FAKE_UNUSED(23) FAKE_UNUSED(24) FAKE_UNUSED(27)
  FAKE_UNUSED(28) FAKE_UNUSED(30) FAKE_UNUSED(31) FAKE_UNUSED(33)
  FAKE_UNUSED(37) FAKE_UNUSED(38) FAKE_UNUSED(39) FAKE_UNUSED(40) FAKE_UNUSED(41) FAKE_UNUSED(42) FAKE_UNUSED(43)
  FAKE_UNUSED(44) FAKE_UNUSED(45) FAKE_UNUSED(46) FAKE_UNUSED(47) FAKE_UNUSED(48) FAKE_UNUSED(49) FAKE_UNUSED(50)
  FAKE_UNUSED(51) FAKE_UNUSED(52) FAKE_UNUSED(53) FAKE_UNUSED(54) FAKE_UNUSED(55) FAKE_UNUSED(56) FAKE_UNUSED(57)
  FAKE_UNUSED(58) FAKE_UNUSED(59) FAKE_UNUSED(60) FAKE_UNUSED(61) FAKE_UNUSED(62) FAKE_UNUSED(63) FAKE_UNUSED(64)
  FAKE_UNUSED(65) FAKE_UNUSED(67) FAKE_UNUSED(68) FAKE_UNUSED(69) FAKE_UNUSED(70) FAKE_UNUSED(71)
  FAKE_UNUSED(72) FAKE_UNUSED(73) FAKE_UNUSED(74) FAKE_UNUSED(75) FAKE_UNUSED(76) FAKE_UNUSED(77) FAKE_UNUSED(78)
  FAKE_UNUSED(79)

  HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override {
    // Logs the program's request and returns at once. The events follow from the task that
    // StartNavigation queues.
    Log(L"navigate " + std::wstring(uri));
    StartNavigation(uri);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    return starting_.Add(handler, token, tokens_);
  }
  HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                    EventRegistrationToken* token) override {
    return completed_.Add(handler, token, tokens_);
  }
  HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) override {
    return Unhook(completed_.Remove(token), L"navigation-completed");
  }
  HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                              EventRegistrationToken* token) override {
    return failed_.Add(handler, token, tokens_);
  }
  HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) override {
    return Unhook(failed_.Remove(token), L"process-failed");
  }
  HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                   EventRegistrationToken* token) override {
    return received_.Add(handler, token, tokens_);
  }
  HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) override {
    return Unhook(received_.Remove(token), L"web-message");
  }
  // The page does not react to the message; a test reads it from the log.
  HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) override {
    Log(L"json " + std::wstring(json));
    return S_OK;
  }

  // Recognizes the program's scripts by their opening text and cuts the arguments out with
  // Between. The prefixes and markers here must match the program's script text exactly. A script
  // worded differently falls through to the last branch, is logged as "script" and answers null.
  HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR text, ICoreWebView2ExecuteScriptCompletedHandler* handler) override {
    const Page& page = ThePage();
    const std::wstring scripts = page.Get(L"scripts", L"run");
    // Refused before anything is logged, and the handler is not called.
    if (scripts == L"refuse") return E_FAIL;
    const std::wstring script(text);
    std::wstring result = L"null";
    if (script.starts_with(L"typeof window.rovuOpenAssociated")) {
      Log(L"open " + Between(script, L"rovuOpenAssociated(", L"),true)"));
      const int refusals = _wtoi(page.Get(L"open-refusals", L"0").c_str());
      // With "open-refusals" set to 2, calls 0 and 1 answer false and call 2 answers true. Text
      // that is not a number counts as 0, so the first call succeeds.
      result = ThePage().open_calls++ < refusals ? L"false" : L"true";
    } else if (script.starts_with(L"(()=>{if(typeof rovuRequestClose")) {
      // The script contains a backslash and the letter t, as JavaScript source writes a tab, hence
      // the doubled backslash. The messages posted below carry a real tab.
      const std::wstring id = Between(script, L"postMessage('close\\t", L"\\t'");
      const std::wstring force = Between(script, L"then(()=>rovuRequestClose(", L")");
      Log(L"close-request " + id + L" force=" + force);
      const std::wstring close = page.Get(L"close", L"");
      if (close.empty()) {
        // The page has no such function, so the script answers false and no message follows.
        result = L"false";
      } else {
        result = L"true";
        if (close == L"stale") {
          // For request 5 this posts an answer to request 4, which the program should not take for
          // its own.
          PostLater(L"close\t" + std::to_wstring(_wtoi(id.c_str()) - 1) + L"\tsave");
        } else if (close != L"silent") {
          PostLater(L"close\t" + id + L"\t" + close);
        }
      }
    } else {
      Log(L"script " + script);
    }
    Hold(handler);
    // Only the completion fails in this mode. The script is still logged, and a close answer it
    // queued still arrives.
    const bool fails = scripts == L"fail";
    // The answer comes before any message the script posts, as the page's promise runs later.
    Tasks().push_front([handler, result, fails] {
      // Without a handler the task still takes its turn, so tasks and messages stay matched.
      if (handler == nullptr) return;
      handler->Invoke(fails ? E_FAIL : S_OK, fails ? nullptr : result.c_str());
      handler->Release();
    });
    ::PostMessageW(TaskWindow(), kRunTask, 0, 0);
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(
      LPCWSTR method, LPCWSTR params, ICoreWebView2CallDevToolsProtocolMethodCompletedHandler* handler) override {
    if (handler == nullptr) return E_INVALIDARG;
    const std::wstring name(method);
    Log(L"devtools " + std::to_wstring(index_) + L" " + name + L" " + std::wstring(params));
    const std::wstring mode = ThePage().Get(L"devtools", L"pdf");
    std::wstring answer = L"{}";
    // An empty answer marks failure: the task below then passes E_FAIL and a null result.
    if (mode == L"fail") {
      answer.clear();
    } else if (name == L"Page.printToPDF") {
      // Each print opens a new stream, so the next IO.read gives data again.
      reads_ = 0;
      answer = L"{\"stream\":\"fake-stream\"}";
    } else if (name == L"IO.read") {
      if (mode == L"never-read") {
        handler->AddRef();
        // Holding a reference without calling the handler imitates a read that hangs. The
        // reference lasts until the view is destroyed.
        held_.push_back(handler);
        return S_OK;
      }
      // In "pdf" mode the first read gives the whole document with eof false, and the second gives
      // no data with eof true. The "text" chunk already carries eof true.
      if (reads_++ > 0) {
        answer = L"{\"data\":\"\",\"eof\":true}";
      } else if (mode == L"text") {
        answer = L"{\"data\":\"not a pdf\",\"eof\":true}";
      } else {
        const std::string data = Base64(kFakePdf);
        // Base64 text is plain ASCII, so widening it character by character is correct.
        answer = L"{\"base64Encoded\":true,\"data\":\"" + std::wstring(data.begin(), data.end()) + L"\",\"eof\":false}";
      }
    }
    Hold(handler);
    Later([handler, answer] {
      handler->Invoke(answer.empty() ? E_FAIL : S_OK, answer.empty() ? nullptr : answer.c_str());
      handler->Release();
    });
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE PrintToPdf(LPCWSTR path, ICoreWebView2PrintSettings* settings,
                                       ICoreWebView2PrintToPdfCompletedHandler* handler) override {
    const std::wstring file(path);
    // The cast relies on the settings coming from Environment::CreatePrintSettings. Null is
    // allowed and logged as "default".
    const std::wstring described = settings != nullptr ? static_cast<PrintSettings*>(settings)->Describe() : L"default";
    Log(L"print-to-pdf " + file + L" " + described);
    const std::wstring mode = ThePage().Get(L"print-to-pdf", L"ok");
    // The call itself succeeds, but no file is written and no completion comes.
    if (handler == nullptr || mode == L"never") return S_OK;
    Hold(handler);
    // The mode is decided now, so configuring it later does not change a print already under way.
    // Modes other than "ok" and "never" all act as a failure.
    Later([handler, file, ok = mode == L"ok"] {
      {
        // A failing print still leaves what it wrote so far.
        std::ofstream out(std::filesystem::path(file), std::ios::binary);
        // The enclosing block closes the file before the handler runs, so the handler can open,
        // move or delete it.
        out << (ok ? std::string(kFakePdf) : std::string("%PDF-1.7 cut"));
      }
      // A failed print is reported as S_OK with FALSE, so the program has to check both values.
      handler->Invoke(S_OK, ok ? TRUE : FALSE);
      handler->Release();
    });
    return S_OK;
  }

  void StartNavigation(const std::wstring& uri) {
    Later([this, uri] {
      // A handler may close the controller and drop the last outside reference. This one keeps the
      // view alive to the end of the task.
      AddRef();
      auto* args = new StartingArgs(uri);
      starting_.Each([&](ICoreWebView2NavigationStartingEventHandler* handler) { handler->Invoke(this, args); });
      // Read before the Release, which may destroy the arguments.
      const bool cancelled = args->cancelled;
      args->Release();
      if (cancelled) {
        // A cancelled navigation ends here: the address stays as it was and no completion event is
        // raised.
        Log(L"cancelled " + uri);
      } else {
        source_ = uri;
        // The shared copy is what the page window paints and what FakeWebView2PagePost uses as its
        // default source.
        if (this == TheView) ThePage().source = uri;
        Log(L"loaded " + uri);
        // The main page, view 0, is exempt. A failing print view still takes the new address and
        // logs "loaded"; only the completion event reports the failure.
        const bool fails = index_ > 0 && ThePage().Get(L"print-navigation", L"") == L"fail";
        auto* done = new CompletedArgs(!fails);
        completed_.Each([&](ICoreWebView2NavigationCompletedEventHandler* handler) { handler->Invoke(this, done); });
        done->Release();
        // The messages are queued, so they arrive after the completion handlers have returned. An
        // https address does not match the prefix.
        if (this == TheView && uri.starts_with(L"http://")) {
          for (const std::wstring& message : ThePage().posts) PostLater(message);
        }
      }
      // Must stay last, since it may destroy the view.
      Release();
    });
  }

  // Runs the handlers before it returns. The exports call it directly, while messages the page
  // sends by itself go through PostLater.
  void Receive(const std::wstring& source, const std::wstring& message) {
    AddRef();
    auto* args = new MessageArgs(source, message);
    received_.Each([&](ICoreWebView2WebMessageReceivedEventHandler* handler) { handler->Invoke(this, args); });
    args->Release();
    Release();
  }

  // Handlers receive null instead of event arguments.
  void FailProcess() {
    AddRef();
    failed_.Each([&](ICoreWebView2ProcessFailedEventHandler* handler) { handler->Invoke(this, nullptr); });
    Release();
  }

  // The address is read when the task runs, so the message carries whatever page the view shows by
  // then.
  void PostLater(const std::wstring& message) {
    Later([this, message] { Receive(source_, message); });
  }

  const std::wstring& source() const { return source_; }
  int index() const { return index_; }

 private:
  // Logs only a real removal, which lets a test check that the program detached its handlers. An
  // unknown or already used token gives E_INVALIDARG.
  HRESULT Unhook(bool removed, const wchar_t* event) {
    if (removed) Log(L"unhooked " + std::to_wstring(index_) + L" " + event);
    return removed ? S_OK : E_INVALIDARG;
  }

  int index_;
  std::wstring source_;
  int reads_ = 0;
  std::int64_t tokens_ = 0;
  std::vector<IUnknown*> held_;  // completions that never come
  HandlerList<ICoreWebView2NavigationStartingEventHandler> starting_;
  HandlerList<ICoreWebView2NavigationCompletedEventHandler> completed_;
  HandlerList<ICoreWebView2ProcessFailedEventHandler> failed_;
  HandlerList<ICoreWebView2WebMessageReceivedEventHandler> received_;
};

// The page's face: a child window that shows the title of the window it is in (the screenshots
// have no window manager to draw the caption) above the address it was loaded from.
HWND CreatePageWindow(HWND parent) {
  // The static runs the registration once, however many page windows are created.
  static const bool registered = [] {
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = [](HWND w, UINT message, WPARAM wparam, LPARAM lparam) -> LRESULT {
      if (message != WM_PAINT) return ::DefWindowProcW(w, message, wparam, lparam);
      PAINTSTRUCT paint;
      // BeginPaint and EndPaint have to stay paired. BeginPaint clears the update region, and
      // without that WM_PAINT would keep coming.
      HDC dc = ::BeginPaint(w, &paint);
      RECT area;
      ::GetClientRect(w, &area);
      ::FillRect(dc, &area, static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH)));
      // The title is that of the top-level window, found through GA_ROOT; anything past 255
      // characters is cut.
      wchar_t title[256] = {};
      ::GetWindowTextW(::GetAncestor(w, GA_ROOT), title, 256);
      // The previous font is selected again before EndPaint gives the device context back.
      HGDIOBJ old_font = ::SelectObject(dc, ::GetStockObject(DEFAULT_GUI_FONT));
      RECT upper = area;
      // The title sits at the bottom of the upper half and the address at the top of the lower
      // one, so they meet in the middle. In a window 600 high both halves touch at 300.
      upper.bottom = (area.top + area.bottom) / 2;
      ::DrawTextW(dc, title, -1, &upper, DT_CENTER | DT_BOTTOM | DT_SINGLELINE);
      RECT lower = area;
      lower.top = upper.bottom;
      // This is the main page's address, also in the window of a print view.
      const std::wstring text = L"Fake page: " + ThePage().source;
      ::DrawTextW(dc, text.c_str(), -1, &lower, DT_CENTER | DT_TOP | DT_SINGLELINE);
      ::SelectObject(dc, old_font);
      ::EndPaint(w, &paint);
      return 0;
    };
    window_class.hInstance = ::GetModuleHandleW(nullptr);
    window_class.lpszClassName = L"FakeWebView2Page";
    return ::RegisterClassW(&window_class) != 0;
  }();
  (void)registered;
  // Created with no size; put_Bounds gives it one.
  return ::CreateWindowExW(0, L"FakeWebView2Page", L"", WS_CHILD | WS_VISIBLE, 0, 0, 0, 0, parent, nullptr, nullptr, nullptr);
}

class Controller;
Controller* TheController = nullptr;

// Ties one view to one page window. It owns the view through the reference the view was created
// with. The window goes in Close or together with its parent window.
class Controller final : public Object<ICoreWebView2Controller3> {
 public:
  explicit Controller(HWND parent) : view_(new View()), page_window_(CreatePageWindow(parent)) {
    if (TheController == nullptr) TheController = this;
  }
  ~Controller() override {
    if (TheController == this) TheController = nullptr;
    for (auto* handler : zoom_handlers_) handler->Release();
    view_->Release();
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return Offer<ICoreWebView2Controller3>(iid, out, {&IID_ICoreWebView2Controller, &IID_ICoreWebView2Controller3});
  }
  FAKE_UNUSED(3) FAKE_UNUSED(5) FAKE_UNUSED(10) FAKE_UNUSED(11) FAKE_UNUSED(12) FAKE_UNUSED(13)
  FAKE_UNUSED(14) FAKE_UNUSED(15) FAKE_UNUSED(16) FAKE_UNUSED(17) FAKE_UNUSED(18) FAKE_UNUSED(19) FAKE_UNUSED(20)
  FAKE_UNUSED(21) FAKE_UNUSED(22) FAKE_UNUSED(23) FAKE_UNUSED(26) FAKE_UNUSED(27) FAKE_UNUSED(28) FAKE_UNUSED(29)
  FAKE_UNUSED(30)
  HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override {
    Log(L"visible " + std::to_wstring(view_->index()) + (visible ? L" 1" : L" 0"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override {
    // Bounds are logged for print views only, so resizing the main window adds no lines.
    if (view_->index() > 0) {
      Log(L"bounds " + std::to_wstring(view_->index()) + L" " + std::to_wstring(bounds.left) + L" " +
          std::to_wstring(bounds.top) + L" " + std::to_wstring(bounds.right) + L" " + std::to_wstring(bounds.bottom));
    }
    // Null after Close, when there is nothing left to move. Edges become sizes: left 10 and right
    // 110 give a width of 100.
    if (page_window_ != nullptr) {
      ::MoveWindow(page_window_, bounds.left, bounds.top, bounds.right - bounds.left, bounds.bottom - bounds.top, TRUE);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) override {
    *factor = zoom_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) override {
    // Stores and logs the program's own change without raising ZoomFactorChanged. Only UserZoom
    // raises it.
    zoom_ = factor;
    wchar_t text[32];
    std::swprintf(text, 32, L"zoom %g", factor);
    Log(text);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler* handler,
                                                  EventRegistrationToken* token) override {
    if (handler == nullptr) return E_INVALIDARG;
    handler->AddRef();
    zoom_handlers_.push_back(handler);
    // No code here takes zoom handlers out, so the list only grows and its size serves as a unique
    // token, starting at 1.
    if (token != nullptr) token->value = static_cast<std::int64_t>(zoom_handlers_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    Log(L"closed " + std::to_wstring(view_->index()));
    // The parent may have destroyed its child window already, hence the IsWindow check. Clearing
    // the handle makes a second Close skip this step, though it logs "closed" again.
    if (page_window_ != nullptr && ::IsWindow(page_window_)) ::DestroyWindow(page_window_);
    page_window_ = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** view) override {
    // The caller gets a reference of its own, apart from the one the controller holds.
    view_->AddRef();
    *view = view_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ShouldDetectMonitorScaleChanges(BOOL on) override {
    Log(std::wstring(L"setting MonitorScale=") + (on ? L"1" : L"0"));
    return S_OK;
  }

  void UserZoom(double factor) {
    // Set before the handlers run, so that get_ZoomFactor gives them the new value. The event
    // carries no arguments, and nothing is logged here.
    zoom_ = factor;
    AddRef();
    for (auto* handler : zoom_handlers_) handler->Invoke(this, nullptr);
    Release();
  }

 private:
  View* view_;
  HWND page_window_;
  double zoom_ = 1.0;
  std::vector<ICoreWebView2ZoomFactorChangedEventHandler*> zoom_handlers_;
};

class Environment final : public Object<ICoreWebView2Environment6> {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return Offer<ICoreWebView2Environment6>(iid, out, {&IID_ICoreWebView2Environment, &IID_ICoreWebView2Environment6});
  }
  FAKE_UNUSED(4) FAKE_UNUSED(5) FAKE_UNUSED(6) FAKE_UNUSED(7) FAKE_UNUSED(8) FAKE_UNUSED(9) FAKE_UNUSED(10)
  FAKE_UNUSED(11) FAKE_UNUSED(12) FAKE_UNUSED(13)
  HRESULT STDMETHODCALLTYPE CreatePrintSettings(ICoreWebView2PrintSettings** settings) override {
    *settings = new PrintSettings();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override {
    // Without a handler there would be no way to hand over the controller.
    if (handler == nullptr) return E_INVALIDARG;
    Hold(handler);
    // Decided at the time of the call, not when the queued task runs.
    const bool fails = ThePage().Get(L"controller", L"") == L"fail";
    Later([handler, parent, fails] {
      if (fails) {
        handler->Invoke(E_FAIL, nullptr);
      } else {
        // The view gets its number here, when the task runs. Tasks run in order, so numbers follow
        // the order of the requests.
        auto* controller = new Controller(parent);
        handler->Invoke(S_OK, controller);
        // Gives up the creator's reference. A handler that wants to keep the controller must have
        // called AddRef, otherwise it is destroyed here.
        controller->Release();
      }
      handler->Release();
    });
    return S_OK;
  }
};

}  // namespace

extern "C" __declspec(dllexport) HRESULT WINAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR, LPWSTR* version) {
  *version = nullptr;
  // Words other than "error" and "empty" all give the fixed version. On an error the result stays
  // null.
  const std::string mode = Mode();
  if (mode == "error") return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  *version = Copy(mode == "empty" ? L"" : L"120.0.2210.91");
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT WINAPI CreateCoreWebView2EnvironmentWithOptions(
    PCWSTR, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions*,
    ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
  if (handler == nullptr) return E_POINTER;
  // A null folder is logged as an empty one.
  Log(L"environment " + std::wstring(user_data_folder != nullptr ? user_data_folder : L""));
  Hold(handler);
  // Failure is reported through the handler; the call itself returns S_OK either way.
  const bool fails = ThePage().Get(L"environment", L"") == L"fail";
  Later([handler, fails] {
    if (fails) {
      handler->Invoke(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), nullptr);
    } else {
      auto* environment = new Environment();
      handler->Invoke(S_OK, environment);
      // As with the controller, the environment survives only if the handler took a reference.
      environment->Release();
    }
    handler->Release();
  });
  return S_OK;
}

// Copies both strings, so neither may be null. A key that no code looks up is stored without
// effect.
extern "C" __declspec(dllexport) void FakeWebView2Configure(const wchar_t* key, const wchar_t* value) {
  ThePage().config[key] = value;
}

// The handlers have run by the time this returns, so call it on the thread that created the view.
// Without a main view it does nothing.
extern "C" __declspec(dllexport) void FakeWebView2PagePost(const wchar_t* source, const wchar_t* message) {
  if (TheView == nullptr) return;
  TheView->Receive(source != nullptr ? std::wstring(source) : ThePage().source, message);
}

// Writes no "navigate" line, which sets the page's own navigations apart from those the program
// asked for. The events still arrive later, through the queue.
extern "C" __declspec(dllexport) void FakeWebView2PageNavigate(const wchar_t* uri) {
  if (TheView != nullptr) TheView->StartNavigation(uri);
}

extern "C" __declspec(dllexport) void FakeWebView2UserZoom(double factor) {
  if (TheController != nullptr) TheController->UserZoom(factor);
}

// Returns the full length without the terminator, even if the buffer was too small or null. A
// caller can ask for the length first and then pass a buffer one character larger.
extern "C" __declspec(dllexport) int FakeWebView2Log(wchar_t* buffer, int size) {
  std::wstring text;
  for (const std::wstring& line : ThePage().log) text += line + L"\n";
  if (buffer != nullptr && size > 0) {
    // One place is kept for the terminator: 10 characters into a buffer of size 5 copy 4 and still
    // return 10.
    const std::size_t count = std::min<std::size_t>(text.size(), static_cast<std::size_t>(size - 1));
    text.copy(buffer, count);
    buffer[count] = L'\0';
  }
  return static_cast<int>(text.size());
}

extern "C" __declspec(dllexport) void FakeWebView2ViewPost(int index, const wchar_t* source, const wchar_t* message) {
  // Ignores numbers out of range and views that have been destroyed.
  if (index < 0 || index >= static_cast<int>(Views().size()) || Views()[index] == nullptr) return;
  View* view = Views()[index];
  view->Receive(source != nullptr ? std::wstring(source) : view->source(), message);
}

extern "C" __declspec(dllexport) void FakeWebView2ProcessFailed(int index) {
  if (index >= 0 && index < static_cast<int>(Views().size()) && Views()[index] != nullptr) Views()[index]->FailProcess();
}

// Forgets the views without destroying them, and the next one created is number 0 again. Objects
// still alive stay with their owners. Queued tasks are not dropped, so one left over from before
// runs later and logs into the new page.
extern "C" __declspec(dllexport) void FakeWebView2Reset() {
  ThePage() = Page{};
  Views().clear();
  TheView = nullptr;
  TheController = nullptr;
}
