// The paper facts record: a file-name heading in front of the real title cut away on evidence.
#include "base/hash.h"
#include "base/text.h"
#include "code/paper_facts/paper_facts_internal.h"

namespace rovuqx::paper_facts {

namespace {

struct PathName {
  std::string name, stem, suffix;
};

// The rules go by the path's form, not the running platform. A backslash or a drive letter makes
// it a Windows path, where both slashes separate; otherwise only "/" does. So "C:/papers/Deep
// Nets.PDF" gives the name "Deep Nets.PDF", the stem "Deep Nets" and the suffix ".PDF" on any
// system.
PathName path_name(std::string_view path) {
  static const rx::Regex drive(R"(^[A-Za-z]:)");
  const bool windows = path.find('\\') != std::string_view::npos || drive.match(path);
  std::string_view rest = path;
  if (windows && drive.match(rest)) rest.remove_prefix(2);
  const std::string_view seps = windows ? "/\\" : "/";
  while (!rest.empty() && seps.find(rest.back()) != std::string_view::npos) rest.remove_suffix(1);
  const std::size_t cut = rest.find_last_of(seps);
  PathName out;
  out.name = std::string(cut == std::string_view::npos ? rest : rest.substr(cut + 1));
  const std::size_t dot = out.name.rfind('.');
  // A dot at either end of the name starts no suffix: ".pdf" is all stem, so such a path fails the
  // suffix test of prepare_paper_facts.
  if (dot != std::string::npos && dot > 0 && dot + 1 < out.name.size()) out.suffix = out.name.substr(dot);
  out.stem = out.name.substr(0, out.name.size() - out.suffix.size());
  return out;
}

}  // namespace

Json prepare_paper_facts(std::string_view markdown, std::string_view source_path, const PaperFactsOptions& options) {
  static const rx::Regex numbered(R"(^(?:\d+(?:\.\d+)*[.)]?|[IVXLC]+[.)])\s)");
  // Both hashes start as that of the input, so each early return below hands back a complete
  // record that says "unchanged".
  const std::string digest = hash::sha256_hex(markdown);
  Json record = Json::object();
  record["version"] = std::string(VERSION);
  record["text"] = std::string(markdown);
  record["changed"] = false;
  record["title"] = nullptr;
  record["metadata"] = Json::array();
  record["source_sha256"] = digest;
  record["result_sha256"] = digest;

  const PathName name = path_name(source_path);
  if (text::casefold(name.suffix) != ".pdf") return record;
  const std::vector<rx::Match> comments = detail::comment_rx().finditer(markdown);
  std::vector<rx::Match> headings;
  // A heading that starts inside an HTML comment is no heading of the text and must not count as
  // first or second.
  for (const rx::Match& h : detail::heading_rx().finditer(markdown)) {
    const bool commented = std::any_of(comments.begin(), comments.end(), [&](const rx::Match& c) {
      return c.start() <= h.start() && h.start() < c.end();
    });
    if (!commented) headings.push_back(h);
  }
  if (headings.size() < 2) return record;
  const rx::Match& first = headings[0];
  const rx::Match& second = headings[1];
  if (!detail::passive(markdown.substr(0, first.start())) || first.group(1) != "#" || second.group(1) != "#")
    return record;
  // The first heading has to spell the file's stem and differ from the second; with two equal
  // headings nothing shows which one was generated.
  if (!detail::same(first.group(2), name.stem) || detail::same(first.group(2), second.group(2))) return record;
  if (!detail::passive(markdown.substr(first.end(), second.start() - first.end()))) return record;
  const bool has_pdf_title = options.pdf_title && !options.pdf_title->empty();
  // Here the file is named after its paper, so the first heading is the real title and stays.
  if (has_pdf_title && detail::same(first.group(2), *options.pdf_title)) return record;
  const bool verified = has_pdf_title && detail::same(second.group(2), *options.pdf_title);
  const std::string title = detail::plain(second.group(2));
  if (title.empty() || (detail::section_rx().fullmatch(title) && !verified)) return record;
  // Without a matching PDF title the caller must vouch for the generated heading, and a numbered
  // second heading such as "3 Learning to Rank" counts as a section, not a title.
  if (!verified && (!options.generated_heading || numbered.match(title))) return record;

  std::string kept(markdown.substr(0, first.start()));
  // Comments between the two headings survive the cut, each on its own line; the blank lines
  // around them go.
  for (const rx::Match& c : comments)
    if (c.start() >= first.end() && c.end() <= second.start()) kept += std::string(c.group()) + "\n";
  kept += std::string(markdown.substr(second.start()));

  const text::CodePointIndex index(markdown);
  const auto cp = [&](std::size_t byte) { return static_cast<long long>(index.to_code_point(byte)); };
  Json removal = Json::object();
  removal["type"] = "generated-filename-heading";
  removal["translation_required"] = false;
  removal["source_basename"] = name.name;
  removal["source_stem"] = name.stem;
  removal["heading"] = std::string(first.group());
  removal["source_start"] = cp(first.start());
  // The removed range runs up to the second heading, so original_prefix also holds the comments
  // that the new text keeps.
  removal["source_end"] = cp(second.start());
  removal["original_prefix"] = std::string(markdown.substr(first.start(), second.start() - first.start()));
  removal["replacement_title"] = title;
  removal["replacement_title_start"] = cp(second.start());
  Json evidence = Json::object();
  evidence["basename_matches"] = true;
  evidence["generated_by_caller"] = options.generated_heading;
  evidence["verified_pdf_title_matches"] = verified;
  evidence["pdf_title"] = options.pdf_title ? Json(*options.pdf_title) : Json(nullptr);
  removal["evidence"] = std::move(evidence);

  // The hash is taken before the next line moves the text away.
  record["result_sha256"] = hash::sha256_hex(kept);
  record["text"] = std::move(kept);
  record["changed"] = true;
  record["title"] = title;
  record["metadata"].push_back(std::move(removal));
  return record;
}

}  // namespace rovuqx::paper_facts
