// The simple PDFs that the stub PDF library of the tests reads, and where its builds lie.
#pragma once

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace rovuqx::printing::testing {

struct StubPage {
  double width = 200, height = 100;  // the media box, in points
  int rotate = 0;
  std::string content = {};  // e.g. "1 0 0 rg 0 0 100 50 re f"
};

inline std::string StubPdf(const std::vector<StubPage>& pages, bool form = false) {
  std::string text = "%PDF-1.7\n1 0 obj << /Type /Catalog /Pages 2 0 R";
  if (form) text += " /AcroForm << /Fields [] >>";
  text += " >> endobj\n2 0 obj << /Type /Pages /Count " + std::to_string(pages.size()) + " >> endobj\n";
  int number = 3;
  for (const StubPage& page : pages) {
    text += std::to_string(number) + " 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 " +
            std::to_string(page.width) + " " + std::to_string(page.height) + "] /Rotate " +
            std::to_string(page.rotate) + " /Contents " + std::to_string(number + 1) + " 0 R >> endobj\n";
    text += std::to_string(number + 1) + " 0 obj << /Length " + std::to_string(page.content.size()) +
            " >> stream\n" + page.content + "\nendstream endobj\n";
    number += 2;
  }
  if (form) text += std::to_string(number) + " 0 obj << /Subtype /Widget /Rect [0 0 20 10] >> endobj\n";
  return text + "%%EOF\n";
}

// The folder of the test binaries, where the stub builds lie in folders of their own.
inline std::filesystem::path TestBinaries() {
  wchar_t path[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, path, MAX_PATH);
  return std::filesystem::path(path).parent_path();
}

// "pdfium", "pdfium_no_ffldraw" or "pdfium_no_render_page".
inline std::wstring StubLibrary(const wchar_t* variant = L"pdfium") {
  return (TestBinaries() / variant / L"pdfium.dll").wstring();
}

// The events of the loaded stub at that path ("load 2 close 2 ..."), cleared after reading.
inline std::string StubEvents(const std::wstring& library) {
  HMODULE module = ::GetModuleHandleW(library.c_str());
  if (module == nullptr) return "(not loaded)";
  auto events = reinterpret_cast<const char* (*)()>(reinterpret_cast<void*>(::GetProcAddress(module, "StubEvents")));
  auto clear = reinterpret_cast<void (*)()>(reinterpret_cast<void*>(::GetProcAddress(module, "StubClearEvents")));
  std::string copy = events();
  clear();
  return copy;
}

inline constexpr std::uint32_t kWhite = 0xFFFFFFFFu;
inline constexpr std::uint32_t kRed = 0xFFFF0000u;
inline constexpr std::uint32_t kBlue = 0xFF0000FFu;

}  // namespace rovuqx::printing::testing
