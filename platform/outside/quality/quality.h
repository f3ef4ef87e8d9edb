// Text-quality checks on extracted or generated text.
//
// text_defects(text) names what makes a text untrustworthy as it stands: characters a broken
// font mapping leaves behind (U+FFFD, "(cid:N)" glyph codes, control and private-use
// characters), UTF-8 read as Latin-1 or Windows-1252 ("Ã©", "â€™"), and words run together (a
// run of 26 or more ASCII letters inside one word that is no address). The result is empty for
// clean text; callers rely only on that. Pure and thread-safe; never raises for any text.
//
// latex_defects(math_span) names what makes one math span unusable as LaTeX: an empty formula,
// braces that do not balance, \left without \right (or the reverse), environments that do not
// open and close in order, and the garbage of text_defects inside math (U+FFFD, "(cid:N)", control
// and private-use characters, mojibake). The span may carry its delimiters ($$…$$, \[…\], \(…\),
// $…$) or be a bare body, or a model's answer in a ``` fence (formula_body). Pure and thread-safe;
// never raises (latex.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace rovuqx::quality {

// Defect names, each at most once, in this order: "replacement-character", "unmapped-glyphs",
// "control-characters", "private-use-characters", "mojibake", "run-together-words".
std::vector<std::string> text_defects(std::string_view text);

// The LaTeX of a math span or of a model's formula answer: surrounding white space, a ``` fence
// (```latex, ```tex, ```math) and one pair of outer delimiters ($$, \[ \], \( \), $) removed.
std::string formula_body(std::string_view text);

// Short Chinese defect names, each at most once, in this order: "公式为空" (alone), "花括号不配对",
// "\left/\right 不配对", "环境 \begin/\end 不配对", then one name per kind of text garbage.
std::vector<std::string> latex_defects(std::string_view math_span);

// english_residue(source_prose, translation, code) names the English words a translation left
// untranslated, as a reader of the Chinese judges them: every English word of the translation that
// the English prose also uses (compared without case), in the translation's order, repeats kept,
// except the words a translation keeps on purpose. A word is a run of letters of any alphabetic
// script with their combining marks and digits ("Erdős", "Thørväld"; Chinese is no letter here).
// Kept on purpose:
// - names and citations: capitalised words and acronyms, the lower-case connectors and particles
//   between or before them ("Smith and Lee", "University of California", "de Finetti") and
//   "et al." (a capitalised function word such as "The" joins no name). In a heading's title and
//   as a leading label ("Proof.", "TABLE IV."), a capitalised word is no name when it is an
//   ordinary word of titles and labels or the source also writes it in lower case;
// - technical and code-like terms: words joined by hyphens, underscores, dots or slashes, words
//   with digits or inner capitals ("k-means", "top-1", "max_flow", "ResNet"), single letters, and
//   the function names of formulas and numerical code ("softmax", "log", "std");
// - `code`: the words the source writes as code (code_words() of the source), as written;
// - units after a number ("3 ms"), and words inside a formula written in prose: a word before "("
//   or beside a relation or operator ("mean ± std");
// - the abbreviations "vs", "cf", "etc", "viz", "ibid".
// Every other word counts, alone or in a sentence left in English. Pure; never raises.
std::vector<std::string> english_residue(std::string_view source_prose, std::string_view translation,
                                         const std::vector<std::string>& code = {});

// The words a Markdown text writes as code, program, package or command names, in order: inside
// code spans and code elements, a single word in quotes (‘booktabs’, “acks”), and a command after
// a backslash, also written "&#92;", with its braced arguments ("&#92;eqref{eq:main}" gives
// "eqref", "eq" and "main"); a joined word also gives its parts ("torch.nn", "torch", "nn").
// Pure; never raises.
std::vector<std::string> code_words(std::string_view markdown);

// `text` with each lower-case word that joins or opens a name, as english_residue() reads them
// ("and" of "Smith and Lee", "de" of "de Finetti", "et al."), replaced by one space, so that a count
// of English prose words does not take them for prose. Pure; never raises.
std::string without_name_joiners(std::string_view text);

}  // namespace rovuqx::quality
