#pragma once
// The few declarations of the PDFium C interface that the binding uses: opaque handles, the
// signatures of the entry points it resolves at run time, and the form-fill record of version 1.
// The stub library of the tests implements the same signatures.

#include <windows.h>

#include <cstddef>

extern "C" {

using FPDF_DOCUMENT = struct fpdf_document_t__*;
using FPDF_PAGE = struct fpdf_page_t__*;
using FPDF_BITMAP = struct fpdf_bitmap_t__*;
using FPDF_FORMHANDLE = struct fpdf_form_handle_t__*;
using FPDF_BOOL = int;
using FPDF_DWORD = unsigned long;

struct FS_SIZEF {
  float width;
  float height;
};

// Version 1 of the form-fill environment's record: the version, the host's callbacks and the
// JavaScript platform. The binding installs no callback, so every slot is only ever null here.
struct FPDF_FORMFILLINFO {
  int version;
  void* Release;
  void* FFI_Invalidate;
  void* FFI_OutputSelectedRect;
  void* FFI_SetCursor;
  void* FFI_SetTimer;
  void* FFI_KillTimer;
  void* FFI_GetLocalTime;
  void* FFI_OnChange;
  void* FFI_GetPage;
  void* FFI_GetCurrentPage;
  void* FFI_GetRotation;
  void* FFI_ExecuteNamedAction;
  void* FFI_SetTextFieldFocus;
  void* FFI_DoURIAction;
  void* FFI_DoGoToAction;
  void* m_pJsPlatform;
};

using FPDF_InitLibrary_t = void (*)();
using FPDF_DestroyLibrary_t = void (*)();
using FPDF_LoadMemDocument64_t = FPDF_DOCUMENT (*)(const void* data, size_t size, const char* password);
using FPDF_CloseDocument_t = void (*)(FPDF_DOCUMENT);
using FPDF_GetPageCount_t = int (*)(FPDF_DOCUMENT);
using FPDF_GetPageSizeByIndexF_t = FPDF_BOOL (*)(FPDF_DOCUMENT, int index, FS_SIZEF* size);
using FPDF_LoadPage_t = FPDF_PAGE (*)(FPDF_DOCUMENT, int index);
using FPDF_ClosePage_t = void (*)(FPDF_PAGE);
using FPDF_GetFormType_t = int (*)(FPDF_DOCUMENT);
using FPDFDOC_InitFormFillEnvironment_t = FPDF_FORMHANDLE (*)(FPDF_DOCUMENT, FPDF_FORMFILLINFO*);
using FPDFDOC_ExitFormFillEnvironment_t = void (*)(FPDF_FORMHANDLE);
using FORM_OnAfterLoadPage_t = void (*)(FPDF_PAGE, FPDF_FORMHANDLE);
using FORM_OnBeforeClosePage_t = void (*)(FPDF_PAGE, FPDF_FORMHANDLE);
using FPDF_FFLDraw_t = void (*)(FPDF_FORMHANDLE, FPDF_BITMAP, FPDF_PAGE, int startX, int startY,
                                int sizeX, int sizeY, int rotate, int flags);
using FPDFBitmap_CreateEx_t = FPDF_BITMAP (*)(int width, int height, int format, void* firstScan,
                                              int stride);
using FPDFBitmap_Destroy_t = void (*)(FPDF_BITMAP);
using FPDFBitmap_FillRect_t = FPDF_BOOL (*)(FPDF_BITMAP, int left, int top, int width, int height,
                                            FPDF_DWORD color);
using FPDF_RenderPageBitmap_t = void (*)(FPDF_BITMAP, FPDF_PAGE, int startX, int startY, int sizeX,
                                         int sizeY, int rotate, int flags);
using FPDF_RenderPage_t = void (*)(HDC, FPDF_PAGE, int startX, int startY, int sizeX, int sizeY,
                                   int rotate, int flags);

}  // extern "C"

inline constexpr int kFpdfAnnot = 0x01;
inline constexpr int kFpdfPrinting = 0x800;
inline constexpr int kFpdfBitmapBgra = 4;
