#include "code/dialogue_worker/dialogue_worker_internal.h"

namespace rovuqx::dialogue_worker::detail {

const rx::PatternTable& turn_patterns() {
  static const rx::PatternTable table({
      // A thinking block; one without its closing tag runs to the end of the text.
      {"THINKING", R"(<think>(.*?)(?:</think>|$))", rx::DOTALL},
      {"THINKING_BLOCK", R"(<think>.*?</think>)", rx::DOTALL},
      // One label in one pair of brackets, ASCII or full-width, digits of any script.
      {"BARE_CITATION", R"([\[【［]([LWB]\d+)[\]】］])", rx::NONE},
      // The same with the parenthesised link target that may follow it: no whitespace, at most one
      // level of inner parentheses.
      {"LINK_CITATION", R"rx([\[【［]([LWB]\d+)[\]】］](?:\([^\s()]+(?:\([^()\s]*\)[^\s()]*)*\))?)rx", rx::NONE},
  });
  return table;
}

}  // namespace rovuqx::dialogue_worker::detail
