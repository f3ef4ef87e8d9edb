// A converted paper of about fifteen blocks that exercises every kind of unit, and the per-unit
// behaviours of the scripted model that the run tests and the resume child share.
#pragma once

#include <string>

#include "base/errors.h"
#include "code/paper_translation/tests/fake_model.h"

namespace rovuqx::paper_translation::testing {

// An HTML table of exactly 4,501 characters: long enough to go cell by cell on the first attempt.
inline std::string long_html_table() {
  std::string table = "<table>\n<tr><th>Scenario</th><th>Demand</th></tr>\n";
  // Rows are added until the size reaches 4,400: 50 characters of opening, 9 rows of 40, 90 rows
  // of 42 and 5 rows of 44 make 4,410.
  for (int k = 1; table.size() < 4400; ++k)
    table += "<tr><td>Scenario " + std::to_string(k) + "</td><td>" + std::to_string(10 * k) + "</td></tr>\n";
  const std::string tail = "</table>";
  // Spaces before the closing tag make up the rest, here 4501 - 4410 - 8 = 83. The subtraction is
  // unsigned, so the rows must end at 4,493 characters or fewer.
  table += std::string(4501 - table.size() - tail.size(), ' ');
  return table + tail;
}

// The rules of script_fixture_behaviours look for phrases of this text, so rewording "Orders
// arrive" or "share one solver" would silently switch a behaviour off. Single line breaks tie the
// two displays to the sentence between them, and the conclusion puts ordinary prose after the
// reference list.
inline std::string fixture_paper() {
  return "# Robust Inventory Planning under Demand Shifts and Supply Disruptions in Retail Networks\n\n"
         "<sup>a</sup> Department of Industrial Engineering, Tsinghua University, Beijing 100084, China\n"
         "<sup>b</sup> School of Management, Fudan University, Shanghai 200433, China\n\n"
         "**Contact:** jane.doe@tsinghua.edu.cn\n\n"
         "Corresponding author.\n\n"
         "E-mail address: jane.doe@tsinghua.edu.cn\n\n"
         "## 1 Introduction\n\n"
         "Retailers face uncertain demand (Smith et al., 2020). We study the holding cost $c(x)$ when demand "
         "shifts by 15 percent.\n\n"
         "- Orders arrive in the first stage.\n"
         "- Prices adjust in the second stage.\n\n"
         "$$\nf(x) = \\min_x c(x) \\tag{1}\n$$\n"
         "The two programs below share one solver.\n"
         "$$\ng(y) = \\max_y d(y) \\tag{2}\n$$\n\n"
         "| Method | Cost | Time |\n|---|---|---|\n| Ours | 12.5 | 3 |\n| Baseline | 14.0 | 5 |\n\n" +
         long_html_table() +
         "\n\n"
         "This paragraph always fails in the model.\n\n"
         "The bound $\\alpha \\le \\beta$ holds for every period.\n\n"
         "```python\nprint(\"cost\")\n```\n\n"
         "## References\n\n"
         "[1] Smith, J. (2020). Robust inventory. Operations Research.\n\n"
         "[2] Doe, J. (2019). Demand shifts. Management Science.\n\n"
         "## 2 Conclusion\n\n"
         "We conclude with open questions.\n";
}

// Rejected twice, then accepted; two tagged formulas that trade places until the last attempt
// cuts the unit; a changed number once; a dropped formula once; a model that always refuses.
inline void script_fixture_behaviours(ScriptedModel& model) {
  // Calls 0 and 1 leave a stray English word at the end; from call 2 on the reply is clean.
  model.rules.push_back({"Orders arrive", [](const std::string& piece, int n) {
                           return n < 2 ? fake_chinese(piece) + " orders" : fake_chinese(piece);
                         }});
  model.rules.push_back({"share one solver", [](const std::string& piece, int) {
                           std::string out = fake_chinese(piece);
                           const std::size_t first = out.find("$$\nf(x)");
                           const std::size_t second = out.find("$$\ng(y)");
                           // A piece with only one of the two formulas comes back unswapped, which
                           // is what lets the parts pass once the unit is cut.
                           if (first == std::string::npos || second == std::string::npos) return out;
                           // The search starts past the opening "$$", which it would otherwise
                           // find again as the closing one; the final + 2 takes the closing "$$"
                           // into the span.
                           const std::size_t first_end = out.find("$$", first + 2) + 2;
                           const std::size_t second_end = out.find("$$", second + 2) + 2;
                           const std::string a = out.substr(first, first_end - first);
                           const std::string b = out.substr(second, second_end - second);
                           // Only the formulas trade places, the text between them stays. This
                           // needs f(x) to come before g(y), as it does in the fixture.
                           return out.substr(0, first) + b + out.substr(first_end, second - first_end) + a +
                                  out.substr(second_end);
                         }});
  model.rules.push_back({"| Baseline", [](const std::string& piece, int n) {
                           std::string out = fake_chinese(piece);
                           // The fixture's table must keep its "12.5": if the search found
                           // nothing, replace would throw out_of_range.
                           if (n == 0) out.replace(out.find("12.5"), 4, "12.6");
                           return out;
                         }});
  model.rules.push_back({"holds for every period", [](const std::string& piece, int n) {
                           std::string out = fake_chinese(piece);
                           // Removes the whole formula with both dollar signs, on the first call
                           // only.
                           if (n == 0) out.erase(out.find("$\\alpha"), std::string("$\\alpha \\le \\beta$").size());
                           return out;
                         }});
  // The explicit return type is needed: a body that only throws would be deduced as void and would
  // not fit Rule::reply.
  model.rules.push_back(
      {"always fails", [](const std::string&, int) -> std::string { throw ValueError("模型拒绝了这一段"); }});
}

}  // namespace rovuqx::paper_translation::testing
