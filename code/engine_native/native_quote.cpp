// Quoted tables: tables, images and captions of page Markdown as block quotes.
#include "base/rx.h"
#include "base/text.h"
#include "code/engine_native/engine_native.h"

namespace rovuqx::engine {

namespace {

const rx::Regex& caption() {
  static const rx::Regex re(R"(^(?:\[FIGURE:|Figure\s+\d|Table\s+\d))", rx::IGNORECASE);
  return re;
}

const rx::Regex& word_char() {
  static const rx::Regex re(R"(\w)");
  return re;
}

bool starts_with_nocase(std::string_view text, std::size_t pos, std::string_view word) {
  if (pos + word.size() > text.size()) return false;
  for (std::size_t k = 0; k < word.size(); ++k)
    if (text::ascii_lower(text[pos + k]) != word[k]) return false;
  return true;
}

std::size_t find_nocase(std::string_view text, std::size_t from, std::string_view word) {
  for (std::size_t p = text.find('<', from); p != std::string_view::npos; p = text.find('<', p + 1)) {
    if (starts_with_nocase(text, p, word)) return p;
  }
  return std::string_view::npos;
}

// Every "<table" (not right after "> ", not running on into a word) up to the first "</table>"
// after it, as the pattern (?<!> )<table\b[\s\S]*?</table> ignoring case would take it; a linear
// scan, so an unclosed table costs one pass however many openings follow.
std::string quote_html_tables(std::string_view md) {
  std::string out;
  std::size_t pos = 0;      // copied up to here
  std::size_t search = 0;   // next opening tag at or after here
  while (true) {
    const std::size_t open = find_nocase(md, search, "<table");
    if (open == std::string_view::npos) break;
    search = open + 1;
    if (open >= 2 && md[open - 2] == '>' && md[open - 1] == ' ') continue;
    if (open + 6 < md.size() && word_char().match(md, open + 6)) continue;
    const std::size_t close = find_nocase(md, open + 6, "</table>");
    if (close == std::string_view::npos) break;  // no later opening can close either
    const std::size_t end = close + 8;
    out.append(md.substr(pos, open - pos));
    out += "\n\n> ";
    out += text::replace_all(md.substr(open, end - open), "\n", "\n> ");
    out += "\n\n";
    pos = search = end;
  }
  out.append(md.substr(pos));
  return out;
}

}  // namespace

std::string quote_tables(std::string_view md) {
  const std::string text = quote_html_tables(md);
  const std::vector<std::string> lines = text::splitlines(text);
  std::vector<std::string> output;
  output.reserve(lines.size());
  std::size_t i = 0;
  while (i < lines.size()) {
    if (text::starts_with(text::lstrip(lines[i]), "|")) {
      while (i < lines.size() && text::starts_with(text::lstrip(lines[i]), "|")) output.push_back("> " + lines[i++]);
      continue;
    }
    if (text::starts_with(lines[i], "![") || caption().match(lines[i])) {
      output.push_back("> " + lines[i]);
    } else {
      output.push_back(lines[i]);
    }
    ++i;
  }
  return text::join(output, "\n");
}

}  // namespace rovuqx::engine
