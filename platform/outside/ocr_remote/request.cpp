// The recognition request of one image, and the built-in test image.
#include <array>
#include <string>
#include <vector>

#include "base/base64.h"
#include "platform/outside/ocr_remote/ocr_remote.h"
#include "platform/pdf/pdf.h"

namespace rovuqx::ocr_remote {

namespace {

// Tests only the three bytes that start a JPEG; whatever else comes in, an empty image included,
// is labelled PNG, so callers must pass one of the two formats.
std::string_view media_type(std::string_view image) {
  if (image.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  return "image/png";
}

// The test image: "2 + 3 = 5" in a plain 5x7 pixel font, black on white, drawn large.
constexpr int kCell = 8;
constexpr int kMargin = 4 * kCell;
using Glyph = std::array<const char*, 7>;
// Null means the character has no drawing, as for the spaces in the formula. The glyphs are
// static, so the returned pointer stays valid after the call.
const Glyph* glyph(char c) {
  static const Glyph two = {".###.", "#...#", "....#", "...#.", "..#..", ".#...", "#####"};
  static const Glyph three = {".###.", "#...#", "....#", "..##.", "....#", "#...#", ".###."};
  static const Glyph five = {"#####", "#....", "####.", "....#", "....#", "#...#", ".###."};
  static const Glyph plus = {".....", "..#..", "..#..", "#####", "..#..", "..#..", "....."};
  static const Glyph equals = {".....", ".....", "#####", ".....", "#####", ".....", "....."};
  switch (c) {
    case '2': return &two;
    case '3': return &three;
    case '5': return &five;
    case '+': return &plus;
    case '=': return &equals;
    default: return nullptr;
  }
}

std::string draw_test_image() {
  constexpr std::string_view formula = "2 + 3 = 5";
  // Each character takes five columns and a one-column gap, with no gap after the last: 9 * 6 - 1
  // = 53 columns. That makes the image 53 * 8 + 64 = 488 pixels wide and 7 * 8 + 64 = 120 high.
  const int columns = static_cast<int>(formula.size()) * 6 - 1;
  const int width = columns * kCell + 2 * kMargin;
  const int height = 7 * kCell + 2 * kMargin;
  // One channel, filled with white, so the sample of pixel (x, y) is at y * width + x and the
  // loops below set only the dark cells.
  pdf::Raster image{width, height, 1, std::vector<unsigned char>(static_cast<std::size_t>(width) * height, 0xFF)};
  for (std::size_t i = 0; i < formula.size(); ++i) {
    const Glyph* g = glyph(formula[i]);
    if (g == nullptr) continue;
    for (int row = 0; row < 7; ++row) {
      for (int col = 0; col < 5; ++col) {
        if ((*g)[row][col] != '#') continue;
        // The "+" is at i = 2, so its left edge is 32 + 12 * 8 = 128.
        const int x0 = kMargin + (static_cast<int>(i) * 6 + col) * kCell;
        const int y0 = kMargin + row * kCell;
        for (int y = y0; y < y0 + kCell; ++y) {
          for (int x = x0; x < x0 + kCell; ++x) image.samples[static_cast<std::size_t>(y) * width + x] = 0;
        }
      }
    }
  }
  return pdf::encode_png(image);
}

}  // namespace

const std::string& test_image() {
  // Drawn on the first call; initialization of a local static runs once even when threads race for
  // it, and later calls return the same string.
  static const std::string image = draw_test_image();
  return image;
}

Json recognition_messages(std::string_view image, std::string_view prompt) {
  const std::string url = "data:" + std::string(media_type(image)) + ";base64," + base64::encode(image);
  return Json::array({{
      {"role", "user"},
      {"content", Json::array({{{"type", "image_url"}, {"image_url", {{"url", url}}}},
                               {{"type", "text"}, {"text", std::string(prompt)}}})},
  }});
}

}  // namespace rovuqx::ocr_remote
