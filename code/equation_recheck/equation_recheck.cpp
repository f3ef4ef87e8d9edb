/*
 * Turns formula text into a comparison key by two deletions in a fixed order, and extends the
 * shared LaTeX defect list with two pattern searches for doubled scripts.
 */
#include "code/equation_recheck/equation_recheck.h"

#include "base/rx.h"
#include "base/text.h"
#include "code/equation_recheck/equation_recheck_internal.h"
#include "platform/outside/quality/quality.h"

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

// Readings are used as the model wrote them, without surrounding white space.
std::string sanitize_tex(std::string_view text) { return text::strip(text); }

}  // namespace detail

std::string canonical(std::string_view text) {
  // Commands go first because their pattern ends at a word boundary: "\mathrm x" becomes " x" and
  // then "x". With the space deleted first it would be "\mathrmx", which no longer matches.
  const std::string without = detail::presentation_commands().sub(text, "");
  return detail::spacing_and_braces().sub(without, "");
}

std::vector<std::string> source_defects(std::string_view text) {
  // The second mark must follow one complete argument, so x^a^b and x^{a}^{b} match while x^{a^b}
  // does not.
  static const rx::Regex double_sup(R"(\^\s*(?:[A-Za-z0-9]|\\[A-Za-z]+|\{[^{}]*\})\s*\^)");
  static const rx::Regex double_sub(R"(_\s*(?:[A-Za-z0-9]|\\[A-Za-z]+|\{[^{}]*\})\s*_)");
  std::vector<std::string> defects = quality::latex_defects(text);
  if (double_sup.search(text)) defects.emplace_back("双重上标");
  if (double_sub.search(text)) defects.emplace_back("双重下标");
  return defects;
}

}  // namespace rovuqx::equation_recheck
