/*
 * Runs the Windows print dialog and then the print job, keeping the user interface alive
 * meanwhile. ShowGdiPrintDialog() opens the PDF, asks for printer and pages, and hands both to
 * PrintProgressWindow(), which prints on a worker thread while the calling thread pumps messages.
 * The two threads share a PrintProgress: the window side sets cancelRequested and the worker
 * stores the current page. The worker's result is a plain variable, so it is read after the thread
 * has been joined.
 */
#include "printing/gdi_print.h"

#include <objbase.h>

#include <atomic>
#include <exception>
#include <thread>

#include "printing/pdf_document.h"

namespace rovuqx::printing {
namespace {

constexpr wchar_t kProgressClass[] = L"RovuQXPrintSubmission";
constexpr int kStatusId = 1;
// Equal to IDCANCEL, the command IsDialogMessageW() sends for Escape, so that key cancels like the
// button.
constexpr int kCancelId = 2;

// A count rather than a flag, so one job ending does not hide another that is still running.
std::atomic<int> printing_jobs{0};

SystemPrintResult Failed(std::wstring message) { return {2, std::move(message)}; }

// Messages that arrive before WM_NCCREATE find no PrintProgress and get default handling. From
// then on the pointer passed to CreateWindowExW() is kept in the window's user data, so the
// PrintProgress must outlive the window.
LRESULT CALLBACK PrintProgressProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  auto* progress = reinterpret_cast<PrintProgress*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (progress == nullptr) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
  }
  if (message == WM_CLOSE || (message == WM_COMMAND && LOWORD(wParam) == kCancelId)) {
    // Closing does not destroy the window. It asks the worker to stop, and the window stays up
    // until PrintProgressWindow() has joined the thread.
    progress->cancelRequested.store(true);
    ::EnableWindow(::GetDlgItem(window, kCancelId), FALSE);
    ::SetDlgItemTextW(window, kStatusId, L"正在取消打印…");
    return 0;
  }
  return ::DefWindowProcW(window, message, wParam, lParam);
}

// Body of the print thread. Exceptions are turned into a failed result here, because one leaving a
// thread's function would end the process.
void GdiPrintWorker(PdfPages& document, GdiPrintTarget& target, const std::wstring& title,
                    const PageRanges& ranges, const std::wstring& output, PrintProgress& progress,
                    SystemPrintResult& result, std::atomic<bool>& done, HWND window) {
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  try {
    result = PrintPagesGdi(document, target, title, ranges, output, progress);
  } catch (const std::exception&) {
    result = Failed(L"打印时无法读取文档或分配所需内存。");
  }
  // S_FALSE, meaning COM was already initialised, also counts as success and needs its own
  // uninitialise call.
  if (SUCCEEDED(com)) ::CoUninitialize();
  // Set after `result` is written. The empty message that follows wakes the waiting loop at once
  // instead of after its timeout.
  done.store(true);
  ::PostMessageW(window, WM_NULL, 0, 0);
}

// Releases what the dialog handed over on every way out of ShowGdiPrintDialog(): the device
// context and the two global memory blocks. It refers to the outcome rather than copying it, so it
// must be declared after it.
struct DialogHandles {
  PrintDialogOutcome& outcome;
  ~DialogHandles() {
    if (outcome.dc != nullptr) ::DeleteDC(outcome.dc);
    if (outcome.devMode != nullptr) ::GlobalFree(outcome.devMode);
    if (outcome.devNames != nullptr) ::GlobalFree(outcome.devNames);
  }
};

}  // namespace

GdiPrintTarget::Caps DcPrintTarget::Capabilities() {
  Caps caps;
  caps.dpiX = ::GetDeviceCaps(dc_, LOGPIXELSX);
  caps.dpiY = ::GetDeviceCaps(dc_, LOGPIXELSY);
  caps.width = ::GetDeviceCaps(dc_, HORZRES);
  caps.height = ::GetDeviceCaps(dc_, VERTRES);
  caps.vector = ::GetDeviceCaps(dc_, LINECAPS) != 0 || ::GetDeviceCaps(dc_, POLYGONALCAPS) != 0;
  return caps;
}

int DcPrintTarget::StartDoc(const std::wstring& name, const std::wstring& output) {
  DOCINFOW info{};
  info.cbSize = sizeof(info);
  info.lpszDocName = name.c_str();
  // Null leaves the output to the device context's own port; an empty string is not the same
  // request.
  info.lpszOutput = output.empty() ? nullptr : output.c_str();
  return ::StartDocW(dc_, &info);
}

int DcPrintTarget::StartPage() { return ::StartPage(dc_); }
int DcPrintTarget::EndPage() { return ::EndPage(dc_); }
int DcPrintTarget::EndDoc() { return ::EndDoc(dc_); }
void DcPrintTarget::AbortDoc() { ::AbortDoc(dc_); }

bool DcPrintTarget::OffsetViewport(int dx, int dy, Point& previous) {
  POINT old{};
  if (!::OffsetViewportOrgEx(dc_, dx, dy, &old)) return false;
  previous = {old.x, old.y};
  return true;
}

bool DcPrintTarget::SetViewport(Point origin) {
  return ::SetViewportOrgEx(dc_, origin.x, origin.y, nullptr) != FALSE;
}

// Direct drawing needs the concrete PrintPdfDocument; for another PdfPages this returns false and
// the caller draws tiles. The page goes to 0, 0 because the caller has already moved the viewport
// origin to the centred position.
bool DcPrintTarget::RenderPage(PdfPages& pdf, int index, int width, int height) {
  auto* document = dynamic_cast<PrintPdfDocument*>(&pdf);
  return document != nullptr && document->RenderToDc(index, dc_, 0, 0, width, height);
}

bool DcPrintTarget::StretchTile(int x, int y, int width, int height, const std::uint32_t* pixels) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  // A negative height marks the rows as top-down; a positive one would print each tile upside
  // down.
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  const int lines = ::StretchDIBits(dc_, x, y, width, height, 0, 0, width, height, pixels, &info,
                                    DIB_RGB_COLORS, SRCCOPY);
  return lines != 0 && lines != static_cast<int>(GDI_ERROR);
}

void DcPrintTarget::ClearLastError() { ::SetLastError(0); }
std::uint32_t DcPrintTarget::LastError() { return ::GetLastError(); }

std::wstring DcPrintTarget::SystemText(std::uint32_t code) {
  wchar_t text[400] = {};
  // Inserts are ignored because no arguments are supplied for placeholders in the text. A failure,
  // which includes a text too long for the buffer, returns length 0 and so an empty string.
  DWORD length = ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                  code, 0, text, 400, nullptr);
  // The system's texts end with a line break, which a message box would show as an empty line.
  while (length > 0 && (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L' ')) {
    --length;
  }
  return std::wstring(text, length);
}

// Shows the dialog and copies out its answer without judging it. The handles in the outcome belong
// to the caller, which frees them through DialogHandles.
PrintDialogOutcome RunPrintDialog(HWND owner, int pageCount) {
  PrintDialogOutcome outcome;
  // The same limit of 64 ranges that ChosenPages() accepts.
  std::vector<PRINTPAGERANGE> ranges(64);
  PRINTDLGEXW dialog{};
  dialog.lStructSize = sizeof(dialog);
  dialog.hwndOwner = owner;
  // The copies flag leaves copies and collation to the printer's DEVMODE, which is why
  // PrintPagesGdi() goes through the ranges once.
  dialog.Flags = PD_RETURNDC | PD_NOSELECTION | PD_USEDEVMODECOPIESANDCOLLATE;
  dialog.nStartPage = START_PAGE_GENERAL;
  dialog.nMinPage = 1;
  dialog.nMaxPage = static_cast<DWORD>(pageCount);
  dialog.nCopies = 1;
  dialog.nMaxPageRanges = 64;
  dialog.lpPageRanges = ranges.data();
  outcome.result = ::PrintDlgExW(&dialog);
  outcome.action = dialog.dwResultAction;
  outcome.dc = dialog.hDC;
  outcome.devMode = dialog.hDevMode;
  outcome.devNames = dialog.hDevNames;
  outcome.flags = dialog.Flags;
  ranges.resize(std::min<DWORD>(dialog.nPageRanges, 64));
  // More than the buffer holds is refused below as it stands.
  if (dialog.nPageRanges > 64) ranges.clear();
  outcome.ranges = std::move(ranges);
  return outcome;
}

// The dialog and the print target both come from `seams`, so a caller can substitute either.
// Exceptions from opening the PDF end up as a failed result.
SystemPrintResult ShowGdiPrintDialog(HWND owner, const std::wstring& pdfPath,
                                     const std::wstring& pdfiumPath, const std::wstring& title,
                                     int currentPage, const GdiPrintSeams& seams) {
  try {
    PrintPdfDocument document(pdfiumPath, pdfPath);
    const int pageCount = document.PageCount();
    if (pageCount < 1 || !::IsWindow(owner)) return Failed(L"没有可打印的文档。");
    PrintDialogOutcome outcome = seams.dialog(owner, pageCount);
    DialogHandles handles{outcome};
    if (FAILED(outcome.result)) {
      // Looking up a system message uses no device context, so a target without one will do.
      DcPrintTarget system(nullptr);
      return PrintFailure(system, L"无法打开 Windows 打印设置。", static_cast<std::uint32_t>(outcome.result));
    }
    // Covers Cancel, and also closing the dialog after Apply, where settings were kept but no
    // printing was asked for.
    if (outcome.action != PD_RESULT_PRINT) return {1, L""};
    if (outcome.dc == nullptr) return Failed(L"所选打印机不可用。");
    DialogChoice choice;
    choice.currentPage = (outcome.flags & PD_CURRENTPAGE) != 0;
    choice.pageNumbers = (outcome.flags & PD_PAGENUMS) != 0;
    choice.current = currentPage;
    for (const PRINTPAGERANGE& range : outcome.ranges) {
      choice.ranges.emplace_back(range.nFromPage, range.nToPage);
    }
    auto chosen = ChosenPages(choice, pageCount);
    if (auto* failure = std::get_if<SystemPrintResult>(&chosen)) return *failure;
    // Given "FILE:" as output, StartDocW() has the system ask the user for a file name.
    const std::wstring output = (outcome.flags & PD_PRINTTOFILE) != 0 ? L"FILE:" : L"";
    // Declared after `handles`, so the target is destroyed before the device context it draws on
    // is deleted.
    std::unique_ptr<GdiPrintTarget> target = seams.target(outcome.dc);
    return PrintProgressWindow(owner, document, *target, title, std::get<PageRanges>(chosen), output);
  } catch (const std::exception&) {
    return Failed(L"无法打开这份 PDF 进行打印。");
  }
}

// Blocks until the job ends, but keeps dispatching messages. The worker receives references to the
// arguments and to locals of this function, which is sound because it is joined before they go out
// of scope.
SystemPrintResult PrintProgressWindow(HWND owner, PdfPages& document, GdiPrintTarget& target,
                                      const std::wstring& title, const PageRanges& ranges,
                                      const std::wstring& output) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = PrintProgressProc;
  window_class.hInstance = instance;
  window_class.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  window_class.lpszClassName = kProgressClass;
  DcPrintTarget system(nullptr);
  // The class stays registered after a job, so from the second job on "already exists" is the
  // expected answer.
  if (!::RegisterClassExW(&window_class) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return PrintFailure(system, L"无法显示打印进度。", ::GetLastError());
  }
  UINT dpi = owner != nullptr ? ::GetDpiForWindow(owner) : 0;
  if (dpi == 0) dpi = 96;
  // Sizes are written for 96 dpi. At 144 dpi the window's 330 x 135 becomes 495 x 203, as MulDiv
  // rounds to nearest.
  auto scale = [&](int value) { return ::MulDiv(value, static_cast<int>(dpi), 96); };
  const int width = scale(330), height = scale(135);
  RECT around{};
  if (owner == nullptr || !::GetWindowRect(owner, &around)) {
    around = {0, 0, ::GetSystemMetrics(SM_CXSCREEN), ::GetSystemMetrics(SM_CYSCREEN)};
  }
  PrintProgress progress;
  HWND window = ::CreateWindowExW(WS_EX_DLGMODALFRAME, kProgressClass, L"打印",
                                  WS_POPUP | WS_CAPTION | WS_SYSMENU, (around.left + around.right - width) / 2,
                                  (around.top + around.bottom - height) / 2, width, height, owner, nullptr,
                                  instance, &progress);
  if (window == nullptr) return PrintFailure(system, L"无法显示打印进度。", ::GetLastError());
  HFONT font = static_cast<HFONT>(::GetStockObject(DEFAULT_GUI_FONT));
  HWND status = ::CreateWindowExW(0, L"STATIC", L"正在连接打印机…", WS_CHILD | WS_VISIBLE, scale(14), scale(12),
                                  scale(292), scale(22), window, reinterpret_cast<HMENU>(kStatusId), instance, nullptr);
  HWND cancel = ::CreateWindowExW(0, L"BUTTON", L"取消打印", WS_CHILD | WS_VISIBLE | WS_TABSTOP, scale(218),
                                  scale(52), scale(85), scale(25), window, reinterpret_cast<HMENU>(kCancelId),
                                  instance, nullptr);
  ::SendMessageW(status, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  ::SendMessageW(cancel, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);

  // Stands as the answer if the thread cannot be created.
  SystemPrintResult result = Failed(L"打印任务未能启动。");
  // Remembered so that an owner that was already disabled is not enabled at the end.
  const bool owner_enabled = owner != nullptr && ::IsWindowEnabled(owner);
  if (owner != nullptr) ::EnableWindow(owner, FALSE);
  ::ShowWindow(window, SW_SHOW);
  printing_jobs.fetch_add(1);

  std::atomic<bool> done{false};
  std::thread worker;
  // If this throws, `worker` stays unjoinable: the loop and the join are skipped, and the cleanup
  // below still runs.
  try {
    worker = std::thread(GdiPrintWorker, std::ref(document), std::ref(target), std::cref(title),
                         std::cref(ranges), std::cref(output), std::ref(progress), std::ref(result),
                         std::ref(done), window);
  } catch (const std::exception&) {
  }
  bool quit = false;
  WPARAM quit_code = 0;
  int shown = 0;
  // Joining straight away would freeze the window and its cancel button. The wait ends on input or
  // after 80 ms, so the page number is refreshed even when no messages arrive.
  while (worker.joinable() && !done.load()) {
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 80, QS_ALLINPUT);
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      // The quit message belongs to the application's outer loop. It is taken off the queue here,
      // cancels the job, and is posted again once everything is cleaned up.
      if (message.message == WM_QUIT) {
        quit = true;
        quit_code = message.wParam;
        progress.cancelRequested.store(true);
        continue;
      }
      // Gives the plain window dialog keys such as Tab; messages handled here must not be
      // dispatched a second time.
      if (::IsDialogMessageW(window, &message)) continue;
      ::TranslateMessage(&message);
      ::DispatchMessageW(&message);
    }
    const int page = progress.currentPage.load();
    // Skipped once cancelling, so the page text does not overwrite the notice set by
    // PrintProgressProc().
    if (page != 0 && page != shown && !progress.cancelRequested.load()) {
      shown = page;
      wchar_t text[64];
      ::wsprintfW(text, L"正在打印第 %d 页…", page);
      ::SetWindowTextW(status, text);
    }
  }
  // `done` is set shortly before the thread finishes, so the join is still needed before its
  // references and window go away.
  if (worker.joinable()) worker.join();

  printing_jobs.fetch_sub(1);
  // The owner is enabled before the progress window is destroyed; otherwise Windows would have no
  // enabled owner to activate and could bring another program forward. IsWindow() is asked because
  // the owner may have been closed while messages were pumped.
  if (owner_enabled && ::IsWindow(owner)) ::EnableWindow(owner, TRUE);
  ::DestroyWindow(window);
  if (owner != nullptr && ::IsWindow(owner)) ::SetActiveWindow(owner);
  if (quit) ::PostQuitMessage(static_cast<int>(quit_code));
  return result;
}

// Entry for the preview window: a failure is shown in a message box, while success and cancelling
// end silently. The box has no owner if the preview was closed during the job.
void PrintFromPreview(HWND previewWindow, int page, const std::wstring& pdfPath,
                      const std::wstring& pdfiumPath, const std::wstring& title) {
  const SystemPrintResult result = ShowGdiPrintDialog(previewWindow, pdfPath, pdfiumPath, title, page);
  if (result.status == 2) {
    ::MessageBoxW(::IsWindow(previewWindow) ? previewWindow : nullptr, result.message.c_str(), L"打印失败",
                  MB_ICONERROR);
  }
}

// True from the moment the progress window is shown until its worker is joined; the time spent in
// the print dialog does not count.
bool GdiPrintInProgress() { return printing_jobs.load() > 0; }

}  // namespace rovuqx::printing
