// Structural defects of one math span.
#include "base/rx.h"
#include "base/text.h"
#include "platform/outside/quality/quality.h"

namespace rovuqx::quality {

std::string formula_body(std::string_view text) {
  static const rx::Regex fence(R"(^```[ \t]*(?:latex|tex|math)?[ \t]*\n?|\n?[ \t]*```$)", rx::IGNORECASE);
  // The inner strip brings a fence to the very ends of the text, where the pattern's anchors can
  // match it; the outer one drops the space the fence leaves.
  const std::string trimmed = text::strip(fence.sub(text::strip(text), ""));
  // "$$" has to come before "$": tried the other way round, "$$x$$" would lose one dollar on each
  // side and come back as "$x$".
  for (const auto& [open, close] : {std::pair<std::string_view, std::string_view>{"$$", "$$"},
                                    {"\\[", "\\]"},
                                    {"\\(", "\\)"},
                                    {"$", "$"}}) {
    // The size test keeps the two delimiters from sharing characters: a lone "$" both starts and
    // ends with "$", but 1 < 2, so it is returned as it stands.
    if (trimmed.size() >= open.size() + close.size() && text::starts_with(trimmed, open) &&
        text::ends_with(trimmed, close)) {
      return text::strip(std::string_view(trimmed).substr(open.size(), trimmed.size() - open.size() - close.size()));
    }
  }
  return trimmed;
}

std::vector<std::string> latex_defects(std::string_view math_span) {
  // "\\" (a line break) and "\{", "\}" are literal; a "%" comment runs to the line's end.
  static const rx::Regex tokens(
      R"(\\\\|\\[{}%]|%[^\n]*|[{}]|\\(left|right)(?![A-Za-z])|\\(begin|end)\s*\{([^{}]*)\})");
  const std::string body = formula_body(math_span);
  std::vector<std::string> defects;
  if (body.empty()) {
    defects.emplace_back("公式为空");
    return defects;
  }
  long depth = 0, sides = 0;
  bool closed_early = false, right_early = false, mismatched = false;
  std::vector<std::string> environments;
  // The pattern takes escapes and comments whole, so their braces are never counted; such tokens
  // match no branch below. The braces of "\begin{name}" likewise belong to its own token and leave
  // the depth alone.
  for (const rx::Match& m : tokens.finditer(body)) {
    const std::string_view whole = m.group();
    if (whole == "{") {
      ++depth;
    } else if (whole == "}") {
      // The flag remembers a close that came too soon: "}{" ends at depth 0 and would otherwise
      // pass as balanced.
      if (--depth < 0) closed_early = true;
    } else if (m.matched(1)) {
      if (m.group(1) == "left") {
        ++sides;
      } else if (--sides < 0) {
        right_early = true;
      }
    } else if (m.matched(2)) {
      const std::string name(m.group(3));
      if (m.group(2) == "begin") {
        environments.push_back(name);
      } else if (environments.empty() || environments.back() != name) {
        // The open environment stays on the stack, so a later "\end" can still match it.
        mismatched = true;
      } else {
        environments.pop_back();
      }
    }
  }
  if (closed_early || depth != 0) defects.emplace_back("花括号不配对");
  if (right_early || sides != 0) defects.emplace_back("\\left/\\right 不配对");
  if (mismatched || !environments.empty()) defects.emplace_back("环境 \\begin/\\end 不配对");
  // What a broken font mapping leaves in text is garbage inside math as well; words run
  // together are no fault of TeX, where letters stand side by side.
  for (const std::string& name : text_defects(body)) {
    if (name == "replacement-character") defects.emplace_back("公式中有替换字符（U+FFFD）");
    if (name == "unmapped-glyphs") defects.emplace_back("公式中有未映射字形（cid）");
    if (name == "control-characters") defects.emplace_back("公式中有控制字符");
    if (name == "private-use-characters") defects.emplace_back("公式中有私用区字符");
    if (name == "mojibake") defects.emplace_back("公式中有错码文字");
  }
  return defects;
}

}  // namespace rovuqx::quality
