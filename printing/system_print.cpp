#include "printing/system_print.h"

namespace rovuqx::printing {

std::shared_ptr<SystemPrintPreview> StartSystemPrint(HWND, const std::wstring&, const std::wstring&, int,
                                                     std::function<void(SystemPrintResult)>) {
  return nullptr;
}

}  // namespace rovuqx::printing
