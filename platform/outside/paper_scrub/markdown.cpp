// Clean-up of generated Markdown and the joining of page texts.
#include <optional>

#include "base/rx.h"
#include "base/text.h"
#include "platform/outside/paper_scrub/paper_scrub.h"
#include "platform/outside/paper_scrub/paper_scrub_internal.h"

namespace rovuqx::paper_scrub {

namespace {

bool blank(std::string_view line) { return text::strip(line).empty(); }

}  // namespace

namespace detail {

namespace {

const rx::Regex& fence_open() {
  static const rx::Regex re(R"( {0,3}(`{3,}|~{3,})[^`]*)");
  return re;
}

const rx::Regex& math_env_open() {
  static const rx::Regex re(
      R"(\s*\\begin\{((?:equation|align|alignat|flalign|gather|multline|eqnarray|displaymath)\*?)\}.*)");
  return re;
}

const rx::Regex& list_item() {
  static const rx::Regex re(R"( {0,3}(?:[-*+]|\d{1,9}[.)])\s.*)");
  return re;
}

const rx::Regex& image_line() {
  static const rx::Regex re(R"(\s*(?:>\s*)?!\[[^\]\n]*\]\([^)\n]*\)\s*)");
  return re;
}

// Cheap tests that rule a line out before a pattern is tried; each is true whenever the pattern
// could match (a byte past ASCII always lets the pattern decide).
// ` {0,3}` then a backtick or tilde.
bool may_open_fence(std::string_view line) {
  const std::size_t p = line.find_first_not_of(' ');
  return p != std::string_view::npos && p <= 3 && (line[p] == '`' || line[p] == '~');
}
// White space, then "\begin{" (every control character is passed over as if it were space).
bool may_open_math_env(std::string_view line) {
  std::size_t p = 0;
  while (p < line.size() && static_cast<unsigned char>(line[p]) <= 0x20) ++p;
  if (p == line.size()) return false;
  return static_cast<unsigned char>(line[p]) >= 0x80 || line.substr(p).starts_with("\\begin{");
}
// ` {0,3}` then a list marker or a digit.
bool may_be_list_item(std::string_view line) {
  const std::size_t p = line.find_first_not_of(' ');
  if (p == std::string_view::npos || p > 3) return false;
  const unsigned char c = static_cast<unsigned char>(line[p]);
  return c >= 0x80 || c == '-' || c == '*' || c == '+' || (c >= '0' && c <= '9');
}

// The index of the line that closes the block opened at `at`, or none.
std::optional<std::size_t> closer(const std::vector<std::string>& lines, std::size_t at, Kind& kind) {
  const std::string& line = lines[at];
  if (auto m = may_open_fence(line) ? fence_open().fullmatch(line) : std::nullopt) {
    const std::string mark(m->group(1));
    kind = Kind::Fence;
    for (std::size_t k = at + 1; k < lines.size(); ++k) {
      const std::string t = text::strip(lines[k]);
      if (t.size() >= mark.size() && t.find_first_not_of(mark[0]) == std::string::npos) return k;
    }
    return std::nullopt;
  }
  kind = Kind::Math;
  const std::string t = text::strip(line);
  for (const auto& [open, close] : {std::pair<std::string_view, std::string_view>{"$$", "$$"}, {"\\[", "\\]"}}) {
    if (!text::starts_with(t, open)) continue;
    if (t.size() >= open.size() + close.size() && text::ends_with(t, close)) return at;
    for (std::size_t k = at + 1; k < lines.size(); ++k) {
      if (text::ends_with(text::rstrip(lines[k]), close)) return k;
    }
    return std::nullopt;
  }
  if (auto m = may_open_math_env(line) ? math_env_open().fullmatch(line) : std::nullopt) {
    const std::string end = "\\end{" + std::string(m->group(1)) + "}";
    for (std::size_t k = at; k < lines.size(); ++k) {
      if (lines[k].find(end) != std::string::npos) return k;
    }
  }
  return std::nullopt;
}

Kind kind_of(std::string_view first) {
  const std::string t = text::lstrip(first);
  if (text::starts_with(t, "#")) {
    std::size_t hashes = t.find_first_not_of('#');
    if (hashes <= 6 && (hashes == std::string::npos || t[hashes] == ' ' || t[hashes] == '\t')) return Kind::Heading;
  }
  if (text::starts_with(t, "<!--")) return Kind::Comment;
  if (first.find("![") != std::string_view::npos && image_line().fullmatch(first)) return Kind::Image;
  if (text::starts_with(t, ">")) return Kind::Quote;
  if (text::starts_with(t, "|")) return Kind::Table;
  if (may_be_list_item(first) && list_item().fullmatch(first)) return Kind::List;
  return Kind::Prose;
}

}  // namespace

std::vector<Block> blocks(std::string_view markdown) {
  const std::string unix = text::replace_all(text::replace_all(markdown, "\r\n", "\n"), "\r", "\n");
  const std::vector<std::string> lines = text::split(unix, "\n");
  std::vector<Block> out;
  Block current;
  auto flush = [&] {
    if (!current.lines.empty()) out.push_back(std::move(current));
    current = Block{};
  };
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (blank(lines[i])) {
      flush();
      continue;
    }
    Kind kind = Kind::Prose;
    if (const auto end = closer(lines, i, kind)) {
      flush();
      current.kind = kind;
      current.lines.assign(lines.begin() + static_cast<std::ptrdiff_t>(i),
                           lines.begin() + static_cast<std::ptrdiff_t>(*end) + 1);
      flush();
      i = *end;
      continue;
    }
    if (current.lines.empty()) current.kind = kind_of(lines[i]);
    current.lines.push_back(lines[i]);
  }
  flush();
  return out;
}

std::string join_blocks(const std::vector<Block>& blocks) {
  std::vector<std::string> parts;
  parts.reserve(blocks.size());
  for (const Block& block : blocks) parts.push_back(text::join(block.lines, "\n"));
  return text::join(parts, "\n\n");
}

bool rewritable(const Block& block) {
  return block.kind != Kind::Fence && block.kind != Kind::Math && block.kind != Kind::Table;
}

}  // namespace detail

namespace {

using detail::Block;
using detail::Kind;

// A model's wrapper around the whole page: a ```markdown fence, closed or cut off at the end.
// Comment lines such as the source-page marker may stand before it.
std::string unwrap_page_fence(std::string_view markdown) {
  static const rx::Regex opener(R"([ \t]*```[ \t]*(?:markdown|md)[ \t]*)", rx::IGNORECASE);
  const std::vector<std::string> lines = text::split(markdown, "\n");
  std::size_t at = 0;
  while (at < lines.size() && (blank(lines[at]) || text::starts_with(text::strip(lines[at]), "<!--"))) ++at;
  if (at == lines.size() || !opener.fullmatch(lines[at])) return std::string(markdown);
  std::size_t last = lines.size();
  while (last > at + 1 && blank(lines[last - 1])) --last;
  const bool closed = last > at + 1 && text::strip(lines[last - 1]) == "```";
  const std::vector<std::string> inner(lines.begin() + static_cast<std::ptrdiff_t>(at) + 1,
                                       lines.begin() + static_cast<std::ptrdiff_t>(closed ? last - 1 : last));
  // The inner text's own fences must pair, or the last ``` was not the wrapper's.
  std::size_t fences = 0;
  for (const std::string& line : inner) fences += text::starts_with(text::strip(line), "```");
  if (fences % 2) return std::string(markdown);
  std::vector<std::string> kept(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(at));
  kept.insert(kept.end(), inner.begin(), inner.end());
  return text::join(kept, "\n");
}

}  // namespace

Json clean_generated_markdown(std::string_view markdown) {
  std::vector<Block> kept;
  const std::string unix = text::replace_all(text::replace_all(markdown, "\r\n", "\n"), "\r", "\n");
  for (Block& block : detail::blocks(unwrap_page_fence(unix))) {
    if (detail::rewritable(block)) {
      std::vector<std::string> lines;
      for (const std::string& line : block.lines) {
        std::string trimmed = text::rstrip(line);
        if (WATERMARK().fullmatch(text::strip(trimmed))) continue;
        lines.push_back(std::move(trimmed));
      }
      if (lines.empty()) continue;
      block.lines = std::move(lines);
    }
    kept.push_back(std::move(block));
  }
  return Json{{"text", detail::join_blocks(kept)}};
}

namespace {

const rx::Regex& page_marker() {
  static const rx::Regex re(R"(<!-- source-page:\d+ -->)");
  return re;
}

// The last character of a paragraph, closing quotes and brackets aside, ends a sentence.
bool ends_sentence(std::string_view paragraph) {
  static const rx::Regex end(R"([.!?:;。！？：；…](?:[\"'”’)\]）】*_]*)\s*$)");
  return end.search(paragraph).has_value();
}

// A letter with an upper case that it is not: a lower-case letter of any script.
bool continues_lower(std::string_view paragraph) {
  static const rx::Regex letter(R"(^[^\W\d_])");
  const auto first = letter.search(paragraph);
  if (!first) return false;
  const std::string_view c = first->group();
  return text::lower(c) == c && text::upper(c) != c;
}

// A page's text that closes every fence and math block it opens.
bool balanced(const std::vector<Block>& blocks) {
  for (const Block& b : blocks) {
    if (!detail::rewritable(b)) continue;
    for (const std::string& line : b.lines) {
      const std::string t = text::strip(line);
      if (text::starts_with(t, "```") || text::starts_with(t, "~~~") || text::starts_with(t, "$$") ||
          text::starts_with(t, "\\[")) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

std::string join_pages(const std::vector<std::string>& texts) {
  std::vector<std::vector<Block>> pages;
  for (const std::string& text : texts) {
    std::vector<Block> page = detail::blocks(text);
    if (!page.empty()) pages.push_back(std::move(page));
  }
  for (std::size_t p = 1, last = 0; p < pages.size(); ++p) {
    // A page that a mended paragraph emptied passes the cut on to the page before it.
    if (!pages[p - 1].empty()) last = p - 1;
    std::vector<Block>& before = pages[last];
    std::vector<Block>& after = pages[p];
    // The cut paragraph: the last block of the page before, and the first block after the page's
    // own markers.
    std::size_t first = 0;
    while (first < after.size() && after[first].kind == Kind::Comment) ++first;
    if (first == after.size() || before.empty()) continue;
    Block& tail = before.back();
    Block& head = after[first];
    if (tail.kind != Kind::Prose || head.kind != Kind::Prose || !balanced(before) || !balanced(after)) continue;
    const std::string tail_text = text::join(tail.lines, "\n");
    const std::string head_text = text::strip(text::join(head.lines, "\n"));
    if (ends_sentence(tail_text) || !continues_lower(head_text) || page_marker().search(tail_text)) continue;
    std::string joined = text::rstrip(tail_text);
    static const rx::Regex word_cut(R"((?<=[^\W\d_])-$)");
    if (word_cut.search(joined)) {
      joined.pop_back();  // a word hyphenated across the break
    } else {
      joined += ' ';
    }
    tail.lines = {joined + head_text};
    // The page's markers now follow the mended paragraph, so each still opens what its page adds.
    after.erase(after.begin() + static_cast<std::ptrdiff_t>(first));
  }
  std::vector<std::string> parts;
  for (const std::vector<Block>& page : pages) {
    const std::string text = detail::join_blocks(page);
    if (!text.empty()) parts.push_back(text);
  }
  return text::join(parts, "\n\n");
}

}  // namespace rovuqx::paper_scrub
