// Small PDFs for the native extraction tests, written with the pdf layer's Builder.
//
// Positions are given with the origin at the page's top-left corner (y downwards, as extraction
// reports them); `y` is a line's baseline.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/testing.h"
#include "platform/pdf/pdf.h"
#include "platform/pdf_builder/pdf_builder.h"

namespace rovuqx::engine::testing {

namespace fs = std::filesystem;

inline constexpr double PAGE_W = 612;
inline constexpr double PAGE_H = 792;

inline std::string num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  return buf;
}

// One line of text: font resource F1 Times-Roman, F2 CMMI10, F3 Helvetica, F4 CMSY10.
inline std::string line(double x, double y, std::string_view text, double size = 10, const char* font = "F1",
                        double page_h = PAGE_H) {
  return "BT /" + std::string(font) + " " + num(size) + " Tf 1 0 0 1 " + num(x) + " " + num(page_h - y) + " Tm " +
         pdf::pdf_string(text) + " Tj ET\n";
}

// A paragraph: its lines 12 points apart from baseline `y`.
inline std::string paragraph(double x, double y, const std::vector<std::string>& lines, double size = 10,
                             const char* font = "F1") {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += line(x, y + 12.0 * i, lines[i], size, font);
  return out;
}

// A filled rectangle in top-left coordinates, grey level `g` (0 black, 1 white).
inline std::string fill_rect(double x0, double y0, double x1, double y1, double g = 0, double page_h = PAGE_H) {
  return num(g) + " g " + num(x0) + " " + num(page_h - y1) + " " + num(x1 - x0) + " " + num(y1 - y0) + " re f 0 g\n";
}

inline std::string stroke_rect(double x0, double y0, double x1, double y1) {
  return "0 G 1 w " + num(x0) + " " + num(PAGE_H - y1) + " " + num(x1 - x0) + " " + num(y1 - y0) + " re S\n";
}

inline std::string hline(double x0, double x1, double y) {
  return "0 G 0.5 w " + num(x0) + " " + num(PAGE_H - y) + " m " + num(x1) + " " + num(PAGE_H - y) + " l S\n";
}

inline std::string vline(double x, double y0, double y1) {
  return "0 G 0.5 w " + num(x) + " " + num(PAGE_H - y0) + " m " + num(x) + " " + num(PAGE_H - y1) + " l S\n";
}

// Draws image resource `name` over the box (top-left coordinates).
inline std::string place_image(const char* name, double x0, double y0, double x1, double y1) {
  return "q " + num(x1 - x0) + " 0 0 " + num(y1 - y0) + " " + num(x0) + " " + num(PAGE_H - y1) + " cm /" + name +
         " Do Q\n";
}

inline pdf::Builder builder() {
  pdf::Builder b;
  b.font("F1", "Times-Roman").font("F2", "CMMI10").font("F3", "Helvetica").font("F4", "CMSY10");
  // A 4 × 4 gray checker image.
  std::string pixels;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) pixels += static_cast<char>((x + y) % 2 ? 30 : 220);
  b.image("Im1", 4, 4, 1, pixels);
  return b;
}

inline pdf::Document one_page(const std::string& content, int rotate = 0) {
  pdf::Builder b = builder();
  b.page(PAGE_W, PAGE_H, content, rotate);
  return pdf::Document::from_bytes(b.bytes());
}

// A sentence of plain prose of exactly `chars` characters (at least 10).
inline std::string prose_chars(std::size_t chars) {
  static const std::string words =
      "the quick brown fox jumps over the lazy dog while several careful readers study plain "
      "sentences about simple things and nothing else happens in this short paragraph today ";
  std::string out;
  while (out.size() < chars) out += words;
  out.resize(chars);
  if (out.back() == ' ') out.back() = 's';
  return out;
}

// A fresh temporary folder that does not become the data root.
struct TempDir : rovuqx::testing::TempDir {
  TempDir() : rovuqx::testing::TempDir(false, "native-test") {}
};

}  // namespace rovuqx::engine::testing
