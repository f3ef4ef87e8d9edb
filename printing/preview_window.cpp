/*
 * Runs the print preview window: a row of controls above a page view, with the rendering on a
 * detached thread. A change of page, zoom, scroll position or size is stored in PreviewState and
 * sent to the shared queue by RequestPreviewRender; the thread's notification posts
 * WM_PREVIEW_RENDERED, and AcceptPreviewSurface then takes the result and has it painted. The
 * window installs the state at WM_NCCREATE and gives it up at WM_NCDESTROY, so the public
 * functions look it up anew through PreviewOf. Until the thread has started, CreatePreviewWindow
 * still owns the state.
 */
#include "printing/preview_window.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <thread>

#include "printing/pdf_document.h"
#include "printing/render_queue.h"

namespace rovuqx::printing {
namespace {

constexpr wchar_t kPreviewClass[] = L"RovuQXPrintPreview";
constexpr wchar_t kPageClass[] = L"RovuQXPrintPage";
constexpr wchar_t kBaseProc[] = L"RovuPrintBaseProc";

// The ids from kPrevious to kZoomLabel must stay consecutive, because ApplyPreviewFont loops over
// that range. The page view lies outside it and selects the font when painting.
enum : int {
  kPrevious = 4101,
  kPageBox = 4102,
  kNext = 4103,
  kZoomOut = 4104,
  kZoomIn = 4105,
  kPrint = 4106,
  kClose = 4107,
  kFit = 4108,
  kCountLabel = 4109,
  kZoomLabel = 4110,
  kPageView = 4111,
};

// Gives each preview window its own number, which its render notifications carry.
std::atomic<std::uint64_t> serial_counter{0};

// Used on the window's thread only; the render thread shares nothing but the queue, through a
// shared_ptr of its own. Pages count from 1, and a pageCount of 0 means that no document is ready
// to navigate.
struct PreviewState {
  HWND window = nullptr;
  HWND pageView = nullptr;
  std::wstring pdfiumPath;
  std::wstring pdfPath;
  std::function<void(HWND, int)> onPrint;
  std::function<void()> onClose;
  std::shared_ptr<RenderQueue> queue = std::make_shared<RenderQueue>();
  // The last accepted result. After a page turn it still belongs to the old page until the new one
  // arrives, so users compare its page with the current one.
  std::shared_ptr<const Surface> surface;
  std::wstring status = L"正在准备打印文档…";
  HFONT font = nullptr;
  std::uint64_t serial = 0;
  int dpi = 96;
  int page = 1;
  int pageCount = 0;
  // Zero fits the page to the view; other values are percentages.
  int zoom = 0;
  int scrollX = 0, scrollY = 0;
  // Wheel movement left over that did not yet make a whole notch.
  int wheel = 0;
  // Decides who frees the state: WM_NCDESTROY when true, CreatePreviewWindow when false.
  bool threadStarted = false;
  bool partial = false;
};

LRESULT CALLBACK PreviewWindowProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK PageViewProc(HWND, UINT, WPARAM, LPARAM);
LRESULT CALLBACK PreviewControlProc(HWND, UINT, WPARAM, LPARAM);

PreviewState* StateOf(HWND preview) {
  return reinterpret_cast<PreviewState*>(::GetWindowLongPtrW(preview, GWLP_USERDATA));
}

// The state of a live preview window, recognised by its class name before its slot is read.
PreviewState* PreviewOf(HWND window) {
  if (window == nullptr || !::IsWindow(window)) return nullptr;
  wchar_t name[64] = {};
  if (::GetClassNameW(window, name, 64) == 0 || std::wcscmp(name, kPreviewClass) != 0) return nullptr;
  return StateOf(window);
}

// Converts a length at 96 dpi to the window's dpi, rounded to the nearest pixel: 29 at 144 dpi
// gives 44.
int Scale(const PreviewState& s, int value) { return ::MulDiv(value, s.dpi, 96); }

bool RegisterClasses() {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW preview{};
  preview.cbSize = sizeof(preview);
  preview.lpfnWndProc = PreviewWindowProc;
  preview.hInstance = instance;
  preview.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  preview.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(101));
  preview.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  preview.lpszClassName = kPreviewClass;
  // A second preview finds the class already registered, which counts as success.
  if (!::RegisterClassExW(&preview) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return false;
  WNDCLASSEXW page{};
  page.cbSize = sizeof(page);
  page.lpfnWndProc = PageViewProc;
  page.hInstance = instance;
  page.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  page.lpszClassName = kPageClass;
  return ::RegisterClassExW(&page) || ::GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// Sends the whole view as one request, so callers store their change in the state first. Without a
// document, a page view or any visible area, such as in a minimised window, there is nothing to
// render.
void RequestPreviewRender(PreviewState& s) {
  if (s.pdfPath.empty() || s.pageView == nullptr) return;
  RECT client{};
  ::GetClientRect(s.pageView, &client);
  if (client.right <= 0 || client.bottom <= 0) return;
  ViewValues view;
  view.page = s.page;
  view.zoom = s.zoom;
  view.dpi = s.dpi;
  view.viewWidth = client.right;
  view.viewHeight = client.bottom;
  view.scrollX = s.scrollX;
  view.scrollY = s.scrollY;
  s.queue->Request(s.pdfPath, view);
}

void UpdatePreviewControls(PreviewState& s) {
  HWND w = s.window;
  ::SetDlgItemTextW(w, kPageBox, std::to_wstring(s.page).c_str());
  const std::wstring count = s.partial ? L"/ …" : s.pageCount != 0 ? L"/ " + std::to_wstring(s.pageCount) : L"/ —";
  ::SetDlgItemTextW(w, kCountLabel, count.c_str());
  // A surface with a message counts as having no image. Printing needs an image of the current
  // page from the complete document, so the print button stays grey while a page turn is being
  // rendered.
  const bool image = s.surface && s.surface->message.empty();
  ::SetDlgItemTextW(w, kZoomLabel, image ? (std::to_wstring(s.surface->zoom) + L"%").c_str() : L"—");
  ::EnableWindow(::GetDlgItem(w, kPrevious), s.pageCount != 0 && s.page > 1);
  ::EnableWindow(::GetDlgItem(w, kNext), s.pageCount != 0 && s.page < s.pageCount);
  for (int id : {kPageBox, kZoomOut, kZoomIn, kFit}) ::EnableWindow(::GetDlgItem(w, id), s.pageCount > 0);
  ::EnableWindow(::GetDlgItem(w, kPrint), !s.partial && s.pageCount > 0 && image && s.surface->page == s.page);
  ::EnableWindow(::GetDlgItem(w, kClose), TRUE);
}

void GoToPreviewPage(PreviewState& s, int target) {
  if (s.pageCount == 0) return;
  // Out-of-range targets are pulled in: 99 in a document of 12 pages goes to page 12, and 0 goes
  // to page 1.
  const int page = std::clamp(target, 1, s.pageCount);
  if (page == s.page) {
    // Needed even when the page stays the same, because it puts the right number back after a
    // rejected entry in the page box.
    UpdatePreviewControls(s);
    return;
  }
  s.page = page;
  s.scrollX = s.scrollY = 0;
  // Seen until the new page arrives, because PaintPageView does not paint a surface of another
  // page.
  s.status = L"正在显示页面…";
  UpdatePreviewControls(s);
  ::InvalidateRect(s.pageView, nullptr, FALSE);
  RequestPreviewRender(s);
}

void StepPreviewZoom(PreviewState& s, int direction) {
  if (s.pageCount == 0) return;
  static constexpr int kLevels[] = {25, 50, 75, 100, 125, 150, 200, 300, 400};
  // From fit mode the step starts at the zoom that was last rendered: at 87 percent, zooming in
  // gives 100 and zooming out gives 75.
  const int current = s.zoom != 0 ? s.zoom : s.surface ? s.surface->zoom : 100;
  // The limits stand when no level lies beyond the current zoom, so zooming in at 400 stays at
  // 400.
  int next = direction > 0 ? 400 : 25;
  if (direction > 0) {
    for (int level : kLevels) {
      if (level > current) {
        next = level;
        break;
      }
    }
  } else {
    // Runs on without a break, so the last level below the current one wins.
    for (int level : kLevels) {
      if (level < current) next = level;
    }
  }
  s.zoom = next;
  s.scrollX = s.scrollY = 0;
  RequestPreviewRender(s);
}

void ScrollPreviewTo(PreviewState& s, int bar, int position) {
  SCROLLINFO info{};
  info.cbSize = sizeof(info);
  info.fMask = SIF_ALL;
  ::GetScrollInfo(s.pageView, bar, &info);
  // nMax is the last pixel, not the length: content of 1000 in a view of 300 has nMax 999 and can
  // scroll to 999 - 300 + 1 = 700.
  const int largest = std::max(0, info.nMax - static_cast<int>(info.nPage) + 1);
  position = std::clamp(position, 0, largest);
  int& stored = bar == SB_HORZ ? s.scrollX : s.scrollY;
  // At either end the clamped position does not change, and no new render is asked for.
  if (position == stored) return;
  stored = position;
  ::SetScrollPos(s.pageView, bar, position, TRUE);
  RequestPreviewRender(s);
}

void HandlePreviewKey(HWND preview, WPARAM key) {
  PreviewState* s = StateOf(preview);
  if (s == nullptr) return;
  switch (key) {
    // By default this destroys the window and frees the state, so s must not be used afterwards.
    case VK_ESCAPE: ::SendMessageW(preview, WM_CLOSE, 0, 0); break;
    case VK_NEXT:
    case VK_RIGHT: GoToPreviewPage(*s, s->page + 1); break;
    case VK_PRIOR:
    case VK_LEFT: GoToPreviewPage(*s, s->page - 1); break;
    case VK_HOME: GoToPreviewPage(*s, 1); break;
    case VK_END: GoToPreviewPage(*s, s->pageCount); break;
    // Goes through the button's own command and its enabled state, so the shortcut works exactly
    // when the button does.
    case 'P':
      if (::GetKeyState(VK_CONTROL) < 0 && ::IsWindowEnabled(::GetDlgItem(preview, kPrint))) {
        ::SendMessageW(preview, WM_COMMAND, MAKEWPARAM(kPrint, 0), 0);
      }
      break;
    default: break;
  }
}

void FocusNext(HWND preview, HWND from) {
  const bool back = ::GetKeyState(VK_SHIFT) < 0;
  if (HWND next = ::GetNextDlgTabItem(preview, from, back)) ::SetFocus(next);
}

void ApplyPreviewFont(PreviewState& s) {
  // A negative height asks for a character height without the internal leading: 13 at 144 dpi
  // becomes -20.
  HFONT font = ::CreateFontW(-::MulDiv(13, s.dpi, 96), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH,
                             L"Microsoft YaHei UI");
  if (font == nullptr) return;
  for (int id = kPrevious; id <= kZoomLabel; ++id) {
    ::SendDlgItemMessageW(s.window, id, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
  }
  // The old font is deleted only after the controls have been given the new one. If no font could
  // be created, the old one stays in use.
  if (s.font != nullptr) ::DeleteObject(s.font);
  s.font = font;
}

void LayoutPreviewControls(PreviewState& s) {
  RECT client{};
  ::GetClientRect(s.window, &client);
  const int top = Scale(s, 9), height = Scale(s, 29), gap = Scale(s, 5);
  // Widths at 96 dpi, placed from left to right. The print and close buttons below are placed from
  // the right edge and so move with the window's width.
  struct Slot {
    int id, width;
  } static constexpr kRow[] = {{kPrevious, 60}, {kPageBox, 42}, {kCountLabel, 54}, {kNext, 60},
                               {kZoomOut, 32},  {kZoomLabel, 50}, {kZoomIn, 32},    {kFit, 72}};
  int x = Scale(s, 10);
  for (const Slot& slot : kRow) {
    const int width = Scale(s, slot.width);
    ::MoveWindow(::GetDlgItem(s.window, slot.id), x, top, width, height, TRUE);
    x += width + gap;
  }
  ::MoveWindow(::GetDlgItem(s.window, kClose), client.right - Scale(s, 10 + 57), top, Scale(s, 57), height, TRUE);
  ::MoveWindow(::GetDlgItem(s.window, kPrint), client.right - Scale(s, 10 + 126), top, Scale(s, 64), height, TRUE);
  // The page view starts below the row, 47 units down at 96 dpi, and its height is held at zero
  // when the window is lower than that.
  const int viewTop = Scale(s, 9 + 29 + 9);
  ::MoveWindow(s.pageView, 0, viewTop, client.right, std::max(0L, client.bottom - viewTop), TRUE);
}

bool CreateControls(PreviewState& s) {
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  struct Control {
    int id;
    const wchar_t* cls;
    const wchar_t* text;
    DWORD style;
    DWORD exStyle;
  } const kControls[] = {
      {kPrevious, L"BUTTON", L"上一页", WS_TABSTOP, 0},
      {kPageBox, L"EDIT", L"1", WS_TABSTOP | ES_NUMBER | ES_CENTER, WS_EX_CLIENTEDGE},
      {kCountLabel, L"STATIC", L"/ —", SS_CENTER | SS_CENTERIMAGE, 0},
      {kNext, L"BUTTON", L"下一页", WS_TABSTOP, 0},
      {kZoomOut, L"BUTTON", L"\u2212", WS_TABSTOP, 0},
      {kZoomLabel, L"STATIC", L"\u2014", SS_CENTER | SS_CENTERIMAGE, 0},
      {kZoomIn, L"BUTTON", L"+", WS_TABSTOP, 0},
      {kFit, L"BUTTON", L"适合页面", WS_TABSTOP, 0},
      {kPrint, L"BUTTON", L"打印…", WS_TABSTOP, 0},
      {kClose, L"BUTTON", L"关闭", WS_TABSTOP, 0},
      {kPageView, kPageClass, L"页面预览", WS_TABSTOP | WS_HSCROLL | WS_VSCROLL, 0},
  };
  // Creation order is also the Tab order. The controls start at one pixel and get their places
  // from LayoutPreviewControls.
  for (const Control& c : kControls) {
    HWND control = ::CreateWindowExW(c.exStyle, c.cls, c.text, WS_CHILD | WS_VISIBLE | c.style, 0, 0, 1, 1,
                                     s.window, reinterpret_cast<HMENU>(static_cast<INT_PTR>(c.id)), instance,
                                     nullptr);
    // Must stay last in the table, since the loop ends here. The page view has its own window
    // procedure and is the only child whose absence fails the window.
    if (c.id == kPageView) {
      s.pageView = control;
      return control != nullptr;
    }
    if (control == nullptr) continue;
    // The control's former procedure is kept as a window property, where PreviewControlProc finds
    // it for the messages it passes on.
    const LONG_PTR base = ::SetWindowLongPtrW(control, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(PreviewControlProc));
    ::SetPropW(control, kBaseProc, reinterpret_cast<HANDLE>(base));
  }
  return false;
}

void AcceptPreviewSurface(PreviewState& s) {
  std::shared_ptr<const Surface> surface = s.queue->TakeResult();
  // With nothing to take, the picture on show stays as it is.
  if (!surface) return;
  s.surface = surface;
  s.pageCount = surface->pageCount;
  // What was rendered overrides what was asked for, page and scroll positions included, so that
  // controls and scroll bars match the picture. A result without pages leaves the page number
  // alone.
  if (surface->pageCount != 0) s.page = surface->page;
  s.scrollX = surface->scrollX;
  s.scrollY = surface->scrollY;
  s.status = surface->message;
  RECT client{};
  ::GetClientRect(s.pageView, &client);
  auto bar = [&](int which, int content, int page, int position) {
    SCROLLINFO info{};
    info.cbSize = sizeof(info);
    // A bar without use is disabled and not hidden. Hiding it would change the client size, and
    // the resulting WM_SIZE would ask for another render.
    info.fMask = SIF_RANGE | SIF_PAGE | SIF_POS | SIF_DISABLENOSCROLL;
    info.nMin = 0;
    // The range includes its last value, so 1000 pixels give 999; empty content gives 0.
    info.nMax = content < 2 ? 0 : content - 1;
    info.nPage = static_cast<UINT>(std::max(1, page));
    info.nPos = position;
    ::SetScrollInfo(s.pageView, which, &info, TRUE);
  };
  bar(SB_HORZ, surface->contentWidth, client.right, s.scrollX);
  bar(SB_VERT, surface->contentHeight, client.bottom, s.scrollY);
  UpdatePreviewControls(s);
  ::InvalidateRect(s.pageView, nullptr, FALSE);
}

void PaintPageView(PreviewState& s, HDC dc) {
  // Saved and restored because WM_PRINTCLIENT passes in a device context that belongs to someone
  // else.
  const int saved = ::SaveDC(dc);
  const std::shared_ptr<const Surface> surface = s.surface;
  ::SetDCBrushColor(dc, RGB(225, 230, 236));
  RECT client{};
  ::GetClientRect(s.pageView, &client);
  HBRUSH brush = static_cast<HBRUSH>(::GetStockObject(DC_BRUSH));
  // The picture is drawn first and then cut out of the clipping area, so the background fill
  // touches only the margin and does not flicker over the page. With no picture of the current
  // page the status text is shown.
  if (surface && surface->page == s.page && !surface->pixels.empty()) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = surface->visibleWidth;
    // A negative height marks the rows as running from top to bottom.
    info.bmiHeader.biHeight = -surface->visibleHeight;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    ::SetDIBitsToDevice(dc, surface->destinationX, surface->destinationY, surface->visibleWidth,
                        surface->visibleHeight, 0, 0, 0, surface->visibleHeight, surface->pixels.data(), &info,
                        DIB_RGB_COLORS);
    ::ExcludeClipRect(dc, surface->destinationX, surface->destinationY,
                      surface->destinationX + surface->visibleWidth, surface->destinationY + surface->visibleHeight);
    ::FillRect(dc, &client, brush);
  } else {
    ::FillRect(dc, &client, brush);
    if (s.font != nullptr) ::SelectObject(dc, s.font);
    ::SetBkMode(dc, TRANSPARENT);
    ::SetTextColor(dc, RGB(65, 75, 91));
    ::DrawTextW(dc, s.status.c_str(), static_cast<int>(s.status.size()), &client,
                DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS | DT_NOPREFIX);
  }
  ::RestoreDC(dc, saved);
}

LRESULT CALLBACK PageViewProc(HWND view, UINT message, WPARAM wParam, LPARAM lParam) {
  PreviewState* s = StateOf(::GetParent(view));
  // Messages that arrive during the view's own creation come before pageView is set, and take the
  // default way.
  if (s == nullptr || s->pageView != view) return ::DefWindowProcW(view, message, wParam, lParam);
  switch (message) {
    case WM_SIZE:
      RequestPreviewRender(*s);
      return 0;
    case WM_GETDLGCODE:
      // Keeps a dialog-style message loop from taking Tab and the arrow keys before this procedure
      // sees them.
      return DLGC_WANTALLKEYS | DLGC_WANTARROWS | DLGC_WANTTAB;
    case WM_KEYDOWN:
      if (wParam == VK_TAB) {
        FocusNext(s->window, view);
      } else if (wParam == VK_UP || wParam == VK_DOWN) {
        const int step = ::MulDiv(40, s->dpi, 96);
        ScrollPreviewTo(*s, SB_VERT, s->scrollY + (wParam == VK_UP ? -step : step));
      } else {
        // Escape destroys the window and this view with it, so nothing may follow but the return.
        HandlePreviewKey(s->window, wParam);
      }
      return 0;
    case WM_LBUTTONDOWN:
      ::SetFocus(view);
      return 0;
    case WM_HSCROLL:
    case WM_VSCROLL: {
      const int bar = message == WM_HSCROLL ? SB_HORZ : SB_VERT;
      SCROLLINFO info{};
  info.cbSize = sizeof(info);
  info.fMask = SIF_ALL;
      ::GetScrollInfo(view, bar, &info);
      const int current = bar == SB_HORZ ? s->scrollX : s->scrollY;
      const int line = ::MulDiv(24, s->dpi, 96);
      int position;
      switch (LOWORD(wParam)) {
        case SB_LINEUP: position = current - line; break;
        case SB_LINEDOWN: position = current + line; break;
        case SB_PAGEUP: position = current - static_cast<int>(info.nPage); break;
        case SB_PAGEDOWN: position = current + static_cast<int>(info.nPage); break;
        case SB_THUMBPOSITION:
        // Read from the scroll info because the position in wParam has only 16 bits and would wrap
        // beyond 65535 pixels.
        case SB_THUMBTRACK: position = info.nTrackPos; break;
        case SB_TOP: position = 0; break;
        // Lies past the last valid position; ScrollPreviewTo clamps it.
        case SB_BOTTOM: position = info.nMax; break;
        default: return 0;
      }
      ScrollPreviewTo(*s, bar, position);
      return 0;
    }
    case WM_MOUSEWHEEL: {
      // Fine-grained wheels send parts of a notch, which is 120: three moves of 50 add up to 150,
      // giving one step and leaving 30. Division rounds toward zero, so the remainder keeps its
      // direction.
      const int sum = s->wheel + GET_WHEEL_DELTA_WPARAM(wParam);
      const int steps = sum / WHEEL_DELTA;
      s->wheel = sum - WHEEL_DELTA * steps;
      if (steps == 0) return 0;
      // With Ctrl the zoom moves one level however many notches came. Otherwise a fixed zoom
      // scrolls, and fit mode turns pages; turning the wheel up goes back.
      if ((GET_KEYSTATE_WPARAM(wParam) & MK_CONTROL) != 0) {
        StepPreviewZoom(*s, steps > 0 ? 1 : -1);
      } else if (s->zoom != 0) {
        ScrollPreviewTo(*s, SB_VERT, s->scrollY - steps * ::MulDiv(72, s->dpi, 96));
      } else {
        GoToPreviewPage(*s, s->page - steps);
      }
      return 0;
    }
    case WM_ERASEBKGND:
      // Claims the erasing as done, since PaintPageView covers the whole client area itself.
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT paint;
      HDC dc = ::BeginPaint(view, &paint);
      PaintPageView(*s, dc);
      ::EndPaint(view, &paint);
      return 0;
    }
    case WM_PRINTCLIENT:
      PaintPageView(*s, reinterpret_cast<HDC>(wParam));
      return 0;
    default:
      return ::DefWindowProcW(view, message, wParam, lParam);
  }
}

// Sits in front of the buttons, labels and page box so that the preview's keys work whichever of
// them has the focus. Everything else goes to the control's former procedure.
LRESULT CALLBACK PreviewControlProc(HWND control, UINT message, WPARAM wParam, LPARAM lParam) {
  auto base = reinterpret_cast<WNDPROC>(::GetPropW(control, kBaseProc));
  HWND preview = ::GetParent(control);
  const int id = ::GetDlgCtrlID(control);
  if (message == WM_KEYDOWN) {
    if (wParam == VK_TAB) {
      FocusNext(preview, control);
      return 0;
    }
    if (wParam == VK_RETURN && id == kPageBox) {
      if (PreviewState* s = StateOf(preview)) {
        wchar_t text[32] = {};
        ::GetWindowTextW(control, text, 32);
        wchar_t* end = nullptr;
        // The first character must be a digit because wcstoull would also take leading blanks and
        // signs. Otherwise end stays null, and the entry is rejected below.
        const unsigned long long number = text[0] >= L'0' && text[0] <= L'9' ? std::wcstoull(text, &end, 10) : 0;
        if (end != nullptr && *end == 0) {
          // Limited before the cast: 99999999999 becomes 2147483647, which GoToPreviewPage then
          // brings down to the last page.
          GoToPreviewPage(*s, static_cast<int>(std::min<unsigned long long>(number, 2147483647ull)));
        } else {
          // An empty or unreadable entry asks for the current page, which rewrites the box.
          GoToPreviewPage(*s, s->page);
        }
        ::SetFocus(s->pageView);
      }
      return 0;
    }
    // The arrows, Home and End are left out on purpose: the page box needs them to move its caret.
    if (wParam == VK_ESCAPE || wParam == VK_PRIOR || wParam == VK_NEXT ||
        (wParam == 'P' && ::GetKeyState(VK_CONTROL) < 0)) {
      HandlePreviewKey(preview, wParam);
      return 0;
    }
  }
  // The key press was handled above, but its character message still follows and would make the
  // edit control beep.
  if (message == WM_CHAR && id == kPageBox && (wParam == L'\t' || wParam == L'\r')) return 0;
  // The former procedure was read at the top, so it still receives this last message.
  if (message == WM_NCDESTROY) ::RemovePropW(control, kBaseProc);
  return base != nullptr ? ::CallWindowProcW(base, control, message, wParam, lParam)
                         : ::DefWindowProcW(control, message, wParam, lParam);
}

LRESULT CALLBACK PreviewWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  PreviewState* s = StateOf(window);
  // Some messages come before WM_NCCREATE, and others may come after WM_NCDESTROY has emptied the
  // slot; both run without state.
  if (s == nullptr) {
    if (message == WM_NCCREATE) {
      s = static_cast<PreviewState*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
      s->window = window;
      ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(s));
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
  }
  switch (message) {
    case WM_CREATE:
      s->dpi = static_cast<int>(::GetDpiForWindow(window));
      if (s->dpi == 0) s->dpi = 96;
      // Returning -1 makes CreateWindowExW destroy the window and return null. threadStarted is
      // still false then, so the creator frees the state.
      if (!CreateControls(*s)) return -1;
      ApplyPreviewFont(*s);
      UpdatePreviewControls(*s);
      LayoutPreviewControls(*s);
      return 0;
    case WM_SIZE:
      if (s->pageView != nullptr) LayoutPreviewControls(*s);
      return 0;
    case WM_GETMINMAXINFO: {
      auto* info = reinterpret_cast<MINMAXINFO*>(lParam);
      // At 96 dpi the left group ends at 10 + 402 + 35 = 447 and the print button starts 136 from
      // the right edge. They need 583 of client width, so the minimum of 630 keeps them apart with
      // room for the borders.
      info->ptMinTrackSize = {Scale(*s, 630), Scale(*s, 270)};
      return 0;
    }
    case WM_KEYDOWN:
      HandlePreviewKey(window, wParam);
      return 0;
    case WM_MOUSEWHEEL:
      // A child that has no use for the wheel passes it up to here; sending it on lets the page
      // scroll while a button has the focus.
      return ::SendMessageW(s->pageView, message, wParam, lParam);
    case WM_DPICHANGED: {
      // Set before the window is resized, because that sends WM_SIZE, whose layout already has to
      // use the new scale.
      s->dpi = LOWORD(wParam);
      const RECT* r = reinterpret_cast<const RECT*>(lParam);
      ::SetWindowPos(window, nullptr, r->left, r->top, r->right - r->left, r->bottom - r->top,
                     SWP_NOZORDER | SWP_NOACTIVATE);
      ApplyPreviewFont(*s);
      LayoutPreviewControls(*s);
      return 0;
    }
    case WM_COMMAND:
      // Only clicks carry the code 0. The page box also reports its text changes here, including
      // those made by UpdatePreviewControls.
      if (HIWORD(wParam) != 0) return 0;
      switch (LOWORD(wParam)) {
        case kPrevious: GoToPreviewPage(*s, s->page - 1); break;
        case kNext: GoToPreviewPage(*s, s->page + 1); break;
        case kZoomOut: StepPreviewZoom(*s, -1); break;
        case kZoomIn: StepPreviewZoom(*s, +1); break;
        case kFit:
          s->zoom = 0;
          s->scrollX = s->scrollY = 0;
          RequestPreviewRender(*s);
          break;
        case kPrint:
          if (::IsWindowEnabled(::GetDlgItem(window, kPrint)) && s->onPrint) {
            // A copy: the callback may close the window, which frees the state.
            auto print = s->onPrint;
            print(window, s->page);
          }
          break;
        // The state is freed before this call returns, so s must not be read after it.
        case kClose: ::DestroyWindow(window); break;
        default: break;
      }
      return 0;
    case WM_PREVIEW_RENDERED:
      // Windows reuses window handles, so a late message meant for an earlier preview could arrive
      // here; its number does not match and it is dropped.
      if (wParam == s->serial) AcceptPreviewSurface(*s);
      return 0;
    case WM_NCDESTROY: {
      // Tells the render side to end. The thread keeps its own reference to the queue, so deleting
      // the state does not take it away.
      s->queue->Stop();
      if (s->font != nullptr) ::DeleteObject(s->font);
      s->font = nullptr;
      ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      if (s->threadStarted) {
        // Moved out because it lives in the state being deleted. It runs after the slot is
        // cleared, so calls it makes for this window find no preview.
        auto onClose = std::move(s->onClose);
        delete s;
        if (onClose) onClose();
      }
      return ::DefWindowProcW(window, message, wParam, lParam);
    }
    default:
      return ::DefWindowProcW(window, message, wParam, lParam);
  }
}

}  // namespace

// Returns null when the class, the window or the thread cannot be made; onClose is not run in
// those cases.
HWND CreatePreviewWindow(HWND owner, const std::wstring& title, const std::wstring& pdfiumPath,
                         std::function<void(HWND, int)> onPrint, std::function<void()> onClose) {
  if (!RegisterClasses()) return nullptr;
  auto state = std::make_unique<PreviewState>();
  state->pdfiumPath = pdfiumPath;
  state->onPrint = std::move(onPrint);
  state->onClose = std::move(onClose);
  state->serial = ++serial_counter;

  HMONITOR monitor = owner != nullptr ? ::MonitorFromWindow(owner, MONITOR_DEFAULTTONEAREST)
                                      : ::MonitorFromPoint({0, 0}, MONITOR_DEFAULTTOPRIMARY);
  MONITORINFO info{};
  info.cbSize = sizeof(info);
  ::GetMonitorInfoW(monitor, &info);
  const RECT work = info.rcWork;
  const int dpi = static_cast<int>(owner != nullptr ? ::GetDpiForWindow(owner) : ::GetDpiForSystem());
  const int workWidth = work.right - work.left, workHeight = work.bottom - work.top;
  // The wanted size scales with the dpi but stays within the work area: at 144 dpi the height is
  // 1275, and a work area of 1040 cuts it to 1040.
  const int width = std::min(::MulDiv(940, dpi, 96), workWidth);
  const int height = std::min(::MulDiv(850, dpi, 96), workHeight);
  const std::wstring caption = title.empty() ? L"打印预览" : L"打印预览 · " + title;

  HWND window = ::CreateWindowExW(WS_EX_CONTROLPARENT, kPreviewClass, caption.c_str(),
                                  WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN, work.left + (workWidth - width) / 2,
                                  work.top + (workHeight - height) / 2, width, height, owner, nullptr,
                                  ::GetModuleHandleW(nullptr), state.get());
  if (window == nullptr) return nullptr;
  try {
    // The thread gets the number and the window handle by value and never a pointer to the state,
    // which may be gone when it notifies.
    const std::uint64_t serial = state->serial;
    PdfOpener open = [pdfium = pdfiumPath](const std::filesystem::path& pdf) -> std::unique_ptr<PdfPages> {
      return std::make_unique<PrintPdfDocument>(pdfium, pdf.wstring());
    };
    std::thread(PreviewRenderThread, state->queue, std::move(open),
                [window, serial] { ::PostMessageW(window, WM_PREVIEW_RENDERED, serial, 0); })
        .detach();
  } catch (const std::exception&) {
    ::DestroyWindow(window);
    return nullptr;
  }
  // From here the window owns the state. The thread may already have posted a result, but that
  // waits for this thread's message loop.
  state.release()->threadStarted = true;
  ::ShowWindow(window, SW_SHOWNORMAL);
  ::UpdateWindow(window);
  return window;
}

void ShowPreviewDocument(HWND window, const std::wstring& pdfPath, bool partial) {
  PreviewState* s = PreviewOf(window);
  if (s == nullptr) return;
  // When the whole document replaces its provisional first page, zoom, scroll position and picture
  // are kept, so the view does not drop back to the status text.
  const bool completing = s->partial && !partial;
  s->pdfPath = pdfPath;
  s->page = 1;
  // Blocks paging and zooming until the first result of this document brings its page count.
  s->pageCount = 0;
  if (!completing) {
    s->zoom = 0;
    s->scrollX = s->scrollY = 0;
    s->surface.reset();
  }
  s->partial = partial;
  s->status = L"正在显示页面…";
  UpdatePreviewControls(*s);
  ::InvalidateRect(s->pageView, nullptr, FALSE);
  RequestPreviewRender(*s);
}

void ShowPreviewMessage(HWND window, const std::wstring& text) {
  PreviewState* s = PreviewOf(window);
  if (s == nullptr) return;
  // Pending work is dropped and the path emptied, so that neither a queued request nor a later
  // resize renders the old document over the message.
  s->queue->Clear();
  s->pdfPath.clear();
  s->surface.reset();
  s->pageCount = 0;
  s->status = text;
  UpdatePreviewControls(*s);
  ::InvalidateRect(s->pageView, nullptr, FALSE);
}

void SetPreviewStatus(HWND window, const std::wstring& text) {
  PreviewState* s = PreviewOf(window);
  // Once a surface has been accepted, progress text no longer replaces the status.
  if (s == nullptr || s->surface) return;
  s->status = text;
  ::InvalidateRect(s->pageView, nullptr, FALSE);
}

// Gives an empty text for a handle that is not a live preview window.
std::wstring PreviewStatus(HWND window) {
  const PreviewState* s = PreviewOf(window);
  return s != nullptr ? s->status : std::wstring();
}

}  // namespace rovuqx::printing
