// Regular expressions with Python's `re` semantics on PCRE2 (8-bit, UTF and UCP, JIT).
//
// Patterns are written in Python's syntax and translated once at compile time where the engines
// differ: \Z (end of text), \uXXXX, \UXXXXXXXX, \N{name}, octal escapes and \1..\99, \s as
// Python's wider whitespace set (U+001C..U+001F and U+0085 included), verbose mode, scoped flags
// (?aiLmsux-imsx:...), {,n}, and the few characters Python's IGNORECASE folds together that PCRE2
// does not (i/I/U+0130/U+0131 and three more pairs). Forms Python refuses (unknown escapes,
// control verbs, global flags after the start) raise ValueError here too. `$` without MULTILINE
// matches at the end or before a final newline, as in Python. Known gap: with ASCII and
// IGNORECASE together, non-ASCII letters still match their other case.
//
// Offsets are byte offsets into the subject; convert with text::CodePointIndex where characters
// are counted. A start offset inside a character raises ValueError; one past the end is the end.
// Bytes of a subject that are not valid UTF-8 never match anything. Every match runs with
// explicit match, depth and heap limits: hitting one raises RuntimeError, it is never taken as
// "no match". A compiled Regex is immutable and may be used from several threads at once.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rovuqx::rx {

enum Flags : unsigned {
  NONE = 0,
  IGNORECASE = 1u << 0,
  MULTILINE = 1u << 1,
  DOTALL = 1u << 2,
  VERBOSE = 1u << 3,
  ASCII = 1u << 4,  // \w \d \s \b and case folding on ASCII only
};

class Regex;

// A pattern of a module's named table (PatternTable): its text and flags. The name is a literal
// or other text that outlives the table.
struct NamedPattern {
  std::string_view name;
  std::string text;
  unsigned flags;
};

// One match: offsets into the subject it was found in, which must outlive it.
class Match {
 public:
  // Number of capture groups (not counting group 0).
  std::size_t groups() const { return offsets_.size() / 2 - 1; }
  bool matched(std::size_t group = 0) const;
  // The group's text; empty when the group did not take part (see matched()).
  std::string_view group(std::size_t group = 0) const;
  std::string_view group(std::string_view name) const;
  // Byte offsets; npos when the group did not take part.
  std::size_t start(std::size_t group = 0) const;
  std::size_t end(std::size_t group = 0) const;
  std::string_view subject() const { return subject_; }
  // Python's match.expand(template): \1, \g<1>, \g<name>, \n and the other escapes.
  std::string expand(std::string_view templ) const;

 private:
  friend class Regex;
  Match(std::shared_ptr<const void> code, std::string_view subject, std::vector<std::size_t> offsets)
      : code_(std::move(code)), subject_(subject), offsets_(std::move(offsets)) {}
  std::shared_ptr<const void> code_;  // keeps the compiled pattern (group names) alive
  std::string_view subject_;
  std::vector<std::size_t> offsets_;  // start/end pairs
};

class Regex {
 public:
  // Compiles a Python-syntax pattern. A bad pattern raises ValueError naming the pattern.
  explicit Regex(std::string_view pattern, unsigned flags = NONE);
  ~Regex();
  Regex(const Regex&);
  Regex& operator=(const Regex&);
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // re.search from byte offset `pos` (lookbehind may see text before pos, as in Python).
  std::optional<Match> search(std::string_view subject, std::size_t pos = 0) const;
  // re.match: anchored at `pos`.
  std::optional<Match> match(std::string_view subject, std::size_t pos = 0) const;
  // re.fullmatch: the whole subject.
  std::optional<Match> fullmatch(std::string_view subject) const;
  // re.finditer: non-overlapping matches, empty matches handled as Python does.
  std::vector<Match> finditer(std::string_view subject) const;
  // re.findall-like helper: the whole match of each finditer() match.
  std::vector<std::string> findall(std::string_view subject) const;

  // re.sub with a Python replacement template (\1, \g<name>, escapes). count 0: all.
  std::string sub(std::string_view subject, std::string_view templ, std::size_t count = 0) const;
  // re.sub with a callback.
  std::string sub(std::string_view subject, const std::function<std::string(const Match&)>& repl,
                  std::size_t count = 0) const;
  // re.subn: the result and the number of replacements.
  std::pair<std::string, std::size_t> subn(std::string_view subject,
                                           const std::function<std::string(const Match&)>& repl,
                                           std::size_t count = 0) const;
  // re.split: captured groups are included; a group that did not take part gives none.
  std::vector<std::optional<std::string>> split(std::string_view subject, std::size_t maxsplit = 0) const;

  std::size_t groups() const;
  const std::string& pattern() const { return pattern_; }

 private:
  std::optional<Match> run(std::string_view subject, std::size_t pos, unsigned extra_options) const;
  std::string pattern_;
  unsigned flags_;
  std::shared_ptr<const void> code_;
};

// A module's named patterns, each written once with its flags and compiled the first time it is
// asked for (a pattern that fails to compile raises ValueError then, every time it is asked for).
// Iterating gives the entries in their written order, for golden tests. Names are unique: a
// repeated name, like an unknown one passed to get(), is a programming error and raises
// std::logic_error naming it. Thread-safe once constructed.
class PatternTable {
 public:
  explicit PatternTable(std::vector<NamedPattern> patterns);
  ~PatternTable();
  PatternTable(const PatternTable&) = delete;
  PatternTable& operator=(const PatternTable&) = delete;

  const Regex& get(std::string_view name) const;
  std::vector<NamedPattern>::const_iterator begin() const { return patterns_.begin(); }
  std::vector<NamedPattern>::const_iterator end() const { return patterns_.end(); }

 private:
  struct Compiled;
  std::vector<NamedPattern> patterns_;
  std::unique_ptr<Compiled[]> compiled_;                           // one per pattern, same order
  std::vector<std::pair<std::string_view, std::size_t>> by_name_;  // sorted by name
};

// re.escape(text)
std::string escape(std::string_view text);

}  // namespace rovuqx::rx
