/*
 * Binds PDFium at run time and draws pages of a memory-mapped PDF into a caller's buffer or a
 * device context. LoadPdfium resolves the entry points into a Pdfium record, ProcessPdfium keeps
 * one record for the process, and a document shares its record through Impl. A document is built
 * up as mapping, PDFium document and optional form environment, and Impl::Close takes these down
 * in reverse. Impl keeps one page loaded and reuses it while the same index is asked for; the
 * record's mutex guards that cached page as well as the library calls.
 */
#include "printing/pdf_document.h"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <stdexcept>

#include "printing/pdfium_api.h"

namespace rovuqx::printing {

// Documents hold this record by shared_ptr, so the module stays loaded as long as one of them can
// still call into it. Copying is barred because two destructors would shut the library down twice.
class Pdfium {
 public:
  explicit Pdfium(HMODULE module) : module(module) {}
  // Only a library that was loaded whole and initialised is ever destroyed.
  ~Pdfium() {
    if (module == nullptr) return;
    DestroyLibrary();
    ::FreeLibrary(module);
  }
  Pdfium(const Pdfium&) = delete;
  Pdfium& operator=(const Pdfium&) = delete;

  HMODULE module;
  // Not recursive: Impl::LoadPage and Impl::ClosePage expect it to be held, while Impl::Close
  // takes it itself and must be called without it.
  std::mutex lock;
  FPDF_InitLibrary_t InitLibrary = nullptr;
  FPDF_DestroyLibrary_t DestroyLibrary = nullptr;
  FPDF_LoadMemDocument64_t LoadMemDocument64 = nullptr;
  FPDF_CloseDocument_t CloseDocument = nullptr;
  FPDF_GetPageCount_t GetPageCount = nullptr;
  FPDF_GetPageSizeByIndexF_t GetPageSizeByIndexF = nullptr;
  FPDF_LoadPage_t LoadPage = nullptr;
  FPDF_ClosePage_t ClosePage = nullptr;
  FPDF_GetFormType_t GetFormType = nullptr;
  FPDFDOC_InitFormFillEnvironment_t InitFormFillEnvironment = nullptr;
  FPDFDOC_ExitFormFillEnvironment_t ExitFormFillEnvironment = nullptr;
  FORM_OnAfterLoadPage_t OnAfterLoadPage = nullptr;
  FORM_OnBeforeClosePage_t OnBeforeClosePage = nullptr;
  FPDF_FFLDraw_t FFLDraw = nullptr;
  FPDFBitmap_CreateEx_t BitmapCreateEx = nullptr;
  FPDFBitmap_Destroy_t BitmapDestroy = nullptr;
  FPDFBitmap_FillRect_t BitmapFillRect = nullptr;
  FPDF_RenderPageBitmap_t RenderPageBitmap = nullptr;
  // The one slot that may stay null after loading; RenderToDc tests it.
  FPDF_RenderPage_t RenderPage = nullptr;
};

namespace {

// Accepts "C:\x" and "\\server\share", but neither "C:x", which depends on the drive's current
// folder, nor "\x", which depends on the current drive.
bool IsAbsolute(const std::wstring& path) {
  if (path.size() >= 3 && ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z')) &&
      path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) {
    return true;
  }
  // A root name of its own: a UNC or device path.
  return path.size() >= 2 && (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/');
}

// The slot's type supplies the signature for the cast. After an exception the module is already
// freed, so the caller must not use it again.
template <class F>
void Resolve(HMODULE module, const char* name, F& slot) {
  slot = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
  if (slot == nullptr) {
    ::FreeLibrary(module);
    throw std::runtime_error(std::string("Missing PDFium API: ") + name);
  }
}

// The process's library: one-time creation, retried after a failure. The process-lifetime
// reference is never released: detached render threads may still be inside a document when
// static destruction runs, so the library stays loaded until the process is gone.
struct Instance {
  std::mutex creating;
  std::shared_ptr<Pdfium> library;
};

std::shared_ptr<Pdfium> ProcessPdfium(const std::wstring& path) {
  static Instance* const instance = new Instance;
  // Held across the whole load, so threads that open the first documents together wait for one
  // load and do not initialise twice. A load that throws leaves the pointer null, which is what
  // makes the next caller try again.
  std::lock_guard lock(instance->creating);
  if (!instance->library) instance->library = LoadPdfium(path);
  return instance->library;
}

}  // namespace

std::shared_ptr<Pdfium> LoadPdfium(const std::wstring& path) {
  if (!IsAbsolute(path)) throw std::runtime_error("PDFium requires an absolute path");
  // Dependencies are looked for in the DLL's own folder and the system folder, not in the current
  // folder or on PATH. The first of these flags needs the full path checked above.
  HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr,
                                    LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) {
    throw std::runtime_error("Cannot load the PDFium library in the install folder");
  }
  // The record owns the module only once every entry point is there; before that a failure frees
  // it here.
  auto library = std::make_shared<Pdfium>(nullptr);
  Resolve(module, "FPDF_InitLibrary", library->InitLibrary);
  Resolve(module, "FPDF_DestroyLibrary", library->DestroyLibrary);
  Resolve(module, "FPDF_LoadMemDocument64", library->LoadMemDocument64);
  Resolve(module, "FPDF_CloseDocument", library->CloseDocument);
  Resolve(module, "FPDF_GetPageCount", library->GetPageCount);
  Resolve(module, "FPDF_GetPageSizeByIndexF", library->GetPageSizeByIndexF);
  Resolve(module, "FPDF_LoadPage", library->LoadPage);
  Resolve(module, "FPDF_ClosePage", library->ClosePage);
  Resolve(module, "FPDF_GetFormType", library->GetFormType);
  Resolve(module, "FPDFDOC_InitFormFillEnvironment", library->InitFormFillEnvironment);
  Resolve(module, "FPDFDOC_ExitFormFillEnvironment", library->ExitFormFillEnvironment);
  Resolve(module, "FORM_OnAfterLoadPage", library->OnAfterLoadPage);
  Resolve(module, "FORM_OnBeforeClosePage", library->OnBeforeClosePage);
  Resolve(module, "FPDF_FFLDraw", library->FFLDraw);
  Resolve(module, "FPDFBitmap_CreateEx", library->BitmapCreateEx);
  Resolve(module, "FPDFBitmap_Destroy", library->BitmapDestroy);
  Resolve(module, "FPDFBitmap_FillRect", library->BitmapFillRect);
  Resolve(module, "FPDF_RenderPageBitmap", library->RenderPageBitmap);
  // Looked up without Resolve, because a library lacking this entry point is still usable through
  // bitmaps.
  library->RenderPage = reinterpret_cast<FPDF_RenderPage_t>(
      reinterpret_cast<void*>(::GetProcAddress(module, "FPDF_RenderPage")));

  library->module = module;
  library->InitLibrary();
  return library;
}

// State of one open document. PDFium reads from the mapped view for as long as the document is
// open, so the view must outlive it. pageIndex is -1 whenever no page is loaded.
struct PrintPdfDocument::Impl {
  std::shared_ptr<Pdfium> pdfium;
  const void* view = nullptr;
  FPDF_DOCUMENT document = nullptr;
  FPDF_FORMHANDLE form = nullptr;
  FPDF_PAGE page = nullptr;
  int pageCount = 0;
  int pageIndex = -1;
  int formType = 0;
  // Kept here and not on the constructor's stack, because PDFium holds on to the record until the
  // form environment is left.
  FPDF_FORMFILLINFO formInfo{};

  // Under the library lock.
  void ClosePage() {
    if (page == nullptr) return;
    // The form environment has to hear of the closing while the page handle is still valid.
    if (form != nullptr) pdfium->OnBeforeClosePage(page, form);
    pdfium->ClosePage(page);
    page = nullptr;
    pageIndex = -1;
  }
  bool LoadPage(int index) {
    if (index < 0 || index >= pageCount) return false;
    // Successive tiles of one page stop here and do not load it again.
    if (page != nullptr && pageIndex == index) return true;
    // The old page goes first, so after a failed load nothing is cached and the next call tries
    // afresh.
    ClosePage();
    page = pdfium->LoadPage(document, index);
    if (page == nullptr) return false;
    pageIndex = index;
    if (form != nullptr) pdfium->OnAfterLoadPage(page, form);
    return true;
  }
  void Close() {
    {
      std::lock_guard lock(pdfium->lock);
      ClosePage();
      if (form != nullptr) pdfium->ExitFormFillEnvironment(form);
      form = nullptr;
      if (document != nullptr) pdfium->CloseDocument(document);
      document = nullptr;
    }
    // Unmapped only after the document is closed. This is no library call, so it needs no lock.
    if (view != nullptr) ::UnmapViewOfFile(view);
    view = nullptr;
  }
};

namespace {

// Covers both failure values: CreateFileW returns INVALID_HANDLE_VALUE, CreateFileMappingW returns
// null.
struct Handle {
  HANDLE value;
  ~Handle() {
    if (value != nullptr && value != INVALID_HANDLE_VALUE) ::CloseHandle(value);
  }
};

}  // namespace

PrintPdfDocument::PrintPdfDocument(const std::wstring& pdfiumPath, const std::wstring& pdfPath)
    : PrintPdfDocument(ProcessPdfium(pdfiumPath), pdfPath) {}

PrintPdfDocument::PrintPdfDocument(std::shared_ptr<Pdfium> library, const std::wstring& pdfPath)
    : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  d.pdfium = std::move(library);
  std::uint64_t size = 0;
  {
    // Other readers, renames and deletion are allowed; writers are not, since a file cut short
    // under the mapping would fault the reader.
    Handle file{::CreateFileW(pdfPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)};
    if (file.value == INVALID_HANDLE_VALUE) throw std::runtime_error("Cannot open the PDF");
    LARGE_INTEGER length{};
    Handle mapping{nullptr};
    // An empty file cannot be mapped, so it skips the mapping and ends in the error below.
    if (::GetFileSizeEx(file.value, &length) && length.QuadPart > 0) {
      size = static_cast<std::uint64_t>(length.QuadPart);
      mapping.value = ::CreateFileMappingW(file.value, nullptr, PAGE_READONLY, 0, 0, nullptr);
    }
    if (mapping.value == nullptr) throw std::runtime_error("Cannot map the PDF");
    // The view keeps the mapping alive after both handles close at the end of this block.
    d.view = ::MapViewOfFile(mapping.value, FILE_MAP_READ, 0, 0, 0);
    if (d.view == nullptr) throw std::runtime_error("Cannot read the PDF");
  }
  // The failure is only noted under the lock, because Close takes the same mutex and would block
  // on it.
  const char* failure = nullptr;
  {
    std::lock_guard lock(d.pdfium->lock);
    d.document = d.pdfium->LoadMemDocument64(d.view, static_cast<size_t>(size), nullptr);
    if (d.document == nullptr) {
      failure = "PDF is invalid or password protected";
    } else if ((d.pageCount = d.pdfium->GetPageCount(d.document)) < 1) {
      // A form type of 0 means no form: form stays null, and the later form calls are skipped on
      // that test.
      failure = "PDF contains no printable pages";
    } else if ((d.formType = d.pdfium->GetFormType(d.document)) != 0) {
      d.formInfo.version = 1;
      d.form = d.pdfium->InitFormFillEnvironment(d.document, &d.formInfo);
      if (d.form == nullptr) failure = "Cannot read the PDF form";
    }
  }
  if (failure != nullptr) {
    // A constructor that throws gets no destructor call, so the document and the view are released
    // here.
    d.Close();
    throw std::runtime_error(failure);
  }
}

PrintPdfDocument::~PrintPdfDocument() { impl_->Close(); }

int PrintPdfDocument::PageCount() const { return impl_->pageCount; }

bool PrintPdfDocument::PageSize(int index, double& width, double& height) {
  Impl& d = *impl_;
  std::lock_guard lock(d.pdfium->lock);
  if (index < 0 || index >= d.pageCount) return false;
  FS_SIZEF size{};
  if (!d.pdfium->GetPageSizeByIndexF(d.document, index, &size)) return false;
  // Refuses infinite, NaN, zero and negative sizes. The caller's variables are written only on
  // success.
  if (!std::isfinite(size.width) || !std::isfinite(size.height) || !(size.width > 0) ||
      !(size.height > 0)) {
    return false;
  }
  width = size.width;
  height = size.height;
  return true;
}

bool PrintPdfDocument::RenderToBuffer(int index, int pageWidth, int pageHeight, int x, int y,
                                      int width, int height, void* pixels, int stride,
                                      bool printing) {
  // 536870911 is the largest width whose four bytes per pixel still fit an int (2147483644). It is
  // tested before the multiplication in the stride check, which therefore cannot overflow.
  if (pixels == nullptr || pageWidth < 1 || pageHeight < 1 || x < 0 || y < 0 || width < 1 ||
      height < 1 || width > 536870911 || stride < 4 * width) {
    return false;
  }
  Impl& d = *impl_;
  std::lock_guard lock(d.pdfium->lock);
  if (!d.LoadPage(index)) return false;
  FPDF_BITMAP bitmap = d.pdfium->BitmapCreateEx(width, height, kFpdfBitmapBgra, pixels, stride);
  if (bitmap == nullptr) return false;
  // A PDF page brings no background of its own, so without the opaque white fill the buffer's old
  // content would show through.
  d.pdfium->BitmapFillRect(bitmap, 0, 0, width, height, 0xFFFFFFFF);
  const int flags = kFpdfAnnot | (printing ? kFpdfPrinting : 0);
  // The page is laid out at its full size and shifted so that its pixel (x, y) falls on the
  // bitmap's corner: a tile starting at y = 1000 is drawn with a start of -1000.
  d.pdfium->RenderPageBitmap(bitmap, d.page, -x, -y, pageWidth, pageHeight, 0, flags);
  // Form fields are drawn by a separate call, with the same shift and size so that they line up
  // with the page.
  if (d.form != nullptr) {
    d.pdfium->FFLDraw(d.form, bitmap, d.page, -x, -y, pageWidth, pageHeight, 0, flags);
  }
  // Frees only the bitmap object; the pixels stay the caller's.
  d.pdfium->BitmapDestroy(bitmap);
  return true;
}

bool PrintPdfDocument::RenderToDc(int index, HDC dc, int x, int y, int width, int height) {
  Impl& d = *impl_;
  std::lock_guard lock(d.pdfium->lock);
  // A form is refused because this path makes no form drawing call and its fields would be
  // missing. Nothing has been drawn when false is returned, so the caller can still use bitmaps
  // for the page.
  if (dc == nullptr || width <= 0 || height <= 0 || d.formType != 0 || d.pdfium->RenderPage == nullptr) {
    return false;
  }
  if (!d.LoadPage(index)) return false;
  d.pdfium->RenderPage(dc, d.page, x, y, width, height, 0, kFpdfAnnot | kFpdfPrinting);
  return true;
}

}  // namespace rovuqx::printing
