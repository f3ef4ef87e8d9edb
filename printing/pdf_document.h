#pragma once
// A PDF opened with PDFium for previewing and printing. The library is loaded at run time from an
// absolute path (the pdfium.dll beside the program) once per process; every call into it, from
// any document and any thread, is made under that library's one lock.

#include <windows.h>

#include <memory>
#include <string>

#include "printing/render_queue.h"

namespace rovuqx::printing {

class Pdfium;

// Loads and initialises the library; throws std::runtime_error (an English diagnostic text).
std::shared_ptr<Pdfium> LoadPdfium(const std::wstring& path);

class PrintPdfDocument final : public PdfPages {
 public:
  // Opens `pdfPath` with the process's library, which the first document loads from
  // `pdfiumPath`; later documents ignore their path. Throws std::runtime_error.
  PrintPdfDocument(const std::wstring& pdfiumPath, const std::wstring& pdfPath);
  // Opens `pdfPath` with a library of the caller's.
  PrintPdfDocument(std::shared_ptr<Pdfium> library, const std::wstring& pdfPath);
  ~PrintPdfDocument() override;
  PrintPdfDocument(const PrintPdfDocument&) = delete;
  PrintPdfDocument& operator=(const PrintPdfDocument&) = delete;

  int PageCount() const override;
  bool PageSize(int index, double& width, double& height) override;
  bool RenderToBuffer(int index, int pageWidth, int pageHeight, int x, int y, int width,
                      int height, void* pixels, int stride, bool printing) override;
  // Draws the page into a device context; false when the library cannot do that for this
  // document (no such entry point, or a form to draw), and the caller renders bitmaps instead.
  bool RenderToDc(int index, HDC dc, int x, int y, int width, int height);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace rovuqx::printing
