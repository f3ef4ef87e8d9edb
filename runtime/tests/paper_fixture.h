// A born-digital paper for conversion tests: two columns of prose, different on every page, so
// that no line passes for a running head.
#pragma once

#include <filesystem>
#include <string>

#include "platform/pdf_builder/pdf_builder.h"

namespace rovuqx::runtime {

inline void write_paper(const std::filesystem::path& file, int pages) {
  pdf::Builder builder;
  builder.font("F1", "Times-Roman");
  for (int n = 1; n <= pages; ++n) {
    std::string content;
    for (int column = 0; column < 2; ++column) {
      for (int row = 0; row < 30; ++row) {
        const double x = 60 + column * 260, y = 700 - row * 14;
        content += "BT /F1 10 Tf 1 0 0 1 " + std::to_string(x) + " " + std::to_string(y) + " Tm " +
                   pdf::pdf_string("Page " + std::to_string(n) + " column " + std::to_string(column) + " line " +
                                   std::to_string(row) + " keeps its words.") +
                   " Tj ET\n";
      }
    }
    builder.page(612, 792, content);
  }
  builder.save(file);
}

}  // namespace rovuqx::runtime
