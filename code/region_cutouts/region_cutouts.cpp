/*
 * Prepares the text a recognition model is sent for a cropped region and repairs what it sends
 * back. On the way out, exact task prompts are looked up in one of two constant tables, and the
 * prompt found also decides the format name returned with the messages. On the way back, formula
 * numbers are rewritten by two regular expressions, and table tokens are parsed into a grid that
 * is written as HTML in a second pass. The caller links the two halves through the format name;
 * nothing is kept between calls.
 */
#include "code/region_cutouts/region_cutouts.h"

#include <cstddef>
#include <map>
#include <vector>

#include "base/errors.h"
#include "base/rx.h"
#include "base/text.h"

namespace rovuqx::region_cutouts {

namespace {

using Prompts = std::map<std::string, std::string, std::less<>>;

const Prompts& shared_prompts() {
  static const Prompts prompts = {
      {"OCR:",
       "Transcribe the printed text in reading order, preserving its original language and line breaks. Return only "
       "the transcription."},
      {"Formula Recognition:",
       "Transcribe the printed mathematical expression as LaTeX, preserving symbols, subscripts, superscripts and "
       "alignment. Output only the LaTeX."},
      {"Table Recognition:",
       "Transcribe the complete table as HTML, preserving the printed values, rows, columns and merged cells. Output "
       "only the table."},
  };
  return prompts;
}

const Prompts& xiaomi_prompts() {
  static const Prompts prompts = {
      {"OCR:", "Extract the text in the image."},
      {"Formula Recognition:", "Identify the formula in the image and represent it using LATEX format."},
      {"Table Recognition:", "Parse the table in the image into OTSL."},
  };
  return prompts;
}

// The contains checks come before the reads, so a key is looked up only when it is present.
bool is_text_part(const Json& part) {
  return part.is_object() && part.contains("type") && part["type"] == "text" && part.contains("text") &&
         part["text"].is_string();
}

// The ampersand goes first: replaced last, it would turn the "&lt;" made from "<" into "&amp;lt;".
std::string escape_html(std::string_view text) {
  std::string out = text::replace_all(text, "&", "&amp;");
  out = text::replace_all(out, "<", "&lt;");
  return text::replace_all(out, ">", "&gt;");
}

}  // namespace

std::pair<Json, std::optional<std::string>> prepare_crop(const Json& messages, std::string_view family) {
  const bool xiaomi = family == "xiaomi-ocr";
  const Prompts& table = xiaomi ? xiaomi_prompts() : shared_prompts();
  std::optional<std::string> format;
  Json out = Json::array();
  for (const Json& message : messages) {
    if (!message.is_object() || !message.contains("content") || !message["content"].is_array() ||
        !message.contains("role") || message["role"] != "user") {
      out.push_back(message);
      continue;
    }
    Json copy = message;
    for (Json& part : copy["content"]) {
      if (!is_text_part(part)) continue;
      // This refers to the string inside the part, so the format has to be chosen before the
      // assignment below overwrites it.
      const std::string& prompt = part["text"].get_ref<const std::string&>();
      const auto found = table.find(prompt);
      if (found == table.end()) continue;
      // Only this family's table prompt asks for OTSL; the shared one asks for HTML and leaves the
      // format as it is. With several prompts the last one that sets a format wins: formula, then
      // table gives "otsl".
      if (xiaomi && prompt == "Table Recognition:") {
        format = "otsl";
      } else if (prompt == "Formula Recognition:") {
        format = "formula";
      }
      part["text"] = found->second;
    }
    out.push_back(std::move(copy));
  }
  return {std::move(out), std::move(format)};
}

std::string normalize_formula_number(std::string_view text) {
  static const rx::Regex tag(R"(\\tag\s*\{\s*([^{}]*?)\s*\})");
  // The lookahead requires the end of the text, after an optional closing \] or $$, without
  // consuming it, so the delimiter survives the replacement.
  static const rx::Regex eqno(R"(\\eqno\s*\(\s*([\w. -]+?)\s*\)(?=\s*(?:\\\]|\$\$)?\s*$))");
  const auto as_tag = [](const rx::Match& m) { return "\\tag{" + std::string(m.group(1)) + "}"; };
  return eqno.sub(tag.sub(text, as_tag), as_tag);
}

// Each grid position stores the origin of the cell that covers it, and each origin's Cell collects
// its extent and the number of positions pointing to it.
std::string table_from_otsl(std::string_view answer) {
  static const rx::Regex token("<(fcel|ecel|lcel|ucel|xcel)>");
  struct Origin {
    std::size_t y = 0, x = 0;
    bool operator==(const Origin&) const = default;
  };
  struct Cell {
    std::string text;
    std::size_t height = 1, width = 1, count = 0;
  };

  std::string body = text::strip(answer);
  if (body.starts_with("<table>")) body.erase(0, 7);
  if (body.ends_with("</table>")) body.erase(body.size() - 8);
  body = text::strip(body);

  std::vector<std::string> rows = text::split(body, "<nl>");
  // A closing <nl> leaves one blank piece. Only that one is dropped; a further blank row fails the
  // token check below.
  if (!rows.empty() && (rows.back().empty() || text::is_space(rows.back()))) rows.pop_back();

  std::vector<std::vector<Origin>> grid;
  std::map<std::pair<std::size_t, std::size_t>, Cell> cells;
  for (std::size_t y = 0; y < rows.size(); ++y) {
    const std::string row = text::strip(rows[y]);
    const std::vector<rx::Match> tokens = token.finditer(row);
    if (tokens.empty() || tokens.front().start() != 0) throw ValueError("表格识别缺少有效的单元格，请核对原图");
    std::vector<Origin> origins;
    for (std::size_t x = 0; x < tokens.size(); ++x) {
      const std::string_view kind = tokens[x].group(1);
      const std::size_t text_end = x + 1 < tokens.size() ? tokens[x + 1].start() : row.size();
      const std::string cell_text =
          text::strip(std::string_view(row).substr(tokens[x].end(), text_end - tokens[x].end()));
      if (kind != "fcel" && !cell_text.empty()) throw ValueError("表格合并标记与文字冲突，请核对原图");
      Origin origin{y, x};
      if (kind == "fcel" || kind == "ecel") {
        cells[{y, x}] = Cell{escape_html(cell_text), 1, 1, 0};
      } else {
        const std::optional<Origin> left = x > 0 ? std::optional(origins[x - 1]) : std::nullopt;
        // The width test is needed because a row longer than the one before is reported only once
        // it has been read to its end.
        const std::optional<Origin> above =
            y > 0 && x < grid.back().size() ? std::optional(grid.back()[x]) : std::nullopt;
        const std::optional<Origin> chosen = kind == "lcel" ? left : above;
        // An xcel must continue the same cell from both sides. In "<fcel>A<lcel><nl><ucel><xcel>"
        // left and above both give (0,0).
        if (!chosen || (kind == "xcel" && left != above)) {
          throw ValueError("表格合并区域缺少起始单元格，请核对原图");
        }
        origin = *chosen;
      }
      origins.push_back(origin);
      Cell& cell = cells[{origin.y, origin.x}];
      // An origin never lies below or right of its position, so these unsigned differences cannot
      // wrap. Position (1,1) with origin (0,0) gives height 2 and width 2.
      cell.height = std::max(cell.height, y - origin.y + 1);
      cell.width = std::max(cell.width, x - origin.x + 1);
      ++cell.count;
    }
    if (!grid.empty() && origins.size() != grid.front().size()) throw ValueError("表格行列不齐，请核对原图");
    grid.push_back(std::move(origins));
  }
  if (grid.empty()) throw ValueError("表格识别结果为空，请核对原图");

  std::string html = "<table>";
  for (std::size_t y = 0; y < grid.size(); ++y) {
    html += "<tr>";
    for (std::size_t x = 0; x < grid[y].size(); ++x) {
      // Covered positions write nothing, so a row covered from end to end becomes "<tr></tr>".
      if (!(grid[y][x] == Origin{y, x})) continue;
      const Cell& cell = cells.at({y, x});
      // The positions lie inside the height by width box, so equal numbers mean a full rectangle.
      // "<fcel>a<lcel><nl><ucel><ecel>" spans 2 by 2 but counts 3, and fails.
      if (cell.height * cell.width != cell.count) throw ValueError("表格合并区域不完整，请核对原图");
      html += "<td";
      if (cell.height > 1) html += " rowspan=\"" + std::to_string(cell.height) + "\"";
      if (cell.width > 1) html += " colspan=\"" + std::to_string(cell.width) + "\"";
      html += ">" + cell.text + "</td>";
    }
    html += "</tr>";
  }
  return html + "</table>";
}

}  // namespace rovuqx::region_cutouts
