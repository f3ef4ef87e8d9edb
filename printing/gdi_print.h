#pragma once
// Classic printing from the own preview window: the common print dialog picks printer, copies and
// pages; a worker thread prints the pages into the printer's device context (PrintPagesGdi) while a
// small modal progress window runs a nested message loop and lets the user cancel.

#include <windows.h>

// The extended print dialog is declared only where COM is.
#include <objbase.h>
#include <commdlg.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "printing/gdi_pages.h"

namespace rovuqx::printing {

// A device context as a print target: the document and page calls, the viewport, the device
// drawing of the PDF library and one-to-one bitmap tiles.
class DcPrintTarget : public GdiPrintTarget {
 public:
  explicit DcPrintTarget(HDC dc) : dc_(dc) {}
  Caps Capabilities() override;
  int StartDoc(const std::wstring& name, const std::wstring& output) override;
  int StartPage() override;
  int EndPage() override;
  int EndDoc() override;
  void AbortDoc() override;
  bool OffsetViewport(int dx, int dy, Point& previous) override;
  bool SetViewport(Point origin) override;
  bool RenderPage(PdfPages& pdf, int index, int width, int height) override;
  bool StretchTile(int x, int y, int width, int height, const std::uint32_t* pixels) override;
  void ClearLastError() override;
  std::uint32_t LastError() override;
  std::wstring SystemText(std::uint32_t code) override;

 protected:
  HDC dc_;
};

// What the print dialog returned. The device context and the two handles become the caller's.
struct PrintDialogOutcome {
  HRESULT result = S_OK;
  DWORD action = PD_RESULT_CANCEL;
  HDC dc = nullptr;
  HGLOBAL devMode = nullptr;
  HGLOBAL devNames = nullptr;
  DWORD flags = 0;
  std::vector<PRINTPAGERANGE> ranges;  // as many as the dialog filled
};

// PrintDlgExW for pages 1 .. pageCount.
PrintDialogOutcome RunPrintDialog(HWND owner, int pageCount);

// Where a print job gets its dialog and its target; tests print without a printer.
struct GdiPrintSeams {
  std::function<PrintDialogOutcome(HWND owner, int pageCount)> dialog = RunPrintDialog;
  std::function<std::unique_ptr<GdiPrintTarget>(HDC)> target = [](HDC dc) {
    return std::make_unique<DcPrintTarget>(dc);
  };
};

// The whole print job of the preview's print command, on the UI thread.
SystemPrintResult ShowGdiPrintDialog(HWND owner, const std::wstring& pdfPath,
                                     const std::wstring& pdfiumPath, const std::wstring& title,
                                     int currentPage, const GdiPrintSeams& seams = {});

// Shows the progress window and pumps messages until the worker has printed the pages.
SystemPrintResult PrintProgressWindow(HWND owner, PdfPages& document, GdiPrintTarget& target,
                                      const std::wstring& title, const PageRanges& ranges,
                                      const std::wstring& output);

// The preview window's print callback: prints, and shows a failure over the preview window.
void PrintFromPreview(HWND previewWindow, int page, const std::wstring& pdfPath,
                      const std::wstring& pdfiumPath, const std::wstring& title);

// True while a print job runs its nested message loop on this process's UI thread. The main
// window refuses to close, and the update handshake to start, meanwhile: either would destroy
// the preview window that owns the job.
bool GdiPrintInProgress();

}  // namespace rovuqx::printing
