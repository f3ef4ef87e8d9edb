#pragma once
// The Windows print dialog's session for a preview: the dialog of Windows.Graphics.Printing with a
// live preview and the program's own layout options, printing the PDF as vectors through
// Direct2D. Where Windows has no print dialog to give, StartSystemPrint gives no session and the
// caller opens the program's own preview window instead.

#include <windows.h>
#include <d2d1_1.h>
#include <documenttarget.h>
#include <wincodec.h>

#include <functional>
#include <memory>
#include <string>

#include "printing/print_session.h"

namespace rovuqx::printing {

class SystemPrintPreview {
 public:
  virtual ~SystemPrintPreview() = default;
  // Hands the dialog a PDF; `complete` false: its first pages only, the whole file follows.
  virtual void Start(const std::wstring& pdfPath, bool complete) = 0;
  // Ends the session with an error (status 2 and this text for the user).
  virtual void Fail(const std::wstring& message) = 0;
  // Ends the session as cancelled (status 1).
  virtual void Cancel() = 0;
};

// The session, or null when the Windows print UI cannot be used. `onResult` may run on any thread.
std::shared_ptr<SystemPrintPreview> StartSystemPrint(HWND owner, const std::wstring& title,
                                                     const std::wstring& pdfiumPath, int initialPage,
                                                     std::function<void(SystemPrintResult)> onResult);

// Makes the print control of a print job; empty: the Direct2D device's own CreatePrintControl.
// Set by the tests, whose Direct2D has no print control.
using PrintControlFactory = std::function<HRESULT(ID2D1Device*, IWICImagingFactory*, IPrintDocumentPackageTarget*,
                                                  const D2D1_PRINT_CONTROL_PROPERTIES&, ID2D1PrintControl**)>;
void SetPrintControlFactory(PrintControlFactory factory);

}  // namespace rovuqx::printing
