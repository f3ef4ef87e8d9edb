// page_paper <out.pdf> [title]: the paper the web page's browser tests convert. Two pages of
// two-column prose, as the conversion tests' paper, whose first page also carries one formula
// MathJax renders and one it rejects, in the TeX a born-digital PDF may hold as text, and, when
// given, the title printed large above the columns.
#include <string>

#include "platform/pdf_builder/pdf_builder.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  using namespace rovuqx;
  pdf::Builder builder;
  builder.font("F1", "Times-Roman");
  builder.font("F2", "Times-Bold");
  for (int n = 1; n <= 2; ++n) {
    std::string content;
    if (n == 1 && argc == 3) content += "BT /F2 20 Tf 1 0 0 1 120 740 Tm " + pdf::pdf_string(argv[2]) + " Tj ET\n";
    for (int column = 0; column < 2; ++column) {
      for (int row = 0; row < 30; ++row) {
        std::string line = "Page " + std::to_string(n) + " column " + std::to_string(column) + " line " +
                           std::to_string(row) + " keeps its words.";
        if (n == 1 && column == 0 && row == 4) line = "The ratio $x^{2}+y$ stays here.";
        if (n == 1 && column == 0 && row == 6) line = "A broken $\\notacommand{z}$ formula.";
        const double x = 60 + column * 260, y = 700 - row * 14;
        content += "BT /F1 10 Tf 1 0 0 1 " + std::to_string(x) + " " + std::to_string(y) + " Tm " +
                   pdf::pdf_string(line) + " Tj ET\n";
      }
    }
    builder.page(612, 792, content);
  }
  builder.save(argv[1]);
  return 0;
}
