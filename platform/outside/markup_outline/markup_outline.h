// Markdown structure: the math-span pattern, the structure check of recognised Markdown and the
// evidence record of what that check found.
//
// MATH() matches one math span with its delimiters: $$…$$, \[…\], \(…\), a bare display
// environment (equation, align, alignat, flalign, gather, multline, eqnarray, each also starred,
// and displaymath), or inline $…$ (not next to another dollar, not after a backslash, not across
// a blank line, and not closed by a dollar that a digit follows, so "$5 and $10" is no formula).
// Its pattern text, math_pattern(), is one parenthesised group of alternatives with no capture
// group inside and no `.`, `^` or `$`, so a caller may embed the alternatives in a larger pattern
// compiled with DOTALL or MULTILINE (not IGNORECASE: environment names are lower case). Bodies
// are scanned without backtracking and stop at another opener of their kind, so unclosed
// delimiters cost one linear pass however many there are.
//
// math_spans() are MATH's matches outside fenced code blocks and inline code spans.
//
// formula() is the formula of one such span: the text between its delimiters, or for a bare
// display environment the whole span, since the environment is itself the display formula.
//
// repair() never changes the text; it reports every formula delimiter whose other end is missing
// ($$, \[ and \], \( and \), \begin/\end of the environments above, outside code) as a record
// of type "markdown-delimiter-review". evidence() describes a repair for a file beside the output.
// Everything here is a pure function of its arguments and thread-safe; nothing raises for any text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/rx.h"

namespace rovuqx::markup_outline {

// The text of MATH: "(" + alternatives + ")".
const std::string& math_pattern();
// The compiled math-span pattern, compiled once on first use.
const rx::Regex& MATH();

// The MATH matches of a Markdown text outside its code: fenced blocks and inline code spans hold
// no formula. Offsets are those of `markdown`; `text` views into it.
struct Span {
  std::size_t start, end;
  std::string_view text;
};
std::vector<Span> math_spans(std::string_view markdown);

struct Formula {
  std::string_view tex;  // a view into the span
  bool display = false;  // $$, \[ and the environments; $ and \( are inline
};
// `span` is a whole match of MATH.
Formula formula(std::string_view span);

struct Repaired {
  std::string text;  // the repaired Markdown
  Json issues;       // JSON array of records {"type", "line", "delimiter", "detail"}, text order
};

Repaired repair(std::string_view text);

// {"changed", "input_sha256", "repaired_sha256", "input_characters", "repaired_characters",
//  "review_required", "repair_count", "types": {type: count}, "repairs": the records}.
Json evidence(std::string_view input, std::string_view repaired, const Json& repairs);

}  // namespace rovuqx::markup_outline
