// Paper text prepared as model context: a chat request's documents, a question, one field of a
// translation unit's surroundings.
//
// for_context(text) gives the text with line ends as "\n" (from "\r\n" and "\r") and without the
// control characters a model should not see (everything below U+0020 but tab and line feed, and
// DEL); lines, their order and every other character stay, so line numbers still point at the
// same lines. Pure and thread-safe; never raises.
#pragma once

#include <string>
#include <string_view>

namespace rovuqx::paper_text {

std::string for_context(std::string_view text);

}  // namespace rovuqx::paper_text
