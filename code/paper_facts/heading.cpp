// The title heading at the top of a converted first page, and the old file-name heading shape.
#include <algorithm>
#include <optional>
#include <set>

#include "base/text.h"
#include "code/paper_facts/paper_facts_internal.h"

namespace rovuqx::paper_facts {

namespace {

const rx::Regex& level1() {
  static const rx::Regex r(R"(^\s*#\s+)");
  return r;
}

}  // namespace

// Puts one "# title" line at the top and removes the title's other copies from the front matter.
// The title is found by joining front lines until they spell the given title; with none given, a
// single credible heading may serve. Only lines in `front` are matched or have their heading level
// changed; the body keeps its text.
std::string format_pdf_title(std::string_view markdown, std::string_view given_title) {
  static const rx::Regex block_start(R"(^\s*(?:```|~~~|\$\$|\|))");
  static const rx::Regex abstract_label(R"(^\s*(?:abstract|摘要)(?:\b|[.:：]|$))", rx::IGNORECASE);
  static const rx::Regex marker(R"(^\s*#{1,6}\s+)");
  static const rx::Regex emphasis(R"(^(?:\*\*|__)([^*]+?)(?:\*\*|__)$)");
  std::vector<std::string> lines = text::splitlines(markdown);

  std::vector<std::size_t> front;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string plain = detail::front_plain(lines[i]);
    // The front matter ends at the first body line, code fence, formula or table, and at line
    // index 100 at the latest.
    if (i > 100 || detail::body_start_rx().match(plain) || block_start.match(lines[i])) break;
    if (!text::strip(lines[i]).empty() && !detail::passive(lines[i])) front.push_back(i);
  }

  std::string title(given_title);
  std::optional<std::size_t> promoted;  // the head line a title not given was read from
  if (title.empty()) {
    bool has_abstract = false;
    for (std::size_t i = 0; i < lines.size() && i <= 100 && !has_abstract; ++i)
      has_abstract = abstract_label.match(detail::front_plain(lines[i])).has_value();
    std::vector<std::size_t> credible;
    for (std::size_t i : front) {
      if (!level1().match(lines[i])) continue;
      const std::string t = detail::front_plain(lines[i]);
      if (detail::possible_title(t) && detail::paper_title_words(t) && !detail::authors(t, t) && !institution(t))
        credible.push_back(i);
    }
    // Promotion needs an abstract in the head and exactly one candidate. With two plausible
    // headings there is no telling which is the title, so none is chosen.
    if (has_abstract && credible.size() == 1) {
      promoted = credible.front();
      title = detail::front_plain(lines[*promoted]);
    }
  }

  const std::string key = detail::title_key(title);
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  // An empty key would equal the empty key of a line of pure punctuation, so it must not be
  // searched for.
  if (!key.empty()) {
    for (std::size_t p = 0; p < front.size(); ++p) {
      std::string combined;
      // Joins at most six front lines. "Queues with" followed by "Retrials" spells the key of
      // "Queues with Retrials"; a join that is no longer a prefix of the key ends the attempt
      // early.
      for (std::size_t q = p; q < front.size() && q <= p + 5; ++q) {
        combined += detail::title_key(lines[front[q]]);
        if (combined == key) {
          matches.push_back({front[p], front[q]});
          break;
        }
        if (!text::starts_with(key, combined)) break;
      }
    }
  }
  // The plain form of a heading's inert text may read as markup ("&lt;b>" as "<b>") and then spell
  // no key of its own line; the heading is still the title's one run, kept as the Markdown it is.
  if (matches.empty() && promoted) matches.push_back({*promoted, *promoted});
  if (!matches.empty()) {
    // The text comes from the first run found in the document, so its own spelling and inline
    // markup replace the given title. Later runs are only removed.
    std::vector<std::string> parts;
    for (std::size_t i = matches.front().first; i <= matches.front().second; ++i)
      if (!text::strip(lines[i]).empty()) parts.push_back(text::strip(marker.sub(lines[i], "", 1)));
    title = emphasis.sub(detail::join_title_lines(parts), "\\1", 1);
  }
  std::set<std::size_t> removed;
  for (const auto& [first, last] : matches)
    for (std::size_t i = first; i <= last; ++i) removed.insert(i);

  // Keeps the new title the only level-1 heading of the front: a masthead loses its mark, and any
  // other "# " heading moves down to "## ".
  for (std::size_t i : front) {
    if (removed.count(i)) continue;
    const std::string plain = detail::front_plain(lines[i]);
    if (detail::masthead_rx().fullmatch(plain)) {
      lines[i] = plain;
    } else if (level1().match(lines[i])) {
      lines[i] = level1().sub(lines[i], "## ", 1);
    }
  }
  if (title.empty() && front.empty()) return std::string(markdown);

  std::string body;
  bool first_line = true;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (removed.count(i)) continue;
    if (!first_line) body += '\n';
    body += lines[i];
    first_line = false;
  }
  body = text::strip(body, "\n");
  // Without a title the body stands alone, but the heading changes above still apply.
  std::string result = title.empty() ? body : "# " + title + "\n\n" + body;
  result = text::rstrip(result, "\n");
  // Keeps whether the text ended in a newline, though several at the end shrink to one.
  if (text::ends_with(markdown, "\n")) result += '\n';
  return result;
}

// Looks only at the first line that is neither blank nor a mere comment. True when it is a level-1
// heading that repeats the file's stem or holds a masthead; empty input gives false.
bool has_legacy_pdf_heading(std::string_view markdown, std::string_view source_stem) {
  std::string first;
  for (const std::string& line : text::splitlines(markdown)) {
    if (!detail::passive(line)) {
      first = line;
      break;
    }
  }
  if (!level1().match(first)) return false;
  const std::string value = detail::front_plain(first);
  return detail::same(value, source_stem) || detail::masthead_rx().fullmatch(value).has_value();
}

}  // namespace rovuqx::paper_facts
