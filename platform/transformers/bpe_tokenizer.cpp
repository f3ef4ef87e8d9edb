/*
 * Builds a BPE tokenizer from tokenizer.json and its optional configuration, then turns text into
 * token ids and back. Loading fills one BpeTables through the read_* functions, which flatten
 * nested sequences into step lists and refuse settings they do not handle; read_model and
 * read_added have to run before the readers that look tokens up. Encoding cuts out added tokens in
 * two passes, before and after normalization, splits the remaining text into words, and merges
 * each word by rank in bpe_word before an optional template frames the ids. Decoding maps ids to
 * token texts and passes that list through the decoder steps in file order. The public methods
 * read the tables through a pointer to const, so nothing here changes them after loading.
 */
#include "platform/transformers/bpe_tokenizer.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <queue>
#include <unordered_map>
#include <unordered_set>

#include "base/errors.h"
#include "base/files.h"
#include "base/py.h"
#include "base/rx.h"
#include "base/text.h"
#include "platform/transformers/tokenizer_internal.h"

namespace rovuqx::transformers {

namespace fs = std::filesystem;

namespace {

// GPT-2's reversible map of the 256 byte values onto printable characters.
struct ByteMap {
  // Both directions come from the same loop, so to_byte inverts to_char exactly. ByteLevel
  // pre-tokenizing reads to_char and ByteLevel decoding reads to_byte.
  std::array<std::string, 256> to_char;
  std::unordered_map<char32_t, unsigned char> to_byte;
  ByteMap() {
    // Marks the 188 byte values that stand for themselves. The gaps, such as controls, the space,
    // 0x7F to 0xA0 and 0xAD, would be invisible or ambiguous in a vocabulary file.
    std::array<bool, 256> direct{};
    for (int b = '!'; b <= '~'; ++b) direct[b] = true;
    for (int b = 0xA1; b <= 0xAC; ++b) direct[b] = true;
    for (int b = 0xAE; b <= 0xFF; ++b) direct[b] = true;
    // The other 68 bytes take code points from 256 upwards in byte order, so they cannot collide
    // with a direct one. The space is byte 32 and bytes 0 to 31 come before it, so it becomes 256
    // + 32 = 288, U+0120; the newline becomes 266, U+010A.
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      const char32_t cp = direct[b] ? static_cast<char32_t>(b) : next++;
      text::append_utf8(to_char[b], cp);
      to_byte[cp] = static_cast<unsigned char>(b);
    }
  }
};

// Built on first use and kept for the life of the process; C++ makes the initialization of a local
// static thread-safe.
const ByteMap& byte_map() {
  static const ByteMap map;
  return map;
}

// tokenizer.json patterns are written for Oniguruma, base/rx reads Python's syntax. Two things
// differ in the patterns tokenizers use: \s is Unicode White_Space (Python's \s adds
// U+001C..U+001F), and \p{..} / \P{..} general categories, which Python lacks. Both become
// explicit character classes.
constexpr const char* kWhiteSpace =
    "\\t\\n\\x0b\\x0c\\r \\x85\\xa0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000";

const char* category_name(std::int8_t type) {
  switch (type) {
    case U_UPPERCASE_LETTER: return "Lu";
    case U_LOWERCASE_LETTER: return "Ll";
    case U_TITLECASE_LETTER: return "Lt";
    case U_MODIFIER_LETTER: return "Lm";
    case U_OTHER_LETTER: return "Lo";
    case U_NON_SPACING_MARK: return "Mn";
    case U_ENCLOSING_MARK: return "Me";
    case U_COMBINING_SPACING_MARK: return "Mc";
    case U_DECIMAL_DIGIT_NUMBER: return "Nd";
    case U_LETTER_NUMBER: return "Nl";
    case U_OTHER_NUMBER: return "No";
    case U_SPACE_SEPARATOR: return "Zs";
    case U_LINE_SEPARATOR: return "Zl";
    case U_PARAGRAPH_SEPARATOR: return "Zp";
    case U_CONTROL_CHAR: return "Cc";
    case U_FORMAT_CHAR: return "Cf";
    case U_PRIVATE_USE_CHAR: return "Co";
    case U_SURROGATE: return "Cs";
    case U_DASH_PUNCTUATION: return "Pd";
    case U_START_PUNCTUATION: return "Ps";
    case U_END_PUNCTUATION: return "Pe";
    case U_CONNECTOR_PUNCTUATION: return "Pc";
    case U_OTHER_PUNCTUATION: return "Po";
    case U_MATH_SYMBOL: return "Sm";
    case U_CURRENCY_SYMBOL: return "Sc";
    case U_MODIFIER_SYMBOL: return "Sk";
    case U_OTHER_SYMBOL: return "So";
    case U_INITIAL_PUNCTUATION: return "Pi";
    case U_FINAL_PUNCTUATION: return "Pf";
    default: return "Cn";
  }
}

// The body of a character class holding general category `spec` ("L", "Nd", ...), or its
// complement. Surrogates are left out: they never occur in UTF-8 text.
std::string category_class(const std::string& spec, bool negated) {
  // One class body means a walk over more than a million code points, so each (spec, negated)
  // result is cached. The lock is held during the walk too, so concurrent loads neither race on
  // the map nor compute the same body twice.
  static std::mutex mutex;
  static std::map<std::pair<std::string, bool>, std::string> cache;
  std::lock_guard lock(mutex);
  if (auto it = cache.find({spec, negated}); it != cache.end()) return it->second;
  auto escape = [](char32_t cp) {
    char buffer[16];
    // Every bound is written as a numeric escape, so a bound such as ']' or '-' cannot be read as
    // class syntax. The longest form, \U plus eight digits, needs 11 bytes with its terminator.
    std::snprintf(buffer, sizeof buffer, cp < 0x10000 ? "\\u%04X" : "\\U%08X", static_cast<unsigned>(cp));
    return std::string(buffer);
  };
  std::string body;
  char32_t start = 0;
  bool open = false;
  // Goes one step past the last code point, U+10FFFF. There `in` stays false, which closes a run
  // that reaches the end; without that step the last range would be lost.
  for (char32_t cp = 0; cp <= 0x110000; ++cp) {
    bool in = false;
    if (cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) {
      // A one-letter spec compares only the first letter, so "L" takes in Lu, Ll, Lt, Lm and Lo,
      // while a two-letter spec must match in full. Comparing with `negated` flips the answer. The
      // surrogate test stands outside, so a complement leaves surrogates out as well.
      const char* name = category_name(u_charType(static_cast<UChar32>(cp)));
      in = (spec.size() == 1 ? name[0] == spec[0] : spec == name) != negated;
    }
    if (in && !open) {
      start = cp;
      open = true;
    } else if (!in && open) {
      body += escape(start);
      if (cp - 1 != start) body += "-" + escape(cp - 1);
      open = false;
    }
  }
  // Returned by value, so the caller's string does not depend on the cache once the lock is
  // released.
  return cache[{spec, negated}] = body;
}

// Accepts general categories only: script names are refused, and so is "Cs", in keeping with
// category_class leaving surrogates out. An empty name is not in the list either, which makes a
// bare \p at the end of a pattern an error.
bool known_category(const std::string& spec) {
  static const char* kNames[] = {"L",  "Lu", "Ll", "Lt", "Lm", "Lo", "M",  "Mn", "Me", "Mc", "N",  "Nd", "Nl",
                                 "No", "Z",  "Zs", "Zl", "Zp", "C",  "Cc", "Cf", "Co", "Cn", "P",  "Pd", "Ps",
                                 "Pe", "Pc", "Po", "Pi", "Pf", "S",  "Sm", "Sc", "Sk", "So"};
  return std::find(std::begin(kNames), std::end(kNames), spec) != std::end(kNames);
}

// Rewrites a tokenizer pattern into base/rx's syntax (see above). Raises ValueError for a
// category it does not know.
std::string python_pattern(std::string_view pattern) {
  // A single pass that copies the pattern and tracks whether it is inside a character class,
  // because the same escape needs brackets outside a class and must go without them inside one.
  std::string out;
  bool in_class = false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // Escapes are consumed as pairs, so an escaped bracket such as \[ or \] cannot change
    // in_class. A lone backslash at the very end falls through and is copied.
    if (c == '\\' && i + 1 < pattern.size()) {
      const char e = pattern[i + 1];
      if (e == 's') {
        // Inside a class only the members are spliced in: [^\s\p{L}] becomes one class, with the
        // white space and the letter ranges after its [^.
        out += in_class ? std::string(kWhiteSpace) : "[" + std::string(kWhiteSpace) + "]";
      } else if (e == 'S' && !in_class) {
        out += "[^" + std::string(kWhiteSpace) + "]";
      } else if (e == 'p' || e == 'P') {
        // Reads both \p{Name} and the one-letter form \pL. `j` ends just past the name, wherever
        // that is.
        std::string spec;
        std::size_t j = i + 2;
        if (j < pattern.size() && pattern[j] == '{') {
          const std::size_t close = pattern.find('}', j);
          if (close == std::string_view::npos) throw ValueError("正则表达式中的 \\p 没有闭合");
          spec = std::string(pattern.substr(j + 1, close - j - 1));
          j = close + 1;
        } else if (j < pattern.size()) {
          spec = std::string(1, pattern[j]);
          ++j;
        }
        // \P and a leading ^ each negate, so \P{^L} means the same as \p{L}.
        bool negated = e == 'P';
        if (!spec.empty() && spec[0] == '^') {
          negated = !negated;
          spec.erase(0, 1);
        }
        if (!known_category(spec)) throw ValueError("不支持的字符类别 \\p{" + spec + "}");
        const std::string body = category_class(spec, negated);
        out += in_class ? body : "[" + body + "]";
        // The loop's own ++i then lands on `j`, the first character after the category.
        i = j - 1;
        continue;
      } else {
        out += c;
        out += e;
      }
      ++i;
      continue;
    }
    if (c == '[' && !in_class) {
      in_class = true;
      out += c;
      // A ']' right after '[' or '[^' is a literal member.
      if (i + 1 < pattern.size() && pattern[i + 1] == '^') out += pattern[++i];
      // Copying that ']' here keeps the closing test below from seeing it. Otherwise a class such
      // as []a] would end one character in, and later escapes would be expanded as if outside a
      // class.
      if (i + 1 < pattern.size() && pattern[i + 1] == ']') out += pattern[++i];
      continue;
    }
    if (c == ']' && in_class) in_class = false;
    out += c;
  }
  return out;
}

// GPT-2's split of text into words, used by ByteLevel with use_regex.
constexpr const char* kGpt2Pattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// The same set as kWhiteSpace, for code that tests code points without a regular expression. The
// two must stay in step, or stripping around added tokens and \s in patterns would disagree.
bool is_white(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// The code point that ends just before `pos` / starts at `pos`.
char32_t cp_before(std::string_view s, std::size_t pos) {
  // Walks back over UTF-8 continuation bytes (10xxxxxx) and then over the lead byte. For "a▁" with
  // pos = 4, start goes 4, 3, 2 and finally 1, so the three bytes of "▁" are decoded. At pos = 0
  // the slice is empty and the result is 0.
  std::size_t start = pos;
  while (start > 0 && (static_cast<unsigned char>(s[start - 1]) & 0xC0) == 0x80) --start;
  if (start > 0) --start;
  auto u = text::to_u32(s.substr(start, pos - start));
  return u.empty() ? 0 : u.back();
}
char32_t cp_at(std::string_view s, std::size_t pos) {
  // `pos` must lie inside `s` and should be the first byte of a character; the slice then runs to
  // the next byte that is not a continuation byte.
  std::size_t end = pos + 1;
  while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
  auto u = text::to_u32(s.substr(pos, end - pos));
  return u.empty() ? 0 : u.front();
}
std::size_t cp_size_before(std::string_view s, std::size_t pos) {
  // `pos` must be greater than 0, since pos - 1 would wrap around. The caller's start > gap test
  // guarantees it.
  std::size_t start = pos - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  return pos - start;
}
std::size_t cp_size_at(std::string_view s, std::size_t pos) {
  // At least 1 even on a stray continuation byte, so loops that advance by this size always
  // finish.
  std::size_t end = pos + 1;
  while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) ++end;
  return end - pos;
}

// The boundary test for single_word tokens. In ASCII only letters, digits and the underscore
// count; above it every code point that is not white space does, so a single_word token directly
// next to a CJK character is not matched.
bool is_word_char(char32_t cp) {
  if (cp == '_') return true;
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return !is_white(cp);
}

// What becomes of a matched delimiter. With "-" as the pattern, "a-b" gives a, -, b when Isolated;
// a, b when Removed; a-, b when MergedWithPrevious; and a, -b when MergedWithNext. Contiguous
// joins neighbouring matches, so "a--b" gives a, --, b.
enum class SplitBehavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

}  // namespace

namespace detail {

// One normalization step. `kind` decides which of the other members count; normalize() applies the
// steps in the order read_normalizer appended them.
struct NormalizerStep {
  enum Kind { Nfc, Nfkc, Lowercase, Replace, Prepend, Strip } kind;
  std::optional<rx::Regex> pattern = {};  // Replace
  std::string content;               // Replace / Prepend
  bool left = false, right = false;  // Strip
};

// One step of splitting text into words. Each step works on all the pieces left by the one before
// it, so their order matters.
struct PreTokenizerStep {
  enum Kind { Split, ByteLevel, Metaspace } kind;
  // Empty means that the step does not split: pre_tokenize then hands the piece on whole.
  std::optional<rx::Regex> pattern = {};
  SplitBehavior behavior = SplitBehavior::Isolated;
  // Swaps matches and gaps before `behavior` applies, for patterns that describe the words and not
  // what separates them.
  bool invert = false;
  bool add_prefix_space = false;
  // Metaspace: spaces become `replacement`, which also starts every piece ("always") or only
  // the piece at the very start of the text ("first").
  enum Prepend { Never, First, Always } prepend = Never;
  std::string replacement = {};
};

// Decoders work on the list of token texts, each step handing the next a new list.
struct DecoderStep {
  enum Kind { ByteLevel, Replace, ByteFallback, Fuse, Strip, Metaspace } kind;
  std::optional<rx::Regex> pattern = {};  // Replace
  std::string content = {};               // Replace: the new text; Metaspace: the replacement
  char32_t strip = U' ';                  // Strip
  std::size_t start = 0, stop = 0;        // Strip: how many of `strip` may go at each end
  bool prepend = false;                   // Metaspace: the first token's replacement marks no space
};

// One item of a post-processing template: a special token's ids, or the sequence itself.
struct TemplateItem {
  // True for the place where the encoded text goes; `ids` is then empty.
  bool sequence = false;
  std::vector<TokenId> ids;
};

struct BpeTables {
  std::string origin;
  // The model.
  std::unordered_map<std::string, TokenId> vocab;
  std::unordered_map<TokenId, std::string> id_to_token;  // model vocabulary and added tokens
  // Keyed by pair_key. A lower rank merges earlier, and the merged id is resolved at load time, so
  // encoding never has to join strings to find it.
  std::unordered_map<std::uint64_t, std::pair<std::uint32_t, TokenId>> merges;  // (left,right) -> (rank, merged)
  std::optional<TokenId> unk;
  bool fuse_unk = false;
  bool byte_fallback = false;
  bool ignore_merges = false;
  std::size_t vocab_size = 0;
  // Added tokens; the match orders list indexes into `added`, longest content first.
  std::vector<AddedToken> added;
  // If two entries share a content, the later one's id is kept here.
  std::unordered_map<std::string, TokenId> added_by_content;
  std::unordered_set<TokenId> added_ids;
  std::vector<std::size_t> raw_order, normalized_order;
  // Candidates by the first byte of their content, so a scan tests only the tokens that could
  // start at a position. Each list keeps the longest-first order, which is what makes the first
  // hit the longest one.
  std::unordered_map<unsigned char, std::vector<std::size_t>> raw_first, normalized_first;
  // Pipeline.
  std::vector<NormalizerStep> normalizer;
  std::vector<PreTokenizerStep> pre_tokenizer;
  bool byte_level = false;  // a ByteLevel pre-tokenizer maps bytes to characters
  std::vector<TemplateItem> post_single;
  bool post_template = false;
  std::vector<DecoderStep> decoder;
  // tokenizer_config.json.
  Json special_tokens = Json::object();
  // unk_token is what the configuration names, or the model's own `unk` if that gives no id.
  // Encoding uses `unk`, not this one.
  std::optional<TokenId> bos, eos, pad, unk_token;
  // Gathered from three places: added tokens flagged special, additional_special_tokens, and the
  // bos, eos, pad and unk ids.
  std::unordered_set<TokenId> special;
  std::vector<TokenId> special_sorted;
  std::optional<double> model_max_length;
  bool clean_up_spaces = false;
  std::optional<ChatTemplate> chat;
  std::string chat_error;  // why the template could not be compiled, when it could not

  // Raises with the origin in the message. Being [[noreturn]], it lets the readers end a branch
  // with this call and return nothing afterwards.
  [[noreturn]] void invalid(const std::string& why) const {
    throw ValueError("分词器文件无效：" + origin + "（" + why + "）");
  }
};

}  // namespace detail

namespace {

using detail::BpeTables;

// The left id fills the high 32 bits and the right id the low 32, so (1, 2) gives
// 0x0000000100000002 and differs from (2, 1). The inner casts stop a negative value from spreading
// its sign over the other half.
std::uint64_t pair_key(TokenId a, TokenId b) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(a)) << 32) | static_cast<std::uint32_t>(b);
}

std::string type_of(const Json& node) {
  if (!node.is_object()) return {};
  auto it = node.find("type");
  return it != node.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing key and an explicit null both mean the default; any other value counts by py::truthy,
// so it need not be a JSON boolean.
bool flag(const Json& node, const char* key, bool fallback) {
  auto it = node.find(key);
  if (it == node.end() || it->is_null()) return fallback;
  return py::truthy(*it);
}

// Returns a pattern or raises; it never returns an empty optional. When a node holds both forms,
// "Regex" wins over "String".
std::optional<rx::Regex> pattern_of(const BpeTables& t, const Json& node, const char* owner) {
  if (!node.is_object()) t.invalid(std::string(owner) + " 缺少 pattern");
  const bool regex = node.contains("Regex") && node["Regex"].is_string();
  const bool literal = node.contains("String") && node["String"].is_string();
  const std::string source = regex ? node["Regex"].get<std::string>() : literal ? node["String"].get<std::string>() : "";
  try {
    if (regex) return rx::Regex(python_pattern(source));
    // A literal is escaped, so characters such as "." or "|" match themselves, and it can then
    // share the code path of real patterns.
    if (literal) return rx::Regex(rx::escape(source));
  } catch (const Error& e) {
    // The translated pattern is long; name the written one and keep only the reason.
    const std::string what = e.what();
    // The reason is taken from the last full-width bracket of the message onwards. A message
    // without one leaves just the pattern as written in the file.
    const auto reason = what.rfind("（");
    t.invalid(std::string(owner) + " 的正则表达式无法编译：" + source +
              (reason == std::string::npos ? "" : what.substr(reason)));
  }
  t.invalid(std::string(owner) + " 的 pattern 无效");
}

// A Sequence is read recursively into the same list, so nesting disappears and normalize() needs a
// single loop. An unknown type is an error, since skipping it would silently produce other ids
// than the model was trained with.
void read_normalizer(BpeTables& t, const Json& node) {
  if (node.is_null()) return;
  const std::string type = type_of(node);
  using Step = detail::NormalizerStep;
  if (type == "Sequence") {
    for (const Json& child : node.value("normalizers", Json::array())) read_normalizer(t, child);
  } else if (type == "NFC") {
    t.normalizer.push_back({Step::Nfc, {}, {}, false, false});
  } else if (type == "NFKC") {
    t.normalizer.push_back({Step::Nfkc, {}, {}, false, false});
  } else if (type == "Lowercase") {
    t.normalizer.push_back({Step::Lowercase, {}, {}, false, false});
  } else if (type == "Replace") {
    t.normalizer.push_back(
        {Step::Replace, pattern_of(t, node.value("pattern", Json()), "Replace"), node.value("content", ""), false, false});
  } else if (type == "Prepend") {
    t.normalizer.push_back({Step::Prepend, {}, node.value("prepend", ""), false, false});
  } else if (type == "Strip") {
    t.normalizer.push_back({Step::Strip, {}, {}, flag(node, "strip_left", true), flag(node, "strip_right", true)});
  } else {
    t.invalid("不支持的 normalizer 类型“" + type + "”");
  }
}

SplitBehavior behavior_of(const BpeTables& t, const Json& node) {
  const std::string b = node.value("behavior", "Isolated");
  if (b == "Removed") return SplitBehavior::Removed;
  if (b == "Isolated") return SplitBehavior::Isolated;
  if (b == "MergedWithPrevious") return SplitBehavior::MergedWithPrevious;
  if (b == "MergedWithNext") return SplitBehavior::MergedWithNext;
  if (b == "Contiguous") return SplitBehavior::Contiguous;
  t.invalid("不支持的切分方式“" + b + "”");
}

// Metaspace's replacement character ("▁" unless set).
std::string metaspace_replacement(const BpeTables& t, const Json& node) {
  // Counted in characters, not bytes: the default U+2581 takes three bytes in UTF-8 and still
  // passes.
  const Json replacement = node.value("replacement", Json("\u2581"));
  if (!replacement.is_string() || text::length(replacement.get<std::string>()) != 1)
    t.invalid("Metaspace 的 replacement 必须是单个字符");
  return replacement.get<std::string>();
}

// When Metaspace puts its replacement before a piece: `prepend_scheme`, or in older files
// `add_prefix_space`.
detail::PreTokenizerStep::Prepend metaspace_scheme(const BpeTables& t, const Json& node) {
  using Step = detail::PreTokenizerStep;
  auto it = node.find("prepend_scheme");
  // With neither key present the answer is Always, because add_prefix_space defaults to true. A
  // prepend_scheme that is not null takes precedence over add_prefix_space.
  if (it == node.end() || it->is_null()) return flag(node, "add_prefix_space", true) ? Step::Always : Step::Never;
  const std::string scheme = it->is_string() ? it->get<std::string>() : "";
  if (scheme == "always") return Step::Always;
  if (scheme == "first") return Step::First;
  if (scheme == "never") return Step::Never;
  t.invalid("不支持的 Metaspace prepend_scheme“" + (it->is_string() ? scheme : it->dump()) + "”");
}

void read_pre_tokenizer(BpeTables& t, const Json& node) {
  if (node.is_null()) return;
  const std::string type = type_of(node);
  using Step = detail::PreTokenizerStep;
  if (type == "Sequence") {
    for (const Json& child : node.value("pretokenizers", Json::array())) read_pre_tokenizer(t, child);
  } else if (type == "Split") {
    Step step{Step::Split, pattern_of(t, node.value("pattern", Json()), "Split"), behavior_of(t, node),
              flag(node, "invert", false), false};
    t.pre_tokenizer.push_back(std::move(step));
  } else if (type == "ByteLevel") {
    // A second mapping would treat the already mapped characters as raw bytes: a space, once
    // U+0120, would turn into the characters for its two UTF-8 bytes, and a single decoding pass
    // could not undo that.
    if (t.byte_level) t.invalid("ByteLevel 预分词出现了两次");
    Step step{Step::ByteLevel, std::nullopt, SplitBehavior::Isolated, false, flag(node, "add_prefix_space", true)};
    // Without use_regex the pattern stays empty and the whole piece becomes one word, usually
    // because a Split step has already done the cutting.
    if (flag(node, "use_regex", true)) step.pattern = rx::Regex(python_pattern(kGpt2Pattern));
    t.pre_tokenizer.push_back(std::move(step));
    t.byte_level = true;
  } else if (type == "Metaspace") {
    // MergedWithNext puts each replacement at the head of the word it introduces: "▁Hello▁world"
    // splits into "▁Hello" and "▁world".
    Step step{Step::Metaspace, std::nullopt, SplitBehavior::MergedWithNext, false, false};
    step.replacement = metaspace_replacement(t, node);
    step.prepend = metaspace_scheme(t, node);
    if (flag(node, "split", true)) step.pattern = rx::Regex(rx::escape(step.replacement));
    t.pre_tokenizer.push_back(std::move(step));
  } else {
    t.invalid("不支持的 pre_tokenizer 类型“" + type + "”");
  }
}

TokenId special_id(const BpeTables& t, const Json& specials, const std::string& name) {
  auto it = specials.find(name);
  if (it != specials.end() && it->is_object() && it->contains("ids") && (*it)["ids"].is_array() &&
      (*it)["ids"].size() == 1)
    return (*it)["ids"][0].get<TokenId>();
  // Added tokens are searched before the vocabulary, the same precedence as in id_of and
  // token_to_id, so a name present in both gives one id everywhere.
  if (auto a = t.added_by_content.find(name); a != t.added_by_content.end()) return a->second;
  if (auto v = t.vocab.find(name); v != t.vocab.end()) return v->second;
  t.invalid("后处理模板引用了未知的特殊词“" + name + "”");
}

void read_post_processor(BpeTables& t, const Json& node) {
  if (node.is_null()) return;
  const std::string type = type_of(node);
  if (type == "Sequence") {
    for (const Json& child : node.value("processors", Json::array())) read_post_processor(t, child);
  } else if (type == "ByteLevel") {
    // Only adjusts offsets; the ids are unchanged.
  } else if (type == "TemplateProcessing") {
    const Json specials = node.value("special_tokens", Json::object());
    // A later template in a Sequence replaces an earlier one; their items do not add up. Only the
    // "single" form is read, the one for a lone text.
    t.post_single.clear();
    for (const Json& item : node.value("single", Json::array())) {
      detail::TemplateItem out;
      if (item.contains("Sequence")) {
        out.sequence = true;
      } else if (item.contains("SpecialToken") && item["SpecialToken"].contains("id")) {
        const std::string name = item["SpecialToken"]["id"].get<std::string>();
        auto it = specials.find(name);
        if (it != specials.end() && it->contains("ids") && (*it)["ids"].is_array()) {
          // One special token may stand for several ids, and all of them are inserted in order.
          for (const Json& id : (*it)["ids"]) out.ids.push_back(id.get<TokenId>());
        } else {
          out.ids.push_back(special_id(t, specials, name));
        }
      } else {
        t.invalid("后处理模板的条目无效");
      }
      t.post_single.push_back(std::move(out));
    }
    t.post_template = true;
  } else if (type == "RobertaProcessing" || type == "BertProcessing") {
    auto pair_id = [&](const char* key) {
      const Json& p = node.at(key);
      if (!p.is_array() || p.size() != 2) t.invalid(std::string(type) + " 的 " + key + " 无效");
      return p[1].get<TokenId>();
    };
    // Both types reduce to the template cls, text, sep. Each key holds a [token, id] pair of which
    // only the id is used: with cls 0 and sep 2, the ids 5, 6 are framed as 0, 5, 6, 2.
    t.post_single = {{false, {pair_id("cls")}}, {true, {}}, {false, {pair_id("sep")}}};
    t.post_template = true;
  } else {
    t.invalid("不支持的 post_processor 类型“" + type + "”");
  }
}

void read_decoder(BpeTables& t, const Json& node) {
  if (node.is_null()) return;
  const std::string type = type_of(node);
  using Step = detail::DecoderStep;
  if (type == "Sequence") {
    for (const Json& child : node.value("decoders", Json::array())) read_decoder(t, child);
  } else if (type == "ByteLevel") {
    t.decoder.push_back({Step::ByteLevel});
  } else if (type == "Replace") {
    Step step{Step::Replace, pattern_of(t, node.value("pattern", Json()), "Replace")};
    step.content = node.value("content", "");
    t.decoder.push_back(std::move(step));
  } else if (type == "ByteFallback") {
    t.decoder.push_back({Step::ByteFallback});
  } else if (type == "Fuse") {
    t.decoder.push_back({Step::Fuse});
  } else if (type == "Strip") {
    Step step{Step::Strip};
    const Json content = node.value("content", Json(" "));
    if (!content.is_string() || text::length(content.get<std::string>()) != 1)
      t.invalid("Strip 的 content 必须是单个字符");
    step.strip = text::to_u32(content.get<std::string>()).front();
    // These are upper limits, and both default to 0, so a Strip without them removes nothing.
    step.start = node.value("start", std::size_t{0});
    step.stop = node.value("stop", std::size_t{0});
    t.decoder.push_back(std::move(step));
  } else if (type == "Metaspace") {
    Step step{Step::Metaspace};
    step.content = metaspace_replacement(t, node);
    // Decoding does not tell "first" from "always": under either, the replacement in front of the
    // first token was added by the tokenizer and was no space in the text.
    step.prepend = metaspace_scheme(t, node) != detail::PreTokenizerStep::Never;
    t.decoder.push_back(std::move(step));
  } else {
    t.invalid("不支持的 decoder 类型“" + type + "”");
  }
}

void read_model(BpeTables& t, const Json& model) {
  if (!model.is_object()) t.invalid("缺少 model");
  const std::string type = type_of(model);
  // A model without a type is taken as BPE; the checks on its vocabulary and merges still apply.
  if (!type.empty() && type != "BPE") t.invalid("不支持的分词模型“" + type + "”，只支持 BPE");
  if (!model.contains("vocab") || !model["vocab"].is_object()) t.invalid("model.vocab 不是对象");
  for (auto it = model["vocab"].begin(); it != model["vocab"].end(); ++it) {
    if (!it.value().is_number_integer() || it.value().get<TokenId>() < 0)
      t.invalid("词“" + it.key() + "”的编号不是非负整数");
    const TokenId id = it.value().get<TokenId>();
    t.vocab[it.key()] = id;
    t.id_to_token[id] = it.key();
  }
  // bpe_word looks characters up exactly as they stand, without prefix or suffix, so a file that
  // relies on either would encode wrongly and is refused. An empty string counts as unset.
  for (const char* key : {"continuing_subword_prefix", "end_of_word_suffix"}) {
    auto it = model.find(key);
    if (it != model.end() && it->is_string() && !it->get<std::string>().empty())
      t.invalid(std::string("不支持的设置 model.") + key);
  }
  if (model.contains("unk_token") && model["unk_token"].is_string()) {
    auto it = t.vocab.find(model["unk_token"].get<std::string>());
    if (it == t.vocab.end()) t.invalid("未知词“" + model["unk_token"].get<std::string>() + "”不在词表中");
    t.unk = it->second;
  }
  t.fuse_unk = flag(model, "fuse_unk", false);
  t.byte_fallback = flag(model, "byte_fallback", false);
  t.ignore_merges = flag(model, "ignore_merges", false);
  static const Json kNoMerges = Json::array();
  auto merges_it = model.find("merges");
  const Json& merges = merges_it == model.end() || merges_it->is_null() ? kNoMerges : *merges_it;
  if (!merges.is_array()) t.invalid("model.merges 不是列表");
  std::uint32_t rank = 0;
  for (const Json& m : merges) {
    std::string a, b;
    if (m.is_string()) {
      const std::string s = m.get<std::string>();
      // The search starts at index 1, so the left token has at least one character and may itself
      // be a space: two spaces and "a" split into " " and "a". An empty rule finds no separator
      // and is refused.
      const auto space = s.find(' ', 1);
      if (space == std::string::npos) t.invalid("合并规则“" + s + "”格式无效");
      a = s.substr(0, space);
      b = s.substr(space + 1);
    } else if (m.is_array() && m.size() == 2 && m[0].is_string() && m[1].is_string()) {
      // The list form needs no separator, so its tokens may contain spaces anywhere.
      a = m[0].get<std::string>();
      b = m[1].get<std::string>();
    } else {
      t.invalid("合并规则格式无效");
    }
    // Both parts and their concatenation need ids, because merging works on ids alone and could
    // not name a result outside the vocabulary.
    auto ia = t.vocab.find(a), ib = t.vocab.find(b), im = t.vocab.find(a + b);
    if (ia == t.vocab.end() || ib == t.vocab.end() || im == t.vocab.end())
      t.invalid("合并规则“" + a + " " + b + "”引用了词表中没有的词");
    // When a pair is listed twice, the first and therefore stronger rank stays. The duplicate
    // still uses up a rank number, which does no harm because only the order of ranks counts.
    t.merges.try_emplace(pair_key(ia->second, ib->second), rank, im->second);
    ++rank;
  }
}

void read_added(BpeTables& t, const Json& list) {
  if (list.is_null()) return;
  if (!list.is_array()) t.invalid("added_tokens 不是列表");
  for (const Json& item : list) {
    if (!item.is_object() || !item.contains("id") || !item.contains("content") || !item["content"].is_string() ||
        !item["id"].is_number_integer())
      t.invalid("added_tokens 的条目无效");
    AddedToken a;
    a.id = item["id"].get<TokenId>();
    a.content = item["content"].get<std::string>();
    a.special = flag(item, "special", false);
    a.lstrip = flag(item, "lstrip", false);
    a.rstrip = flag(item, "rstrip", false);
    a.single_word = flag(item, "single_word", false);
    // Unless the file says otherwise, special tokens are matched in the text as typed and ordinary
    // added tokens in the normalized text.
    a.normalized = flag(item, "normalized", !a.special);
    // The first byte is needed for the lookup tables below, and a match of length zero would keep
    // split_added at the same position forever.
    if (a.content.empty()) t.invalid("added_tokens 含有空词");
    t.added_by_content[a.content] = a.id;
    t.added_ids.insert(a.id);
    // Overwrites the vocabulary's text for the same id, so the added spelling is what decoding
    // shows. This relies on read_model having run first.
    t.id_to_token[a.id] = a.content;
    if (a.special) t.special.insert(a.id);
    t.added.push_back(std::move(a));
  }
  std::vector<std::size_t> order(t.added.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorted by byte length, longest first; the stable sort keeps file order among equals. With
  // "<a>" and "<a>b" both defined, the longer one is therefore tried first.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t x, std::size_t y) { return t.added[x].content.size() > t.added[y].content.size(); });
  for (std::size_t i : order) {
    const AddedToken& a = t.added[i];
    auto& first = a.normalized ? t.normalized_first : t.raw_first;
    (a.normalized ? t.normalized_order : t.raw_order).push_back(i);
    first[static_cast<unsigned char>(a.content[0])].push_back(i);
  }
}

void read_config(BpeTables& t, const Json& config, std::optional<std::string> chat_source) {
  if (config.is_object()) {
    for (const char* name : {"bos_token", "eos_token", "unk_token", "pad_token"}) {
      if (auto text = detail::token_text(config, name)) t.special_tokens[name] = *text;
    }
    if (auto v = config.find("model_max_length"); v != config.end()) {
      if (auto limit = py::to_float(*v)) t.model_max_length = *limit;
    }
    t.clean_up_spaces = flag(config, "clean_up_tokenization_spaces", false);
    // A template passed in by the caller, which load() takes from chat_template.jinja, wins over
    // the one in the configuration.
    if (!chat_source) {
      auto c = config.find("chat_template");
      if (c != config.end() && c->is_string()) {
        chat_source = c->get<std::string>();
      } else if (c != config.end() && c->is_array()) {
        // Named templates; the default one serves plain chats.
        for (const Json& named : *c)
          if (named.is_object() && named.value("name", "") == "default" && named.contains("template") &&
              named["template"].is_string())
            chat_source = named["template"].get<std::string>();
      }
    }
    if (auto extra = config.find("additional_special_tokens"); extra != config.end() && extra->is_array()) {
      for (const Json& item : *extra) {
        // Wraps the item so that token_text can read it like a named entry. Texts that are not
        // added tokens are passed over, so nothing gets a new id here.
        Json holder = {{"token", item}};
        if (auto text = detail::token_text(holder, "token"))
          if (auto a = t.added_by_content.find(*text); a != t.added_by_content.end()) t.special.insert(a->second);
      }
    }
  }
  // Gives no id when the name is unset or its text is in neither table. The text itself stays in
  // special_tokens, so templates can still print it.
  auto id_of = [&](const char* name) -> std::optional<TokenId> {
    auto it = t.special_tokens.find(name);
    if (it == t.special_tokens.end()) return std::nullopt;
    const std::string text = it->get<std::string>();
    if (auto a = t.added_by_content.find(text); a != t.added_by_content.end()) return a->second;
    if (auto v = t.vocab.find(text); v != t.vocab.end()) return v->second;
    return std::nullopt;
  };
  t.bos = id_of("bos_token");
  t.eos = id_of("eos_token");
  t.pad = id_of("pad_token");
  t.unk_token = id_of("unk_token");
  // Comes before the loop that marks special ids, so the model's own unknown token is marked as
  // well.
  if (!t.unk_token) t.unk_token = t.unk;
  for (const auto& id : {t.bos, t.eos, t.pad, t.unk_token})
    if (id) t.special.insert(*id);
  t.special_sorted.assign(t.special.begin(), t.special.end());
  std::sort(t.special_sorted.begin(), t.special_sorted.end());
  if (chat_source) {
    // A template that does not compile must not stop the tokenizer from encoding. The message is
    // kept, and chat_template() raises it when a template is asked for.
    try {
      t.chat.emplace(*chat_source);
    } catch (const Error& e) {
      t.chat_error = e.what();
    }
  }
}

// --- encoding -----------------------------------------------------------------------------

struct Segment {
  // With `token` set this is the added token's own text and needs no more work; without it, it is
  // plain text still to be encoded.
  std::string text;
  std::optional<TokenId> token;
};

// Cuts `text` at the added tokens of `order`, leftmost first, longest at a position.
void split_added(const BpeTables& t, std::string_view text, bool normalized, std::vector<Segment>& out) {
  const auto& first = normalized ? t.normalized_first : t.raw_first;
  // With no added tokens of this kind the text passes through as one segment, and empty text gives
  // none.
  if (first.empty()) {
    if (!text.empty()) out.push_back({std::string(text), std::nullopt});
    return;
  }
  // `gap` is where the text not yet emitted begins, `pos` the position being tested. Everything
  // between them goes out as plain text at the next hit or at the end.
  std::size_t gap = 0, pos = 0;
  while (pos < text.size()) {
    auto candidates = first.find(static_cast<unsigned char>(text[pos]));
    const AddedToken* hit = nullptr;
    if (candidates != first.end()) {
      for (std::size_t i : candidates->second) {
        const AddedToken& a = t.added[i];
        if (text.compare(pos, a.content.size(), a.content) != 0) continue;
        // A token touching a word character on either side is passed over, and the loop goes on to
        // shorter candidates at the same position.
        if (a.single_word) {
          const std::size_t end = pos + a.content.size();
          if ((pos > 0 && is_word_char(cp_before(text, pos))) || (end < text.size() && is_word_char(cp_at(text, end))))
            continue;
        }
        hit = &a;
        break;
      }
    }
    if (!hit) {
      // Moving by single bytes is enough: a token that is valid UTF-8 cannot begin with a
      // continuation byte, so no match starts inside a character.
      ++pos;
      continue;
    }
    std::size_t start = pos, end = pos + hit->content.size();
    // White space taken in here belongs to the token and reaches no segment; going back stops at
    // `gap`, so it cannot reach into the previous hit. If "<x>" strips both sides, "a <x> b" has
    // its hit at 2 to 5, widened to 1 to 6, and gives "a", "<x>", "b".
    if (hit->lstrip)
      while (start > gap && is_white(cp_before(text, start))) start -= cp_size_before(text, start);
    if (hit->rstrip)
      while (end < text.size() && is_white(cp_at(text, end))) end += cp_size_at(text, end);
    if (start > gap) out.push_back({std::string(text.substr(gap, start - gap)), std::nullopt});
    out.push_back({hit->content, hit->id});
    gap = pos = end;
  }
  if (gap < text.size()) out.push_back({std::string(text.substr(gap)), std::nullopt});
}

std::string normalize(const BpeTables& t, std::string text) {
  using Step = detail::NormalizerStep;
  for (const Step& step : t.normalizer) {
    switch (step.kind) {
      case Step::Nfc: text = text::nfc(text); break;
      case Step::Nfkc: text = text::nfkc(text); break;
      case Step::Lowercase: text = text::lower(text); break;
      case Step::Replace:
        // The callback returns the content as it stands, so a backslash or group reference in it
        // gets no special meaning.
        text = step.pattern->sub(text, [&](const rx::Match&) { return step.content; });
        break;
      case Step::Prepend:
        // Empty text stays empty; otherwise an empty segment would yield a token of its own.
        if (!text.empty()) text = step.content + text;
        break;
      case Step::Strip: {
        // Works on code points because several of the white space characters take more than one
        // byte.
        std::u32string u = text::to_u32(text);
        std::size_t b = 0, e = u.size();
        if (step.left)
          while (b < e && is_white(u[b])) ++b;
        if (step.right)
          while (e > b && is_white(u[e - 1])) --e;
        text = text::from_u32(std::u32string_view(u).substr(b, e - b));
        break;
      }
    }
  }
  return text;
}

// The regular-expression split of one piece, with the tokenizer's delimiter behaviours.
void split_piece(const detail::PreTokenizerStep& step, const std::string& piece, std::vector<std::string>& out) {
  struct Part {
    std::size_t start, end;
    bool match;
  };
  // The parts alternate between gaps and matches and together cover the piece without holes, so
  // only the Removed behaviour can drop text.
  std::vector<Part> parts;
  std::size_t last = 0;
  for (const rx::Match& m : step.pattern->finditer(piece)) {
    // A match of length zero delimits nothing and would only add an empty part.
    if (m.start() == m.end()) continue;
    if (m.start() > last) parts.push_back({last, m.start(), false});
    parts.push_back({m.start(), m.end(), true});
    last = m.end();
  }
  if (last < piece.size()) parts.push_back({last, piece.size(), false});
  if (step.invert)
    for (Part& p : parts) p.match = !p.match;

  std::vector<Part> merged;
  switch (step.behavior) {
    case SplitBehavior::Isolated:
      merged = parts;
      break;
    case SplitBehavior::Removed:
      for (const Part& p : parts)
        if (!p.match) merged.push_back(p);
      break;
    case SplitBehavior::Contiguous:
      for (const Part& p : parts) {
        if (p.match && !merged.empty() && merged.back().match)
          merged.back().end = p.end;
        else
          merged.push_back(p);
      }
      break;
    case SplitBehavior::MergedWithPrevious: {
      // Only the first match of a run joins the text before it: "a--b" gives a-, -, b. A match at
      // the very start has nothing to join and stands alone.
      bool previous_match = false;
      for (const Part& p : parts) {
        if (p.match && !previous_match && !merged.empty())
          merged.back().end = p.end;
        else
          merged.push_back(p);
        previous_match = p.match;
      }
      break;
    }
    case SplitBehavior::MergedWithNext: {
      bool previous_match = false;
      // The mirror image, read from the right so that "next" becomes "already stored". "a--b"
      // yields b extended to -b, then -, then a, and the reversal below restores reading order: a,
      // -, -b.
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
        if (it->match && !previous_match && !merged.empty())
          merged.back().start = it->start;
        else
          merged.push_back(*it);
        previous_match = it->match;
      }
      std::reverse(merged.begin(), merged.end());
      break;
    }
  }
  for (const Part& p : merged)
    if (p.end > p.start) out.push_back(piece.substr(p.start, p.end - p.start));
}

// `at_start`: `text` begins where the whole input begins (no added token before it).
std::vector<std::string> pre_tokenize(const BpeTables& t, const std::string& text, bool at_start) {
  std::vector<std::string> pieces{text};
  using Step = detail::PreTokenizerStep;
  for (const Step& step : t.pre_tokenizer) {
    std::vector<std::string> next;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      std::string& piece = pieces[i];
      if (piece.empty()) continue;
      // Applies to each piece that does not yet start with a space, not just to the first, so a
      // word gets the same ids with or without text before it.
      if (step.kind == Step::ByteLevel && step.add_prefix_space && piece.front() != ' ') piece.insert(0, " ");
      if (step.kind == Step::Metaspace) {
        piece = text::replace_all(piece, " ", step.replacement);
        // "First" needs both conditions: the segment opens the whole input and the piece is the
        // first one this step received.
        const bool prepend = step.prepend == Step::Always || (step.prepend == Step::First && at_start && i == 0);
        // A piece that already begins with the replacement, because the text began with a space,
        // does not get a second one.
        if (prepend && !text::starts_with(piece, step.replacement)) piece.insert(0, step.replacement);
      }
      if (step.pattern)
        split_piece(step, piece, next);
      else
        next.push_back(std::move(piece));
    }
    // Mapping comes after the split, because the pattern has to see real letters and spaces. " é"
    // holds the bytes 20 C3 A9 and becomes "Ġé"; any later step sees these mapped characters.
    if (step.kind == Step::ByteLevel) {
      const ByteMap& map = byte_map();
      for (std::string& piece : next) {
        std::string mapped;
        for (unsigned char b : piece) mapped += map.to_char[b];
        piece = std::move(mapped);
      }
    }
    pieces = std::move(next);
  }
  return pieces;
}

// Byte-pair merging of one word, lowest merge rank first.
void bpe_word(const BpeTables& t, const std::string& word, std::vector<TokenId>& out) {
  // The whole word is tried first, and only when it is not in the vocabulary does the merging
  // below run.
  if (t.ignore_merges) {
    if (auto it = t.vocab.find(word); it != t.vocab.end()) {
      out.push_back(it->second);
      return;
    }
  }
  // A doubly linked list laid over a vector: prev and next are indexes, with -1 for none, so a
  // merge unlinks a symbol without moving the others and queued indexes stay valid.
  struct Symbol {
    TokenId id;
    int prev, next;
    bool alive;
  };
  std::vector<Symbol> symbols;
  bool last_unk = false;
  for (std::size_t pos = 0; pos < word.size();) {
    const std::size_t n = cp_size_at(word, pos);
    const std::string ch = word.substr(pos, n);
    pos += n;
    if (auto it = t.vocab.find(ch); it != t.vocab.end()) {
      symbols.push_back({it->second, 0, 0, true});
      last_unk = false;
      continue;
    }
    // Byte tokens are used only when every byte of the character has one; a partial set is
    // discarded and the character counts as unknown. "é" becomes <0xC3> and <0xA9>.
    if (t.byte_fallback) {
      std::vector<TokenId> bytes;
      for (unsigned char b : ch) {
        char name[8];
        std::snprintf(name, sizeof name, "<0x%02X>", b);
        auto it = t.vocab.find(name);
        if (it == t.vocab.end()) break;
        bytes.push_back(it->second);
      }
      if (bytes.size() == ch.size()) {
        for (TokenId id : bytes) symbols.push_back({id, 0, 0, true});
        last_unk = false;
        continue;
      }
    }
    // With fuse_unk a run of unknown characters gives one unknown id, otherwise one for each. A
    // model without an unknown token emits nothing for the character.
    if (t.unk) {
      if (!(t.fuse_unk && last_unk)) symbols.push_back({*t.unk, 0, 0, true});
      last_unk = true;
    }
  }
  const int n = static_cast<int>(symbols.size());
  for (int i = 0; i < n; ++i) {
    symbols[i].prev = i - 1;
    symbols[i].next = i + 1 < n ? i + 1 : -1;
  }
  struct Candidate {
    std::uint32_t rank;
    int left;
    TokenId left_id, right_id, merged;
    // Together with std::greater this makes the queue pop the lowest rank first and, among equal
    // ranks, the leftmost pair.
    bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : left > o.left; }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  auto consider = [&](int left) {
    if (left < 0) return;
    const int right = symbols[left].next;
    if (right < 0) return;
    // The candidate records both ids as they are now, so that the loop below can tell whether the
    // pair still exists when its turn comes.
    auto it = t.merges.find(pair_key(symbols[left].id, symbols[right].id));
    if (it != t.merges.end())
      queue.push({it->second.first, left, symbols[left].id, symbols[right].id, it->second.second});
  };
  for (int i = 0; i + 1 < n; ++i) consider(i);
  // Suppose (b, c) has rank 0, (a, bc) rank 1 and (a, b) rank 2. For "abc" the queue starts with
  // ranks 2 and 0. Rank 0 turns b into bc and queues (a, bc); rank 1 then makes abc; the entry of
  // rank 2 no longer fits and is skipped.
  while (!queue.empty()) {
    const Candidate c = queue.top();
    queue.pop();
    Symbol& left = symbols[c.left];
    // Outdated entries are not searched for and removed but recognised here: the left symbol was
    // absorbed, changed its id or lost its neighbour. If both ids still match, the merge is right
    // even when the neighbour is another symbol than before.
    if (!left.alive || left.id != c.left_id || left.next < 0) continue;
    Symbol& right = symbols[left.next];
    if (right.id != c.right_id) continue;
    // The left symbol takes over the merged id and the right one is unlinked. The two new
    // neighbourhoods, to the left and to the right, are the only pairs that can have become
    // mergeable.
    left.id = c.merged;
    right.alive = false;
    left.next = right.next;
    if (right.next >= 0) symbols[right.next].prev = c.left;
    consider(left.prev);
    consider(c.left);
  }
  // Index 0 is never absorbed, since only the right half of a pair dies, so following `next` from
  // there gives the remaining symbols in order. An empty word starts at -1 and adds nothing.
  for (int i = n > 0 ? 0 : -1; i >= 0; i = symbols[i].next) out.push_back(symbols[i].id);
}

}  // namespace

// --- loading ------------------------------------------------------------------------------

BpeTokenizer::BpeTokenizer(std::shared_ptr<const detail::BpeTables> tables) : tables_(std::move(tables)) {}

BpeTokenizer BpeTokenizer::from_json(const Json& tokenizer_json, const Json& config,
                                     std::optional<std::string> chat_template, const std::string& origin) {
  auto t = std::make_shared<BpeTables>();
  t->origin = origin;
  if (!tokenizer_json.is_object()) t->invalid("内容不是 JSON 对象");
  // The model holds the whole vocabulary: look it up in place rather than copy it.
  static const Json kNull;
  // Returns a reference, so a missing section needs an object that outlives the call: the static
  // null, which most readers take as "nothing set" and read_model refuses.
  auto part = [&](const char* key) -> const Json& {
    auto it = tokenizer_json.find(key);
    return it == tokenizer_json.end() ? kNull : *it;
  };
  // A field of the wrong JSON type makes the library throw its own exception; converting it here
  // gives callers one ValueError that names the file.
  try {
    read_model(*t, part("model"));
    read_added(*t, part("added_tokens"));
    read_normalizer(*t, part("normalizer"));
    read_pre_tokenizer(*t, part("pre_tokenizer"));
    read_post_processor(*t, part("post_processor"));
    read_decoder(*t, part("decoder"));
  } catch (const nlohmann::json::exception& e) {
    t->invalid(std::string("字段类型不对：") + e.what());
  }
  // The highest id plus one and not the number of tokens, so gaps count: the ids 0, 1 and 5 give
  // 6. Starting from -1 gives 0 when there are no tokens.
  TokenId highest = -1;
  for (const auto& [id, token] : t->id_to_token) highest = std::max(highest, id);
  t->vocab_size = static_cast<std::size_t>(highest + 1);
  read_config(*t, config, std::move(chat_template));
  return BpeTokenizer(std::move(t));
}

BpeTokenizer BpeTokenizer::load(const fs::path& folder) {
  const fs::path file = folder / "tokenizer.json";
  std::error_code ec;
  // Passing `ec` makes a failed lookup count as "not there" instead of throwing a filesystem
  // exception.
  if (!fs::is_regular_file(file, ec)) throw FileNotFoundError("缺少分词器文件：" + files::utf8(file));
  Json tokenizer_json;
  try {
    tokenizer_json = files::read_json(file, json::Bom::Optional);
  } catch (const ValueError& e) {
    throw ValueError("分词器文件无效：" + files::utf8(file) + "（" + e.what() + "）");
  }
  // The configuration is optional. Null makes read_config skip its object part, which leaves only
  // the model's unknown token as a named one.
  Json config = nullptr;
  const fs::path config_file = folder / "tokenizer_config.json";
  if (fs::is_regular_file(config_file, ec)) {
    try {
      config = files::read_json(config_file, json::Bom::Optional);
    } catch (const ValueError& e) {
      throw ValueError("分词器配置无效：" + files::utf8(config_file) + "（" + e.what() + "）");
    }
    if (!config.is_object()) throw ValueError("分词器配置无效：" + files::utf8(config_file) + "（内容不是 JSON 对象）");
  }
  std::optional<std::string> chat;
  const fs::path jinja = folder / "chat_template.jinja";
  if (fs::is_regular_file(jinja, ec)) chat = files::read_text(jinja, json::Bom::Optional);
  return from_json(tokenizer_json, config, std::move(chat), files::utf8(file));
}

// --- encoding and decoding ------------------------------------------------------------------

std::vector<std::string> BpeTokenizer::tokenize(std::string_view text) const {
  std::vector<std::string> out;
  // Encodes without the template, so each id comes from the vocabulary or the added tokens and
  // at() finds its text. The texts are as stored, with byte-level characters still mapped.
  for (TokenId id : encode(text, false)) out.push_back(tables_->id_to_token.at(id));
  return out;
}

std::vector<TokenId> BpeTokenizer::encode(std::string_view text, bool add_special_tokens) const {
  const BpeTables& t = *tables_;
  std::vector<TokenId> ids;
  std::vector<Segment> raw;
  // The first pass sees the text exactly as given, so tokens marked as not normalized match before
  // lowercasing or Unicode composition could alter them.
  split_added(t, text, false, raw);
  for (std::size_t r = 0; r < raw.size(); ++r) {
    Segment& segment = raw[r];
    if (segment.token) {
      ids.push_back(*segment.token);
      continue;
    }
    std::vector<Segment> normalized;
    // Each remaining stretch is normalized on its own and then searched for the tokens that match
    // normalized text.
    split_added(t, normalize(t, std::move(segment.text)), true, normalized);
    for (std::size_t n = 0; n < normalized.size(); ++n) {
      Segment& part = normalized[n];
      if (part.token) {
        ids.push_back(*part.token);
        continue;
      }
      // Only the first part of the first segment opens the input. If the text begins with an added
      // token, that token occupies the first place and the text after it is not at the start.
      for (const std::string& word : pre_tokenize(t, part.text, r == 0 && n == 0)) bpe_word(t, word, ids);
    }
  }
  if (!add_special_tokens || !t.post_template) return ids;
  std::vector<TokenId> framed;
  for (const detail::TemplateItem& item : t.post_single) {
    if (item.sequence)
      framed.insert(framed.end(), ids.begin(), ids.end());
    else
      framed.insert(framed.end(), item.ids.begin(), item.ids.end());
  }
  return framed;
}

namespace {

// The byte of a byte-fallback token "<0xNN>".
std::optional<unsigned char> fallback_byte(const std::string& token) {
  // Exactly six characters: "<0x0A>" has the digits 0 and 10 and gives byte 10. Anything else is
  // ordinary text to the caller.
  if (token.size() != 6 || token.compare(0, 3, "<0x") != 0 || token[5] != '>') return std::nullopt;
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const int high = digit(token[3]), low = digit(token[4]);
  if (high < 0 || low < 0) return std::nullopt;
  return static_cast<unsigned char>(high * 16 + low);
}

std::vector<std::string> decode_step(const detail::DecoderStep& step, std::vector<std::string> tokens) {
  using Step = detail::DecoderStep;
  switch (step.kind) {
    case Step::ByteLevel: {
      // All tokens become one text; a token with characters outside the byte map stays as written.
      const ByteMap& map = byte_map();
      // Bytes are collected over all tokens before they are decoded, because one character may be
      // spread over several: "Ã" and "©" give C3 A9, which is "é".
      std::string bytes;
      for (const std::string& token : tokens) {
        std::string mapped;
        bool all = true;
        for (char32_t cp : text::to_u32(token)) {
          auto b = map.to_byte.find(cp);
          if (b == map.to_byte.end()) {
            all = false;
            break;
          }
          mapped += static_cast<char>(b->second);
        }
        bytes += all ? mapped : token;
      }
      // Invalid byte sequences become U+FFFD, as a lossy UTF-8 decode does.
      return {text::from_u32(text::to_u32(bytes))};
    }
    case Step::Replace:
      for (std::string& token : tokens)
        token = step.pattern->sub(token, [&](const rx::Match&) { return step.content; });
      return tokens;
    case Step::ByteFallback: {
      // A run of byte tokens becomes its text when it is valid UTF-8, else one U+FFFD per byte,
      // so that a character whose bytes are still to come ends in a replacement character.
      std::vector<std::string> out;
      std::string run;
      std::size_t run_tokens = 0;
      // Judges the run as a whole, so one bad byte turns every byte of it into a replacement
      // character. E4 BD, the first two bytes of a three-byte character, gives two of them.
      auto flush = [&] {
        if (run_tokens == 0) return;
        if (text::valid_utf8(run)) {
          out.push_back(run);
        } else {
          for (std::size_t i = 0; i < run_tokens; ++i) out.emplace_back("\xEF\xBF\xBD");
        }
        run.clear();
        run_tokens = 0;
      };
      for (std::string& token : tokens) {
        if (auto byte = fallback_byte(token)) {
          run += static_cast<char>(*byte);
          ++run_tokens;
          continue;
        }
        flush();
        out.push_back(std::move(token));
      }
      // Emits a run that reaches the end of the list, which no ordinary token has closed.
      flush();
      return out;
    }
    case Step::Fuse:
      // After this the list has one entry, so a following Strip trims the whole text and not each
      // token.
      return {text::join(tokens, "")};
    case Step::Strip:
      for (std::string& token : tokens) {
        const std::u32string u = text::to_u32(token);
        // `b` and `e` close in from both ends, each stopping at its limit, at another character or
        // where they meet. With start = 1, two spaces before "a" leave one.
        std::size_t b = 0, e = u.size();
        while (b < step.start && b < e && u[b] == step.strip) ++b;
        while (u.size() - e < step.stop && e > b && u[e - 1] == step.strip) --e;
        token = text::from_u32(std::u32string_view(u).substr(b, e - b));
      }
      return tokens;
    case Step::Metaspace:
      // The test is on the position in the list this step receives. "▁Hello", "▁world" become
      // "Hello", " world" when a replacement had been prepended.
      for (std::size_t i = 0; i < tokens.size(); ++i)
        tokens[i] = text::replace_all(tokens[i], step.content, i == 0 && step.prepend ? "" : " ");
      return tokens;
  }
  return tokens;
}

}  // namespace

std::string BpeTokenizer::decode(std::span<const TokenId> ids, bool skip_special_tokens) const {
  const BpeTables& t = *tables_;
  std::vector<std::string> tokens;
  tokens.reserve(ids.size());
  for (TokenId id : ids) {
    auto it = t.id_to_token.find(id);
    // Models pad their embedding past the tokenizer's vocabulary; such an id decodes to nothing.
    if (it == t.id_to_token.end()) continue;
    // An id must be both added and special to be skipped; a plain vocabulary entry named as, say,
    // the eos token is still written out.
    if (skip_special_tokens && t.added_ids.count(id) && t.special.count(id)) continue;
    tokens.push_back(it->second);
  }
  std::string out;
  // Without a decoder nothing tells where the spaces were, so the tokens are joined with one
  // between each pair.
  if (t.decoder.empty()) {
    out = text::join(tokens, " ");
  } else {
    for (const detail::DecoderStep& step : t.decoder) tokens = decode_step(step, std::move(tokens));
    out = text::join(tokens, "");
  }
  if (t.clean_up_spaces) out = detail::clean_up_tokenization(std::move(out));
  return out;
}

// --- vocabulary -----------------------------------------------------------------------------

std::size_t BpeTokenizer::vocab_size() const { return tables_->vocab_size; }

std::optional<TokenId> BpeTokenizer::token_to_id(std::string_view token) const {
  const std::string key(token);
  // Added tokens come first, so a text present in both tables gives the id that split_added would
  // emit.
  if (auto a = tables_->added_by_content.find(key); a != tables_->added_by_content.end()) return a->second;
  if (auto v = tables_->vocab.find(key); v != tables_->vocab.end()) return v->second;
  return std::nullopt;
}

std::optional<std::string> BpeTokenizer::id_to_token(TokenId id) const {
  auto it = tables_->id_to_token.find(id);
  if (it == tables_->id_to_token.end()) return std::nullopt;
  // The stored spelling, not readable text: a byte-level token keeps its mapped characters, and
  // decode() is what turns them back.
  return it->second;
}

bool BpeTokenizer::is_special(TokenId id) const { return tables_->special.count(id) != 0; }
std::vector<TokenId> BpeTokenizer::special_ids() const { return tables_->special_sorted; }
const std::vector<AddedToken>& BpeTokenizer::added_tokens() const { return tables_->added; }

std::optional<TokenId> BpeTokenizer::bos_token_id() const { return tables_->bos; }
std::optional<TokenId> BpeTokenizer::eos_token_id() const { return tables_->eos; }
std::optional<TokenId> BpeTokenizer::pad_token_id() const { return tables_->pad; }
std::optional<TokenId> BpeTokenizer::unk_token_id() const { return tables_->unk_token; }
const Json& BpeTokenizer::special_tokens() const { return tables_->special_tokens; }
std::optional<double> BpeTokenizer::model_max_length() const { return tables_->model_max_length; }

bool BpeTokenizer::has_chat_template() const { return tables_->chat.has_value(); }

const ChatTemplate& BpeTokenizer::chat_template() const {
  // The reference points into the shared tables, so it must not outlive the last tokenizer holding
  // them. A template that failed to compile raises its stored message, which tells it apart from a
  // model without one.
  if (tables_->chat) return *tables_->chat;
  if (!tables_->chat_error.empty()) throw ValueError(tables_->chat_error);
  throw ValueError("模型没有聊天模板：" + tables_->origin);
}

std::string BpeTokenizer::apply_chat_template(const Json& messages, const ChatOptions& options) const {
  // Without a usable template, chat_template() raises ValueError before anything is rendered.
  return chat_template().render(chat_context(messages, options, tables_->special_tokens));
}

}  // namespace rovuqx::transformers
