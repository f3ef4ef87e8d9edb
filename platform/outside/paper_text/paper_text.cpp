/*
 * Copies the text byte by byte into a new string; UTF-8 sequences pass untouched, since their
 * bytes are all 0x80 or above.
 */
#include "platform/outside/paper_text/paper_text.h"

namespace rovuqx::paper_text {

std::string for_context(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\r') {
      out += '\n';
      // Without this skip, "\r\n" would give two line ends.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7f) {
      continue;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace rovuqx::paper_text
