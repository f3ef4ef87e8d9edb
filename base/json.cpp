/*
 * Writes records as JSON text and reads such text back, following the conventions of Python's json
 * module. Writing walks a value recursively and appends to a single output string; reading is
 * recursive descent over a single view, with a cursor and a depth count shared by the parsing
 * methods, and stops by throwing at the first error. Integers wider than 64 bits travel through
 * both directions as their decimal digits inside a tagged binary value, so nothing is rounded. The
 * accessors at the end read members of records and give null, an empty value or the caller's
 * fallback when a member is missing.
 */
#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/py.h"
#include "base/text.h"

namespace rovuqx::json {
namespace {

// One code point decoded from UTF-8; `length` 0 marks an invalid byte at that position.
struct Decoded {
  char32_t cp;
  std::size_t length;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
Decoded decode_utf8(std::string_view s, std::size_t i) {
  // The caller guarantees i < s.size(); the bytes after the first are checked here.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need;
  char32_t cp;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    // `need` counts continuation bytes, and `min` is the smallest code point that deserves this
    // length. For E2 82 AC, need is 2 and cp grows from 0x2 to 0x82 to 0x20AC, which is above
    // 0x800 and so accepted.
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  // With `need` bytes required after position i, at least need + 1 must remain; a sequence cut off
  // by the end of the text is invalid.
  if (s.size() - i <= need) return {0, 0};
  for (std::size_t k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, below its minimum, ED A0 80
  // to the surrogate U+D800, and F4 90 80 80 to 0x110000.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0, 0};
  return {cp, need + 1};
}

constexpr char kHex[] = "0123456789abcdef";

// The binary subtype that marks a big integer's digits ("BIGINT" in ASCII); no format we read
// produces binary values, so it cannot clash.
constexpr std::uint64_t kBigIntegerSubtype = 0x424947494E54;

// Checks the whole text against JSON's integer grammar: "0" and "-0" pass, while "", "-", "+1" and
// "007" do not.
bool integer_literal(std::string_view digits) {
  std::string_view d = digits;
  if (d.starts_with('-')) d.remove_prefix(1);
  if (d.empty() || !std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) return false;
  return d.size() == 1 || d[0] != '0';
}

// A valid literal that may not fit in 64 bits.
Json integer_of(std::string_view literal) {
  // Tries int64, then uint64, then keeps the digits. 9223372036854775808 is one past int64 and
  // lands in uint64; -9223372036854775809 fits neither and becomes a big integer. The literal must
  // be non-empty and already checked, since only overflow is expected to make from_chars fail
  // here.
  std::int64_t i;
  auto r = std::from_chars(literal.data(), literal.data() + literal.size(), i);
  if (r.ec == std::errc{}) return Json(i);
  // A negative literal that overflowed int64 cannot fit an unsigned type either.
  if (literal[0] != '-') {
    std::uint64_t u;
    r = std::from_chars(literal.data(), literal.data() + literal.size(), u);
    if (r.ec == std::errc{}) return Json(u);
  }
  return Json::binary(Json::binary_t::container_type(literal.begin(), literal.end()), kBigIntegerSubtype);
}

// The sign does not count toward the digit limit.
std::size_t digit_count(std::string_view literal) { return literal.size() - (literal.starts_with('-') ? 1 : 0); }

void append_u_escape(std::string& out, unsigned unit) {
  const char esc[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF],
                       kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
  out.append(esc, 6);
}

// ---------------------------------------------------------------------------------------------
// Writer

class Writer {
 public:
  // Both arguments are kept by reference and must outlive the writer.
  Writer(const DumpOptions& options, std::string& out) : options_(options), out_(out) {
    // A zero or negative indent leaves the unit empty but still breaks lines, as Python does.
    if (options.indent) indent_unit_.assign(static_cast<std::size_t>(std::max(0, *options.indent)), ' ');
    if (!options.item_separator.empty()) {
      item_separator_ = options.item_separator;
    } else {
      item_separator_ = options.indent ? "," : ", ";
    }
  }

  // `level` is the nesting depth of v, and it affects indentation only. Containers call back into
  // this method with level + 1.
  void value(const Json& v, std::size_t level) {
    switch (v.type()) {
      case Json::value_t::null:
        out_ += "null";
        return;
      case Json::value_t::boolean:
        out_ += v.get<bool>() ? "true" : "false";
        return;
      case Json::value_t::number_integer:
        integer(v.get<std::int64_t>());
        return;
      case Json::value_t::number_unsigned:
        integer(v.get<std::uint64_t>());
        return;
      case Json::value_t::number_float:
        number(v.get<double>());
        return;
      case Json::value_t::string:
        string(v.get_ref<const std::string&>());
        return;
      case Json::value_t::array:
        array(v.get_ref<const Json::array_t&>(), level);
        return;
      case Json::value_t::object:
        object(v.get_ref<const Json::object_t&>(), level);
        return;
      case Json::value_t::binary:
        // Big integers are stored as binary but print as bare digits, without quotes; any other
        // binary value has no JSON form.
        if (is_big_integer(v)) {
          out_ += big_integer_digits(v);
          return;
        }
        throw ValueError("二进制数据无法写成 JSON");
      case Json::value_t::discarded:
        break;
    }
    throw ValueError("无效的 JSON 值无法写出");
  }

 private:
  template <typename T>
  void integer(T n) {
    // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
    // room.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, r.ptr);
  }

  // Non-finite values are spelled here because float_repr() gives Python's repr ("nan", "inf"),
  // which differs from what json.dumps writes.
  void number(double d) {
    if (std::isnan(d)) {
      out_ += "NaN";
    } else if (std::isinf(d)) {
      out_ += d > 0 ? "Infinity" : "-Infinity";
    } else {
      out_ += float_repr(d);
    }
  }

  // Bytes that need no change are not copied one by one: they gather in a run from `run` to `i`,
  // and flush() appends them together just before an escape or at the end. After each replacement
  // `run` must move past the replaced bytes, or they would be written twice.
  void string(std::string_view s) {
    const bool ascii = options_.ensure_ascii;
    out_ += '"';
    std::size_t run = 0;  // start of the pending run of bytes copied as they are
    std::size_t i = 0;
    auto flush = [&] { out_.append(s.data() + run, i - run); };
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      // DEL (0x7F) is kept out of this fast path because its form depends on ensure_ascii.
      if (c >= 0x20 && c != '"' && c != '\\' && c < 0x7F) {
        ++i;
        continue;
      }
      if (c < 0x80) {
        flush();
        switch (c) {
          case '"': out_ += "\\\""; break;
          case '\\': out_ += "\\\\"; break;
          case '\n': out_ += "\\n"; break;
          case '\r': out_ += "\\r"; break;
          case '\t': out_ += "\\t"; break;
          case '\b': out_ += "\\b"; break;
          case '\f': out_ += "\\f"; break;
          case 0x7F:
            if (ascii) {
              append_u_escape(out_, c);
            } else {
              out_ += static_cast<char>(c);
            }
            break;
          default: append_u_escape(out_, c); break;
        }
        run = ++i;
        continue;
      }
      const Decoded d = decode_utf8(s, i);
      if (d.length != 0 && !ascii) {
        i += d.length;  // valid non-ASCII stays as it is
        continue;
      }
      flush();
      // With ensure_ascii off, only an invalid byte gets this far, so the raw branch below writes
      // just the replacement character.
      const char32_t cp = d.length == 0 ? U'\uFFFD' : d.cp;
      if (!ascii) {
        text::append_utf8(out_, cp);
      } else if (cp < 0x10000) {
        append_u_escape(out_, cp);
      } else {
        const char32_t v = cp - 0x10000;
        append_u_escape(out_, 0xD800 | (v >> 10));
        append_u_escape(out_, 0xDC00 | (v & 0x3FF));
      }
      // An invalid sequence advances by one byte, so decoding resumes at the very next byte and a
      // good character after a bad one is not lost.
      i += d.length == 0 ? 1 : d.length;
      run = i;
    }
    flush();
    out_ += '"';
  }

  void newline(std::size_t level) {
    out_ += '\n';
    for (std::size_t k = 0; k < level; ++k) out_ += indent_unit_;
  }

  void array(const Json::array_t& a, std::size_t level) {
    // An empty container stays on one line even when indenting, as in Python; the same holds for
    // objects.
    if (a.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    const bool pretty = options_.indent.has_value();
    if (pretty) newline(level + 1);
    bool first = true;
    for (const Json& item : a) {
      if (!first) {
        out_ += item_separator_;
        if (pretty) newline(level + 1);
      }
      first = false;
      value(item, level + 1);
    }
    if (pretty) newline(level);
    out_ += ']';
  }

  void object(const Json::object_t& o, std::size_t level) {
    if (o.empty()) {
      out_ += "{}";
      return;
    }
    // Sorting works on pointers, so the record itself keeps its insertion order and no member is
    // copied.
    std::vector<const Json::object_t::value_type*> members;
    members.reserve(o.size());
    for (const auto& m : o) members.push_back(&m);
    // Byte order of UTF-8 is code point order, which is how Python compares str.
    if (options_.sort_keys) {
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    out_ += '{';
    const bool pretty = options_.indent.has_value();
    if (pretty) newline(level + 1);
    bool first = true;
    for (const auto* m : members) {
      if (!first) {
        out_ += item_separator_;
        if (pretty) newline(level + 1);
      }
      first = false;
      string(m->first);
      out_ += options_.key_separator;
      value(m->second, level + 1);
    }
    if (pretty) newline(level);
    out_ += '}';
  }

  const DumpOptions& options_;
  std::string& out_;
  std::string indent_unit_;
  std::string item_separator_;
};

// ---------------------------------------------------------------------------------------------
// Parser

// Deeper documents are refused: the reader and every writer of records recurse per level.
constexpr int kMaxDepth = 1000;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Members of one object under construction; finds duplicate keys in constant time once the
// object has grown past a few members.
class MemberIndex {
 public:
  // The object's own vector: ordered_map's lookups by key are linear.
  using Members = Json::object_t::Container;

  // The set stores positions, not keys, and its hash and equality look the keys up in the vector.
  // They point to the vector object rather than its elements, so they stay valid when it
  // reallocates.
  explicit MemberIndex(Json::object_t& members)
      : members_(members), set_(0, Hash{&members_}, Equal{&members_}) {}

  // Adds key/value; a repeated key keeps its first position and takes the new value.
  void add(std::string&& key, Json&& value) {
    // The member is appended before the duplicate check because the set can only compare keys that
    // already have a position.
    members_.emplace_back(std::move(key), std::move(value));
    const std::size_t last = members_.size() - 1;
    if (members_.size() <= kLinear) {
      for (std::size_t k = 0; k < last; ++k) {
        if (members_[k].first == members_[last].first) return replace(k);
      }
      // The index is built once, when the twelfth distinct key arrives. A repeat in that place has
      // already returned above and shrunk the vector to eleven.
      if (members_.size() == kLinear) {
        for (std::size_t k = 0; k < members_.size(); ++k) set_.insert(k);
      }
      return;
    }
    // On a repeat the set keeps the earlier position and does not store `last`, so removing the
    // last member leaves no stale position behind.
    const auto [it, inserted] = set_.insert(last);
    if (!inserted) replace(*it);
  }

 private:
  static constexpr std::size_t kLinear = 12;

  // Valid only while the repeated member is the last one: its value moves to position k and the
  // spare entry is dropped. With a=1, b=2, a=3 the result is a=3, b=2.
  void replace(std::size_t k) {
    members_[k].second = std::move(members_.back().second);
    members_.pop_back();
  }

  struct Hash {
    const Members* m;
    std::size_t operator()(std::size_t k) const { return std::hash<std::string>{}((*m)[k].first); }
  };
  struct Equal {
    const Members* m;
    bool operator()(std::size_t a, std::size_t b) const { return (*m)[a].first == (*m)[b].first; }
  };

  Members& members_;
  std::unordered_set<std::size_t, Hash, Equal> set_;
};

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Json document() {
    // Checked before anything else, since the mark would otherwise be reported merely as a missing
    // value.
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") fail(0, "开头有 UTF-8 字节顺序标记");
    skip_ws();
    Json v = value();
    skip_ws();
    if (pos_ != s_.size()) fail(pos_, "值后面有多余的内容");
    return v;
  }

 private:
  [[noreturn]] void fail(std::size_t at, const char* reason) const {
    // Line and column as json.loads counts them: lines split at '\n', columns in characters.
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t k = 0; k < at; ++k) {
      if (s_[k] == '\n') ++line, line_start = k + 1;
    }
    std::size_t column = 1;
    for (std::size_t k = line_start; k < at; ++k) {
      // Continuation bytes are skipped, so a multi-byte character counts as one column.
      if ((static_cast<unsigned char>(s_[k]) & 0xC0) != 0x80) ++column;
    }
    throw ValueError("JSON 格式无效：第 " + std::to_string(line) + " 行第 " + std::to_string(column) +
                         " 列（" + reason + "）",
                     0, Json{{"line", line}, {"column", column}});
  }

  void skip_ws() {
    while (pos_ < s_.size() && is_ws(s_[pos_])) ++pos_;
  }

  // Near the end of the text substr() returns fewer characters, which simply compare unequal. What
  // follows the word is not examined: in "nullx" the x fails later as unexpected content.
  bool at_literal(std::string_view word) const { return s_.substr(pos_, word.size()) == word; }

  // A literal of `length` characters was read.
  Json take(std::size_t length, Json v) {
    pos_ += length;
    return v;
  }

  // The first character picks the reader. A misspelt literal such as "nul" falls through to
  // number(), which reports that a value was expected at that place.
  Json value() {
    if (pos_ >= s_.size()) fail(pos_, "此处应为一个值");
    switch (s_[pos_]) {
      case '"':
        return Json(string());
      case '{':
        return object();
      case '[':
        return array();
      case 'n':
        if (at_literal("null")) return take(4, Json(nullptr));
        break;
      case 't':
        if (at_literal("true")) return take(4, Json(true));
        break;
      case 'f':
        if (at_literal("false")) return take(5, Json(false));
        break;
      case 'N':
        if (at_literal("NaN")) return take(3, Json(std::numeric_limits<double>::quiet_NaN()));
        break;
      case 'I':
        if (at_literal("Infinity")) return take(8, Json(std::numeric_limits<double>::infinity()));
        break;
      case '-':
        if (at_literal("-Infinity")) return take(9, Json(-std::numeric_limits<double>::infinity()));
        break;
      default:
        break;
    }
    return number();
  }

  void enter() {
    // The 1000th level is accepted and the 1001st refused. Each successful return from array() or
    // object() must lower the count again, or siblings would add up as if nested; a failure ends
    // the whole parse, so it need not.
    if (++depth_ > kMaxDepth) fail(pos_, "嵌套超过 1000 层");
  }

  Json array() {
    enter();
    ++pos_;
    Json result = Json::array();
    auto& items = result.get_ref<Json::array_t&>();
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      --depth_;
      return result;
    }
    while (true) {
      // After a comma a value is required, so "[1,]" fails here rather than ending the array.
      items.push_back(value());
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == ']') break;
      if (pos_ >= s_.size() || s_[pos_] != ',') fail(pos_, "此处应为逗号");
      ++pos_;
      skip_ws();
    }
    ++pos_;
    --depth_;
    return result;
  }

  Json object() {
    enter();
    ++pos_;
    Json result = Json::object();
    // Works directly on the storage inside `result`, which therefore must not be moved or
    // reassigned while members are being added.
    MemberIndex members(result.get_ref<Json::object_t&>());
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      --depth_;
      return result;
    }
    while (true) {
      // This also refuses a trailing comma, as in {"a":1,}.
      if (pos_ >= s_.size() || s_[pos_] != '"') fail(pos_, "此处应为用双引号括起的键名");
      std::string key = string();
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') fail(pos_, "此处应为冒号");
      ++pos_;
      skip_ws();
      members.add(std::move(key), value());
      skip_ws();
      if (pos_ < s_.size() && s_[pos_] == '}') break;
      if (pos_ >= s_.size() || s_[pos_] != ',') fail(pos_, "此处应为逗号");
      ++pos_;
      skip_ws();
    }
    ++pos_;
    --depth_;
    return result;
  }

  // Four hex digits at `at`, or -1.
  int hex4(std::size_t at) const {
    // Requires at <= s_.size(), or the unsigned subtraction would wrap; string() checks the bounds
    // before calling.
    if (s_.size() - at < 4) return -1;
    int v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      const int h = hex_value(s_[at + k]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // Expects the cursor on the opening quote and leaves it after the closing one. Stretches without
  // escapes are checked byte by byte but appended whole; each turn of the loop handles one stretch
  // and the escape that ends it.
  std::string string() {
    // Kept so that an unterminated string is reported at its opening quote instead of at the end
    // of the text.
    const std::size_t begin = pos_;
    ++pos_;
    std::string out;
    while (true) {
      const std::size_t run = pos_;
      while (pos_ < s_.size()) {
        const auto c = static_cast<unsigned char>(s_[pos_]);
        if (c == '"' || c == '\\') break;
        if (c < 0x20) fail(pos_, "字符串中有控制字符");
        if (c < 0x80) {
          ++pos_;
          continue;
        }
        const Decoded d = decode_utf8(s_, pos_);
        if (d.length == 0) fail(pos_, "不是有效的 UTF-8 文本");
        pos_ += d.length;
      }
      out.append(s_.data() + run, pos_ - run);
      if (pos_ >= s_.size()) fail(begin, "字符串没有结束");
      if (s_[pos_] == '"') {
        ++pos_;
        return out;
      }
      ++pos_;  // the backslash
      if (pos_ >= s_.size()) fail(begin, "字符串没有结束");
      const char c = s_[pos_];
      if (c != 'u') {
        char plain;
        switch (c) {
          case '"': plain = '"'; break;
          case '\\': plain = '\\'; break;
          case '/': plain = '/'; break;
          case 'b': plain = '\b'; break;
          case 'f': plain = '\f'; break;
          case 'n': plain = '\n'; break;
          case 'r': plain = '\r'; break;
          case 't': plain = '\t'; break;
          default: fail(pos_ - 1, "无效的转义");
        }
        out += plain;
        ++pos_;
        continue;
      }
      // \uXXXX, with json.loads' rule that the digits must not end the text.
      const std::size_t u = pos_;
      // `u` is the position of the letter u, so the four digits occupy u + 1 to u + 4 and `end` is
      // the first position after them.
      const std::size_t end = u + 5;
      const int unit = end >= s_.size() ? -1 : hex4(u + 1);
      if (unit < 0) fail(u, "无效的 \\uXXXX 转义");
      pos_ = end;
      char32_t cp = static_cast<char32_t>(unit);
      // A high surrogate needs a second escape directly behind it. The bound applies the same rule
      // to that escape: its digits must not end the text either.
      if (cp >= 0xD800 && cp <= 0xDBFF && end + 6 < s_.size() && s_[end] == '\\' && s_[end + 1] == 'u') {
        const int low = hex4(end + 2);
        if (low < 0) fail(end + 1, "无效的 \\uXXXX 转义");
        // If the second escape is no low surrogate, the cursor stays in front of it and the next
        // turn reads it on its own; only the first becomes U+FFFD.
        if (low >= 0xDC00 && low <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
          pos_ = end + 6;
        }
      }
      // A lone surrogate has no UTF-8 form: it becomes U+FFFD.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = U'\uFFFD';
      text::append_utf8(out, cp);
    }
  }

  // Takes the longest prefix that is a valid number and leaves the rest to the caller. "01" reads
  // as 0 and "1." as 1, and the leftover text then fails as unexpected content.
  Json number() {
    const std::size_t start = pos_;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) fail(start, "此处应为一个值");
    if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    } else if (s_[pos_] == '0') {
      ++pos_;
    } else {
      fail(start, "此处应为一个值");
    }
    bool is_float = false;
    // The point is consumed only with a digit behind it.
    if (pos_ + 1 < s_.size() && s_[pos_] == '.' && is_digit(s_[pos_ + 1])) {
      pos_ += 2;
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
      is_float = true;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      const std::size_t e = pos_++;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      const std::size_t digits = pos_;
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
      if (pos_ == digits) {
        // An exponent without digits is given back, so "1e+" reads as the integer 1 with "e+" left
        // over.
        pos_ = e;
      } else {
        is_float = true;
      }
    }
    const std::string_view literal = s_.substr(start, pos_ - start);
    if (!is_float) {
      // Checked before conversion, and only for integers; a float may have any number of digits.
      if (digit_count(literal) > kMaxIntegerDigits) fail(start, "整数超过 4300 位");
      return integer_of(literal);
    }
    return Json(py::parse_float(literal).value_or(0.0));
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace

std::string dumps(const Json& value, const DumpOptions& options) {
  std::string out;
  Writer(options, out).value(value, 0);
  return out;
}

std::string canonical(const Json& value, bool ensure_ascii) {
  DumpOptions options;
  // Together with the default separators and no indent, sorting makes the text independent of the
  // order in which members were inserted.
  options.sort_keys = true;
  options.ensure_ascii = ensure_ascii;
  return dumps(value, options);
}

std::string float_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Shortest round-trip digits, then Python's layout of them (repr switches to exponent form
  // below 1e-4 and from 1e16 on).
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so only the plus is stepped over: "e+02" is
  // read from "02", "e-05" from "-05".
  std::from_chars(sci.data() + e_at + (sci[e_at + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  std::string out;
  if (!mantissa.empty() && mantissa[0] == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  // The significant digits without the point; the value is d.ddd times ten to the power `exp`, and
  // the branches below only decide where the point goes.
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // 1e16 has exp 16 and becomes "1e+16"; 0.00001 has exp -5 and becomes "1e-05", with the exponent
  // padded to two digits.
  if (exp < -4 || exp >= 16) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int mag = exp < 0 ? -exp : exp;
    if (mag < 10) out += '0';
    out += std::to_string(mag);
  } else if (exp < 0) {
    out += "0.";
    // 0.00012 has digits "12" and exp -4, so three zeros follow the point.
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else {
    // The number of digits before the point. 1200.0 has digits "12" and int_len 4, so it is padded
    // to "1200" and given ".0"; 12.5 has digits "125" and int_len 2, so it splits into "12" and
    // "5".
    const auto int_len = static_cast<std::size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out += digits;
      out.append(int_len - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, int_len);
      out += '.';
      out.append(digits, int_len);
    }
  }
  return out;
}

Json parse(std::string_view text) { return Parser(text).document(); }

Json integer(std::string_view digits) {
  // The text is named by its start only: a refused literal may be thousands of digits long.
  auto shown = [&] { return py::repr_string(text::head(digits, 40)); };
  // The form is checked first because integer_of() relies on a valid, non-empty literal.
  if (!integer_literal(digits)) throw ValueError("不是十进制整数：" + shown());
  if (digit_count(digits) > kMaxIntegerDigits) throw ValueError("整数超过 4300 位：" + shown());
  return integer_of(digits);
}

bool is_big_integer(const Json& value) {
  if (!value.is_binary()) return false;
  const Json::binary_t& b = value.get_binary();
  // The subtype is optional in a binary value, so its presence is tested before the comparison.
  return b.has_subtype() && b.subtype() == kBigIntegerSubtype;
}

std::string big_integer_digits(const Json& value) {
  if (!is_big_integer(value)) throw ValueError(std::string("不是大整数，而是 ") + value.type_name() + " 类型的值");
  const Json::binary_t& b = value.get_binary();
  return std::string(b.begin(), b.end());
}

const Json& get(const Json& object, std::string_view key) {
  // One null shared by all calls, so the returned reference stays valid when there is no member to
  // refer to.
  static const Json none;
  if (!object.is_object()) return none;
  const auto found = object.find(key);
  return found == object.end() ? none : *found;
}

Json get(const Json& object, std::string_view key, Json fallback) {
  if (!object.is_object()) return fallback;
  const auto found = object.find(key);
  // A present member is copied out, so unlike the reference overload the result does not depend on
  // the lifetime of `object`.
  return found == object.end() ? std::move(fallback) : *found;
}

bool has(const Json& object, std::string_view key) { return object.is_object() && object.contains(key); }

std::string text_or_empty(const Json& value) {
  // Falsy values are filtered out first; otherwise null or false would come back as their Python
  // text instead of "".
  if (!py::truthy(value)) return "";
  return value.is_string() ? value.get<std::string>() : py::str(value);
}

std::string text_or_empty(const Json& object, std::string_view key) { return text_or_empty(get(object, key)); }

std::string string_or_empty(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

std::string string_or_empty(const Json& object, std::string_view key) { return string_or_empty(get(object, key)); }

const Json& array_or_empty(const Json& object, std::string_view key) {
  static const Json empty = Json::array();
  const Json& value = get(object, key);
  return value.is_array() ? value : empty;
}

Json parse_text(std::string_view text, Bom bom) {
  // At most one mark is dropped; a second would still be refused by parse(). Error columns then
  // count from the character after the mark.
  if (bom == Bom::Optional && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  return parse(text);
}

}  // namespace rovuqx::json
