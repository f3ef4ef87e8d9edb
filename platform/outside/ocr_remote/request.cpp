// The recognition request of one image, and the built-in test image.
#include <array>
#include <cstdint>
#include <string>

#include "platform/outside/ocr_remote/ocr_remote.h"

namespace rovuqx::ocr_remote {

namespace {

std::string base64(std::string_view bytes) {
  static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t at = 0;
  for (; at + 3 <= bytes.size(); at += 3) {
    const std::uint32_t v = static_cast<unsigned char>(bytes[at]) << 16 | static_cast<unsigned char>(bytes[at + 1]) << 8 |
                            static_cast<unsigned char>(bytes[at + 2]);
    for (int shift : {18, 12, 6, 0}) out += alphabet[(v >> shift) & 63];
  }
  if (const std::size_t left = bytes.size() - at; left > 0) {
    std::uint32_t v = static_cast<unsigned char>(bytes[at]) << 16;
    if (left == 2) v |= static_cast<unsigned char>(bytes[at + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += left == 2 ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string_view media_type(std::string_view image) {
  if (image.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  return "image/png";
}

// The test image: "2 + 3 = 5" in a plain 5x7 pixel font, black on white, drawn large.
constexpr int kCell = 8;
constexpr int kMargin = 4 * kCell;
using Glyph = std::array<const char*, 7>;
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

std::uint32_t crc32(std::string_view bytes) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (char b : bytes) c = table[(c ^ static_cast<unsigned char>(b)) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((v >> shift) & 0xFF);
}

void chunk(std::string& png, std::string_view type, std::string_view data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  std::string body(type);
  body += data;
  png += body;
  put32(png, crc32(body));
}

// A zlib stream of stored (uncompressed) blocks.
std::string zlib_stored(std::string_view raw) {
  std::string out = "\x78\x01";
  std::uint32_t a = 1, b = 0;
  for (char c : raw) {
    a = (a + static_cast<unsigned char>(c)) % 65521;
    b = (b + a) % 65521;
  }
  std::size_t at = 0;
  do {
    const std::size_t size = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + size == raw.size();
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(size & 0xFF);
    out += static_cast<char>(size >> 8);
    out += static_cast<char>(~size & 0xFF);
    out += static_cast<char>((~size >> 8) & 0xFF);
    out.append(raw.substr(at, size));
    at += size;
  } while (at < raw.size());
  put32(out, (b << 16) | a);
  return out;
}

std::string draw_test_image() {
  constexpr std::string_view formula = "2 + 3 = 5";
  const int columns = static_cast<int>(formula.size()) * 6 - 1;
  const int width = columns * kCell + 2 * kMargin;
  const int height = 7 * kCell + 2 * kMargin;
  std::string pixels(static_cast<std::size_t>(width) * height, '\xFF');
  for (std::size_t i = 0; i < formula.size(); ++i) {
    const Glyph* g = glyph(formula[i]);
    if (g == nullptr) continue;
    for (int row = 0; row < 7; ++row) {
      for (int col = 0; col < 5; ++col) {
        if ((*g)[row][col] != '#') continue;
        const int x0 = kMargin + (static_cast<int>(i) * 6 + col) * kCell;
        const int y0 = kMargin + row * kCell;
        for (int y = y0; y < y0 + kCell; ++y) {
          for (int x = x0; x < x0 + kCell; ++x) pixels[static_cast<std::size_t>(y) * width + x] = '\0';
        }
      }
    }
  }
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // filter type none
    raw.append(pixels, static_cast<std::size_t>(y) * width, width);
  }
  std::string header;
  put32(header, static_cast<std::uint32_t>(width));
  put32(header, static_cast<std::uint32_t>(height));
  header += std::string("\x08\x00\x00\x00\x00", 5);  // 8-bit gray, no interlace
  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", header);
  chunk(png, "IDAT", zlib_stored(raw));
  chunk(png, "IEND", "");
  return png;
}

}  // namespace

const std::string& test_image() {
  static const std::string image = draw_test_image();
  return image;
}

Json recognition_messages(std::string_view image, std::string_view prompt) {
  const std::string url = "data:" + std::string(media_type(image)) + ";base64," + base64(image);
  return Json::array({{
      {"role", "user"},
      {"content", Json::array({{{"type", "image_url"}, {"image_url", {{"url", url}}}},
                               {{"type", "text"}, {"text", std::string(prompt)}}})},
  }});
}

}  // namespace rovuqx::ocr_remote
