#pragma once
// The Windows print dialog's session for a preview. Its Windows Runtime glue (print manager, PDF
// renderer, Direct3D and Direct2D) needs headers this toolchain does not have, so this build has
// no such session: StartSystemPrint gives none and every preview opens the program's own preview
// window instead.

#include <windows.h>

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

}  // namespace rovuqx::printing
