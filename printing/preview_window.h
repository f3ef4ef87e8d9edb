#pragma once
// The program's own print preview window: a row of page and zoom controls above a scrollable page
// view, served by the UI thread that creates it. Page images come from a render thread of its own
// through a RenderQueue; printing goes through the caller's callback.

#include <windows.h>

#include <functional>
#include <string>

namespace rovuqx::printing {

// Posted by the render thread with wParam = the window's serial when a page image is ready.
inline constexpr UINT WM_PREVIEW_RENDERED = WM_APP + 0x1CD;

// The window, or null (and neither callback is ever called). `onPrint(window, page)` runs inside
// the print command and may close the window; `onClose()` runs once after it is gone.
HWND CreatePreviewWindow(HWND owner, const std::wstring& title, const std::wstring& pdfiumPath,
                         std::function<void(HWND, int)> onPrint, std::function<void()> onClose);

// Shows a PDF; `partial`: its first pages only, the complete file follows with another call.
void ShowPreviewDocument(HWND window, const std::wstring& pdfPath, bool partial);
// Drops the shown document and shows `text` instead.
void ShowPreviewMessage(HWND window, const std::wstring& text);
// Shows `text` while no page image is shown.
void SetPreviewStatus(HWND window, const std::wstring& text);
// The text the page view shows while no page image is shown; empty for another window.
std::wstring PreviewStatus(HWND window);

}  // namespace rovuqx::printing
