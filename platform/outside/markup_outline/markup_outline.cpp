#include "platform/outside/markup_outline/markup_outline.h"

#include <algorithm>
#include <array>
#include <optional>

#include "base/hash.h"
#include "base/text.h"

namespace rovuqx::markup_outline {
namespace {

// Display environments that stand for a formula on their own in recognised Markdown.
constexpr std::array<std::string_view, 15> kEnvironments = {
    "equation", "equation*", "align",    "align*",    "alignat",  "alignat*",  "flalign",    "flalign*",
    "gather",   "gather*",   "multline", "multline*", "eqnarray", "eqnarray*", "displaymath"};

std::string pattern_name(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (c == '*') out += '\\';
    out += c;
  }
  return out;
}

// Bodies are possessive runs of ordinary characters and escape pairs: a body can end only where its
// closing delimiter stands, so giving characters back could never find another end. A body also
// stops at another opener of its own kind (such formulas never nest), so an unclosed opener costs
// a pass up to the next opener only, and a text full of unclosed openers stays linear.
std::string build_math_pattern() {
  std::string p = "(";
  p += R"((?<!\\)\$\$(?:[^\\$]++|\\[\s\S]|\$(?!\$))++\$\$)";
  p += R"(|(?<!\\)\\\[(?:[^\\]++|\\(?![\[\]])[\s\S])*+\\\])";
  p += R"(|(?<!\\)\\\((?:[^\\]++|\\(?![()])[\s\S])*+\\\))";
  for (std::string_view env : kEnvironments) {
    const std::string name = pattern_name(env);
    p += R"(|(?<!\\)\\begin\{)" + name + R"(\}(?:[^\\]++|\\(?!(?:begin|end)\{)" + name + R"(\})[\s\S])*+\\end\{)" +
         name + R"(\})";
  }
  p += R"(|(?<![\\$])\$(?!\$)(?:[^$\\\n]++|\\[\s\S]|\n(?![ \t]*\n))++\$(?![$\d]))";
  p += ")";
  return p;
}

bool is_environment(std::string_view name) {
  for (std::string_view env : kEnvironments)
    if (env == name) return true;
  return false;
}

// The name of "\begin{name}" / "\end{name}" starting at `at` (which points at the backslash), when
// it is one of the display environments; `length` receives the whole token's byte length.
std::optional<std::string> environment_at(std::string_view text, std::size_t at, std::string_view keyword,
                                          std::size_t& length) {
  const std::string head = "\\" + std::string(keyword) + "{";
  if (text.compare(at, head.size(), head) != 0) return std::nullopt;
  const std::size_t open = at + head.size();
  const std::size_t close = text.find('}', open);
  if (close == std::string_view::npos || close - open > 16) return std::nullopt;
  const std::string name(text.substr(open, close - open));
  if (!is_environment(name)) return std::nullopt;
  length = close + 1 - at;
  return name;
}

// A fenced code block from the line start `i`: up to three spaces, three or more backticks or
// tildes; it ends at a line with a run of the same character at least as long, or at the end.
// Returns where it ends (its closing line's '\n' or the text's end), npos when no fence opens.
std::size_t fence_end(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  std::size_t j = i;
  while (j < n && j - i < 3 && text[j] == ' ') ++j;
  if (j >= n || (text[j] != '`' && text[j] != '~')) return std::string_view::npos;
  const char fence = text[j];
  std::size_t k = j;
  while (k < n && text[k] == fence) ++k;
  const std::size_t run = k - j;
  if (run < 3) return std::string_view::npos;
  std::size_t end = text.find('\n', k);
  if (end == std::string_view::npos) end = n;
  if (fence == '`' && text.substr(k, end - k).find('`') != std::string_view::npos) return std::string_view::npos;
  std::size_t pos = end;
  while (pos < n) {  // pos is at the '\n' ending the previous line
    const std::size_t start = pos + 1;
    std::size_t stop = text.find('\n', start);
    if (stop == std::string_view::npos) stop = n;
    std::size_t a = start;
    while (a < stop && a - start < 3 && text[a] == ' ') ++a;
    std::size_t b = a;
    while (b < stop && text[b] == fence) ++b;
    std::size_t rest = b;
    while (rest < stop && (text[rest] == ' ' || text[rest] == '\t' || text[rest] == '\r')) ++rest;
    pos = stop;
    if (b - a >= run && rest == stop) break;
  }
  return pos;
}

// An inline code span from the backtick at `i` to the next one on its line: where it ends (past
// its closing backtick), npos when none closes it.
std::size_t code_span_end(std::string_view text, std::size_t i) {
  std::size_t j = i + 1;
  while (j < text.size() && text[j] != '`' && text[j] != '\n') ++j;
  return (j < text.size() && text[j] == '`' && j > i + 1) ? j + 1 : std::string_view::npos;
}

struct OpenDelimiter {
  std::string opener;
  std::string closer;
  int line;
};

class DelimiterCheck {
 public:
  explicit DelimiterCheck(std::string_view text) : text_(text) {}

  Json run() {
    const std::size_t n = text_.size();
    bool line_start = true;
    while (i_ < n) {
      if (line_start && !open_ && skip_fence()) continue;
      line_start = false;
      const char c = text_[i_];
      if (c == '\n') {
        ++line_;
        line_start = true;
        ++i_;
      } else if (c == '`' && !open_) {
        skip_code_span();
      } else if (c == '\\') {
        backslash();
      } else if (c == '$' && i_ + 1 < n && text_[i_ + 1] == '$') {
        token("$$", "$$", false);
        i_ += 2;
      } else {
        ++i_;
      }
    }
    if (open_)
      report(open_->opener, open_->line,
             "第 " + std::to_string(open_->line) + " 行的公式定界符 " + open_->opener +
                 " 没有对应的结束符，公式边界需要核对");
    return std::move(issues_);
  }

 private:
  bool skip_fence() {
    const std::size_t end = fence_end(text_, i_);
    if (end == std::string_view::npos) return false;
    line_ += static_cast<int>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(i_),
                                         text_.begin() + static_cast<std::ptrdiff_t>(end), '\n'));
    i_ = end;  // at the closing line's '\n' or the end of the text
    return true;
  }

  void skip_code_span() {
    const std::size_t end = code_span_end(text_, i_);
    i_ = end == std::string_view::npos ? i_ + 1 : end;
  }

  void backslash() {
    const std::size_t n = text_.size();
    if (i_ + 1 >= n) {
      ++i_;
      return;
    }
    const char d = text_[i_ + 1];
    std::size_t length = 0;
    if (d == '[') {
      token("\\[", "\\]", false);
      i_ += 2;
    } else if (d == ']') {
      token("\\]", "", true);
      i_ += 2;
    } else if (d == '(') {
      token("\\(", "\\)", false);
      i_ += 2;
    } else if (d == ')') {
      token("\\)", "", true);
      i_ += 2;
    } else if (auto name = environment_at(text_, i_, "begin", length)) {
      token("\\begin{" + *name + "}", "\\end{" + *name + "}", false);
      i_ += length;
    } else if (auto name = environment_at(text_, i_, "end", length)) {
      token("\\end{" + *name + "}", "", true);
      i_ += length;
    } else {
      i_ += d == '\n' ? 1 : 2;  // an escape pair such as \$ or \\ is no delimiter
    }
  }

  // An opener opens when no formula is open; inside a formula only its own closer counts.
  void token(const std::string& text, const std::string& closer, bool closing) {
    if (open_) {
      if (open_->closer == text) open_.reset();
    } else if (!closing) {
      open_ = OpenDelimiter{text, closer, line_};
    } else {
      report(text, line_,
             "第 " + std::to_string(line_) + " 行的公式结束符 " + text + " 没有对应的开始符，公式边界需要核对");
    }
  }

  void report(const std::string& delimiter, int line, const std::string& detail) {
    issues_.push_back(Json{{"type", "markdown-delimiter-review"},
                           {"line", line},
                           {"delimiter", delimiter},
                           {"detail", detail}});
  }

  std::string_view text_;
  std::size_t i_ = 0;
  int line_ = 1;
  std::optional<OpenDelimiter> open_;
  Json issues_ = Json::array();
};

}  // namespace

const std::string& math_pattern() {
  static const std::string pattern = build_math_pattern();
  return pattern;
}

const rx::Regex& MATH() {
  static const rx::Regex compiled(math_pattern());
  return compiled;
}

Formula formula(std::string_view span) {
  if (span.starts_with("\\begin{")) return {span, true};
  const bool display = span.starts_with("$$") || span.starts_with("\\[");
  const std::size_t cut = display || span.starts_with("\\(") ? 2 : 1;
  if (span.size() < 2 * cut) return {{}, display};
  return {span.substr(cut, span.size() - 2 * cut), display};
}

std::vector<Span> math_spans(std::string_view markdown) {
  // Code keeps its bytes' places as spaces: offsets stay those of the text, and a dollar in code
  // can neither open nor close a formula outside it.
  std::string masked(markdown);
  bool line_start = true;
  for (std::size_t i = 0; i < masked.size();) {
    std::size_t end = line_start ? fence_end(markdown, i) : std::string_view::npos;
    if (end == std::string_view::npos && markdown[i] == '`') end = code_span_end(markdown, i);
    line_start = markdown[i] == '\n';
    if (end == std::string_view::npos) {
      ++i;
      continue;
    }
    for (; i < end; ++i)
      if (masked[i] != '\n') masked[i] = ' ';
    line_start = false;
  }
  std::vector<Span> spans;
  for (const rx::Match& m : MATH().finditer(masked)) spans.push_back({m.start(), m.end(), markdown.substr(m.start(), m.end() - m.start())});
  return spans;
}

Repaired repair(std::string_view text) {
  Repaired out;
  out.text = std::string(text);
  out.issues = DelimiterCheck(text).run();
  return out;
}

Json evidence(std::string_view input, std::string_view repaired, const Json& repairs) {
  Json types = Json::object();
  bool review = false;
  std::size_t count = 0;
  if (repairs.is_array()) {
    for (const Json& r : repairs) {
      ++count;
      const std::string type = r.is_object() && r.contains("type") && r["type"].is_string()
                                   ? r["type"].get<std::string>()
                                   : std::string("unknown");
      types[type] = types.value(type, 0) + 1;
      review = review || type == "markdown-delimiter-review";
    }
  }
  return Json{{"changed", input != repaired},
              {"input_sha256", hash::sha256_hex(input)},
              {"repaired_sha256", hash::sha256_hex(repaired)},
              {"input_characters", text::length(input)},
              {"repaired_characters", text::length(repaired)},
              {"review_required", review},
              {"repair_count", count},
              {"types", types},
              {"repairs", repairs.is_array() ? repairs : Json::array()}};
}

}  // namespace rovuqx::markup_outline
