/*
 * Turns a print page into a PDF file by loading it in a WebView2 controller of its own.
 * StartPrintDocument asks for the controller, OnControllerCreated hooks the events and navigates,
 * and the page's ready message starts either WebView2's own PDF export or a layout job over
 * DevTools. Success, failure, timeout and cancel all meet in PostPrintDocumentFinished, which
 * accepts the first result and posts it to the window. FinishPrintDocument then closes the view
 * and runs the caller's completion. Pending handlers hold the document by shared pointer, which
 * keeps it alive between these steps.
 */
#include "shell/print_document.h"

#include <map>
#include <utility>

#include "shell/main_window.h"
#include "shell_update_support/shell_update_support.h"
#include "shell/webview2_handlers.h"

namespace rovuqx::shell {

struct PrintDocument {
  HWND window = nullptr;
  Ref<ICoreWebView2Controller> controller;
  Ref<ICoreWebView2> webView;
  EventRegistrationToken messageToken{};
  EventRegistrationToken navigationToken{};
  EventRegistrationToken processFailedToken{};
  std::wstring pdfPath;
  PrintDone onDone;
  printing::LayoutJob::FirstPage onFirstPage;
  // Empty until a preview's layout job exists; CancelPrintDocument uses this to choose its way of
  // stopping.
  std::function<void()> cancelLayout;
  PrintMode mode = PrintMode::kExport;
  // The page's ready message has been taken; later ones are ignored and the time limit no longer
  // applies.
  bool started = false;
  // The result is decided, though the view may stay open until the posted message is handled.
  bool finished = false;
  bool hooked = false;
  std::function<void()> cancelTimer;
  // Text for the user; when empty, the caller chooses the wording.
  std::wstring failure;
};

namespace {

// The shared pointer keeps the document alive while the message waits in the queue.
struct DonePayload {
  std::shared_ptr<PrintDocument> document;
  bool ok = false;
};

// Page and margins of an export, in inches: A4 with 20 mm on every side.
constexpr double kA4Width = 8.2677165;
// Millimetres divided by 25.4: 210 gives 8.2677165, 297 gives 11.692913 and the 20 mm margin
// 0.7874016.
constexpr double kA4Height = 11.692913;
constexpr double kMargin = 0.7874016;

// The running thread timers by id, each with a serial of its own: the system may give a killed
// timer's id to a later one, which a late cancel must leave alone.
struct ThreadTimer {
  std::uint64_t serial = 0;
  std::function<void()> fire;
};

std::map<UINT_PTR, ThreadTimer>& ThreadTimers() {
  static std::map<UINT_PTR, ThreadTimer> timers;
  return timers;
}

// A system timer repeats until it is killed, so killing it first makes it fire once.
void CALLBACK OnThreadTimer(HWND, UINT, UINT_PTR id, DWORD) {
  ::KillTimer(nullptr, id);
  auto found = ThreadTimers().find(id);
  if (found == ThreadTimers().end()) return;
  // Moved out and erased before the call, because `fire` may start or cancel timers and so change
  // the map.
  std::function<void()> fire = std::move(found->second.fire);
  ThreadTimers().erase(found);
  if (fire) fire();
}

std::function<void()> StartThreadTimer(UINT delay_ms, std::function<void()> fire) {
  static std::uint64_t serials = 0;
  // Without a window the system chooses the id, and the callback runs from this thread's message
  // loop.
  const UINT_PTR id = ::SetTimer(nullptr, 0, delay_ms, OnThreadTimer);
  if (id == 0) return [] {};
  const std::uint64_t serial = ++serials;
  ThreadTimers()[id] = ThreadTimer{serial, std::move(fire)};
  return [id, serial] {
    auto found = ThreadTimers().find(id);
    // If timer 7 with serial 1 has fired and the system gives 7 to serial 2, the old cancel finds
    // serial 2 and leaves it running.
    if (found == ThreadTimers().end() || found->second.serial != serial) return;
    ::KillTimer(nullptr, id);
    ThreadTimers().erase(found);
  };
}

// The DevTools protocol of the print view, for the layout job.
class WebView2DevTools final : public printing::DevToolsChannel {
 public:
  explicit WebView2DevTools(ICoreWebView2* view) : view_(Ref<ICoreWebView2>::Share(view)) {}

  // A return of 0 means the call was accepted and `done` follows later; on an error return this
  // method has not called `done`.
  std::int32_t CallMethod(const std::string& method, const std::string& paramsJson, Completion done) override {
    const std::optional<std::wstring> name = Utf8ToWide(method);
    const std::optional<std::wstring> params = Utf8ToWide(paramsJson);
    if (!name || !params) return E_INVALIDARG;
    Ref<DevToolsDone> handler = MakeHandler<DevToolsDone>([done = std::move(done)](HRESULT error, LPCWSTR json) -> HRESULT {
      if (FAILED(error)) {
        done(error, std::string());
      } else if (json == nullptr) {
        // Success without a result text is reported as a failure, so a 0 always comes with text.
        done(E_FAIL, std::string());
      } else {
        done(0, WideToUtf8(json));
      }
      return S_OK;
    });
    const HRESULT result = view_->CallDevToolsProtocolMethod(name->c_str(), params->c_str(), handler.get());
    return SUCCEEDED(result) ? 0 : result;
  }

 private:
  Ref<ICoreWebView2> view_;
};

void StopTimer(PrintDocument& document) {
  // The member is emptied before the call, so a second StopTimer does nothing.
  if (document.cancelTimer) std::exchange(document.cancelTimer, nullptr)();
}

// Closes the view and runs the completion: the end of every document, on the UI thread.
void FinishPrintDocument(const std::shared_ptr<PrintDocument>& document, bool ok) {
  StopTimer(*document);
  // The handlers hold the document and the document holds the view; removing them breaks that
  // cycle.
  if (document->webView && document->hooked) {
    document->webView->remove_WebMessageReceived(document->messageToken);
    document->webView->remove_NavigationCompleted(document->navigationToken);
    document->webView->remove_ProcessFailed(document->processFailedToken);
    document->hooked = false;
  }
  if (document->controller) document->controller->Close();
  document->webView.reset();
  document->controller.reset();
  // A document ended another way (process failure, the page's error) must not leave its stream
  // writing a temporary file for a result nobody takes.
  if (std::function<void()> cancel = std::exchange(document->cancelLayout, nullptr)) cancel();
  document->onFirstPage = nullptr;
  // Taken out of the document, so the completion runs at most once and what it captured is
  // released afterwards.
  PrintDone done = std::exchange(document->onDone, nullptr);
  if (done) done(ok, ok ? std::wstring() : document->failure);
}

void StartExport(const std::shared_ptr<PrintDocument>& document) {
  Ref<ICoreWebView2_7> view;
  Ref<ICoreWebView2Environment6> environment;
  IUnknown* shared = Globals().environment.get();
  // Printing to PDF and its settings need these later interfaces; a runtime without them ends the
  // export as a failure.
  if (FAILED(document->webView->QueryInterface(IID_ICoreWebView2_7, reinterpret_cast<void**>(view.put()))) || !view ||
      shared == nullptr ||
      FAILED(shared->QueryInterface(IID_ICoreWebView2Environment6, reinterpret_cast<void**>(environment.put()))) ||
      !environment) {
    return PostPrintDocumentFinished(document, false);
  }
  Ref<ICoreWebView2PrintSettings> settings;
  if (FAILED(environment->CreatePrintSettings(settings.put())) || !settings) return PostPrintDocumentFinished(document, false);
  settings->put_PageWidth(kA4Width);
  settings->put_PageHeight(kA4Height);
  settings->put_MarginTop(kMargin);
  settings->put_MarginBottom(kMargin);
  settings->put_MarginLeft(kMargin);
  settings->put_MarginRight(kMargin);
  settings->put_ShouldPrintBackgrounds(TRUE);
  if (FAILED(settings->put_ShouldPrintHeaderAndFooter(FALSE))) return PostPrintDocumentFinished(document, false);
  // Print-to-PDF writes as it goes: it writes beside the chosen file, which only a whole document
  // replaces, so a failed or late export leaves the user's older file as it was.
  static unsigned serial = 0;
  // For "out.pdf", process 1234 and its third export this gives "out.pdf.1234-3.part". The process
  // id separates running programs, the serial separates exports within one, and the shared folder
  // lets the move be a plain rename.
  const std::wstring part = document->pdfPath + L"." + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                            std::to_wstring(++serial) + L".part";
  Ref<PrintToPdfDone> handler = MakeHandler<PrintToPdfDone>([document, part](HRESULT error, BOOL succeeded) -> HRESULT {
    // The document may have been cancelled or have failed while the PDF was written; the part file
    // is then deleted, not moved into place.
    bool ok = SUCCEEDED(error) && succeeded != FALSE && !document->finished;
    if (ok) {
      ok = ::MoveFileExW(part.c_str(), document->pdfPath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
           FALSE;
    }
    if (!ok) ::DeleteFileW(part.c_str());
    PostPrintDocumentFinished(document, ok);
    return S_OK;
  });
  if (FAILED(view->PrintToPdf(part.c_str(), settings.get(), handler.get()))) {
    ::DeleteFileW(part.c_str());
    PostPrintDocumentFinished(document, false);
  }
}

void StartPreview(const std::shared_ptr<PrintDocument>& document, bool long_document) {
  printing::LayoutJob::FirstPage first_page = std::exchange(document->onFirstPage, nullptr);
  // Only a long document shows its first page early; for others the callback is dropped.
  if (!long_document) first_page = nullptr;
  std::shared_ptr<printing::DevToolsChannel> channel;
  if (document->webView) channel = std::make_shared<WebView2DevTools>(document->webView.get());
  std::shared_ptr<printing::LayoutJob> job =
      printing::LayoutJob::Create(std::move(channel), std::filesystem::path(document->pdfPath), std::move(first_page),
                                  [document](bool ok) { PostPrintDocumentFinished(document, ok); });
  if (!job) return;
  // The job holds the document through its completion, so the document refers back to it only
  // weakly.
  std::weak_ptr<printing::LayoutJob> weak = job;
  document->cancelLayout = [weak] {
    if (std::shared_ptr<printing::LayoutJob> running = weak.lock()) running->Cancel();
  };
  job->Start();
}

void OnPrintDocumentWebMessage(const std::shared_ptr<PrintDocument>& document, const std::wstring& url,
                               ICoreWebView2WebMessageReceivedEventArgs* args) {
  if (args == nullptr || document->finished) return;
  LPWSTR source = nullptr;
  // Only the exact print page may speak; a message from any other address the view has reached is
  // ignored.
  if (FAILED(args->get_Source(&source)) || TakeString(source) != url) return;
  LPWSTR text = nullptr;
  const std::wstring message = SUCCEEDED(args->TryGetWebMessageAsString(&text)) ? TakeString(text) : std::wstring();
  // Accepted even after the output has started, unlike a second ready message.
  if (message == L"print-error") return PostPrintDocumentFinished(document, false);
  if (message != L"print-ready" && message != L"print-ready-long") return;
  if (document->started) return;
  document->started = true;
  StopTimer(*document);
  if (document->mode == PrintMode::kExport) return StartExport(document);
  StartPreview(document, message == L"print-ready-long");
}

HRESULT OnControllerCreated(const std::shared_ptr<PrintDocument>& document, const std::wstring& url, HRESULT result,
                            ICoreWebView2Controller* controller) {
  // The document ended while the controller was being created. It never received this controller,
  // so FinishPrintDocument cannot close it and it must be closed here.
  if (document->finished) {
    if (controller != nullptr) controller->Close();
    return S_OK;
  }
  Ref<ICoreWebView2> view;
  if (FAILED(result) || controller == nullptr || FAILED(controller->get_CoreWebView2(view.put())) || !view) {
    PostPrintDocumentFinished(document, false);
    return FAILED(result) ? result : E_FAIL;
  }
  document->controller = Ref<ICoreWebView2Controller>::Share(controller);
  document->webView = std::move(view);
  const bool preview = document->mode == PrintMode::kPreview;
  // A preview's view lies left of the visible area: laid out and painted, never seen.
  const RECT bounds = preview ? RECT{-1100, 0, -100, 1400} : RECT{0, 0, 1000, 1400};
  controller->put_Bounds(bounds);
  controller->put_IsVisible(preview ? TRUE : FALSE);

  ICoreWebView2* web_view = document->webView.get();
  Ref<ProcessFailed> failed = MakeHandler<ProcessFailed>([document](ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*) -> HRESULT {
    PostPrintDocumentFinished(document, false);
    return S_OK;
  });
  Ref<NavigationCompleted> completed =
      MakeHandler<NavigationCompleted>([document](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs* args) -> HRESULT {
        BOOL success = FALSE;
        // A successful load starts nothing yet; the page must still say that it is ready.
        if (args == nullptr || FAILED(args->get_IsSuccess(&success)) || !success) PostPrintDocumentFinished(document, false);
        return S_OK;
      });
  Ref<MessageReceived> received = MakeHandler<MessageReceived>(
      [document, url](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
        OnPrintDocumentWebMessage(document, url, args);
        return S_OK;
      });
  web_view->add_ProcessFailed(failed.get(), &document->processFailedToken);
  web_view->add_NavigationCompleted(completed.get(), &document->navigationToken);
  // The handlers are added before navigating, so that no early event is missed.
  const bool listening = SUCCEEDED(web_view->add_WebMessageReceived(received.get(), &document->messageToken));
  // Set even when a registration failed, so that those that succeeded are removed at the end.
  document->hooked = true;
  if (!listening || FAILED(web_view->Navigate(url.c_str()))) PostPrintDocumentFinished(document, false);
  return S_OK;
}

}  // namespace

// An empty function in this record falls back at its place of use to StartThreadTimer or
// PostMessageW.
PrintDocumentHooks& PrintHooks() {
  static PrintDocumentHooks hooks;
  return hooks;
}

bool PrintDocumentFinished(const PrintDocument& document) { return document.finished; }

std::shared_ptr<PrintDocument> StartPrintDocument(HWND window, const std::wstring& url, const std::wstring& pdfPath,
                                                  PrintMode mode, PrintDone onDone,
                                                  printing::LayoutJob::FirstPage onFirstPage) {
  Ref<ICoreWebView2Environment> environment;
  IUnknown* shared = Globals().environment.get();
  if (shared == nullptr ||
      FAILED(shared->QueryInterface(IID_ICoreWebView2Environment, reinterpret_cast<void**>(environment.put()))) ||
      !environment) {
    // Here the completion runs before the function returns, so callers must have their state ready
    // beforehand.
    if (onDone) onDone(false, std::wstring());
    return nullptr;
  }
  auto document = std::make_shared<PrintDocument>();
  document->window = window;
  document->pdfPath = pdfPath;
  document->onDone = std::move(onDone);
  document->onFirstPage = std::move(onFirstPage);
  document->mode = mode;

  // Without a ready or error message the page would keep the document, and its caller, for ever.
  std::weak_ptr<PrintDocument> weak = document;
  auto timer = PrintHooks().timer ? PrintHooks().timer : StartThreadTimer;
  // The timer holds the document weakly, so waiting does not prolong its life.
  document->cancelTimer = timer(PrintHooks().ready_timeout_ms, [weak] {
    const std::shared_ptr<PrintDocument> waiting = weak.lock();
    if (!waiting || waiting->started || waiting->finished) return;
    waiting->cancelTimer = nullptr;
    // Stored before the result is posted, because FinishPrintDocument reads it for the completion.
    waiting->failure = kPrintPageTimeout;
    PostPrintDocumentFinished(waiting, false);
  });

  Ref<ControllerDone> created = MakeHandler<ControllerDone>([document, url](HRESULT result, ICoreWebView2Controller* controller) {
    return OnControllerCreated(document, url, result, controller);
  });
  if (FAILED(environment->CreateCoreWebView2Controller(window, created.get()))) PostPrintDocumentFinished(document, false);
  return document;
}

void PostPrintDocumentFinished(const std::shared_ptr<PrintDocument>& document, bool ok) {
  if (!document || document->finished) return;
  // The first result wins: this is set before anything else, so later calls return above. Posting
  // also lets a WebView2 callback return before its view is closed.
  document->finished = true;
  StopTimer(*document);
  auto payload = std::make_unique<DonePayload>(DonePayload{document, ok});
  auto post = PrintHooks().post ? PrintHooks().post : [](HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    return ::PostMessageW(window, message, wparam, lparam) != FALSE;
  };
  if (post(document->window, WM_PRINT_DOCUMENT_DONE, 0, reinterpret_cast<LPARAM>(payload.get()))) {
    payload.release();
    return;
  }
  // The result cannot travel: finish here, as a failure, so that the caller still hears of it.
  FinishPrintDocument(payload->document, false);
}

void CancelPrintDocument(const std::shared_ptr<PrintDocument>& document) {
  if (!document || document->finished) return;
  if (document->cancelLayout) {
    // Called through a copy, since cancelling may finish the document at once and empty
    // cancelLayout while it runs.
    std::function<void()> cancel = document->cancelLayout;
    cancel();
    // A job that had already delivered leaves nothing to cancel.
    if (!document->finished) PostPrintDocumentFinished(document, false);
    return;
  }
  // Without a layout job the page is still loading or an export is running; the export's handler
  // sees `finished` and deletes its part file.
  PostPrintDocumentFinished(document, false);
}

void OnPrintDocumentDone(HWND, LPARAM payload) {
  // Takes over the payload released when it was posted; its reference keeps the document alive
  // until the completion has run.
  std::unique_ptr<DonePayload> done(reinterpret_cast<DonePayload*>(payload));
  if (!done || !done->document) return;
  FinishPrintDocument(done->document, done->ok);
}

}  // namespace rovuqx::shell
