// Lexer and parser of the chat-template language.
//
// Whitespace follows the environment chat templates are written for: trim_blocks (the first
// newline after a block or comment tag is dropped), lstrip_blocks (spaces and tabs before a block
// or comment tag at the start of a line are dropped), `-` and `+` at a tag's edge, newlines
// normalised to "\n" and one trailing newline of the template dropped.
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "base/errors.h"
#include "base/text.h"
#include "platform/transformers/jinja_internal.h"

namespace rovuqx::transformers::jinja {

namespace {

// Turns template source into a statement tree in three stages, each feeding the next: chunk() cuts
// the source into text, output and block pieces, tokenize() splits the inside of one tag into
// tokens, and the two parsers build nodes from them. Parser walks the chunks with one shared
// index, so a nested block consumes its own closing tag before its caller continues. It makes a
// fresh Tokens for each tag and lends it to an ExprParser, which advances the same cursor. Errors
// at every stage are thrown from here as ValueError with the line where the tag starts, so no
// partial tree is returned.
[[noreturn]] void syntax_error(int line, const std::string& detail) {
  throw ValueError("聊天模板语法错误（第 " + std::to_string(line) + " 行）：" + detail);
}

// A fixed ASCII set, so trimming does not depend on the locale and bytes of multi-byte UTF-8
// characters are not taken for spaces.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// --- template chunks ------------------------------------------------------------------------

struct Chunk {
  // Var holds the inside of an output tag and Block the inside of a block tag, both without
  // delimiters or edge signs. Comments produce no chunk, and a raw block becomes Text.
  enum Kind { Text, Var, Block } kind;
  std::string text;
  int line;
};

// Counts newlines incrementally: `counted_to` and `line` persist between calls, so the whole
// source is scanned once. Positions must not decrease from call to call, since an earlier `pos`
// would get the line of the furthest position already counted.
int line_at(std::string_view src, std::size_t pos, std::size_t& counted_to, int& line) {
  for (; counted_to < pos; ++counted_to)
    if (src[counted_to] == '\n') ++line;
  return line;
}

// Where the tag starting its content at `pos` closes: the offset of `close` outside string
// literals and brackets, so that a quoted "}}" or a nested dict does not end an expression.
std::size_t find_close(std::string_view src, std::size_t pos, std::string_view close, bool code) {
  char quote = 0;
  int depth = 0;
  for (std::size_t i = pos; i < src.size(); ++i) {
    const char c = src[i];
    if (quote) {
      // Skips the escaped character, so the \' in 'it\'s' does not end the literal.
      if (c == '\\')
        ++i;
      else if (c == quote)
        quote = 0;
      continue;
    }
    // The close is tested before brackets are counted and only at depth 0. In {{ {'a': {'b': 1}}
    // }} the first "}}" is met at depth 2 and passed over, and the last one is met at depth 0 and
    // ends the tag.
    if (depth == 0 && src.compare(i, close.size(), close) == 0) return i;
    // Comment text is not code: an apostrophe or an open bracket in it must not hide the closing
    // "#}".
    if (!code) continue;
    if (c == '\'' || c == '"') quote = c;
    else if (c == '(' || c == '[' || c == '{') ++depth;
    else if ((c == ')' || c == ']' || c == '}') && depth > 0) --depth;
  }
  // Also reached when a quote or bracket is left open, because the close is then not recognised.
  return std::string_view::npos;
}

// Normalises newlines, then alternates between the text before a tag and the tag itself.
// Whitespace rules are settled here, so later stages receive text exactly as it will be stored in
// the tree.
std::vector<Chunk> chunk(std::string_view raw) {
  std::string src;
  src.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\r') {
      src += '\n';
      // "\r\n" becomes one "\n" and a lone "\r" also becomes one, so line numbers count either as
      // a single line break.
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    } else {
      src += raw[i];
    }
  }
  // Drops one newline at most: a template ending in "\n\n" keeps the first.
  if (!src.empty() && src.back() == '\n') src.pop_back();

  std::vector<Chunk> out;
  std::size_t pos = 0, counted = 0;
  int line = 1;
  // True when the current position begins a line. It is needed because `text` covers just the
  // stretch since the last tag and cannot show whether that tag was followed by a newline.
  bool line_starting = true;
  auto push_text = [&](std::string text, int at) {
    // Text trimmed down to nothing is left out, so adjacent tags yield no empty statements.
    if (!text.empty()) out.push_back({Chunk::Text, std::move(text), at});
  };
  while (pos < src.size()) {
    std::size_t start = std::string::npos;
    for (std::size_t i = pos; i + 1 < src.size(); ++i) {
      if (src[i] == '{' && (src[i + 1] == '{' || src[i + 1] == '%' || src[i + 1] == '#')) {
        start = i;
        break;
      }
    }
    // Taken before the tag's line because line_at() must be called with growing positions.
    const int text_line = line_at(src, pos, counted, line);
    if (start == std::string::npos) {
      push_text(src.substr(pos), text_line);
      break;
    }
    std::string text = src.substr(pos, start - pos);
    const int tag_line = line_at(src, start, counted, line);
    const char kind = src[start + 1];
    std::size_t inner = start + 2;
    char sign = 0;
    // Consuming the sign here also keeps it out of the expression, where "-" would be read as a
    // negation.
    if (inner < src.size() && (src[inner] == '-' || src[inner] == '+')) sign = src[inner++];
    if (sign == '-') {
      while (!text.empty() && is_ws(text.back())) text.pop_back();
    } else if (sign != '+' && kind != '{') {
      // Start of the last line within `text`. For "a\n  " before a block tag it is 2, the rest is
      // blank, and the text is cut to "a\n".
      const std::size_t l_pos = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
      // With no newline in `text`, the stretch counts as line indentation only if it began a line.
      // The spaces between two block tags on one line are therefore kept.
      if (l_pos > 0 || line_starting) {
        // Starts false for an empty remainder, where there is nothing to cut, and turns false at
        // the first character that is not whitespace.
        bool blank = l_pos < text.size();
        for (std::size_t i = l_pos; i < text.size(); ++i) blank = blank && is_ws(text[i]);
        if (blank) text.resize(l_pos);
      }
    }
    push_text(std::move(text), text_line);

    const std::string_view close = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
    const std::size_t end = find_close(src, inner, close, kind != '#');
    if (end == std::string::npos)
      syntax_error(tag_line, kind == '#' ? "注释没有结束" : kind == '{' ? "“{{”没有对应的“}}”" : "“{%”没有对应的“%}”");
    std::size_t content_end = end;
    char end_sign = 0;
    // The test against `inner` stops one sign from serving both edges: in "{%-%}" the "-" was
    // already taken as the opening sign.
    if (end > inner && (src[end - 1] == '-' || src[end - 1] == '+')) {
      end_sign = src[end - 1];
      --content_end;
    }
    std::string content = src.substr(inner, content_end - inner);
    // All three closing delimiters are two characters long.
    pos = end + 2;
    if (end_sign == '-') {
      while (pos < src.size() && is_ws(src[pos])) ++pos;
    } else if (end_sign != '+' && kind != '{' && pos < src.size() && src[pos] == '\n') {
      ++pos;
    }
    // `pos` is at least 2 past the tag's content, so the index is valid. The character before it
    // is a newline if trimming consumed one last, and otherwise the tag's own "}" or other
    // whitespace.
    line_starting = src[pos - 1] == '\n';

    if (kind == '#') continue;
    if (kind == '{') {
      out.push_back({Chunk::Var, std::move(content), tag_line});
      continue;
    }
    // Must be handled before a Block chunk is made, because the body may contain tags that would
    // not parse. {% raw %}{{ x }}{% endraw %} yields the text "{{ x }}".
    if (text::strip(content) == "raw") {
      // Everything up to {% endraw %} is text.
      std::size_t search = pos;
      for (;;) {
        // Tries each "{%" in turn; one that does not spell a complete endraw tag is part of the
        // body, and the search resumes just after it.
        const std::size_t open = src.find("{%", search);
        if (open == std::string::npos) syntax_error(tag_line, "raw 块没有 endraw");
        std::size_t p = open + 2;
        const bool strip_before = p < src.size() && src[p] == '-';
        if (p < src.size() && (src[p] == '-' || src[p] == '+')) ++p;
        while (p < src.size() && is_ws(src[p])) ++p;
        if (src.compare(p, 6, "endraw") != 0) {
          search = open + 2;
          continue;
        }
        p += 6;
        while (p < src.size() && is_ws(src[p])) ++p;
        bool strip_after = false;
        if (p < src.size() && (src[p] == '-' || src[p] == '+')) strip_after = src[p++] == '-';
        // Requires the close right after the word, so a longer name such as "endrawx" does not end
        // the block.
        if (src.compare(p, 2, "%}") != 0) {
          search = open + 2;
          continue;
        }
        // Begins at `pos`, after the raw tag's own trimming. Indentation before endraw stays
        // unless that tag opens with "-".
        std::string body = src.substr(pos, open - pos);
        if (strip_before)
          while (!body.empty() && is_ws(body.back())) body.pop_back();
        push_text(std::move(body), tag_line);
        pos = p + 2;
        if (strip_after)
          while (pos < src.size() && is_ws(src[pos])) ++pos;
        else if (pos < src.size() && src[pos] == '\n')
          ++pos;
        // Recomputed because `pos` has moved past the endraw tag, and the next block tag's
        // indentation rule depends on it.
        line_starting = src[pos - 1] == '\n';
        break;
      }
      continue;
    }
    out.push_back({Chunk::Block, std::move(content), tag_line});
  }
  return out;
}

// --- expression tokens ----------------------------------------------------------------------

struct Token {
  // Str tokens carry the unescaped value in `text`, so a string can have the same text as an
  // operator or keyword. Comparisons must check the type as well.
  enum Type { Name, Str, Int, Float, Op, End } type;
  std::string text;
  Value literal;
};

// On entry `i` is at the character after the backslash; on return it is at the last character
// consumed, and the caller's loop steps past it. For \x41 it moves from "x" to "1" and appends
// "A".
void append_escape(std::string& out, std::string_view s, std::size_t& i, int line) {
  const char e = s[i];
  auto hex = [&](int digits) {
    // The last digit sits at i + digits and must lie inside the tag.
    if (i + digits >= s.size()) syntax_error(line, "字符串中的转义不完整");
    const std::string h(s.substr(i + 1, digits));
    // Checked by hand because strtoul would accept a sign or leading spaces and stop silently at a
    // bad digit.
    for (char c : h)
      if (!std::isxdigit(static_cast<unsigned char>(c))) syntax_error(line, "字符串中的转义无效");
    i += digits;
    text::append_utf8(out, static_cast<char32_t>(std::strtoul(h.c_str(), nullptr, 16)));
  };
  switch (e) {
    case 'n': out += '\n'; break;
    case 't': out += '\t'; break;
    case 'r': out += '\r'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'v': out += '\v'; break;
    case '0': out += '\0'; break;
    case '\\': out += '\\'; break;
    case '\'': out += '\''; break;
    case '"': out += '"'; break;
    // A backslash at the end of a line joins it to the next, adding nothing to the string.
    case '\n': break;
    case 'x': hex(2); break;
    case 'u': hex(4); break;
    case 'U': hex(8); break;
    // An unknown escape keeps its backslash, so "\d" stays two characters.
    default:
      out += '\\';
      out += e;
  }
}

// Splits the inside of one tag. All tokens share the tag's line, and the list always ends with an
// End token, which the cursor relies on.
std::vector<Token> tokenize(std::string_view s, int line) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (is_ws(c)) {
      ++i;
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      out.push_back({Token::Name, std::string(s.substr(i, j - i)), {}});
      i = j;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t j = i;
      bool real = false;
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      // A dot belongs to the number only if a digit follows, so "1.5" is one Float while "1.x"
      // gives Int, ".", Name.
      if (j + 1 < s.size() && s[j] == '.' && std::isdigit(static_cast<unsigned char>(s[j + 1]))) {
        real = true;
        ++j;
        while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      }
      if (j < s.size() && (s[j] == 'e' || s[j] == 'E')) {
        std::size_t k = j + 1;
        if (k < s.size() && (s[k] == '+' || s[k] == '-')) ++k;
        // The exponent is taken only once a digit is seen: "2e3" is a Float of 2000, while "2e"
        // stays the Int 2 followed by the Name "e".
        if (k < s.size() && std::isdigit(static_cast<unsigned char>(s[k]))) {
          real = true;
          j = k;
          while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
        }
      }
      // Underscores are separators in the source that the C conversions would stop at; "1_000"
      // converts as "1000".
      std::string digits;
      for (char d : s.substr(i, j - i))
        if (d != '_') digits += d;
      Token t{real ? Token::Float : Token::Int, digits, {}};
      if (real) {
        t.literal = Value::real(std::strtod(digits.c_str(), nullptr));
      } else {
        // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
        // reject a valid number. The minus sign is a separate token, so the limit here is the
        // positive one, 9223372036854775807.
        errno = 0;
        const long long v = std::strtoll(digits.c_str(), nullptr, 10);
        if (errno == ERANGE) syntax_error(line, "整数太大：" + digits);
        t.literal = Value::integer(v);
      }
      out.push_back(std::move(t));
      i = j;
      continue;
    }
    if (c == '\'' || c == '"') {
      std::string value;
      std::size_t j = i + 1;
      for (;; ++j) {
        if (j >= s.size()) syntax_error(line, "字符串没有结束");
        if (s[j] == c) break;
        // Escapes are decoded before the closing quote is looked for again, so an escaped quote
        // does not end the string.
        if (s[j] == '\\' && j + 1 < s.size()) {
          ++j;
          append_escape(value, s, j, line);
          continue;
        }
        value += s[j];
      }
      out.push_back({Token::Str, value, Value::string(value)});
      i = j + 1;
      continue;
    }
    // The first match wins, so two-character operators must precede their one-character prefixes;
    // otherwise "<=" would split into "<" and "=".
    static const char* kOps[] = {"**", "//", "==", "!=", "<=", ">=", "+", "-", "*", "/", "%", "~", "<", ">",
                                 "=",  "(",  ")",  "[",  "]",  "{",  "}", ",", ".", ":", "|"};
    bool matched = false;
    for (const char* op : kOps) {
      const std::string_view o(op);
      if (s.compare(i, o.size(), o) == 0) {
        out.push_back({Token::Op, std::string(o), {}});
        i += o.size();
        matched = true;
        break;
      }
    }
    if (!matched) syntax_error(line, std::string("无法识别的字符“") + c + "”");
  }
  out.push_back({Token::End, "", {}});
  return out;
}

// Cursor over one tag's tokens. The accept_ methods advance only on a match, the expect_ methods
// throw instead of returning false, and references to tokens stay valid because the list is not
// changed after construction.
class Tokens {
 public:
  Tokens(std::string_view s, int line) : tokens_(tokenize(s, line)), line_(line) {}
  // Clamped to the last token, so looking ahead past the end sees End rather than reading out of
  // range.
  const Token& peek(std::size_t ahead = 0) const { return tokens_[std::min(pos_ + ahead, tokens_.size() - 1)]; }
  const Token& next() {
    const Token& t = peek();
    // Stays on End once there, so repeated calls keep returning it.
    if (pos_ < tokens_.size() - 1) ++pos_;
    return t;
  }
  bool at_end() const { return peek().type == Token::End; }
  bool is_op(std::string_view op, std::size_t ahead = 0) const {
    return peek(ahead).type == Token::Op && peek(ahead).text == op;
  }
  bool is_name(std::string_view name, std::size_t ahead = 0) const {
    return peek(ahead).type == Token::Name && peek(ahead).text == name;
  }
  bool accept_op(std::string_view op) {
    if (!is_op(op)) return false;
    next();
    return true;
  }
  bool accept_name(std::string_view name) {
    if (!is_name(name)) return false;
    next();
    return true;
  }
  void expect_op(std::string_view op) {
    if (!accept_op(op)) fail("这里需要“" + std::string(op) + "”");
  }
  std::string expect_name() {
    if (peek().type != Token::Name) fail("这里需要一个名字");
    return next().text;
  }
  void expect_end() {
    if (!at_end()) fail("多余的内容“" + peek().text + "”");
  }
  [[noreturn]] void fail(const std::string& detail) const {
    const Token& t = peek();
    syntax_error(line_, detail + (t.type == Token::End ? "（在标签末尾）" : "（在“" + t.text + "”处）"));
  }
  int line() const { return line_; }

 private:
  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
  int line_;
};

// --- expressions ----------------------------------------------------------------------------

using ExprPtr = std::unique_ptr<Expr>;

ExprPtr node(Expr::Kind kind, int line) {
  auto e = std::make_unique<Expr>();
  e->kind = kind;
  e->line = line;
  return e;
}

// Recursive descent with one method per precedence level, each calling the next tighter one: or,
// and, not, comparison, + and -, ~, * and its kin, **, then unary signs with postfixes and
// filters. It stops at the first token it cannot use and leaves checking for leftovers to the
// caller.
class ExprParser {
 public:
  explicit ExprParser(Tokens& t) : t_(t) {}

  // Without `with_condexpr` a following "if" is left unread, which lets a for tag use it as its
  // loop filter. Bracketed subexpressions still accept conditionals.
  ExprPtr expression(bool with_condexpr = true) {
    ExprPtr e = or_expr();
    if (!with_condexpr) return e;
    while (t_.accept_name("if")) {
      auto c = node(Expr::Kind::Conditional, t_.line());
      ExprPtr cond = or_expr();
      // The else side recurses, so "a if b else c if d else e" groups as a if b else (c if d else
      // e). Without else the third item is null.
      ExprPtr otherwise = t_.accept_name("else") ? expression() : nullptr;
      // Stored as condition, value, alternative, which differs from the source order.
      c->items.push_back(std::move(cond));
      c->items.push_back(std::move(e));
      c->items.push_back(std::move(otherwise));
      e = std::move(c);
    }
    return e;
  }

  // An expression, or several separated by commas as a tuple (a list here).
  ExprPtr tuple(bool with_condexpr = true) {
    ExprPtr first = expression(with_condexpr);
    if (!t_.is_op(",")) return first;
    auto list = node(Expr::Kind::List, t_.line());
    list->items.push_back(std::move(first));
    while (t_.accept_op(",")) {
      // Allows a trailing comma: "(1,)" is a list of one, while "(1)" is just 1.
      if (t_.at_end() || t_.is_op(")")) break;
      list->items.push_back(expression(with_condexpr));
    }
    return list;
  }

  // Filters after `|` (the subject is set by the caller); used by filter blocks and block sets.
  ExprPtr filter_chain(ExprPtr subject) {
    // With a null subject, "upper|trim" gives trim wrapped around upper, and the innermost
    // filter's first item stays null.
    do {
      subject = filter(std::move(subject));
    } while (t_.accept_op("|"));
    return subject;
  }

 private:
  ExprPtr or_expr() {
    ExprPtr left = and_expr();
    while (t_.accept_name("or")) {
      auto e = node(Expr::Kind::Or, t_.line());
      e->items.push_back(std::move(left));
      e->items.push_back(and_expr());
      left = std::move(e);
    }
    return left;
  }
  ExprPtr and_expr() {
    ExprPtr left = not_expr();
    while (t_.accept_name("and")) {
      auto e = node(Expr::Kind::And, t_.line());
      e->items.push_back(std::move(left));
      e->items.push_back(not_expr());
      left = std::move(e);
    }
    return left;
  }
  ExprPtr not_expr() {
    // "not" binds looser than comparison, so "not a == b" negates the whole comparison. The
    // recursion accepts repeated "not".
    if (t_.is_name("not") && !t_.is_name("in", 1)) {
      t_.next();
      auto e = node(Expr::Kind::Not, t_.line());
      e->items.push_back(not_expr());
      return e;
    }
    return compare();
  }
  ExprPtr compare() {
    ExprPtr left = math1();
    // Created at the first operator and then extended, so "a < b < c" is one node with items a, b,
    // c and two ops. There is always one more item than ops.
    ExprPtr chain;
    for (;;) {
      std::string op;
      if (t_.peek().type == Token::Op &&
          (t_.is_op("==") || t_.is_op("!=") || t_.is_op("<") || t_.is_op("<=") || t_.is_op(">") || t_.is_op(">="))) {
        op = t_.next().text;
      } else if (t_.is_name("in")) {
        t_.next();
        op = "in";
      } else if (t_.is_name("not") && t_.is_name("in", 1)) {
        t_.next();
        t_.next();
        // Stored as one word, since `ops` has one entry for each comparison.
        op = "notin";
      } else {
        break;
      }
      if (!chain) {
        chain = node(Expr::Kind::Compare, t_.line());
        chain->items.push_back(std::move(left));
      }
      chain->ops.push_back(op);
      chain->items.push_back(math1());
    }
    return chain ? std::move(chain) : std::move(left);
  }
  ExprPtr binary(std::string op, ExprPtr left, ExprPtr right) {
    auto e = node(Expr::Kind::Binary, t_.line());
    e->name = std::move(op);
    e->items.push_back(std::move(left));
    e->items.push_back(std::move(right));
    return e;
  }
  ExprPtr math1() {
    ExprPtr left = concat();
    while (t_.is_op("+") || t_.is_op("-")) {
      std::string op = t_.next().text;
      left = binary(op, std::move(left), concat());
    }
    return left;
  }
  // "~" binds tighter than "+": "a + b ~ c" groups as a + (b ~ c).
  ExprPtr concat() {
    ExprPtr left = math2();
    while (t_.accept_op("~")) left = binary("~", std::move(left), math2());
    return left;
  }
  ExprPtr math2() {
    ExprPtr left = power();
    while (t_.is_op("*") || t_.is_op("/") || t_.is_op("//") || t_.is_op("%")) {
      std::string op = t_.next().text;
      left = binary(op, std::move(left), power());
    }
    return left;
  }
  // Groups from the left, so "2 ** 3 ** 2" is (2 ** 3) ** 2. A sign belongs to its operand first:
  // "-2 ** 2" raises -2.
  ExprPtr power() {
    ExprPtr left = unary(true);
    while (t_.accept_op("**")) left = binary("**", std::move(left), unary(true));
    return left;
  }
  ExprPtr unary(bool with_filter) {
    ExprPtr e;
    if (t_.is_op("-") || t_.is_op("+")) {
      const bool neg = t_.next().text == "-";
      e = node(neg ? Expr::Kind::Neg : Expr::Kind::Pos, t_.line());
      // The operand is parsed without filters so that they apply to the signed value: "-1|abs"
      // filters -1, not 1.
      e->items.push_back(unary(false));
    } else {
      e = primary();
    }
    e = postfix(std::move(e));
    if (with_filter) e = filter_expr(std::move(e));
    return e;
  }
  ExprPtr literal(Value v) {
    auto e = node(Expr::Kind::Literal, t_.line());
    e->literal = std::move(v);
    return e;
  }
  ExprPtr primary() {
    const Token& tok = t_.peek();
    switch (tok.type) {
      case Token::Name: {
        const std::string name = t_.next().text;
        if (name == "true" || name == "True") return literal(Value::boolean(true));
        if (name == "false" || name == "False") return literal(Value::boolean(false));
        if (name == "none" || name == "None") return literal(Value::none());
        auto e = node(Expr::Kind::Name, t_.line());
        e->name = name;
        return e;
      }
      case Token::Str: {
        std::string s = t_.next().text;
        while (t_.peek().type == Token::Str) s += t_.next().text;
        return literal(Value::string(std::move(s)));
      }
      case Token::Int:
      case Token::Float:
        return literal(t_.next().literal);
      case Token::Op:
        if (t_.accept_op("(")) {
          // Empty parentheses are an empty list, matching how tuples are represented.
          if (t_.accept_op(")")) return node(Expr::Kind::List, t_.line());
          ExprPtr e = tuple();
          t_.expect_op(")");
          return e;
        }
        if (t_.accept_op("[")) {
          auto e = node(Expr::Kind::List, t_.line());
          while (!t_.is_op("]")) {
            e->items.push_back(expression());
            // A comma may be followed directly by the closing bracket, as the loop condition is
            // tested again.
            if (!t_.accept_op(",")) break;
          }
          t_.expect_op("]");
          return e;
        }
        if (t_.accept_op("{")) {
          auto e = node(Expr::Kind::Dict, t_.line());
          while (!t_.is_op("}")) {
            // Keys and values alternate in `items`, so a dict node has an even number of them.
            e->items.push_back(expression());
            t_.expect_op(":");
            e->items.push_back(expression());
            if (!t_.accept_op(",")) break;
          }
          t_.expect_op("}");
          return e;
        }
        break;
      case Token::End:
        break;
    }
    t_.fail("这里需要一个表达式");
  }
  ExprPtr postfix(ExprPtr e) {
    for (;;) {
      if (t_.accept_op(".")) {
        // "x.0" becomes the same Item node as "x[0]".
        if (t_.peek().type == Token::Int) {
          auto item = node(Expr::Kind::Item, t_.line());
          item->items.push_back(std::move(e));
          item->items.push_back(literal(t_.next().literal));
          e = std::move(item);
          continue;
        }
        auto attr = node(Expr::Kind::Attr, t_.line());
        attr->name = t_.expect_name();
        attr->items.push_back(std::move(e));
        e = std::move(attr);
      } else if (t_.accept_op("[")) {
        e = subscript(std::move(e));
      } else if (t_.is_op("(")) {
        e = call(std::move(e));
      } else {
        return e;
      }
    }
  }
  ExprPtr subscript(ExprPtr subject) {
    // Start, stop and step; `index` counts the colons seen. "[1:]" fills just the first and
    // "[::-1]" just the third.
    ExprPtr parts[3];
    bool slice = false;
    int index = 0;
    for (;;) {
      if (t_.is_op("]")) break;
      if (t_.accept_op(":")) {
        slice = true;
        if (++index > 2) t_.fail("切片的部分太多");
        continue;
      }
      // Two expressions with no colon between them would otherwise overwrite the first.
      if (parts[index]) t_.fail("这里需要“]”");
      parts[index] = expression();
    }
    t_.expect_op("]");
    if (!slice) {
      if (!parts[0]) t_.fail("下标为空");
      auto e = node(Expr::Kind::Item, t_.line());
      e->items.push_back(std::move(subject));
      e->items.push_back(std::move(parts[0]));
      return e;
    }
    auto e = node(Expr::Kind::Slice, t_.line());
    e->items.push_back(std::move(subject));
    // Omitted parts are pushed as null, so a Slice node always has four items, the subject first.
    for (auto& p : parts) e->items.push_back(std::move(p));
    return e;
  }
  // Arguments of a call, filter or test: positional first, then name=value.
  void arguments(Expr& target) {
    t_.expect_op("(");
    while (!t_.is_op(")")) {
      // "==" is a token of its own, so "f(a == 1)" is a positional comparison while "f(a=1)" is a
      // keyword.
      if (t_.peek().type == Token::Name && t_.is_op("=", 1)) {
        target.keywords.push_back(t_.next().text);
        t_.next();
        target.items.push_back(expression());
      } else {
        // Keywords are matched to the last items by count, so a later positional would shift the
        // pairing. "f(1, b=2)" gives items f, 1, 2 and keywords b.
        if (!target.keywords.empty()) t_.fail("位置参数不能放在关键字参数之后");
        target.items.push_back(expression());
      }
      if (!t_.accept_op(",")) break;
    }
    t_.expect_op(")");
  }
  ExprPtr call(ExprPtr callee) {
    auto e = node(Expr::Kind::Call, t_.line());
    e->items.push_back(std::move(callee));
    arguments(*e);
    return e;
  }
  ExprPtr filter(ExprPtr subject) {
    auto e = node(Expr::Kind::Filter, t_.line());
    e->name = t_.expect_name();
    while (t_.accept_op(".")) e->name += "." + t_.expect_name();
    e->items.push_back(std::move(subject));
    if (t_.is_op("(")) arguments(*e);
    return e;
  }
  ExprPtr filter_expr(ExprPtr e) {
    for (;;) {
      if (t_.accept_op("|")) {
        e = filter(std::move(e));
      } else if (t_.accept_name("is")) {
        auto test = node(Expr::Kind::Test, t_.line());
        test->negated = t_.accept_name("not");
        test->name = t_.expect_name();
        test->items.push_back(std::move(e));
        if (t_.is_op("(")) {
          arguments(*test);
        } else {
          const Token& next = t_.peek();
          // A test may take one argument without parentheses, as in "x is divisibleby 3". "else",
          // "or" and "and" are excluded because they continue the surrounding expression.
          const bool starts_arg = next.type == Token::Str || next.type == Token::Int || next.type == Token::Float ||
                                  (next.type == Token::Name && next.text != "else" && next.text != "or" &&
                                   next.text != "and") ||
                                  (next.type == Token::Op && (next.text == "[" || next.text == "{"));
          // Takes just a primary and its postfixes, so in "x is divisibleby 3 and y" the argument
          // is 3, and a following filter applies to the test's result.
          if (starts_arg) test->items.push_back(postfix(primary()));
        }
        e = std::move(test);
      } else if (t_.is_op("(")) {
        e = call(std::move(e));
      } else {
        return e;
      }
    }
  }

  Tokens& t_;
};

// --- statements -----------------------------------------------------------------------------

class Parser {
 public:
  explicit Parser(std::vector<Chunk> chunks) : chunks_(std::move(chunks)) {}

  Body parse_all() {
    Body body = parse_body({}, nullptr);
    return body;
  }

 private:
  // Tells the caller which tag ended the body. `rest` is the tag's cursor just past the keyword,
  // so an elif condition can still be parsed from it.
  struct End {
    std::string keyword;
    std::unique_ptr<Tokens> rest;
    int line = 0;
  };

  // Statements up to a block tag whose first word is one of `ends` (stored in `end`).
  Body parse_body(std::initializer_list<std::string_view> ends, End* end) {
    Body body;
    while (index_ < chunks_.size()) {
      // The index advances before the chunk is handled, so nested calls go on from the next one.
      // Text is moved out, so the chunks can be walked once.
      Chunk& c = chunks_[index_++];
      if (c.kind == Chunk::Text) {
        auto s = std::make_unique<Stmt>();
        s->kind = Stmt::Kind::Text;
        s->line = c.line;
        s->text = std::move(c.text);
        body.push_back(std::move(s));
        continue;
      }
      auto tokens = std::make_unique<Tokens>(c.text, c.line);
      if (c.kind == Chunk::Var) {
        ExprParser p(*tokens);
        auto s = std::make_unique<Stmt>();
        s->kind = Stmt::Kind::Output;
        s->line = c.line;
        s->expr = p.tuple();
        tokens->expect_end();
        body.push_back(std::move(s));
        continue;
      }
      const std::string keyword = tokens->expect_name();
      // Checked before the stray-tag test below, because "else" and the end tags are valid only
      // where the open block lists them.
      for (std::string_view e : ends) {
        if (keyword == e) {
          end->keyword = keyword;
          end->rest = std::move(tokens);
          end->line = c.line;
          return body;
        }
      }
      if (keyword.rfind("end", 0) == 0 || keyword == "elif" || keyword == "else")
        syntax_error(c.line, "意外的标签“" + keyword + "”");
      body.push_back(statement(keyword, *tokens, c.line));
    }
    // A null `end` marks the top level, where running out of chunks is the normal finish; inside a
    // block it means the block was left open.
    if (end) {
      // The last of `ends` is the closing tag of the open block.
      syntax_error(chunks_.empty() ? 1 : chunks_.back().line,
                   "模板结束时缺少“" + std::string(*(ends.end() - 1)) + "”");
    }
    return body;
  }

  std::unique_ptr<Stmt> make(Stmt::Kind kind, int line) {
    auto s = std::make_unique<Stmt>();
    s->kind = kind;
    s->line = line;
    return s;
  }

  std::unique_ptr<Stmt> statement(const std::string& keyword, Tokens& t, int line) {
    ExprParser p(t);
    if (keyword == "if") {
      auto s = make(Stmt::Kind::If, line);
      s->conditions.push_back(p.tuple());
      t.expect_end();
      for (;;) {
        End end;
        // Each pass reads one branch and stops at the tag after it. There are as many branches as
        // conditions, plus one when an else is present.
        s->branches.push_back(parse_body({"elif", "else", "endif"}, &end));
        if (end.keyword == "elif") {
          ExprParser q(*end.rest);
          s->conditions.push_back(q.tuple());
          end.rest->expect_end();
          continue;
        }
        end.rest->expect_end();
        if (end.keyword == "else") {
          End fin;
          // After else only endif is accepted, so a second else or a later elif is reported as
          // unexpected.
          s->branches.push_back(parse_body({"endif"}, &fin));
          fin.rest->expect_end();
        }
        break;
      }
      return s;
    }
    if (keyword == "for") {
      auto s = make(Stmt::Kind::For, line);
      // Remembered so that "for (k, v) in" must close its parenthesis, while "for k, v in" needs
      // none.
      const bool paren = t.accept_op("(");
      do {
        s->targets.push_back(t.expect_name());
      } while (t.accept_op(","));
      if (paren) t.expect_op(")");
      if (!t.accept_name("in")) t.fail("for 循环需要“in”");
      // Conditionals are off here; otherwise "for x in xs if x.ok" would read the "if" as part of
      // the iterable.
      s->expr = p.tuple(false);
      if (t.accept_name("if")) s->filter = p.expression(false);
      if (t.accept_name("recursive")) syntax_error(line, "不支持递归循环");
      t.expect_end();
      End end;
      s->body = parse_body({"else", "endfor"}, &end);
      end.rest->expect_end();
      if (end.keyword == "else") {
        End fin;
        s->else_body = parse_body({"endfor"}, &fin);
        fin.rest->expect_end();
      }
      return s;
    }
    if (keyword == "set") {
      auto s = make(Stmt::Kind::Set, line);
      s->targets.push_back(t.expect_name());
      // "ns.attr" is stored as two targets, and the flag separates it from unpacking into two
      // names as in "a, b".
      if (t.accept_op(".")) {
        s->targets.push_back(t.expect_name());
        s->attribute_target = true;
      } else {
        while (t.accept_op(",")) s->targets.push_back(t.expect_name());
      }
      if (t.accept_op("=")) {
        s->expr = p.tuple();
        t.expect_end();
        return s;
      }
      // Without "=" this is a block whose rendered body becomes the value, which is allowed for a
      // single plain name.
      if (s->attribute_target || s->targets.size() != 1) t.fail("这里需要“=”");
      s->kind = Stmt::Kind::SetBlock;
      if (t.accept_op("|")) s->filter = p.filter_chain(nullptr);
      t.expect_end();
      End end;
      s->body = parse_body({"endset"}, &end);
      end.rest->expect_end();
      return s;
    }
    if (keyword == "macro") {
      auto s = make(Stmt::Kind::Macro, line);
      s->targets.push_back(t.expect_name());
      t.expect_op("(");
      while (!t.is_op(")")) {
        s->params.push_back(t.expect_name());
        // Pushed for each parameter, null when there is no default, to keep both lists parallel:
        // "m(a, b=1)" gives defaults null and 1.
        s->defaults.push_back(t.accept_op("=") ? p.expression() : nullptr);
        if (!t.accept_op(",")) break;
      }
      t.expect_op(")");
      t.expect_end();
      End end;
      s->body = parse_body({"endmacro"}, &end);
      end.rest->expect_end();
      return s;
    }
    if (keyword == "filter") {
      auto s = make(Stmt::Kind::FilterBlock, line);
      // Built with a null subject, since the block's body supplies the input.
      s->filter = p.filter_chain(nullptr);
      t.expect_end();
      End end;
      s->body = parse_body({"endfilter"}, &end);
      end.rest->expect_end();
      return s;
    }
    if (keyword == "break" || keyword == "continue") {
      t.expect_end();
      return make(keyword == "break" ? Stmt::Kind::Break : Stmt::Kind::Continue, line);
    }
    if (keyword == "generation") {
      // Marks the assistant's part for training masks; renders its body unchanged.
      t.expect_end();
      auto s = make(Stmt::Kind::Block, line);
      End end;
      s->body = parse_body({"endgeneration"}, &end);
      end.rest->expect_end();
      return s;
    }
    syntax_error(line, "不支持的标签“" + keyword + "”");
  }

  std::vector<Chunk> chunks_;
  std::size_t index_ = 0;
};

}  // namespace

std::unique_ptr<Program> parse(std::string_view source) {
  auto program = std::make_unique<Program>();
  // Keeps the source as given, before newline normalisation. The tree holds its own strings and
  // does not point into it.
  program->source = std::string(source);
  Parser parser(chunk(source));
  program->body = parser.parse_all();
  return program;
}

}  // namespace rovuqx::transformers::jinja
