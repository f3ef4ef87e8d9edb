// Internal to the engine module and its tests.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rovuqx::engine::detail {

// The code that math normalisation leaves alone, cut out in one linear pass. It finds exactly the
// matches, in order, of the pattern
//   (?ms)^\s*(`{3,}|~{3,})[^\n]*\n.*?^\s*\1\s*$|`[^`\n]+`
// (a fenced block with the blank lines before it and the white space after its closing fence up to
// the last line break, or a one-line code span), which as a backtracking search is quadratic on
// long runs of blank lines and on unclosed fences. Each match goes into `code` and is replaced by
// "ROVUCODEKEEP" + its index + "END".
std::string cut_code(std::string_view text, std::vector<std::string>& code);

// Puts the cut code back: each marker of an index of `code` once, in one pass.
std::string put_code_back(std::string_view text, const std::vector<std::string>& code);

}  // namespace rovuqx::engine::detail
