/*
 * Scans the text once by code point for single bad characters, then searches the same string with
 * patterns for damage that spans several characters. Each kind sets a flag or is tested once, and
 * the names are appended in a fixed order, so repeated damage gives one name.
 */
#include "platform/outside/quality/quality.h"

#include "base/rx.h"
#include "base/text.h"

namespace rovuqx::quality {

namespace {

const rx::Regex& unmapped_glyph() {
  static const rx::Regex re(R"(\(cid:\d+\))");
  return re;
}

// UTF-8 lead bytes of accented letters and punctuation as they look when decoded as Latin-1 or
// Windows-1252.
const rx::Regex& mojibake() {
  static const rx::Regex re(R"(Ã[\u0080-\u00bf\u2018-\u203a\u0152\u0153\u0160\u0161\u017d\u017e\u0178]|â€|Â[\u00a0-\u00bf])");
  return re;
}

// Long hosts and paths can hold a long letter run without any space having been lost.
bool is_address(std::string_view word) {
  return word.find("://") != std::string_view::npos || word.find('@') != std::string_view::npos ||
         text::starts_with(word, "www.");
}

// Anything but an ASCII letter restarts the count, so with a limit of 26, 20 letters, a hyphen and
// 20 more do not reach it.
bool has_letter_run(std::string_view word, std::size_t limit) {
  std::size_t run = 0;
  for (char c : word) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      if (++run >= limit) return true;
    } else {
      run = 0;
    }
  }
  return false;
}

}  // namespace

std::vector<std::string> text_defects(std::string_view input) {
  // Invalid UTF-8 is decoded and encoded again first, so the loop and the patterns judge the same
  // text.
  const std::string clean = text::valid_utf8(input) ? std::string(input) : text::from_u32(text::to_u32(input));
  bool replacement = false, control = false, private_use = false;
  for (char32_t c : text::to_u32(clean)) {
    if (c == 0xFFFD) replacement = true;
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') || (c >= 0x7F && c <= 0x9F))
      control = true;
    // The upper range takes in the two supplementary private-use planes, 15 and 16.
    if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) private_use = true;
  }
  std::vector<std::string> out;
  if (replacement) out.emplace_back("replacement-character");
  if (unmapped_glyph().search(clean)) out.emplace_back("unmapped-glyphs");
  if (control) out.emplace_back("control-characters");
  if (private_use) out.emplace_back("private-use-characters");
  if (mojibake().search(clean)) out.emplace_back("mojibake");
  // Splitting into words is the costly part; without such a run in the whole text no word has one.
  if (has_letter_run(clean, 26)) {
    for (const std::string& word : text::split(clean)) {
      if (!is_address(word) && has_letter_run(word, 26)) {
        out.emplace_back("run-together-words");
        break;
      }
    }
  }
  return out;
}

}  // namespace rovuqx::quality
