// A stand-in for the PDF library with the same C entry points, for the binding's tests. It reads
// only the simple PDFs that the tests write: pages with /MediaBox and /Rotate, a content stream of
// "r g b rg" and "x y w h re f" operators, and for a document with /AcroForm every widget's /Rect
// drawn as a form field in a fixed colour. Built as pdfium.dll, and again without FPDF_FFLDraw
// (STUB_NO_FFLDRAW) or without FPDF_RenderPage (STUB_NO_RENDER_PAGE).
//
// StubEvents() lists what it was asked to do ("init", "load 2", "close 2", ...); a call that
// arrives while another one is still inside the library adds "overlap".
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "printing/pdfium_api.h"

#define STUB_EXPORT extern "C" __declspec(dllexport)

namespace {

// x and y are the lower-left corner in page space, where y grows upwards. bgra is the integer
// 0xAARRGGBB, which lies in little-endian memory as the bytes B, G, R, A.
struct Rect {
  double x, y, w, h;
  std::uint32_t bgra;
};

// The box is kept as two corners, so a /MediaBox that does not start at 0 0 still maps correctly.
// Parse brings rotate into 0..359, and only 90, 180 and 270 have an effect.
struct Page {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int rotate = 0;
  std::vector<Rect> rects;
};

// Widgets belong to the document and carry no page number, so FPDF_FFLDraw paints the whole list
// on whichever page it is given.
struct Document {
  std::vector<Page> pages;
  std::vector<Rect> widgets;
  bool form = false;
};

// pixels is the caller's buffer and is never freed here; FPDFBitmap_Destroy deletes this small
// struct alone. stride counts bytes.
struct Bitmap {
  int width, height, stride;
  unsigned char* pixels;
};

std::mutex log_mutex;
std::string events;
// The number of Enter objects now alive; 0 means that no guarded call is running.
std::atomic<int> inside{0};

void Log(const std::string& event) {
  std::lock_guard lock(log_mutex);
  events += event;
  events += ' ';
}

// Marks a call as inside the library for its whole duration.
struct Enter {
  // fetch_add returns the count before the increment, so a second thread that arrives during a
  // call sees 1 and logs "overlap". The Sleep(0) offers the rest of the time slice while the count
  // is raised, which gives such a thread a chance to show up. A nested Enter on one thread would
  // log it too, so guarded entry points must not call each other.
  Enter() {
    if (inside.fetch_add(1) != 0) Log("overlap");
    ::Sleep(0);
  }
  ~Enter() { inside.fetch_sub(1); }
};

// Collects up to count numbers from the 200 characters after at, stepping over whatever does not
// start a number: " [0 0 595 842]" gives 0, 0, 595, 842. The result is shorter when the text runs
// out, so callers check its size. The copy supplies the terminating zero that strtod needs and a
// string_view lacks.
std::vector<double> Numbers(std::string_view text, std::size_t at, int count) {
  std::vector<double> values;
  std::string rest(text.substr(at, 200));
  const char* p = rest.c_str();
  while (static_cast<int>(values.size()) < count && *p != 0) {
    char* end = nullptr;
    const double value = std::strtod(p, &end);
    if (end == p) {
      ++p;
      continue;
    }
    values.push_back(value);
    p = end;
  }
  return values;
}

// The newline in the search keeps object 1 from matching inside "11 0 obj". The result is a view
// into text, empty when there is no such object and running to the end of text when "endobj" is
// missing.
std::string_view Object(std::string_view text, int number) {
  const std::string head = "\n" + std::to_string(number) + " 0 obj";
  const auto at = text.find(head);
  if (at == std::string_view::npos) return {};
  const auto end = text.find("endobj", at);
  return text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
}

// Maps components of 0..1 to bytes with rounding: 1 becomes 255.5 and is cut to 255, 0.2 becomes
// 51. "1 0 0 rg" therefore yields 0xFFFF0000.
std::uint32_t Colour(double r, double g, double b) {
  auto c = [](double v) { return static_cast<std::uint32_t>(v * 255 + 0.5) & 0xFF; };
  return 0xFF000000u | (c(r) << 16) | (c(g) << 8) | c(b);
}

// A small postfix interpreter: numbers pile up on the stack until an operator uses them. "1 0 0 rg
// 0 0 100 50 re f" appends one red rectangle. Rectangles wait in pending until "f", so a path that
// is never filled leaves nothing behind.
void ReadContent(std::string_view stream, std::vector<Rect>& rects) {
  std::vector<double> stack;
  std::uint32_t colour = 0xFF000000u;
  std::vector<Rect> pending;
  std::string text(stream);
  const char* p = text.c_str();
  while (*p != 0) {
    while (*p == ' ' || *p == '\n' || *p == '\r') ++p;
    if (*p == 0) break;
    char* end = nullptr;
    const double value = std::strtod(p, &end);
    // strtod moves end only if it read a number; otherwise the token is taken as an operator.
    if (end != p) {
      stack.push_back(value);
      p = end;
      continue;
    }
    std::string op;
    while (*p != 0 && *p != ' ' && *p != '\n' && *p != '\r') op += *p++;
    // Operands are counted from the top of the stack, so surplus earlier ones do no harm, and an
    // operator with too few is skipped.
    if (op == "rg" && stack.size() >= 3) {
      colour = Colour(stack[stack.size() - 3], stack[stack.size() - 2], stack.back());
    } else if (op == "re" && stack.size() >= 4) {
      const auto n = stack.size();
      // The rectangle takes the colour in force at this moment, so "rg" has to come before "re".
      pending.push_back({stack[n - 4], stack[n - 3], stack[n - 2], stack[n - 1], colour});
    } else if (op == "f") {
      rects.insert(rects.end(), pending.begin(), pending.end());
      pending.clear();
    }
    // Cleared after unknown operators too, so their operands cannot leak into the next one.
    stack.clear();
  }
}

// Returns a new Document that FPDF_CloseDocument deletes, or nullptr without the "%PDF-" header or
// with /Encrypt anywhere in the text. Pages are numbered in the order in which their objects stand
// in the text; the page tree is not followed. As each search starts at the /Type or /Subtype
// entry, the other keys of an object must come after it.
Document* Parse(std::string_view text) {
  if (text.substr(0, 5) != "%PDF-" || text.find("/Encrypt") != std::string_view::npos) return nullptr;
  auto* document = new Document;
  document->form = text.find("/AcroForm") != std::string_view::npos;
  for (std::size_t at = text.find("/Type /Page"); at != std::string_view::npos;
       at = text.find("/Type /Page", at + 1)) {
    const auto end = text.find("endobj", at);
    const std::string_view object = text.substr(at, end - at);
    // "/Type /Page" has 11 characters, so character 11 is the "s" of "/Type /Pages".
    if (object.substr(11, 1) == "s") continue;  // the page tree
    Page page;
    if (const auto box = object.find("/MediaBox"); box != std::string_view::npos) {
      const auto v = Numbers(object, box + 9, 4);
      // This assigns the whole page and resets its rotation and rectangles, so it must run before
      // those two are read.
      if (v.size() == 4) page = {v[0], v[1], v[2], v[3], 0, {}};
    }
    if (const auto rotate = object.find("/Rotate"); rotate != std::string_view::npos) {
      const auto v = Numbers(object, rotate + 7, 1);
      // Brings negative and large angles into range: -90 becomes 270 and 450 becomes 90.
      if (!v.empty()) page.rotate = ((static_cast<int>(v[0]) % 360) + 360) % 360;
    }
    if (const auto contents = object.find("/Contents"); contents != std::string_view::npos) {
      // In "/Contents 5 0 R" the first number is the object number, which is all that Object
      // needs.
      const auto v = Numbers(object, contents + 9, 1);
      const std::string_view stream = v.empty() ? std::string_view() : Object(text, static_cast<int>(v[0]));
      const auto from = stream.find("stream");
      const auto to = stream.find("endstream");
      if (from != std::string_view::npos && to != std::string_view::npos) {
        ReadContent(stream.substr(from + 6, to - from - 6), page.rects);
      }
    }
    document->pages.push_back(page);
  }
  for (std::size_t at = text.find("/Subtype /Widget"); at != std::string_view::npos;
       at = text.find("/Subtype /Widget", at + 1)) {
    const auto rect = text.find("/Rect", at);
    const auto v = Numbers(text, rect + 5, 4);
    // /Rect holds two corners while Rect holds a size: [10 20 60 40] becomes x 10, y 20, width 50,
    // height 20.
    if (v.size() == 4) document->widgets.push_back({v[0], v[1], v[2] - v[0], v[3] - v[1], 0xFF3366CCu});
  }
  return document;
}

// A rectangle in page space as device pixels of the page laid out at (sx, sy, w, h).
RECT DeviceRect(const Page& page, const Rect& r, int sx, int sy, int w, int h) {
  // Both must be non-zero, because map divides by them.
  const double pw = page.x1 - page.x0, ph = page.y1 - page.y0;
  // u and v are fractions of the unrotated page from its left and bottom edges; a and b are
  // fractions of the output from its left and top. With a rotation of 90 the lower-left corner (u
  // 0, v 0) lands at the top left (a 0, b 0), a clockwise turn.
  auto map = [&](double px, double py, double& dx, double& dy) {
    const double u = (px - page.x0) / pw, v = (py - page.y0) / ph;
    double a = u, b = 1 - v;
    switch (page.rotate) {
      case 90: a = v; b = u; break;
      case 180: a = 1 - u; b = v; break;
      case 270: a = 1 - v; b = 1 - u; break;
      default: break;
    }
    dx = sx + a * w;
    dy = sy + b * h;
  };
  double ax, ay, bx, by;
  // Two opposite corners are enough, since quarter turns keep the sides parallel to the axes. On a
  // 200 x 100 page drawn at that size, the rectangle 0 0 100 50 maps to (0, 100) and (100, 50),
  // which sorts to {0, 50, 100, 100}.
  map(r.x, r.y, ax, ay);
  map(r.x + r.w, r.y + r.h, bx, by);
  // The cast cuts towards zero, so half is added away from zero: 2.5 becomes 3 and -2.5 becomes
  // -3.
  auto round = [](double v) { return static_cast<LONG>(v < 0 ? v - 0.5 : v + 0.5); };
  return {round(std::min(ax, bx)), round(std::min(ay, by)), round(std::max(ax, bx)), round(std::max(ay, by))};
}

// Clips to the bitmap, with right and bottom exclusive, so a rectangle wholly outside writes
// nothing. Pixels are overwritten, not blended. Rows are found through the byte stride, and
// padding behind a row stays untouched.
void Fill(Bitmap* bitmap, RECT r, std::uint32_t bgra) {
  const LONG left = std::max<LONG>(0, r.left), top = std::max<LONG>(0, r.top);
  const LONG right = std::min<LONG>(bitmap->width, r.right), bottom = std::min<LONG>(bitmap->height, r.bottom);
  for (LONG y = top; y < bottom; ++y) {
    auto* row = reinterpret_cast<std::uint32_t*>(bitmap->pixels + static_cast<std::size_t>(y) * bitmap->stride);
    for (LONG x = left; x < right; ++x) row[x] = bgra;
  }
}

// document is borrowed: rendering reads the page through it, so the document has to outlive the
// use of its page handles.
struct PageHandle {
  Document* document;
  int index;
};

}  // namespace

// The copy lets the caller read the text after the lock is released. The pointer serves until the
// next call, which overwrites the same string.
STUB_EXPORT const char* StubEvents() {
  static std::string copy;
  std::lock_guard lock(log_mutex);
  copy = events;
  return copy.c_str();
}

STUB_EXPORT void StubClearEvents() {
  std::lock_guard lock(log_mutex);
  events.clear();
}

// Neither of these takes an Enter, so they are not part of the overlap check; the same goes for
// the two FORM_ hooks below.
STUB_EXPORT void FPDF_InitLibrary() { Log("init"); }
STUB_EXPORT void FPDF_DestroyLibrary() { Log("destroy"); }

STUB_EXPORT FPDF_DOCUMENT FPDF_LoadMemDocument64(const void* data, size_t size, const char*) {
  Enter enter;
  // The bytes are read in place, as the real library does: the caller keeps them mapped.
  return reinterpret_cast<FPDF_DOCUMENT>(Parse({static_cast<const char*>(data), size}));
}

STUB_EXPORT void FPDF_CloseDocument(FPDF_DOCUMENT document) {
  Enter enter;
  Log("close-document");
  delete reinterpret_cast<Document*>(document);
}

STUB_EXPORT int FPDF_GetPageCount(FPDF_DOCUMENT document) {
  Enter enter;
  return static_cast<int>(reinterpret_cast<Document*>(document)->pages.size());
}

STUB_EXPORT FPDF_BOOL FPDF_GetPageSizeByIndexF(FPDF_DOCUMENT handle, int index, FS_SIZEF* size) {
  Enter enter;
  auto* document = reinterpret_cast<Document*>(handle);
  // Rejected before size is written, so the caller's values survive a bad index.
  if (index < 0 || index >= static_cast<int>(document->pages.size())) return 0;
  const Page& page = document->pages[index];
  const double w = page.x1 - page.x0, h = page.y1 - page.y0;
  // A quarter turn swaps the sides: a 200 x 100 box with /Rotate 90 is reported as 100 x 200.
  const bool turned = page.rotate == 90 || page.rotate == 270;
  size->width = static_cast<float>(turned ? h : w);
  size->height = static_cast<float>(turned ? w : h);
  return 1;
}

// Each successful call allocates a handle that FPDF_ClosePage must delete. A bad index returns
// nullptr and logs nothing.
STUB_EXPORT FPDF_PAGE FPDF_LoadPage(FPDF_DOCUMENT handle, int index) {
  Enter enter;
  auto* document = reinterpret_cast<Document*>(handle);
  if (index < 0 || index >= static_cast<int>(document->pages.size())) return nullptr;
  Log("load " + std::to_string(index));
  return reinterpret_cast<FPDF_PAGE>(new PageHandle{document, index});
}

STUB_EXPORT void FPDF_ClosePage(FPDF_PAGE handle) {
  Enter enter;
  auto* page = reinterpret_cast<PageHandle*>(handle);
  Log("close " + std::to_string(page->index));
  delete page;
}

STUB_EXPORT int FPDF_GetFormType(FPDF_DOCUMENT handle) {
  Enter enter;
  return reinterpret_cast<Document*>(handle)->form ? 1 : 0;
}

// The form handle is the document pointer itself. Nothing is allocated, so leaving the form
// environment frees nothing and the document still has to be closed separately.
STUB_EXPORT FPDF_FORMHANDLE FPDFDOC_InitFormFillEnvironment(FPDF_DOCUMENT document, FPDF_FORMFILLINFO* info) {
  Enter enter;
  if (info == nullptr || info->version != 1 || info->m_pJsPlatform != nullptr) return nullptr;
  Log("form");
  return reinterpret_cast<FPDF_FORMHANDLE>(document);
}

STUB_EXPORT void FPDFDOC_ExitFormFillEnvironment(FPDF_FORMHANDLE) {
  Enter enter;
  Log("exit-form");
}
STUB_EXPORT void FORM_OnAfterLoadPage(FPDF_PAGE, FPDF_FORMHANDLE) { Log("form-load"); }
STUB_EXPORT void FORM_OnBeforeClosePage(FPDF_PAGE, FPDF_FORMHANDLE) { Log("form-close"); }

STUB_EXPORT FPDF_BITMAP FPDFBitmap_CreateEx(int width, int height, int format, void* first, int stride) {
  Enter enter;
  // A row needs at least 4 bytes per pixel, so a width of 2 requires a stride of 8 or more.
  if (format != kFpdfBitmapBgra || first == nullptr || stride < 4 * width) return nullptr;
  return reinterpret_cast<FPDF_BITMAP>(new Bitmap{width, height, stride, static_cast<unsigned char*>(first)});
}

STUB_EXPORT void FPDFBitmap_Destroy(FPDF_BITMAP bitmap) {
  Enter enter;
  delete reinterpret_cast<Bitmap*>(bitmap);
}

STUB_EXPORT FPDF_BOOL FPDFBitmap_FillRect(FPDF_BITMAP handle, int left, int top, int width, int height,
                                          FPDF_DWORD colour) {
  Enter enter;
  Fill(reinterpret_cast<Bitmap*>(handle), {left, top, left + width, top + height}, colour);
  return 1;
}

STUB_EXPORT void FPDF_RenderPageBitmap(FPDF_BITMAP handle, FPDF_PAGE page_handle, int sx, int sy, int w,
                                       int h, int rotate, int flags) {
  Enter enter;
  auto* page = reinterpret_cast<PageHandle*>(page_handle);
  Log("render " + std::to_string(page->index) + (flags & kFpdfPrinting ? " printing" : ""));
  // The call is logged before this return, so a non-zero extra rotation shows up as an event with
  // no page content drawn. The page's own /Rotate is handled in DeviceRect.
  if (rotate != 0) return;
  const Page& p = page->document->pages[page->index];
  // A negative sx or sy moves the page left or up, so that the bitmap shows a later part of it;
  // Fill cuts off the rest. Later rectangles cover earlier ones.
  for (const Rect& r : p.rects) Fill(reinterpret_cast<Bitmap*>(handle), DeviceRect(p, r, sx, sy, w, h), r.bgra);
}

#ifndef STUB_NO_FFLDRAW
STUB_EXPORT void FPDF_FFLDraw(FPDF_FORMHANDLE, FPDF_BITMAP handle, FPDF_PAGE page_handle, int sx, int sy,
                              int w, int h, int, int) {
  Enter enter;
  auto* page = reinterpret_cast<PageHandle*>(page_handle);
  const Page& p = page->document->pages[page->index];
  for (const Rect& r : page->document->widgets) {
    Fill(reinterpret_cast<Bitmap*>(handle), DeviceRect(p, r, sx, sy, w, h), r.bgra);
  }
}
#endif

#ifndef STUB_NO_RENDER_PAGE
STUB_EXPORT void FPDF_RenderPage(HDC dc, FPDF_PAGE page_handle, int sx, int sy, int w, int h, int, int) {
  Enter enter;
  auto* page = reinterpret_cast<PageHandle*>(page_handle);
  Log("render-dc " + std::to_string(page->index));
  const Page& p = page->document->pages[page->index];
  RECT whole{sx, sy, sx + w, sy + h};
  ::FillRect(dc, &whole, static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH)));
  for (const Rect& r : p.rects) {
    const RECT device = DeviceRect(p, r, sx, sy, w, h);
    // RGB() packs red into the low byte, the reverse of bgra, so the channels are taken apart
    // first. The brush is deleted in each round, or every rectangle would leak a GDI object.
    HBRUSH brush = ::CreateSolidBrush(RGB((r.bgra >> 16) & 0xFF, (r.bgra >> 8) & 0xFF, r.bgra & 0xFF));
    ::FillRect(dc, &device, brush);
    ::DeleteObject(brush);
  }
}
#endif
