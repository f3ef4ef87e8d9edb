// The desktop program's main window: the process-wide record ShellGlobals, the window class
// "RovuQXWindow" with MainWindowProc and its private and registered messages, the main web view's
// set-up (navigation kept on the runtime's origin, zoom held at 1.0), the first navigation to the
// worker runtime's page, the delivery of documents to open, and the close handshake with the page.
//
// Close handshake: WM_CLOSE runs CloseScript in the page, which posts "close\t<id>\t<choice>"; only
// "save" and "discard" close the window, anything else keeps it. A page without rovuRequestClose
// closes at once; a page that cannot run scripts keeps the window, and so does a page that has not
// answered within MainWindowEnvironment::close_answer_ms (the next close asks again). The
// registered message "RovuQX.Setup.CloseRequest.v1" (from any process of the user) starts the same
// handshake without forcing it: the page still asks the user about unsaved work. "RovuQX.Setup.CloseState.v1"
// answers 2 once the page refused such a close, else 1. Only an update that this program itself
// waits to install forces the page.
// While a print job runs its nested loop every close is refused at once, as if the page had
// refused it (an update waiting to install is then called off).
//
// Private messages are posted with a heap object in lParam that the receiver frees (the sender,
// when posting fails). Everything here runs on the UI thread, which owns ShellGlobals.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/webview_host.h"

namespace rovuqx::shell {

struct PreviewSession;

// What the main window needs of the update client.
class UpdateClient {
 public:
  virtual ~UpdateClient() = default;
  // The verified installer waits for this program to exit.
  virtual bool IsHandoffReady() const = 0;
  virtual bool CommitHandoff() = 0;
  virtual void CancelHandoff() = 0;
  virtual void HandleUpdateCommand(const std::wstring& command) = 0;
};

// The one process-wide record of the desktop program, touched only on the UI thread.
struct ShellGlobals {
  std::wstring root;
  bool installed = false;
  std::wstring runtimeFile;
  std::wstring runtimeUrl;  // empty until the runtime file has it
  std::wstring reviewValue;
  std::wstring transferValue;
  std::deque<std::wstring> pendingOpen;  // absolute paths waiting for the page, in order
  std::uint64_t deadline = 0;            // tick count after which the start is given up
  HANDLE workerProcess = nullptr;        // owned by start-up
  HANDLE jobObject = nullptr;            // owned by start-up
  std::shared_ptr<IUnknown> environment;  // the WebView2 environment, shared with print documents
  std::unique_ptr<WebViewHost> mainWebView;
  std::unique_ptr<UpdateClient> updater;
  bool navigated = false;       // never reset
  bool documentsReady = false;  // never reset
  bool openInFlight = false;
  bool closing = false;
  bool setupClose = false;
  bool closeRefused = false;
  std::uint32_t closeRequestId = 0;
  std::shared_ptr<PreviewSession> currentPreview;  // the one open preview session (preview_session.h)
};

ShellGlobals& Globals();

inline constexpr UINT_PTR kRuntimeTimer = 1;
inline constexpr UINT kRuntimeTimerPeriodMs = 25;
inline constexpr std::uint64_t kRuntimeStartMs = 30000;
inline constexpr UINT_PTR kCloseAnswerTimer = 2;

inline constexpr UINT WM_POST_PAGE_JSON = WM_APP + 0x48;         // lParam: std::wstring* (JSON text)
inline constexpr UINT WM_SYSTEM_PRINT_RESULT = WM_APP + 0x317;   // lParam: the print session's result
inline constexpr UINT WM_PRINT_DOCUMENT_DONE = WM_APP + 0x318;   // lParam: the print document's result
inline constexpr UINT WM_PREVIEW_REQUEST = WM_APP + 0x319;       // lParam: std::vector<std::wstring>*

inline constexpr wchar_t kSetupCloseRequest[] = L"RovuQX.Setup.CloseRequest.v1";
inline constexpr wchar_t kSetupCloseState[] = L"RovuQX.Setup.CloseState.v1";

// What start-up hands the main window besides ShellGlobals; an empty member is the real one.
struct MainWindowEnvironment {
  HINSTANCE instance = nullptr;
  // An error box ("罗甫·启翔", error icon) owned by `owner`.
  std::function<void(HWND owner, const std::wstring& text)> show_error;
  // The tick count in milliseconds (GetTickCount64).
  std::function<std::uint64_t()> tick;
  // How long the page may take to answer a close before the window stays open.
  UINT close_answer_ms = 30000;
  // Told once when the runtime URL has been read (Globals().runtimeUrl).
  std::function<void(HWND window)> navigate;
  // Starts the Windows task manager; false when it could not be started.
  std::function<bool()> open_task_manager;
  // The PDF file the user chooses for an export, `suggested` preselected; nullopt when cancelled.
  std::function<std::optional<std::wstring>(HWND owner, const std::wstring& suggested)> choose_export_path;
  // Exports the print page at `url` to `pdf_path`; `done(ok)` is called once on the UI thread.
  // Default: a print document (print_document.h) in export mode.
  std::function<void(HWND window, const std::wstring& url, const std::wstring& pdf_path,
                     std::function<void(bool ok)> done)>
      start_print_document;
  // A print failure the user is told of: a box captioned "打印失败" with the error icon.
  std::function<void(HWND owner, const std::wstring& text)> show_print_failure;
  // Whether a print job runs its nested message loop now (printing::GdiPrintInProgress): a close,
  // also one the update helper or an update install asks for, is refused meanwhile, since it
  // would destroy the preview window that owns the job.
  std::function<bool()> print_in_progress;
  // A preview message's fields, on the UI thread after the message that carried them.
  // Default: HandlePreviewMessage.
  std::function<void(HWND window, const std::vector<std::wstring>& fields)> handle_preview;
  // The payloads of WM_PRINT_DOCUMENT_DONE and WM_SYSTEM_PRINT_RESULT, owned from then on.
  // Default: OnPrintDocumentDone and OnSystemPrintResultMessage.
  std::function<void(HWND window, LPARAM payload)> print_document_done;
  std::function<void(HWND window, LPARAM payload)> system_print_result;
};

// The hooks of the running window (set by CreateMainWindow).
const MainWindowEnvironment& WindowEnvironment();

// Registers the class, creates the window (not yet shown); null when either fails.
HWND CreateMainWindow(const MainWindowEnvironment& environment);

// Sets the deadline, starts timer 1 and shows the window maximised.
void StartRuntimeWatch(HWND window);

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The environment's completion: null when it failed, which shows "需要安装 Microsoft Edge WebView2
// Runtime。" and destroys the window (false). Otherwise it is kept in Globals().environment.
bool OnEnvironmentCreated(HWND window, std::shared_ptr<IUnknown> environment);

// The main controller's completion: null destroys the window without a message; otherwise the
// web view gets the client rectangle, is kept in Globals().mainWebView and navigates when the URL
// is known.
void OnMainControllerCreated(HWND window, std::unique_ptr<WebViewHost> host);

// The events the main web view reports to this window.
WebViewEvents MainWebViewEvents(HWND window);

void NavigateToRuntimeUrl(HWND window);
void DeliverPendingOpen();
void FinishCloseRequest(HWND window, const std::wstring& choice);
void OpenTaskManager(HWND window);

// Removes the WM_POST_PAGE_JSON messages still queued for this thread and frees their texts.
void DiscardQueuedPageJson();

}  // namespace rovuqx::shell
