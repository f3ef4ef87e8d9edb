// engine_text, the lowest library of the module `engine`: the math text helpers that conversion
// and translation share. The module is layered by suffix: engine_text (this) and engine_native
// (native page extraction) sit below the model object and the job driver, so that the paper and
// Marian translation can build on them.
//
// - protect() replaces every span a translation must give back byte for byte (code, images, links
//   and their targets, HTML tags and comments, web and e-mail addresses, check marks and math
//   symbols, citation marks, escaped dollars, math; on request cross-references and variable
//   phrases, saved in Chinese) by a keep marker "ROVUKEEP" + six-digit index + "END", and returns
//   the atoms in marker order. restore() checks a model's output (each marker exactly once, HTML
//   tag markers in their order) and puts the atoms back, or raises ValueError and changes nothing.
//   unwrap_atom_delimiters() first drops math delimiters that a model put around a lone marker.
// - normalize_math() writes the math of recognised Markdown in one form ($…$ inline, $$ blocks on
//   lines of their own, equation numbers as \tag{n}, bare Greek letters as inline math), after
//   markup_outline's structure check; an unconfirmed delimiter returns the text unchanged.
// - chunks() cuts Markdown into pieces of at most `limit` characters (atoms counted as their
//   markers) without ever cutting an atom.
// All of them are pure functions: no shared mutable state, any thread may call them. The
// patterns are compiled once, on first use. Every returned value is owned by the caller.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/rx.h"
#include "platform/outside/markup_outline/markup_outline.h"

namespace rovuqx::engine {

// The 29 relation and operator symbols that count as math outside formulas. None of them is special
// inside a character class, so "[" + BARE_MATH_SYMBOLS + "]" matches any one of them.
inline constexpr std::string_view BARE_MATH_SYMBOLS = "∈∉⊆⊂⊇⊃≤≥≠≈≡±×÷∑∏∫∞∂∇∪∩∧∨¬⇒⇔→↔";

// markup_outline's math-span pattern, offered unchanged.
inline const rx::Regex& MATH() { return markup_outline::MATH(); }

// A Markdown link whose label is itself a web address. The paper translation offers the same text;
// it is defined here because the protection pattern needs it and the paper translation builds on
// this module.
inline constexpr std::string_view URL_LABEL_LINK =
    R"(\[https?://[ \t]*(?:\\.|[^\s\]\\])+\]\((?:<[^>\n]+>|https?://(?:\\.|[^()\s\\]|\([^()\s]*\))+)\))";

// "ROVUKEEP" + index zero-padded to six digits + "END" (more digits from 1,000,000 on).
std::string keep_marker(std::size_t index);

struct ProtectOptions {
  bool translate_refs = false;  // cross-references and variable phrases become atoms, saved in Chinese
  bool math = true;             // false: math spans and lone math characters stay in the text
};

struct Protected {
  std::string text;                // the text with every atom replaced by its keep marker
  std::vector<std::string> saved;  // saved[i] is the atom keep_marker(i) stands for
};

// Never raises.
Protected protect(std::string_view text, const ProtectOptions& options = {});

// Raises ValueError "翻译中的公式／图片占位符丢失或重复，已拒绝覆盖原文。" unless the text holds each
// expected marker exactly once, and "译文改变了表格或 HTML 标签顺序，已拒绝覆盖原文。" when the markers
// of HTML tags stand in another order. Each marker is replaced once; an atom that itself holds
// marker-like text is put back as it is.
std::string restore(std::string_view text, const std::vector<std::string>& saved);

// "$$ M $$", "$M$", "\(M\)", "\[M\]" around a lone marker M become M. Never raises.
std::string unwrap_atom_delimiters(std::string_view text);

struct NormalizeOptions {
  bool infer_equation_numbers = true;  // "(3)" after a display moves into it as \tag{3}
};

// `structure_issues`, when given, receives every record of markup_outline's repair (it is made a
// JSON array first when it is not one). Raises restore()'s first ValueError when the text already
// holds keep-marker text outside its atoms.
std::string normalize_math(std::string_view text, Json* structure_issues = nullptr,
                           const NormalizeOptions& options = {});

// Chunks in text order: paragraphs (split at "\n\n") of at most `limit` characters whole, longer
// ones packed word by word; each chunk trimmed, with its atoms back in place. Never raises.
std::vector<std::string> chunks(std::string_view text, std::size_t limit = 1900);

}  // namespace rovuqx::engine
