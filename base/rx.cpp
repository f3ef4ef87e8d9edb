/*
 * Runs patterns and replacement templates written for Python's re module on the PCRE2 library.
 * Constructing a Regex translates the pattern, compiles it and stores the result in a shared
 * Compiled that is also handed to every Match. Searching, iterating, replacing and splitting all
 * go through Regex::run, which picks the plain or an anchored form, matches with the calling
 * thread's own MatchEnv and copies the offsets into a Match. PatternTable sits on top and compiles
 * its named patterns on first request. Bad patterns and templates raise ValueError; failures
 * during matching raise RuntimeError.
 */
#include "base/rx.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <stdexcept>
#include <variant>

#include "base/errors.h"
#include "base/text.h"
#include "base/thread_slot.h"

namespace rovuqx::rx {
namespace {

// Limits for one match call. A normal pattern over a few hundred kilobytes of text stays far below
// them; nested quantifiers that backtrack exponentially reach the match limit in well under a
// second. JIT ignores the depth and heap limits and is bounded by its stack instead.
constexpr uint32_t kMatchLimit = 10'000'000;
constexpr uint32_t kDepthLimit = 2'000'000;
// Counted in KiB, so this is 512 MiB; the JIT stack sizes below are in bytes.
constexpr PCRE2_SIZE kHeapLimitKiB = 512 * 1024;
constexpr PCRE2_SIZE kJitStackStart = 64 * 1024;
constexpr PCRE2_SIZE kJitStackMax = 32 * 1024 * 1024;  // reserved, touched only as used

// Python's \s: the 29 code points of str.isspace.
constexpr const char* kUnicodeSpace =
    "\\t-\\r\\x{1c}-\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}";
// These strings are class bodies without brackets, so they can be joined into a larger class or
// wrapped as a positive or negated one.
constexpr const char* kUnicodeWord = "\\p{L}\\p{N}_";
constexpr const char* kUnicodeDigit = "\\p{Nd}";
constexpr const char* kAsciiSpace = "\\x{20}\\t\\n\\r\\f\\x{0b}";
constexpr const char* kAsciiWord = "A-Za-z0-9_";
constexpr const char* kAsciiDigit = "0-9";
// Matches a newline too, whatever the DOTALL setting, which a plain dot would not.
constexpr const char* kAnyChar = "[\\x{0}-\\x{10ffff}]";

// Characters Python's IGNORECASE treats as one while PCRE2's case folding keeps them apart.
// (Constant-initialised: patterns may be compiled during static initialisation.)
constexpr std::u32string_view kCaseGroups[] = {U"Ii\u0130\u0131", U"\u0390\u1FD3", U"\u03B0\u1FE3",
                                               U"\uFB05\uFB06"};

// Internal run() modes, beside PCRE2's own match options.
constexpr unsigned kAnchored = 1u << 30;
// Both bits have a meaning of their own among PCRE2's match options, so run() must clear them
// before it calls the library.
constexpr unsigned kFull = 1u << 31;

// Shortens the pattern for errors raised while matching; bad_pattern quotes it in full.
std::string pattern_head(std::string_view pattern) {
  std::string h = text::head(pattern, 60);
  if (text::length(pattern) > 60) h += "…";
  return h;
}

[[noreturn]] void bad_pattern(std::string_view pattern, const std::string& reason) {
  throw ValueError("正则表达式无效：" + std::string(pattern) + "（" + reason + "）");
}

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  // A negative result means PCRE2 gave no complete message for the code, so the bare number is
  // shown.
  return n < 0 ? "错误 " + std::to_string(code) : std::string(reinterpret_cast<char*>(buffer), n);
}

// The \x{...} form is a literal both inside and outside a class, so a character such as ] (\x{5d})
// can be inserted without acting as syntax.
std::string hex_escape(char32_t cp) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "\\x{%x}", static_cast<unsigned>(cp));
  return buffer;
}

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_octal(char32_t c) { return c >= '0' && c <= '7'; }
bool is_hex(char32_t c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_verbose_space(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x0B || c == 0x0C;
}
bool is_identifier(std::u32string_view name) {
  if (name.empty() || is_digit(name[0])) return false;
  for (char32_t c : name)
    if (!(is_ascii_letter(c) || is_digit(c) || c == '_' || (c >= 0x80 && u_isalnum(c)))) return false;
  return true;
}

// Translates a Python `re` pattern into PCRE2 syntax. The translation keeps every construct the two
// engines read alike and rewrites the rest: escapes Python spells differently, Python's wider \s,
// verbose mode (Python's rules for whitespace and comments differ from PCRE2_EXTENDED), the
// ASCII/Unicode flags of scoped groups, and quantifier forms PCRE2 reads as literals.
class Translator {
 public:
  // The scope takes the flags that change how the pattern is read or written. options_ keeps the
  // full set for the compile step, where MULTILINE and DOTALL take effect.
  Translator(std::string_view pattern, unsigned flags) : source_(pattern), p_(text::to_u32(pattern)) {
    scope_.verbose = flags & VERBOSE;
    scope_.ascii = flags & ASCII;
    scope_.caseless = flags & IGNORECASE;
    options_ = flags;
  }

  // Makes one pass over the code points. Each helper is entered with i_ just past the character
  // that selected it and leaves i_ after the whole construct. The position and the output are not
  // reset, so an object serves one run.
  std::string run() {
    leading_flags();
    // Must follow leading_flags, which can still switch ASCII on. From here the value is the mode
    // the whole pattern is compiled in, and native() and boundary() compare the current scope with
    // it.
    global_ascii_ = scope_.ascii;
    while (!at_end()) {
      const char32_t c = p_[i_];
      // Whitespace and comments are dropped here because PCRE2 is never given its extended option.
      if (scope_.verbose && is_verbose_space(c)) {
        ++i_;
      } else if (scope_.verbose && c == '#') {
        skip_comment();
      } else if (c == '\\') {
        ++i_;
        escape();
      } else if (c == '[') {
        ++i_;
        char_class();
      } else if (c == '(') {
        ++i_;
        group();
      } else if (c == ')') {
        ++i_;
        if (stack_.empty()) fail("多余的右括号");
        // Restores the flags that held before the group opened, so in (?i:a)b only the a ignores
        // case.
        scope_ = stack_.back();
        stack_.pop_back();
        out_ += ')';
      } else if (c == '{') {
        ++i_;
        brace();
      } else {
        ++i_;
        literal(c);
      }
    }
    if (!stack_.empty()) fail("缺少右括号");
    return out_;
  }

  // The flags after the leading global flag groups were applied.
  unsigned flags() const { return options_; }
  bool ascii() const { return global_ascii_; }

 private:
  struct Scope {
    bool verbose = false;
    bool ascii = false;
    bool caseless = false;
  };

  [[noreturn]] void fail(const std::string& reason) const { bad_pattern(source_, reason); }
  bool at_end() const { return i_ >= p_.size(); }
  // Returns 0 past the end, the same as for a NUL character, so a caller that must tell them apart
  // has to check the position.
  char32_t peek(std::size_t ahead = 0) const { return i_ + ahead < p_.size() ? p_[i_ + ahead] : 0; }
  char32_t get() {
    if (at_end()) fail("表达式意外结束");
    return p_[i_++];
  }

  void skip_comment() {
    while (!at_end() && p_[i_] != '\n') ++i_;
  }

  void skip_verbose() {
    while (scope_.verbose && !at_end()) {
      if (is_verbose_space(p_[i_])) ++i_;
      else if (p_[i_] == '#') skip_comment();
      else break;
    }
  }

  // A literal character outside a class: `raw` as written in the pattern, where ASCII punctuation
  // keeps its meaning, otherwise escaped as needed. Under IGNORECASE, the few characters Python
  // folds together but PCRE2 does not become a class of their group.
  void literal(char32_t c, bool raw = true) {
    // Under ASCII rules Python folds only ASCII letters, so the extra groups apply to Unicode
    // scopes alone.
    if (scope_.caseless && !scope_.ascii) {
      for (const auto& group : kCaseGroups) {
        if (group.find(c) == group.npos) continue;
        out_ += "[";
        // The letter i, for instance, becomes [\x{49}\x{69}\x{130}\x{131}].
        for (char32_t cp : group) out_ += hex_escape(cp);
        out_ += "]";
        return;
      }
    }
    // Characters that came from an escape arrive with raw off: \x2a in the pattern means a literal
    // star and must not turn into a quantifier.
    if (!raw) out_ += class_char(c);
    else if (c == 0) out_ += "\\x{0}";
    else text::append_utf8(out_, c);
  }

  // Global flags: (?aiLmsux) groups before the first item, as Python requires.
  void leading_flags() {
    // Several flag groups may follow each other. An x in one takes effect at once, so whitespace
    // before the next is skipped.
    while (true) {
      skip_verbose();
      if (peek() != '(' || peek(1) != '?') return;
      std::size_t j = i_ + 2;
      while (j < p_.size() && std::u32string_view(U"aiLmsux").find(p_[j]) != std::u32string_view::npos) ++j;
      // Anything but a plain flag group, such as (?i:...) or (?:...), is left unread for group().
      if (j == i_ + 2 || j >= p_.size() || p_[j] != ')') return;
      for (std::size_t k = i_ + 2; k < j; ++k) {
        switch (p_[k]) {
          case 'a': options_ |= ASCII; scope_.ascii = true; break;
          case 'i': options_ |= IGNORECASE; scope_.caseless = true; break;
          case 'm': options_ |= MULTILINE; break;
          case 's': options_ |= DOTALL; break;
          case 'x': options_ |= VERBOSE; scope_.verbose = true; break;
          case 'u': break;
          default: fail("文本模式不能使用 L 标志");
        }
      }
      const std::u32string_view letters = std::u32string_view(p_).substr(i_ + 2, j - i_ - 2);
      if (letters.find('a') != letters.npos && letters.find('u') != letters.npos)
        fail("标志 a 与 u 不能同时使用");
      i_ = j + 1;
    }
  }

  // The character sets of \w \d \s in the current scope.
  const char* set_body(char32_t kind) const {
    switch (kind) {
      case 'w': return scope_.ascii ? kAsciiWord : kUnicodeWord;
      case 'd': return scope_.ascii ? kAsciiDigit : kUnicodeDigit;
      default: return scope_.ascii ? kAsciiSpace : kUnicodeSpace;
    }
  }
  // PCRE2's own \w \d \s agree with Python when the scope's mode is the compiled one, except for
  // Unicode \s, which lacks U+001C..U+001F and U+0085.
  bool native(char32_t kind) const {
    // Inside (?a:...) of a Unicode pattern, for example, \d is not native and gets spelled out as
    // 0-9.
    return scope_.ascii == global_ascii_ && !(kind == 's' && !scope_.ascii);
  }

  // Reads hex digits for \x \u \U (exactly `count`).
  char32_t hex_digits(int count, char32_t kind) {
    char32_t value = 0;
    for (int k = 0; k < count; ++k) {
      if (at_end() || !is_hex(p_[i_])) fail(std::string("转义 \\") + static_cast<char>(kind) + " 不完整");
      const char32_t d = p_[i_++];
      // Setting bit 0x20 lowers A-F, so one subtraction serves both cases.
      value = value * 16 + (is_digit(d) ? d - '0' : (d | 0x20) - 'a' + 10);
    }
    if (value > 0x10FFFF) fail("码位超出范围");
    // UTF-8 has no encoding for surrogates, so one could not be written into the translated
    // pattern.
    if (value >= 0xD800 && value <= 0xDFFF) fail("不支持代理码位");
    return value;
  }

  // Expects i_ just after the N. A name without its closing brace ends in get(), which raises at
  // the end of the pattern.
  char32_t named_char() {
    if (get() != '{') fail("\\N 后缺少 {");
    std::string name;
    while (true) {
      const char32_t c = get();
      if (c == '}') break;
      text::append_utf8(name, c);
    }
    UErrorCode status = U_ZERO_ERROR;
    UChar32 cp = u_charFromName(U_UNICODE_CHAR_NAME, name.c_str(), &status);
    if (U_FAILURE(status)) {
      // ICU functions return at once when they are passed a failed status, so it must be reset
      // before the alias lookup.
      status = U_ZERO_ERROR;
      cp = u_charFromName(U_CHAR_NAME_ALIAS, name.c_str(), &status);
    }
    if (U_FAILURE(status) || name.empty()) fail("未知的字符名 " + name);
    return static_cast<char32_t>(cp);
  }

  // A literal-character escape shared by both contexts (\a \f \n \r \t \v \x \u \U \N); -1 if none.
  long char_escape(char32_t c) {
    switch (c) {
      case 'a': return 0x07;
      case 'f': return 0x0C;
      case 'n': return 0x0A;
      case 'r': return 0x0D;
      case 't': return 0x09;
      case 'v': return 0x0B;
      case '\\': return '\\';
      case 'x': return hex_digits(2, c);
      case 'u': return hex_digits(4, c);
      case 'U': return hex_digits(8, c);
      case 'N': return named_char();
      // \b is left to the callers because its meaning depends on the place: a word boundary
      // outside a class, a backspace inside.
      default: return -1;
    }
  }

  void escape() {
    const char32_t c = get();
    switch (c) {
      case 'A': out_ += "\\A"; return;
      // Python's \Z matches at the very end only, which PCRE2 spells \z; PCRE2's own \Z would also
      // match before a final newline.
      case 'Z': out_ += "\\z"; return;
      case 'b':
      case 'B': boundary(c == 'B'); return;
      case 'd': case 'D': case 'w': case 'W': case 's': case 'S': {
        // Setting bit 0x20 lowers the letter, so the two differ exactly for the negated forms \D,
        // \W and \S.
        const char32_t kind = c | 0x20;
        const bool negated = c != kind;
        if (native(kind)) out_ += std::string("\\") + static_cast<char>(c);
        else out_ += std::string(negated ? "[^" : "[") + set_body(kind) + "]";
        return;
      }
      default: break;
    }
    if (const long cp = char_escape(c); cp >= 0) {
      literal(static_cast<char32_t>(cp), false);
      return;
    }
    if (c == '0') {
      char32_t value = 0;
      // Takes at most two more octal digits: \012 is a newline, while \08 is NUL followed by the
      // digit 8.
      for (int k = 0; k < 2 && is_octal(peek()); ++k) value = value * 8 + (get() - '0');
      literal(value, false);
      return;
    }
    if (is_digit(c)) {  // octal escape or group reference, by Python's rule
      std::size_t group = c - '0';
      if (is_digit(peek())) {
        const char32_t d = get();
        // Three octal digits are a character and anything shorter is a group: \101 is 64 + 1 = 65,
        // the letter A, while \12 refers to group 12. \400 would be 256 and is refused.
        if (is_octal(c) && is_octal(d) && is_octal(peek())) {
          const char32_t value = (c - '0') * 64 + (d - '0') * 8 + (get() - '0');
          if (value > 0377) fail("八进制转义超出范围");
          literal(value, false);
          return;
        }
        group = group * 10 + (d - '0');
      }
      // The braces end the number. In \119 the 9 is not octal, so this is group 11 followed by a
      // literal 9, written \g{11}9.
      out_ += "\\g{" + std::to_string(group) + "}";
      return;
    }
    // Letters that reach this point have no meaning in Python. Passing them on would give some a
    // PCRE2 meaning, such as \K or \R.
    if (c < 0x80 && (is_ascii_letter(c))) fail(std::string("无效的转义 \\") + static_cast<char>(c));
    if (c < 0x80) {
      out_ += '\\';
      out_ += static_cast<char>(c);
    } else {
      literal(c);
    }
  }

  void boundary(bool negated) {
    std::string guard = negated ? "(?!\\A\\z)" : "";  // Python's \B never matches an empty text
    // When the scope's mode is not the compiled one, PCRE2's \b would test the wrong set of word
    // characters, so the condition is written out with lookarounds: a word character on exactly
    // one side for \b, on both sides or neither for \B.
    if (scope_.ascii == global_ascii_) {
      out_ += guard + (negated ? "\\B" : "\\b");
      return;
    }
    const std::string w = std::string("[") + set_body('w') + "]";
    if (negated)
      out_ += guard + "(?:(?<=" + w + ")(?=" + w + ")|(?<!" + w + ")(?!" + w + "))";
    else
      out_ += "(?:(?<=" + w + ")(?!" + w + ")|(?<!" + w + ")(?=" + w + "))";
  }

  // Python's {m,n} forms; anything else is a literal brace.
  void brace() {
    // Looks ahead with j and moves i_ only once the form is complete. {,5} becomes {0,5} and {2,}
    // stays, while {} and {x} yield an escaped brace and their remaining characters go back
    // through run().
    std::size_t j = i_;
    std::string lo, hi;
    while (j < p_.size() && is_digit(p_[j])) lo += static_cast<char>(p_[j++]);
    bool comma = false;
    if (j < p_.size() && p_[j] == ',') {
      comma = true;
      ++j;
      while (j < p_.size() && is_digit(p_[j])) hi += static_cast<char>(p_[j++]);
    }
    if (j >= p_.size() || p_[j] != '}' || (lo.empty() && !comma)) {
      out_ += "\\{";
      return;
    }
    i_ = j + 1;
    if (!comma) out_ += "{" + lo + "}";
    else out_ += "{" + (lo.empty() ? std::string("0") : lo) + "," + hi + "}";
  }

  std::string read_name(char32_t terminator) {
    std::u32string name;
    while (true) {
      const char32_t c = get();
      if (c == terminator) break;
      name.push_back(c);
    }
    // The check keeps characters with a syntactic meaning out of the group names copied into the
    // PCRE2 pattern.
    if (!is_identifier(name)) fail("无效的分组名 " + text::from_u32(name));
    return text::from_u32(name);
  }

  // Every group that opens must save one scope, because run() takes one back at each closing
  // bracket. The scope itself stays as it is, so the group inherits the current flags.
  void push(const std::string& opening) {
    stack_.push_back(scope_);
    out_ += opening;
  }

  void group() {
    if (peek() == '*') fail("没有可重复的内容");  // PCRE2 would read a control verb
    if (peek() != '?') {
      push("(");
      return;
    }
    ++i_;
    const char32_t c = get();
    switch (c) {
      case 'P': {
        const char32_t k = get();
        if (k == '<') {
          push("(?P<" + read_name('>') + ">");
        } else if (k == '=') {
          // read_name has already consumed the closing bracket, so nothing is pushed here.
          out_ += "(?P=" + read_name(')') + ")";
        } else {
          fail("未知的扩展 (?P");
        }
        return;
      }
      case ':': push("(?:"); return;
      case '>': push("(?>"); return;
      case '=': push("(?="); return;
      case '!': push("(?!"); return;
      case '#':
        // A comment ends at the first closing bracket and leaves nothing in the output. An
        // unfinished one raises in get().
        while (get() != ')') {
        }
        return;
      case '<': {
        const char32_t k = get();
        // PCRE2 would accept (?<name>...) as a named group, but Python spells that only
        // (?P<name>...), so just the lookbehinds pass.
        if (k != '=' && k != '!') fail("未知的扩展 (?<");
        push(k == '=' ? "(?<=" : "(?<!");
        return;
      }
      case '(': {
        std::u32string cond;
        while (true) {
          const char32_t k = get();
          if (k == ')') break;
          cond.push_back(k);
        }
        if (!cond.empty() && std::all_of(cond.begin(), cond.end(), is_digit)) {
          if (std::stoul(text::from_u32(cond)) == 0) fail("无效的分组编号");
          push("(?(" + text::from_u32(cond) + ")");
        } else if (is_identifier(cond)) {
          // The angle brackets mark a group name. Without them PCRE2 gives some conditions, such
          // as R, a meaning of their own.
          push("(?(<" + text::from_u32(cond) + ">)");
        } else {
          fail("无效的分组名 " + text::from_u32(cond));
        }
        return;
      }
      default: break;
    }
    // Steps back so that scoped_flags reads this character as its first flag.
    --i_;
    scoped_flags();
  }

  // (?flags-flags:...) ; a (?flags) group here is not at the start, which Python refuses.
  void scoped_flags() {
    std::string on, off;
    Scope inner = scope_;
    bool turning_off = false;
    while (true) {
      const char32_t c = get();
      if (c == ':') break;
      if (c == ')') fail("全局标志必须位于表达式开头");
      if (c == '-' && !turning_off) {
        turning_off = true;
        continue;
      }
      switch (c) {
        // These three are passed on to PCRE2. The x, a and u flags change only the scope, since
        // the translator itself applies them: (?x: a) comes out as (?:a).
        case 'i': case 'm': case 's':
          (turning_off ? off : on) += static_cast<char>(c);
          if (c == 'i') inner.caseless = !turning_off;
          break;
        case 'x': inner.verbose = !turning_off; break;
        case 'a':
        case 'u':
          if (turning_off) fail("标志 a 和 u 不能关闭");
          inner.ascii = c == 'a';
          break;
        case 'L': fail("文本模式不能使用 L 标志");
        default: fail("未知的标志");
      }
    }
    if (turning_off && off.empty() && inner.verbose == scope_.verbose) fail("缺少标志");
    std::string opening = "(?" + on;
    if (!off.empty()) opening += "-" + off;
    opening += ":";
    // The outer scope is saved before the inner one replaces it, so that the closing bracket
    // brings the outer flags back.
    stack_.push_back(scope_);
    out_ += opening;
    scope_ = inner;
  }

  // One item of a class: a literal character, or a shorthand set.
  struct ClassAtom {
    bool is_set = false;
    // Has a meaning only when is_set is false.
    char32_t cp = 0;
  };

  // Reads one class item, appending a shorthand set to the class being built.
  ClassAtom class_atom(std::string& items, std::vector<std::string>& complements,
                       std::set<std::string>& included) {
    const char32_t c = get();
    // Any unescaped character is a literal here, even an opening bracket; char_class has already
    // checked for the end of the class.
    if (c != '\\') return {false, c};
    const char32_t e = get();
    switch (e) {
      case 'd': case 'D': case 'w': case 'W': case 's': case 'S': {
        const char32_t kind = e | 0x20;
        // A shorthand takes one of three ways: one that PCRE2 reads alike is copied, a positive
        // one is spelled out and noted in included, and a negated one goes to complements, because
        // its set cannot be listed inside the brackets.
        if (native(kind)) {
          items += std::string("\\") + static_cast<char>(e);
        } else if (e == kind) {
          items += set_body(kind);
          included.insert(set_body(kind));
        } else {
          complements.push_back(set_body(kind));
        }
        return {true, 0};
      }
      case 'b': return {false, 0x08};
      default: break;
    }
    if (const long cp = char_escape(e); cp >= 0) return {false, static_cast<char32_t>(cp)};
    // A class has no group references, so one to three octal digits always form a character.
    if (is_octal(e)) {
      char32_t value = e - '0';
      for (int k = 0; k < 2 && is_octal(peek()); ++k) value = value * 8 + (get() - '0');
      if (value > 0377) fail("八进制转义超出范围");
      return {false, value};
    }
    if (e < 0x80 && (is_ascii_letter(e) || is_digit(e))) fail(std::string("无效的转义 \\") + static_cast<char>(e));
    return {false, e};
  }

  // Punctuation is written in hex so that ], ^ and - cannot act as class syntax: a hyphen becomes
  // \x{2d}.
  static std::string class_char(char32_t cp) {
    if (cp >= 0x80 || is_ascii_letter(cp) || is_digit(cp)) {
      std::string s;
      text::append_utf8(s, cp);
      return s;
    }
    return hex_escape(cp);
  }

  // A character class. Positive items are collected in PCRE2 class syntax; a negated shorthand
  // PCRE2 cannot express inside a class (Python's \S) turns the class into a group.
  void char_class() {
    std::string items;
    std::vector<std::string> complements;  // sets whose complement belongs to the class
    std::set<std::string> included;        // sets included whole
    std::vector<std::pair<char32_t, char32_t>> spans;  // literal characters and ranges
    const bool negated = peek() == '^';
    if (negated) ++i_;
    bool first = true;
    while (true) {
      if (at_end()) fail("字符集未结束");
      // A closing bracket in first place, also right after ^, is a literal: []a] holds ] and a.
      if (peek() == ']' && !first) {
        ++i_;
        break;
      }
      first = false;
      const ClassAtom lo = class_atom(items, complements, included);
      // A hyphen just before the closing bracket is a literal, so [a-] holds a and -.
      const bool range = peek() == '-' && peek(1) != ']' && i_ + 1 < p_.size();
      if (range && lo.is_set) fail("无效的字符范围");
      if (!range) {
        // For a shorthand set, class_atom has already stored the item.
        if (!lo.is_set) {
          items += class_char(lo.cp);
          spans.emplace_back(lo.cp, lo.cp);
        }
        continue;
      }
      ++i_;  // the hyphen
      const ClassAtom hi = class_atom(items, complements, included);
      if (hi.is_set || hi.cp < lo.cp) fail("无效的字符范围");
      items += class_char(lo.cp) + "-" + class_char(hi.cp);
      spans.emplace_back(lo.cp, hi.cp);
    }
    if (scope_.caseless && !scope_.ascii) {
      // One member of a group in the class brings in the others: [a-z] contains i, so U+0130 and
      // U+0131 are added under IGNORECASE.
      for (const auto& group : kCaseGroups) {
        bool hit = false;
        for (char32_t cp : group)
          for (const auto& [a, b] : spans) hit = hit || (cp >= a && cp <= b);
        if (hit)
          for (char32_t cp : group) items += hex_escape(cp);
      }
    }
    if (complements.empty()) {
      out_ += std::string(negated ? "[^" : "[") + items + "]";
      return;
    }
    bool everything = false;
    // A set together with its own complement covers every character. In Unicode mode [\s\S] puts
    // the same body in included and complements and becomes kAnyChar; its negation becomes (?!),
    // which never matches.
    for (const auto& c : complements) everything = everything || included.count(c);
    if (everything) {
      out_ += negated ? "(?!)" : kAnyChar;
      return;
    }
    if (!negated) {
      out_ += "(?:";
      // The union is written as alternatives: a Unicode [\S,] becomes [^...] with the space set,
      // or [\x{2c}].
      for (std::size_t k = 0; k < complements.size(); ++k) out_ += (k ? "|[^" : "[^") + complements[k] + "]";
      if (!items.empty()) out_ += "|[" + items + "]";
      out_ += ")";
    } else {  // not in items and inside every complemented set
      out_ += "(?:";
      if (!items.empty()) out_ += "(?![" + items + "])";
      // The lookaheads test one character without consuming it, and the last set then takes it. A
      // Unicode [^\S,] thus means no comma, and inside the space set.
      for (std::size_t k = 0; k + 1 < complements.size(); ++k) out_ += "(?=[" + complements[k] + "])";
      out_ += "[" + complements.back() + "])";
    }
  }

  // A view used for error messages, so the pattern text must outlive the translator.
  std::string_view source_;
  std::u32string p_;
  std::size_t i_ = 0;
  std::string out_;
  Scope scope_;
  // Holds one saved scope for each open group; leftovers at the end mean a missing closing
  // bracket.
  std::vector<Scope> stack_;
  bool global_ascii_ = false;
  unsigned options_ = 0;
};

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
using CodePtr = std::unique_ptr<pcre2_code, CodeDeleter>;

// One compiled pattern: the searching form, and the anchored forms match() and fullmatch() use
// (compiled on first use, so that they run under JIT too; JIT ignores anchoring at match time).
struct Compiled {
  std::string source;
  std::string translated;
  uint32_t options = 0;
  CodePtr search;
  // Mutable because code() is const and the object is shared. The flags let threads that race for
  // the first use compile once while the others wait. A compile that throws leaves its flag unset,
  // so a later call tries again.
  mutable std::once_flag anchored_once, full_once;
  mutable CodePtr anchored, full;
  uint32_t groups = 0;

  pcre2_code* code(unsigned mode) const {
    if (mode & kFull) {
      // With the end anchored as well, the engine backtracks until the whole text is covered: a|ab
      // fully matches "ab", where checking the length of an ordinary match would see only the a.
      std::call_once(full_once, [&] { full = compile(PCRE2_ANCHORED | PCRE2_ENDANCHORED); });
      return full.get();
    }
    if (mode & kAnchored) {
      std::call_once(anchored_once, [&] { anchored = compile(PCRE2_ANCHORED); });
      return anchored.get();
    }
    return search.get();
  }

  CodePtr compile(uint32_t extra) const {
    pcre2_compile_context* context = pcre2_compile_context_create(nullptr);
    // Fixing the newline to LF keeps the dot, ^ and $ independent of the default the library was
    // built with.
    pcre2_set_newline(context, PCRE2_NEWLINE_LF);
    int error = 0;
    PCRE2_SIZE offset = 0;
    CodePtr code(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(translated.data()), translated.size(),
                               options | extra, &error, &offset, context));
    // Freed before the check below, which may throw.
    pcre2_compile_context_free(context);
    if (!code) bad_pattern(source, pcre2_message(error));
    pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);  // without JIT the interpreter runs it
    return code;
  }

  int group_number(std::string_view name) const {
    // The copy supplies the terminating NUL that PCRE2 expects and a string_view does not promise.
    // An unknown name gives a negative number.
    const std::string n(name);
    return pcre2_substring_number_from_name(search.get(), reinterpret_cast<PCRE2_SPTR>(n.c_str()));
  }
};

const Compiled& compiled(const std::shared_ptr<const void>& p) {
  // The cast is unchecked: the pointer must be one that the Regex constructor stored.
  return *static_cast<const Compiled*>(p.get());
}

// Per-thread match state: a JIT stack cannot be shared between threads.
struct MatchEnv {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  pcre2_match_data* data = nullptr;
  // The number of offset pairs that data can hold.
  uint32_t pairs = 0;

  MatchEnv() {
    context = pcre2_match_context_create(nullptr);
    if (!context) throw RuntimeError("正则表达式匹配环境创建失败");
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
    pcre2_set_heap_limit(context, kHeapLimitKiB);
    stack = pcre2_jit_stack_create(kJitStackStart, kJitStackMax, nullptr);
    // Without a stack of its own, JIT code falls back to PCRE2's small default, so failing to
    // create one is not an error.
    if (stack) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~MatchEnv() {
    if (data) pcre2_match_data_free(data);
    if (stack) pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
  }
  MatchEnv(const MatchEnv&) = delete;
  MatchEnv& operator=(const MatchEnv&) = delete;

  // Returns a block that this thread reuses for every pattern. It only grows, and starts at 16
  // pairs so that small patterns share one allocation. The next match overwrites it, so results
  // must be copied out first. One pair beyond the groups holds the whole match.
  pcre2_match_data* match_data(uint32_t groups) {
    if (!data || pairs < groups + 1) {
      if (data) pcre2_match_data_free(data);
      pairs = std::max<uint32_t>(groups + 1, 16);
      data = pcre2_match_data_create(pairs, nullptr);
      if (!data) throw RuntimeError("正则表达式匹配内存不足");
    }
    return data;
  }
};

MatchEnv& env() {
  // The slot is created on first use and never deleted, so it still exists while static objects
  // are being destroyed.
  static ThreadSlot<MatchEnv>* const slot = new ThreadSlot<MatchEnv>;
  return slot->get();
}

// Whether `pos` falls after the first byte of a well-formed multi-byte character. (A stray
// continuation byte in invalid text is a position of its own.)
bool inside_character(std::string_view s, std::size_t pos) {
  // Only a byte of the form 10xxxxxx can lie inside a character, so the start, the end and every
  // other byte are settled at once.
  if (pos == 0 || pos >= s.size() || (static_cast<unsigned char>(s[pos]) & 0xC0) != 0x80) return false;
  for (std::size_t back = 1; back <= 3 && back <= pos; ++back) {
    const auto lead = static_cast<unsigned char>(s[pos - back]);
    if ((lead & 0xC0) == 0x80) continue;
    const std::size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    // The nearest lead byte decides. In the bytes C3 A9, position 1 finds the lead C3 with length
    // 2, which reaches past one step back and is valid, so the position is inside. A lead whose
    // character is too short or broken leaves the byte on its own.
    return len > back && pos - back + len <= s.size() && text::valid_utf8(s.substr(pos - back, len));
  }
  return false;
}

bool is_limit(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
         rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_NOMEMORY;
}

// A parsed replacement template: literal text and group references.
using TemplatePart = std::variant<std::string, std::size_t>;

[[noreturn]] void bad_template(std::string_view templ, const std::string& reason) {
  throw ValueError("替换模板无效：" + std::string(templ) + "（" + reason + "）");
}

// Python's template rules: \g<name>, \g<n>, \1..\99, octal \0nn and \nnn, the escapes \a \b \f
// \n \r \t \v \\; other escaped ASCII letters are errors and anything else stays as written.
std::vector<TemplatePart> parse_template(std::string_view templ, const Compiled& code) {
  // Plain text gathers in literal and is moved into parts when a group reference or the end comes,
  // so parts keeps the order of the template.
  std::vector<TemplatePart> parts;
  std::string literal;
  auto fail = [&](const std::string& reason) { bad_template(templ, reason); };
  auto add_group = [&](std::size_t group) {
    // Checked while parsing, so a reference to a group that does not exist raises even if that
    // part is never expanded.
    if (group > code.groups) fail("没有第 " + std::to_string(group) + " 个分组");
    if (!literal.empty()) parts.emplace_back(std::move(literal));
    // A moved-from string has no specified content, so it is cleared before it is used again.
    literal.clear();
    parts.emplace_back(group);
  };
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t i = 0;
  const std::size_t n = templ.size();
  while (i < n) {
    const char c = templ[i++];
    if (c != '\\') {
      literal += c;
      continue;
    }
    if (i >= n) fail("末尾的反斜杠");
    const char e = templ[i++];
    if (e == 'g') {
      if (i >= n || templ[i] != '<') fail("\\g 后缺少 <");
      const std::size_t close = templ.find('>', i + 1);
      if (close == std::string_view::npos) fail("分组名缺少 >");
      const std::string_view name = templ.substr(i + 1, close - i - 1);
      i = close + 1;
      if (!name.empty() && std::all_of(name.begin(), name.end(), digit)) {
        // Nine digits are the most allowed, which keeps the conversion below within range.
        if (name.size() > 9) fail("没有第 " + std::string(name) + " 个分组");
        add_group(std::stoul(std::string(name)));
      } else {
        if (!is_identifier(text::to_u32(name))) fail("无效的分组名 " + std::string(name));
        const int number = code.group_number(name);
        if (number < 0) fail("没有名为 " + std::string(name) + " 的分组");
        add_group(static_cast<std::size_t>(number));
      }
    } else if (e == '0') {
      int value = 0;
      for (int k = 0; k < 2 && i < n && octal(templ[i]); ++k) value = value * 8 + (templ[i++] - '0');
      text::append_utf8(literal, static_cast<char32_t>(value & 0xFF));
    } else if (digit(e)) {
      std::size_t group = e - '0';
      if (i < n && digit(templ[i])) {
        const char d = templ[i++];
        // The same rule as in Translator::escape: \101 is the letter A, while \12 is group 12.
        if (octal(e) && octal(d) && i < n && octal(templ[i])) {
          const int value = (e - '0') * 64 + (d - '0') * 8 + (templ[i++] - '0');
          if (value > 0377) fail("八进制转义超出范围");
          // The value is a code point, not a byte: \351 is 233, written as the two UTF-8 bytes of
          // U+00E9.
          text::append_utf8(literal, static_cast<char32_t>(value));
          continue;
        }
        group = group * 10 + (d - '0');
      }
      add_group(group);
    } else {
      switch (e) {
        case 'a': literal += '\a'; break;
        case 'b': literal += '\b'; break;
        case 'f': literal += '\f'; break;
        case 'n': literal += '\n'; break;
        case 'r': literal += '\r'; break;
        case 't': literal += '\t'; break;
        case 'v': literal += '\v'; break;
        case '\\': literal += '\\'; break;
        default:
          if (is_ascii_letter(static_cast<unsigned char>(e))) fail(std::string("无效的转义 \\") + e);
          // The backslash stays in the output, so \. yields both characters.
          literal += '\\';
          literal += e;  // the rest of a multi-byte character follows as plain text
      }
    }
  }
  if (!literal.empty()) parts.emplace_back(std::move(literal));
  return parts;
}

std::string expand_parts(const std::vector<TemplatePart>& parts, const Match& m) {
  std::string out;
  for (const auto& part : parts) {
    if (const auto* s = std::get_if<std::string>(&part)) out += *s;
    else out += m.group(std::get<std::size_t>(part));
  }
  return out;
}

}  // namespace

// ---- Match -------------------------------------------------------------------------------------

bool Match::matched(std::size_t g) const {
  // Offsets are stored as start and end pairs, with group g at 2g and 2g + 1 and the whole match
  // at 0. The other accessors rely on this check to refuse an unknown number.
  if (g > groups()) throw ValueError("正则表达式没有第 " + std::to_string(g) + " 个分组");
  return offsets_[2 * g] != std::string_view::npos;
}

std::string_view Match::group(std::size_t g) const {
  // An unmatched group looks the same as one that matched empty text; matched() tells them apart.
  if (!matched(g)) return {};
  return subject_.substr(offsets_[2 * g], offsets_[2 * g + 1] - offsets_[2 * g]);
}

std::string_view Match::group(std::string_view name) const {
  const int number = compiled(code_).group_number(name);
  if (number < 0) throw ValueError("正则表达式没有名为 " + std::string(name) + " 的分组");
  return group(static_cast<std::size_t>(number));
}

std::size_t Match::start(std::size_t g) const {
  return matched(g) ? offsets_[2 * g] : std::string_view::npos;
}

std::size_t Match::end(std::size_t g) const {
  return matched(g) ? offsets_[2 * g + 1] : std::string_view::npos;
}

std::string Match::expand(std::string_view templ) const {
  // Parses the template on every call. Regex::sub parses it once for all its matches.
  return expand_parts(parse_template(templ, compiled(code_)), *this);
}

// ---- Regex -------------------------------------------------------------------------------------

Regex::Regex(std::string_view pattern, unsigned flags) : pattern_(pattern), flags_(flags) {
  Translator translator(pattern, flags);
  auto code = std::make_shared<Compiled>();
  code->source = pattern_;
  // Must run before flags() and ascii() are read, since both depend on the leading flag groups
  // found in the pattern.
  code->translated = translator.run();
  flags_ = translator.flags();
  // UTF makes PCRE2 work on characters, and MATCH_INVALID_UTF lets it search text with broken
  // sequences instead of refusing it. ALT_CIRCUMFLEX makes a multiline ^ match after a newline
  // that ends the text, as Python does.
  uint32_t options = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF | PCRE2_ALT_CIRCUMFLEX;
  // Gives \w, \d and \b their Unicode meaning, which native() counts on.
  if (!translator.ascii()) options |= PCRE2_UCP;
  if (flags_ & IGNORECASE) options |= PCRE2_CASELESS;
  if (flags_ & MULTILINE) options |= PCRE2_MULTILINE;
  if (flags_ & DOTALL) options |= PCRE2_DOTALL;
  code->options = options;
  code->search = code->compile(0);
  pcre2_pattern_info(code->search.get(), PCRE2_INFO_CAPTURECOUNT, &code->groups);
  code_ = std::move(code);
}

Regex::~Regex() = default;
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::size_t Regex::groups() const { return compiled(code_).groups; }

std::optional<Match> Regex::run(std::string_view subject, std::size_t pos, unsigned extra_options) const {
  const Compiled& c = compiled(code_);
  pcre2_code* code = c.code(extra_options);
  const uint32_t options = extra_options & ~(kAnchored | kFull);
  // A start beyond the end counts as the end, where an empty match is still possible.
  pos = std::min(pos, subject.size());
  // Starting in the middle of a character raises instead of moving to the next one.
  if (inside_character(subject, pos))
    throw ValueError("正则表达式的起始位置不在字符边界上：" + std::to_string(pos));
  MatchEnv& e = env();
  pcre2_match_data* data = e.match_data(c.groups);
  const auto* s = reinterpret_cast<PCRE2_SPTR>(subject.data());
  int rc = pcre2_match(code, s, subject.size(), pos, options, data, e.context);
  if (rc == PCRE2_ERROR_JIT_STACKLIMIT)  // the interpreter keeps its frames on the heap
    rc = pcre2_match(code, s, subject.size(), pos, options | PCRE2_NO_JIT, data, e.context);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (is_limit(rc)) throw RuntimeError("正则表达式匹配超出限制：" + pattern_head(pattern_));
  if (rc < 0)
    throw RuntimeError("正则表达式匹配失败：" + pattern_head(pattern_) + "（" + pcre2_message(rc) + "）");
  const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
  // rc is one more than the highest group that matched, so later groups keep npos: (a)|(b) on "a"
  // gives rc 2 and leaves group 2 unset.
  std::vector<std::size_t> offsets(2 * (c.groups + 1), std::string_view::npos);
  for (std::size_t k = 0; k < static_cast<std::size_t>(rc) * 2 && k < offsets.size(); ++k)
    offsets[k] = ov[k] == PCRE2_UNSET ? std::string_view::npos : ov[k];
  return Match(code_, subject, std::move(offsets));
}

std::optional<Match> Regex::search(std::string_view subject, std::size_t pos) const {
  return run(subject, pos, 0);
}

std::optional<Match> Regex::match(std::string_view subject, std::size_t pos) const {
  return run(subject, pos, kAnchored);
}

std::optional<Match> Regex::fullmatch(std::string_view subject) const { return run(subject, 0, kFull); }

std::vector<Match> Regex::finditer(std::string_view subject) const {
  std::vector<Match> out;
  std::size_t pos = 0;
  bool after_empty = false;
  // Python 3.7+: an empty match may follow a non-empty one directly; after an empty match the next
  // match must not be empty at the same place.
  while (pos <= subject.size()) {
    // The option keeps an empty match from repeating forever at one place. With a* on "baa" the
    // results are empty at 0, "aa" from 1 to 3 and empty at 3; the next try at 3 must not be
    // empty, finds nothing and ends the loop.
    auto m = run(subject, pos, after_empty ? PCRE2_NOTEMPTY_ATSTART : 0);
    if (!m) break;
    // The positions are read before m is moved into the result.
    pos = m->end();
    after_empty = m->start() == pos;
    out.push_back(std::move(*m));
  }
  return out;
}

std::vector<std::string> Regex::findall(std::string_view subject) const {
  std::vector<std::string> out;
  for (const auto& m : finditer(subject)) out.emplace_back(m.group());
  return out;
}

std::pair<std::string, std::size_t> Regex::subn(std::string_view subject,
                                                const std::function<std::string(const Match&)>& repl,
                                                std::size_t count) const {
  std::string out;
  std::size_t done = 0, last = 0, pos = 0;
  bool after_empty = false;
  // A count of 0 means no limit.
  while (pos <= subject.size() && (count == 0 || done < count)) {
    auto m = run(subject, pos, after_empty ? PCRE2_NOTEMPTY_ATSTART : 0);
    if (!m) break;
    // Copies the text since the previous match unchanged. Replacing x* by - in "abc" matches empty
    // at 0, 1, 2 and 3 and builds -a-b-c-.
    out.append(subject.substr(last, m->start() - last));
    out += repl(*m);
    ++done;
    last = pos = m->end();
    after_empty = m->start() == pos;
  }
  // Adds the rest, which is the whole subject when nothing matched or the limit was already
  // reached at the start of it.
  out.append(subject.substr(last));
  return {std::move(out), done};
}

std::string Regex::sub(std::string_view subject, const std::function<std::string(const Match&)>& repl,
                       std::size_t count) const {
  return subn(subject, repl, count).first;
}

std::string Regex::sub(std::string_view subject, std::string_view templ, std::size_t count) const {
  // Parsed before the first match, so a bad template raises even when the pattern occurs nowhere.
  const auto parts = parse_template(templ, compiled(code_));
  return subn(subject, [&](const Match& m) { return expand_parts(parts, m); }, count).first;
}

std::vector<std::optional<std::string>> Regex::split(std::string_view subject, std::size_t maxsplit) const {
  std::vector<std::optional<std::string>> out;
  std::size_t done = 0, last = 0, pos = 0;
  bool after_empty = false;
  // A maxsplit of 0 means no limit.
  while (pos <= subject.size() && (maxsplit == 0 || done < maxsplit)) {
    auto m = run(subject, pos, after_empty ? PCRE2_NOTEMPTY_ATSTART : 0);
    if (!m) break;
    out.emplace_back(std::string(subject.substr(last, m->start() - last)));
    // Groups are placed between the pieces, and an unmatched one is stored as nullopt: splitting
    // "a,b;c" by (,)|; gives a, a comma, b, nullopt, c. Each match thus adds the same number of
    // entries.
    for (std::size_t g = 1; g <= m->groups(); ++g) {
      if (m->matched(g)) out.emplace_back(std::string(m->group(g)));
      else out.emplace_back(std::nullopt);
    }
    ++done;
    last = pos = m->end();
    after_empty = m->start() == pos;
  }
  out.emplace_back(std::string(subject.substr(last)));
  return out;
}

// The regex member is written only under the mutex. Readers that find ready set use it without
// locking, so it must not change after that.
struct PatternTable::Compiled {
  std::atomic<const Regex*> ready{nullptr};  // set once `regex` holds the compiled pattern
  std::mutex mutex;
  std::optional<Regex> regex;
};

// Creates one empty slot per pattern and compiles nothing, so a faulty pattern shows up only in
// get().
PatternTable::PatternTable(std::vector<NamedPattern> patterns)
    : patterns_(std::move(patterns)), compiled_(new Compiled[patterns_.size()]) {
  by_name_.reserve(patterns_.size());
  for (std::size_t i = 0; i < patterns_.size(); ++i) by_name_.emplace_back(patterns_[i].name, i);
  std::sort(by_name_.begin(), by_name_.end());
  // Sorting puts equal names side by side, so comparing neighbours finds every duplicate. get()
  // needs the same order for its binary search.
  for (std::size_t i = 1; i < by_name_.size(); ++i) {
    if (by_name_[i].first == by_name_[i - 1].first) {
      throw std::logic_error("pattern table: the name " + std::string(by_name_[i].first) + " is given twice");
    }
  }
}

PatternTable::~PatternTable() = default;

const Regex& PatternTable::get(std::string_view name) const {
  const auto it = std::lower_bound(by_name_.begin(), by_name_.end(), name,
                                   [](const auto& entry, std::string_view n) { return entry.first < n; });
  if (it == by_name_.end() || it->first != name) {
    throw std::logic_error("pattern table: no pattern is named " + std::string(name));
  }
  const NamedPattern& pattern = patterns_[it->second];
  Compiled& slot = compiled_[it->second];
  // The acquire pairs with the release store below: a thread that sees the pointer also sees the
  // finished Regex behind it.
  if (const Regex* ready = slot.ready.load(std::memory_order_acquire)) return *ready;
  std::lock_guard lock(slot.mutex);
  // A compile error leaves the slot empty, so the next call raises the same error again.
  if (!slot.regex) slot.regex.emplace(pattern.text, pattern.flags);
  slot.ready.store(&*slot.regex, std::memory_order_release);
  return *slot.regex;
}

std::string escape(std::string_view s) {
  // Includes whitespace and #, so the escaped text stays literal in a verbose pattern too. Bytes
  // outside the list, such as those of non-ASCII characters, are copied as they are: a.b becomes
  // a\.b.
  static constexpr std::string_view special = "()[]{}?*+-|^$\\.&~# \t\n\r\v\f";
  std::string out;
  out.reserve(s.size() * 2);
  for (char c : s) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace rovuqx::rx
