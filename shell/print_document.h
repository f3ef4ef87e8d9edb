// Print documents: one print page of the worker runtime loaded in a hidden second web view of the
// main window (created from the main window's WebView2 environment) and turned into a PDF once
// the page reports that it is laid out ("print-ready", or "print-ready-long" for a long preview;
// "print-error" fails it). An export uses the web view's own print-to-PDF (A4, 20 mm margins,
// backgrounds, no header or footer); a preview streams the PDF through the DevTools protocol
// (printing/layout_job.h). Only messages from the exact URL the view was sent to count.
//
// The first result wins: it is posted to the main window as WM_PRINT_DOCUMENT_DONE, where the web
// view is closed and the completion runs once. When that post fails the same finish runs at once,
// with a failure, so that no caller waits for ever. A page that posts neither ready nor error
// within PrintDocumentHooks::ready_timeout_ms fails with kPrintPageTimeout.
//
// Everything runs on the UI thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "printing/layout_job.h"

namespace rovuqx::shell {

enum class PrintMode : std::uint8_t { kExport = 0, kPreview = 1 };

// The completion: `failure` is a sentence for the user when the program knows why it failed
// (the time-out), else empty.
using PrintDone = std::function<void(bool ok, const std::wstring& failure)>;

inline constexpr wchar_t kPrintPageTimeout[] = L"打印页面长时间没有完成排版，已停止生成。请检查文稿图片与字体后重试。";

struct PrintDocument;

// What a print document takes from the system; tests replace members.
struct PrintDocumentHooks {
  // Posts a message to the main window. Default: PostMessageW.
  std::function<bool(HWND window, UINT message, WPARAM wparam, LPARAM lparam)> post;
  // A one-shot timer on the UI thread; the result cancels it. Default: a thread timer.
  std::function<std::function<void()>(UINT delay_ms, std::function<void()> fire)> timer;
  UINT ready_timeout_ms = 120000;
};
PrintDocumentHooks& PrintHooks();

// Null, with `onDone(false)` already run, without a WebView2 environment; otherwise the document,
// whose view is being created.
std::shared_ptr<PrintDocument> StartPrintDocument(HWND window, const std::wstring& url, const std::wstring& pdfPath,
                                                  PrintMode mode, PrintDone onDone,
                                                  printing::LayoutJob::FirstPage onFirstPage = {});

// Posts the completion once; later calls do nothing.
void PostPrintDocumentFinished(const std::shared_ptr<PrintDocument>& document, bool ok);

// The preview session's stop: cancels a running layout job (which then reports false), or ends
// the document with false.
void CancelPrintDocument(const std::shared_ptr<PrintDocument>& document);

bool PrintDocumentFinished(const PrintDocument& document);

// WM_PRINT_DOCUMENT_DONE: closes the view and runs the completion; frees the payload.
void OnPrintDocumentDone(HWND window, LPARAM payload);

}  // namespace rovuqx::shell
