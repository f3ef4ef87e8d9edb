/*
 * Works in two passes: the issues are first turned into lookup tables of exact labels and targets,
 * then the text is walked line by line and quoted items found in those tables are taken out. An
 * item that merely looks like a review link stays unless an issue accounts for it. The walk
 * carries the open fence marker from line to line, so the lines must be handled in order.
 * Untouched lines are copied with their own line endings.
 */
#include <cstdio>
#include <map>
#include <tuple>

#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/py.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/equation_recheck/equation_recheck.h"

namespace rovuqx::equation_recheck {

namespace detail {
namespace {

// The two label forms of review links: "式 <number> 原图" and "第 <page> 页公式原图".
constexpr std::string_view kReviewLinkLabel = R"(式 [\w.-]+ 原图|第 \d+ 页公式原图)";

using ImageKey = std::tuple<std::string, std::string, std::string>;  // page, number, target

}  // namespace
}  // namespace detail

std::pair<std::string, int> remove_review_images(std::string_view markdown, const Json& issues, const Json& records,
                                                 const std::filesystem::path& source_dir,
                                                 std::set<std::string>* removed_paths) {
  // Both the review links and the recovery images contain this text, so without it there is
  // nothing to remove and the tables need not be built.
  if (markdown.find("原图](") == std::string_view::npos) return {std::string(markdown), 0};
  static const rx::Regex crop_name(R"(verified-math-p(\d+)-\d+\.png\Z)");
  static const rx::Regex recovery_image(R"(!\[第 (\d+) 页(?:式 \((.*?)\)|公式)待复核原图\]\(([^()\s]+)\)\Z)");
  static const rx::Regex review_link(R"(\[()" + std::string(detail::kReviewLinkLabel) + R"()\]\(([^()\s]+)\)\Z)");
  static const rx::Regex fence(" {0,3}(`{3,}|~{3,})(.*)$");
  static const rx::Regex quote_markers(R"(^(?: {0,3}>[ \t]?)*)");
  static const rx::Regex label_number(R"([\w.-]+)");

  std::set<std::string> crops;
  if (records.is_array()) {
    for (const Json& record : records) {
      if (json::text_or_empty(record, "kind") == "formula-verification") crops.insert(json::text_or_empty(record, "image"));
    }
  }
  // A document that links into this folder may name an image by its content hash, so each image
  // then gets a second accepted target.
  const bool published = markdown.find("QX_Picture/") != std::string_view::npos;

  std::set<std::pair<std::string, std::string>> link_pairs;
  std::map<detail::ImageKey, bool> image_keys;
  for (const Json& issue : issues.is_array() ? issues : Json::array()) {
    const std::string type = json::text_or_empty(issue, "type");
    if (type != "formula-disagreement" && type != "formula-verification-failed" && type != "formula-verification-unmapped") {
      continue;
    }
    const Json& page_value = json::get(issue, "page");
    const std::string page = py::str(page_value);
    const std::string number = json::text_or_empty(issue, "number");
    const std::string image = json::text_or_empty(issue, "image");
    bool owned = false;
    if (auto m = crop_name.fullmatch(image); m && page_value.is_number_integer()) {
      const auto digits = py::parse_int(m->group(1));
      // A crop belongs to the issue only if the page in its name agrees, as p012 does with page
      // 12, and either a verification record lists it or the issue carries a formula.
      owned = digits && *digits == page_value.get<std::int64_t>() &&
              (crops.count(image) || !json::text_or_empty(issue, "mineru_latex").empty());
    }
    if (!owned) {
      // Otherwise the one image accepted is that of the whole page, such as "page-007.png" for
      // page 7. Issues without an integer page stop here, so the tables hold integer pages only.
      char page_image[48] = "";
      if (page_value.is_number_integer()) {
        std::snprintf(page_image, sizeof page_image, "page-%03lld.png", static_cast<long long>(page_value.get<std::int64_t>()));
      }
      if (!page_value.is_number_integer() || image != page_image) continue;
    }
    std::vector<std::string> targets = {image};
    if (published) {
      try {
        targets.push_back("QX_Picture/" + hash::sha256_file_hex(source_dir / files::path_from_utf8(image)) + ".png");
      } catch (const OSError&) {
      }
    }
    // The label has to equal the link text exactly: number 2.1 gives "式 2.1 原图", while an empty
    // number or one with other characters falls back to the page label.
    const std::string label = label_number.fullmatch(number) ? "式 " + number + " 原图" : "第 " + page + " 页公式原图";
    for (const std::string& target : targets) {
      // True marks an image to be converted rather than dropped. If issues share page, number and
      // target, the last one decides.
      image_keys[{page, number, target}] = owned && type == "formula-verification-unmapped";
      link_pairs.insert({label, target});
    }
  }

  std::vector<std::string> output;
  std::string marker;
  int removed = 0;
  for (const std::string& line : text::splitlines(markdown, true)) {
    const std::string body = text::rstrip(line, "\r\n");
    // Quote markers are taken off for the fence test only, so a fence inside a quotation is
    // recognised too.
    const std::string plain = quote_markers.sub(body, "", 1);
    const auto fenced = fence.fullmatch(plain);
    if (!marker.empty()) {
      if (fenced) {
        const std::string_view run = fenced->group(1);
        // A fence closes on the same character, at least as long a run and nothing after it: "```"
        // does not close "````". An unclosed fence protects the rest of the document.
        if (run[0] == marker[0] && run.size() >= marker.size() && text::strip(fenced->group(2)).empty()) marker.clear();
      }
      output.push_back(line);
      continue;
    }
    if (fenced) {
      marker = std::string(fenced->group(1));
      output.push_back(line);
      continue;
    }
    if (!body.starts_with("> ")) {
      output.push_back(line);
      continue;
    }
    std::vector<std::string> kept;
    int count = 0;
    // Each part between the separators is judged alone, so a row of a review link and a note keeps
    // the note.
    for (const std::string& item : text::split(text::rstrip(std::string_view(body).substr(2)), " · ")) {
      if (auto link = review_link.fullmatch(item); link && link_pairs.count({std::string(link->group(1)), std::string(link->group(2))})) {
        ++count;
        if (removed_paths) removed_paths->insert(std::string(link->group(2)));
        continue;
      }
      if (auto image = recovery_image.fullmatch(item)) {
        const std::string target(image->group(3));
        const auto key = image_keys.find({std::string(image->group(1)), std::string(image->group(2)), target});
        if (key != image_keys.end()) {
          ++count;
          if (key->second) {
            // The converted image counts as a change, but its target is not reported as removed
            // because the text still links to it.
            kept.push_back("![公式](" + target + ")");
          } else if (removed_paths) {
            removed_paths->insert(target);
          }
          continue;
        }
      }
      kept.push_back(item);
    }
    if (count == 0) {
      output.push_back(line);
      continue;
    }
    removed += count;
    if (!kept.empty()) {
      // The row is rebuilt from what is left, with the original line ending taken from behind the
      // body.
      output.push_back("> " + text::join(kept, " · ") + line.substr(body.size()));
    } else if (!output.empty() && text::strip(output.back()).empty()) {
      output.pop_back();
    }
  }
  return {text::join(output, ""), removed};
}

}  // namespace rovuqx::equation_recheck
