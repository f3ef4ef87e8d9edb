// Preview sessions: the page opens one with "preview-begin\t<id>[\t<page>]", names the document
// with "preview\t<id>\t<kind>\t<url>" ("pdf": <temp>\RovuQX-print-<id>\document.pdf is there
// already; "markdown": it is rendered from its print page, print_document.h) or reports a problem
// with "preview-error\t<id>\t<message>". The Windows print dialog is asked first; without it the
// program's own preview window shows the PDF and prints it through GDI.
//
// One session at a time (ShellGlobals::currentPreview). The page hears of each accepted session
// exactly once through RovuPrint.nativeFinished(id, true), and only after any rendering of it has
// stopped; a refused request gets nativeFinished(id, false) at once; a rendered "markdown"
// document first gets nativeReady(id).
//
// Everything runs on the UI thread except OnSystemPrintResult, which only posts.
#pragma once

#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "printing/print_session.h"
#include "printing/system_print.h"
#include "shell/print_document.h"

namespace rovuqx::shell {

struct PreviewSession {
  HWND previewWindow = nullptr;
  std::shared_ptr<printing::SystemPrintPreview> systemPrint;
  std::wstring id;
  std::wstring title;
  std::wstring pdfPath;
  std::wstring pdfiumPath;
  std::weak_ptr<PrintDocument> document;
  bool received = false;
  bool rendering = false;
  bool ended = false;
  bool notified = false;
};

// The payload of WM_SYSTEM_PRINT_RESULT.
struct PrintResultMessage {
  std::weak_ptr<PreviewSession> session;
  printing::SystemPrintResult result;
};

inline constexpr wchar_t kRenderFailed[] = L"未能生成打印页面，请检查文稿图片与字体后重试。";

// WM_PREVIEW_REQUEST's fields.
void HandlePreviewMessage(HWND window, const std::vector<std::wstring>& fields);

// The system print session's result, from any thread: posted as WM_SYSTEM_PRINT_RESULT.
void OnSystemPrintResult(HWND window, std::weak_ptr<PreviewSession> session, printing::SystemPrintResult result);
// WM_SYSTEM_PRINT_RESULT on the UI thread; frees the payload.
void OnSystemPrintResultMessage(HWND window, LPARAM payload);

void NotifyPreviewReady(const std::shared_ptr<PreviewSession>& session, bool ok, const std::wstring& failure);
void ShowFirstPage(const std::shared_ptr<PreviewSession>& session, const std::wstring& path);
void EndPreviewSession(const std::shared_ptr<PreviewSession>& session);
void ClosePreviewSession(const std::shared_ptr<PreviewSession>& session);

}  // namespace rovuqx::shell
