/*
 * Decodes, repairs, cuts and splits UTF-8 by code point. Functions that cut or split text first
 * pass it through clean(), which gives a view of the input if it is valid and of a repaired copy
 * otherwise. After that they work with byte offsets into valid text, which lets them step
 * backwards over continuation bytes and search bytewise. decode_one is the single decoder beneath
 * all this, and append_utf8 is its counterpart for writing. join, ascii_lower and the prefix and
 * suffix tests work on plain bytes and repair nothing.
 */
#include "base/text.h"

#include <cstring>

#include <algorithm>
#include <array>

#include "base/errors.h"

namespace rovuqx::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes one code point at s[0..n) (n > 0) and returns the number of bytes it takes. An invalid
// sequence yields U+FFFD for its maximal valid prefix (at least one byte), which is what Python's
// bytes.decode("utf-8", "replace") does.
inline std::size_t decode_one(const unsigned char* s, std::size_t n, char32_t& cp) {
  // A broken sequence takes only its valid start, so the byte that broke it is decoded afresh. For
  // E2 82 41 the third byte is out of range at i = 2, so 2 is returned with U+FFFD, and the next
  // call yields 'A'.
  const unsigned c = s[0];
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  std::size_t need;
  char32_t value;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // C0 and C1 are left out because they could encode only values below 0x80. They end in the last
  // branch with stray continuation bytes and F5..FF, one replacement for each byte.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    value = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    value = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;       // no overlong forms
    else if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    value = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    else if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    cp = kReplacement;
    return 1;
  }
  for (std::size_t i = 1; i <= need; ++i) {
    // The text ends inside the sequence: the i bytes seen so far become one replacement. As i
    // starts at 1, callers always move forward.
    if (i >= n) {
      cp = kReplacement;
      return i;
    }
    const unsigned b = s[i];
    const unsigned l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      cp = kReplacement;
      return i;
    }
    // Each further byte adds six bits: E4 B8 AD goes 0x4, 0x138, 0x4E2D.
    value = (value << 6) | (b & 0x3F);
  }
  cp = value;
  return need + 1;
}

inline const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Calls f(byte_offset, byte_length, cp) for each code point.
template <typename F>
void for_each_cp(std::string_view s, F&& f) {
  const unsigned char* p = bytes(s);
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    char32_t cp;
    // ASCII skips the decoder: the comma expression sets cp and gives the length 1. Offsets refer
    // to the text as passed in, even where it is invalid.
    const std::size_t len = p[i] < 0x80 ? (cp = p[i], 1) : decode_one(p + i, n - i, cp);
    f(i, len, cp);
    i += len;
  }
}

// The text itself when it is valid UTF-8, otherwise its repaired copy in `buffer`.
std::string_view clean(std::string_view s, std::string& buffer) {
  // The result points into s or into buffer, so both must outlive it; callers keep the buffer as a
  // local beside the view.
  if (valid_utf8(s)) return s;
  buffer = from_u32(to_u32(s));
  return buffer;
}

// Decoding helpers over valid UTF-8.
inline std::size_t next_at(std::string_view s, std::size_t i, char32_t& cp) {
  return i + decode_one(bytes(s) + i, s.size() - i, cp);
}
inline std::size_t prev_at(std::string_view s, std::size_t end, char32_t& cp) {
  // Needs end > 0 and on a character boundary, since 0 would wrap around. Steps back over
  // continuation bytes (10xxxxxx) to the lead byte.
  std::size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  decode_one(bytes(s) + i, end - i, cp);
  return i;
}

// Byte offset of code point `n` in valid UTF-8 (the size when the text is shorter).
std::size_t byte_of(std::string_view s, std::size_t n) {
  // Counts lead bytes without decoding. In "a中b" with n = 2, i goes from 0 to 1 and then over
  // three bytes to 4, where "b" starts.
  std::size_t i = 0;
  while (n > 0 && i < s.size()) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
    --n;
  }
  return i;
}

// Narrower than is_space: 0x1F, tab and space are whitespace but do not end a line.
bool is_line_break(char32_t cp) {
  switch (cp) {
    case U'\n': case U'\r': case 0x0B: case 0x0C: case 0x1C: case 0x1D: case 0x1E:
    case 0x85: case 0x2028: case 0x2029:
      return true;
    default:
      return false;
  }
}

// Drops characters from the chosen ends while drop(cp) holds. The right side stops at b, so a text
// made up of dropped characters gives "" and the two ends cannot cross.
template <typename Pred>
std::string strip_if(std::string_view s, bool left, bool right, Pred&& drop) {
  std::string buffer;
  const std::string_view c = clean(s, buffer);
  std::size_t b = 0, e = c.size();
  if (left) {
    while (b < e) {
      char32_t cp;
      const std::size_t next = next_at(c, b, cp);
      if (!drop(cp)) break;
      b = next;
    }
  }
  if (right) {
    while (e > b) {
      char32_t cp;
      const std::size_t prev = prev_at(c, e, cp);
      if (!drop(cp)) break;
      e = prev;
    }
  }
  return std::string(c.substr(b, e - b));
}

struct CharSet {
  // The set is decoded first, so a multi-byte character matches as a whole and not by its single
  // bytes.
  explicit CharSet(std::string_view chars) : cps(to_u32(chars)) {}
  bool operator()(char32_t cp) const { return cps.find(cp) != std::u32string::npos; }
  std::u32string cps;
};

}  // namespace

bool valid_utf8(std::string_view s) {
  const unsigned char* p = bytes(s);
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Eight bytes at a time while they are ASCII, as most of a paper's text is.
    std::uint64_t word;
    while (i + 8 <= n && (std::memcpy(&word, p + i, 8), (word & 0x8080808080808080ull) == 0)) i += 8;
    // The word loop also stops at a block holding a non-ASCII byte or with fewer than eight bytes
    // left; the single steps below take over from there. memcpy makes the load valid at any
    // alignment.
    if (i == n) break;
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t cp;
    const std::size_t len = decode_one(p + i, n - i, cp);
    // U+FFFD may also stand in the text itself, as EF BF BD. That spelling is valid, so only a
    // replacement made from other bytes counts as an error.
    if (cp == kReplacement && !(len == 3 && p[i] == 0xEF && p[i + 1] == 0xBF && p[i + 2] == 0xBD))
      return false;
    i += len;
  }
  return true;
}

std::u32string to_u32(std::string_view s) {
  std::u32string out;
  // Each code point takes at least one byte, so the byte count is an upper bound and the string
  // need not grow.
  out.reserve(s.size());
  for_each_cp(s, [&](std::size_t, std::size_t, char32_t cp) { out.push_back(cp); });
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  // Surrogates and values above U+10FFFF have no UTF-8 form; they become U+FFFD and go through the
  // three-byte branch.
  if (cp >= 0xD800 && (cp <= 0xDFFF || cp > 0x10FFFF)) cp = kReplacement;
  char b[4];
  std::size_t n;
  if (cp < 0x800) {
    b[0] = static_cast<char>(0xC0 | (cp >> 6));
    b[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    // Reverses the decoder: 0x4E2D gives 4, 0x38 and 0x2D, written as E4 B8 AD.
    b[0] = static_cast<char>(0xE0 | (cp >> 12));
    b[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    b[0] = static_cast<char>(0xF0 | (cp >> 18));
    b[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    b[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    b[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(b, n);
}

std::string from_u32(std::u32string_view text) {
  std::size_t size = 0;
  // Must agree with append_utf8: values above U+10FFFF count as 3 because they are written as
  // U+FFFD, and surrogates already fall under 3.
  for (char32_t cp : text) size += cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 || cp > 0x10FFFF ? 3 : 4;
  std::string out;
  out.reserve(size);
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

std::size_t length(std::string_view s) {
  // Needs no repaired copy, as each invalid sequence is visited once, just as it would be after
  // repair.
  std::size_t count = 0;
  for_each_cp(s, [&](std::size_t, std::size_t, char32_t) { ++count; });
  return count;
}

std::string slice(std::string_view s, std::ptrdiff_t start, std::optional<std::ptrdiff_t> end) {
  std::string buffer;
  const std::string_view c = clean(s, buffer);
  std::ptrdiff_t stop = end.value_or(PTRDIFF_MAX);
  // The characters are counted only for a negative index. For slice("a中b", -2), n is 3 and start
  // becomes 1, so the result runs from byte 1 to the end: "中b".
  if (start < 0 || stop < 0) {
    const auto n = static_cast<std::ptrdiff_t>(length(c));
    if (start < 0) start = std::max<std::ptrdiff_t>(0, start + n);
    if (stop < 0) stop = std::max<std::ptrdiff_t>(0, stop + n);
  }
  // Also keeps stop - start positive for the unsigned conversion below.
  if (start >= stop) return {};
  const std::size_t b = byte_of(c, static_cast<std::size_t>(start));
  // The end is searched from b onwards, so the part before it is not walked twice.
  const std::size_t e = stop == PTRDIFF_MAX
                            ? c.size()
                            : b + byte_of(c.substr(b), static_cast<std::size_t>(stop - start));
  return std::string(c.substr(b, e - b));
}

std::string head(std::string_view s, std::size_t n) {
  std::string buffer;
  const std::string_view c = clean(s, buffer);
  return std::string(c.substr(0, byte_of(c, n)));
}

std::string tail(std::string_view s, std::size_t n) {
  std::string buffer;
  const std::string_view c = clean(s, buffer);
  std::size_t i = c.size();
  // Walks back from the end, one character a step, and stops at the start when the text is shorter
  // than n.
  while (n > 0 && i > 0) {
    char32_t cp;
    i = prev_at(c, i, cp);
    --n;
  }
  return std::string(c.substr(i));
}

bool is_space(char32_t cp) {
  // Below 0x21 the ranges decide, and 0x21..0x84 holds no whitespace, so ordinary characters leave
  // before the switch.
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D) || (cp >= 0x1C && cp <= 0x1F);
  if (cp < 0x85) return false;
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

bool is_space(std::string_view s) {
  if (s.empty()) return false;
  bool all = true;
  for_each_cp(s, [&](std::size_t, std::size_t, char32_t cp) { all = all && is_space(cp); });
  return all;
}

std::string strip(std::string_view s) {
  return strip_if(s, true, true, [](char32_t cp) { return is_space(cp); });
}
std::string lstrip(std::string_view s) {
  return strip_if(s, true, false, [](char32_t cp) { return is_space(cp); });
}
std::string rstrip(std::string_view s) {
  return strip_if(s, false, true, [](char32_t cp) { return is_space(cp); });
}
std::string strip(std::string_view s, std::string_view chars) {
  return strip_if(s, true, true, CharSet(chars));
}
std::string lstrip(std::string_view s, std::string_view chars) {
  return strip_if(s, true, false, CharSet(chars));
}
std::string rstrip(std::string_view s, std::string_view chars) {
  return strip_if(s, false, true, CharSet(chars));
}

std::vector<std::string> split(std::string_view s, int maxsplit) {
  std::string buffer;
  const std::string_view c = clean(s, buffer);
  std::vector<std::string> parts;
  const std::size_t n = c.size();
  std::size_t i = 0;
  auto skip_space = [&] {
    while (i < n) {
      char32_t cp;
      const std::size_t next = next_at(c, i, cp);
      if (!is_space(cp)) break;
      i = next;
    }
  };
  // -1 means no limit: it is not counted down, so it does not reach the 0 that ends the loop.
  long remaining = maxsplit < 0 ? -1 : maxsplit;
  while (remaining != 0) {
    skip_space();
    // Whitespace at the end of the text adds no empty part.
    if (i == n) break;
    const std::size_t j = i;
    while (i < n) {
      char32_t cp;
      const std::size_t next = next_at(c, i, cp);
      if (is_space(cp)) break;
      i = next;
    }
    parts.emplace_back(c.substr(j, i - j));
    if (remaining > 0) --remaining;
  }
  // Trailing whitespace stays in the rest: "a b  c " with maxsplit 1 gives "a" and "b  c ". With
  // maxsplit 0 the loop does not run, and the whole text without its leading whitespace is the one
  // part.
  if (i < n) {  // the split limit was reached: the rest, without its leading whitespace
    skip_space();
    if (i < n) parts.emplace_back(c.substr(i));
  }
  return parts;
}

std::vector<std::string> split(std::string_view s, std::string_view sep, int maxsplit) {
  if (sep.empty()) throw ValueError("分隔符不能为空");
  std::string buffer;
  const std::string_view c = clean(s, buffer);
  std::vector<std::string> parts;
  std::size_t i = 0;
  long remaining = maxsplit < 0 ? -1 : maxsplit;
  while (remaining != 0) {
    // A bytewise search is enough: in valid UTF-8 a valid separator cannot match from the middle
    // of a character.
    const std::size_t at = c.find(sep, i);
    if (at == std::string_view::npos) break;
    parts.emplace_back(c.substr(i, at - i));
    i = at + sep.size();
    if (remaining > 0) --remaining;
  }
  // Runs even when nothing was found, so there is at least one part: "" gives one empty part, and
  // "a," gives "a" and "".
  parts.emplace_back(c.substr(i));
  return parts;
}

std::vector<std::string> splitlines(std::string_view s, bool keepends) {
  std::string buffer;
  const std::string_view c = clean(s, buffer);
  std::vector<std::string> lines;
  std::size_t start = 0, i = 0;
  while (i < c.size()) {
    char32_t cp;
    std::size_t next = next_at(c, i, cp);
    if (!is_line_break(cp)) {
      i = next;
      continue;
    }
    // \r\n is one break; without this step it would add an empty line between the two.
    if (cp == U'\r' && next < c.size() && c[next] == '\n') ++next;
    lines.emplace_back(c.substr(start, (keepends ? next : i) - start));
    start = i = next;
  }
  // A break at the very end starts no further line: "a\n" gives "a" alone, while "a\n\nb" gives
  // "a", "" and "b".
  if (start < c.size()) lines.emplace_back(c.substr(start));
  return lines;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::size_t total = 0;
  // Counts one separator too many, which merely reserves a little more than needed.
  for (const auto& p : parts) total += p.size() + sep.size();
  std::string out;
  out.reserve(total);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

bool is_ascii(std::string_view s) {
  // char may be signed, and then bytes from 0x80 up would be negative and pass the comparison
  // without the cast.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.starts_with(prefix); }
bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

std::string replace_all(std::string_view s, std::string_view old, std::string_view replacement) {
  std::string buffer;
  const std::string_view c = clean(s, buffer);
  std::string out;
  if (old.empty()) {  // Python inserts the replacement around every character
    // One copy goes in front and one after each character: "ab" with "-" becomes "-a-b-", and an
    // empty text becomes "-".
    out.append(replacement);
    for_each_cp(c, [&](std::size_t at, std::size_t len, char32_t) {
      out.append(c.substr(at, len));
      out.append(replacement);
    });
    return out;
  }
  std::size_t i = 0;
  while (true) {
    const std::size_t at = c.find(old, i);
    if (at == std::string_view::npos) break;
    out.append(c.substr(i, at - i));
    out.append(replacement);
    // Goes on behind the match in the source, so inserted text is not searched again and matches
    // do not overlap: "aaa" with "aa" replaced by "b" gives "ba".
    i = at + old.size();
  }
  out.append(c.substr(i));
  return out;
}

// Indexes the text as given, without repair, so the offsets fit the caller's own bytes. starts_
// comes out in ascending order, which the binary search relies on.
CodePointIndex::CodePointIndex(std::string_view s) : bytes_(s.size()) {
  starts_.reserve(s.size());
  for_each_cp(s, [&](std::size_t at, std::size_t, char32_t) { starts_.push_back(at); });
}

std::size_t CodePointIndex::to_code_point(std::size_t byte_offset) const {
  // Offsets at or past the end map to the number of code points. This also covers the empty text,
  // where the subtraction below would wrap.
  if (byte_offset >= bytes_) return starts_.size();
  // Finds the first start beyond the offset; the character before it contains the byte. For "a中b"
  // the starts are 0, 1, 4, so byte 2 finds index 2 and gives code point 1.
  const auto it = std::upper_bound(starts_.begin(), starts_.end(), byte_offset);
  return static_cast<std::size_t>(it - starts_.begin()) - 1;
}

std::size_t CodePointIndex::to_byte(std::size_t code_point_offset) const {
  // Offsets past the last character are clamped to the byte size: in "a中b" code point 2 is byte 4,
  // and 3 or more gives 5.
  return code_point_offset < starts_.size() ? starts_[code_point_offset] : bytes_;
}

}  // namespace rovuqx::text
