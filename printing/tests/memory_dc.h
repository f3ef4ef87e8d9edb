// A 32-bit top-down DIB section selected into a memory device context, for drawing tests.
#pragma once

#include <windows.h>

#include <cstdint>

namespace rovuqx::printing::testing {

struct MemoryDc {
  MemoryDc(int width, int height) : width(width), height(height) {
    dc = ::CreateCompatibleDC(nullptr);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    // A negative height puts the top row first. At 32 bits a row has no padding, so pixel (x, y)
    // is bits[y * width + x].
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    bitmap = ::CreateDIBSection(dc, &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits), nullptr, 0);
    // Kept because a bitmap cannot be deleted while it is selected into a device context.
    old = ::SelectObject(dc, bitmap);
    for (int i = 0; i < width * height; ++i) bits[i] = 0;
  }
  ~MemoryDc() {
    ::SelectObject(dc, old);
    ::DeleteObject(bitmap);
    ::DeleteDC(dc);
  }
  // A copy would release the same GDI handles twice.
  MemoryDc(const MemoryDc&) = delete;
  MemoryDc& operator=(const MemoryDc&) = delete;
  // The pixel as opaque BGRA.
  std::uint32_t at(int x, int y) const {
    ::GdiFlush();
    // GDI fills leave the fourth byte at 0, so it is forced to 0xFF to match opaque colours.
    return bits[y * width + x] | 0xFF000000u;
  }
  int width, height;
  HDC dc;
  HBITMAP bitmap;
  HGDIOBJ old;
  std::uint32_t* bits = nullptr;
};

}  // namespace rovuqx::printing::testing
