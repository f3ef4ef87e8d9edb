#include "code/equation_recheck/equation_recheck.h"

#include "base/rx.h"
#include "base/text.h"
#include "code/equation_recheck/equation_recheck_internal.h"

namespace rovuqx::equation_recheck {

namespace detail {

const rx::Regex& presentation_commands() {
  static const rx::Regex re(
      R"(\\(?:left|right|textstyle|displaystyle|mathrm|mathit|operatorname|text|big|Big|bigg|Bigg)\b)");
  return re;
}

const rx::Regex& spacing_and_braces() {
  static const rx::Regex re(R"([\s{}])");
  return re;
}

// The structural checks a formula body must pass before it may stand in the page: braces that
// balance (escaped \{ \} are literal) and environments that open and close in order.
std::vector<std::string> latex_defects(std::string_view text) {
  static const rx::Regex tokens(R"(\\\\|\\[{}]|[{}]|\\(begin|end)\s*\{([^{}]*)\})");
  std::vector<std::string> defects;
  long depth = 0;
  bool closed_early = false;
  std::vector<std::string> environments;
  bool mismatched = false;
  for (const rx::Match& m : tokens.finditer(text)) {
    const std::string_view whole = m.group();
    if (whole == "{") {
      ++depth;
    } else if (whole == "}") {
      if (--depth < 0) closed_early = true;
    } else if (m.matched(1)) {
      const std::string name(m.group(2));
      if (m.group(1) == "begin") {
        environments.push_back(name);
      } else if (environments.empty() || environments.back() != name) {
        mismatched = true;
      } else {
        environments.pop_back();
      }
    }
  }
  if (closed_early || depth != 0) defects.emplace_back("花括号不配对");
  if (mismatched || !environments.empty()) defects.emplace_back("环境 \\begin/\\end 不配对");
  return defects;
}

// Readings are used as the model wrote them, without surrounding white space.
std::string sanitize_tex(std::string_view text) { return text::strip(text); }

}  // namespace detail

std::string canonical(std::string_view text) {
  const std::string without = detail::presentation_commands().sub(text, "");
  return detail::spacing_and_braces().sub(without, "");
}

std::vector<std::string> source_defects(std::string_view text) {
  static const rx::Regex double_sup(R"(\^\s*(?:[A-Za-z0-9]|\\[A-Za-z]+|\{[^{}]*\})\s*\^)");
  static const rx::Regex double_sub(R"(_\s*(?:[A-Za-z0-9]|\\[A-Za-z]+|\{[^{}]*\})\s*_)");
  std::vector<std::string> defects = detail::latex_defects(text);
  if (double_sup.search(text)) defects.emplace_back("双重上标");
  if (double_sub.search(text)) defects.emplace_back("双重下标");
  return defects;
}

}  // namespace rovuqx::equation_recheck
