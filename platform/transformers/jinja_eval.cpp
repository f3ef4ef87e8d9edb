// Evaluation of chat templates: values with Python's semantics, Jinja scoping, filters, tests
// and the string and dict methods templates call.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <unordered_map>

#include "base/clock.h"
#include "base/errors.h"
#include "base/py.h"
#include "base/rx.h"
#include "base/text.h"
#include "platform/transformers/jinja_internal.h"

namespace rovuqx::transformers::jinja {

// --- values ---------------------------------------------------------------------------------

Value Value::of_list(List items) {
  // The vector is moved into a shared list, so copying the resulting Value copies a pointer and
  // leaves the elements in one place. That keeps variable lookups and loop items cheap even for
  // long message lists.
  Value v = make(Kind::List);
  v.list = std::make_shared<List>(std::move(items));
  return v;
}

// Takes the pointer as it is instead of copying the entries, so two Values built from the same
// pointer see each other's changes. Namespace objects depend on this: a set on an attribute inside
// a loop must reach the object held by an outer frame.
Value Value::of_dict(std::shared_ptr<Dict> d) {
  Value v = make(Kind::Dict);
  v.dict = std::move(d);
  return v;
}

Value Value::function(std::string name, std::function<Value(Args&)> body) {
  Value v = make(Kind::Function);
  v.fn = std::make_shared<Function>(Function{std::move(name), std::move(body)});
  return v;
}

// A linear scan over entries kept in insertion order, which is the order templates iterate them
// in. The returned pointer refers into the items vector, so it must not be kept across a set()
// that may append and reallocate.
const Value* Dict::find(std::string_view key) const {
  for (const auto& [k, v] : items)
    if (k == key) return &v;
  return nullptr;
}

// Overwrites in place when the key exists, so a repeated key keeps its first position and takes
// the last value, as in a Python dict. Setting a, b and then a again leaves the order a, b.
void Dict::set(const std::string& key, Value value) {
  for (auto& [k, v] : items) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  items.emplace_back(key, std::move(value));
}

// The keyword is looked up before the position, so a value passed by name wins when both are
// present. Callers that want a parameter to be reachable by name alone pass SIZE_MAX as the index,
// which no positional list can satisfy.
std::optional<Value> Args::get(std::size_t index, std::string_view name) const {
  for (const auto& [k, v] : keyword)
    if (k == name) return v;
  if (index < positional.size()) return positional[index];
  return std::nullopt;
}

Value Args::get_or(std::size_t index, std::string_view name, Value fallback) const {
  auto v = get(index, name);
  return v ? *v : std::move(fallback);
}

namespace {

constexpr std::size_t kMaxText = std::size_t(64) << 20;  // no template output grows past this
// Ranges are built as complete lists before a loop starts, so this bounds the memory one call can
// take. Exactly 100000 elements are accepted and the next one fails.
constexpr std::int64_t kMaxRange = 100000;
// Caps nested macro calls so that a macro calling itself without end stops with a ValueError
// instead of exhausting the native stack.
constexpr int kMaxCallDepth = 64;

[[noreturn]] void fail_at(int line, const std::string& detail) {
  throw ValueError("聊天模板渲染失败（第 " + std::to_string(line) + " 行）：" + detail);
}

// The line of the expression being evaluated, for messages; per render thread.
thread_local int current_line = 0;

// Uses the line last recorded by exec() or eval(), which lets value helpers that know nothing of
// the syntax tree still report a template position. Code that evaluates sub-expressions has to
// restore current_line before work that may fail on its own behalf.
[[noreturn]] void fail(const std::string& detail) { fail_at(current_line, detail); }

Value from_json(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return Value::none();
    case Json::value_t::boolean: return Value::boolean(j.get<bool>());
    case Json::value_t::number_integer: return Value::integer(j.get<std::int64_t>());
    case Json::value_t::number_unsigned: {
      const auto u = j.get<std::uint64_t>();
      // The template integer type is signed 64-bit, so larger unsigned numbers become floats
      // instead of wrapping to negatives. For example 18446744073709551615 turns into roughly
      // 1.8446744e19, losing its low digits.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return Value::real(static_cast<double>(u));
      return Value::integer(static_cast<std::int64_t>(u));
    }
    case Json::value_t::number_float: return Value::real(j.get<double>());
    case Json::value_t::string: return Value::string(j.get<std::string>());
    case Json::value_t::array: {
      List items;
      items.reserve(j.size());
      for (const Json& e : j) items.push_back(from_json(e));
      return Value::of_list(std::move(items));
    }
    case Json::value_t::object: {
      auto d = std::make_shared<Dict>();
      // Entries are appended directly rather than through Dict::set(), because a parsed JSON
      // object already has unique keys. That avoids a search per key and keeps the iteration order
      // of the source object.
      for (auto it = j.begin(); it != j.end(); ++it) d->items.emplace_back(it.key(), from_json(it.value()));
      return Value::of_dict(std::move(d));
    }
    default: return Value::none();
  }
}

// Inverse of from_json() for the tojson filter. Kinds without a JSON form (undefined values,
// functions, namespaces) raise an error, so a misspelt variable is reported instead of appearing
// in the prompt as null.
Json to_json(const Value& v) {
  switch (v.kind) {
    case Value::Kind::None: return nullptr;
    case Value::Kind::Bool: return v.b;
    case Value::Kind::Int: return v.i;
    case Value::Kind::Float: return v.f;
    case Value::Kind::String: return v.s;
    case Value::Kind::List: {
      Json a = Json::array();
      for (const Value& e : *v.list) a.push_back(to_json(e));
      return a;
    }
    case Value::Kind::Dict: {
      if (v.dict->is_namespace) fail("namespace 不能转换为 JSON");
      Json o = Json::object();
      for (const auto& [k, e] : v.dict->items) o[k] = to_json(e);
      return o;
    }
    case Value::Kind::Undefined: fail("未定义的值“" + v.s + "”不能转换为 JSON");
    case Value::Kind::Function: fail("函数不能转换为 JSON");
  }
  return nullptr;
}

std::string repr(const Value& v);

// Python's str().
std::string str(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Undefined: return "";
    case Value::Kind::None: return "None";
    case Value::Kind::Bool: return v.b ? "True" : "False";
    case Value::Kind::Int: return std::to_string(v.i);
    case Value::Kind::Float: return json::float_repr(v.f);
    case Value::Kind::String: return v.s;
    case Value::Kind::List: {
      std::string out = "[";
      // Elements go through repr() while a top-level string goes through str() unchanged, as in
      // Python. A list holding the text a and the number 1 prints as ['a', 1], whereas the text
      // alone prints without quotes.
      for (std::size_t i = 0; i < v.list->size(); ++i) out += (i ? ", " : "") + repr((*v.list)[i]);
      return out + "]";
    }
    case Value::Kind::Dict: {
      std::string out = v.dict->is_namespace ? "<Namespace {" : "{";
      bool first = true;
      for (const auto& [k, e] : v.dict->items) {
        out += (first ? "" : ", ") + py::repr_string(k) + ": " + repr(e);
        first = false;
      }
      return out + (v.dict->is_namespace ? "}>" : "}");
    }
    case Value::Kind::Function: return "<function " + v.fn->name + ">";
  }
  return "";
}

std::string repr(const Value& v) {
  if (v.kind == Value::Kind::String) return py::repr_string(v.s);
  if (v.kind == Value::Kind::Undefined) return "Undefined";
  return str(v);
}

// Python truth rules, with undefined counting as false so that a template can test a variable that
// was not supplied. A namespace is true even when it has no attributes, because it stands for an
// object and not for a dict.
bool truthy(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Undefined:
    case Value::Kind::None: return false;
    case Value::Kind::Bool: return v.b;
    case Value::Kind::Int: return v.i != 0;
    case Value::Kind::Float: return v.f != 0;
    case Value::Kind::String: return !v.s.empty();
    case Value::Kind::List: return !v.list->empty();
    case Value::Kind::Dict: return v.dict->is_namespace || !v.dict->items.empty();
    case Value::Kind::Function: return true;
  }
  return false;
}

bool is_integral(const Value& v) { return v.kind == Value::Kind::Int || v.kind == Value::Kind::Bool; }
// Expects a value that is_integral() accepts: for anything but a bool it reads the integer field
// without looking at the kind. as_double() relies on it the same way, so callers check is_number()
// first.
std::int64_t as_int(const Value& v) { return v.kind == Value::Kind::Bool ? (v.b ? 1 : 0) : v.i; }
double as_double(const Value& v) { return v.kind == Value::Kind::Float ? v.f : static_cast<double>(as_int(v)); }

bool equal(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    // Integers and bools are compared as 64-bit integers, because a double cannot tell neighbours
    // above 2^53 apart: 9007199254740993 and 9007199254740992 would come out equal. Mixed pairs go
    // through double, so 1 equals 1.0 and true equals 1.
    if (is_integral(a) && is_integral(b)) return as_int(a) == as_int(b);
    return as_double(a) == as_double(b);
  }
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case Value::Kind::Undefined:
    case Value::Kind::None: return true;
    case Value::Kind::String: return a.s == b.s;
    case Value::Kind::List:
      if (a.list->size() != b.list->size()) return false;
      for (std::size_t i = 0; i < a.list->size(); ++i)
        if (!equal((*a.list)[i], (*b.list)[i])) return false;
      return true;
    case Value::Kind::Dict:
      // Two Values sharing one dict are equal without a walk. Past this point entries are matched
      // by key, so insertion order does not affect the result; equal sizes plus a match for each
      // key of the left side imply the same key set.
      if (a.dict == b.dict) return true;
      if (a.dict->items.size() != b.dict->items.size()) return false;
      for (const auto& [k, v] : a.dict->items) {
        const Value* other = b.dict->find(k);
        if (!other || !equal(v, *other)) return false;
      }
      return true;
    case Value::Kind::Function: return a.fn == b.fn;
    default: return false;
  }
}

// <0, 0, >0 as Python orders the two; incomparable kinds fail.
int order(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    // The second comparison yields a bool that converts to 1 or 0, so the expression gives -1, 0
    // or 1. The same form is used for floats, strings and list lengths below.
    if (is_integral(a) && is_integral(b)) return as_int(a) < as_int(b) ? -1 : as_int(a) > as_int(b);
    const double x = as_double(a), y = as_double(b);
    return x < y ? -1 : x > y;
  }
  if (a.is_string() && b.is_string()) return a.s < b.s ? -1 : a.s > b.s;  // UTF-8 order is code point order
  if (a.is_list() && b.is_list()) {
    const std::size_t n = std::min(a.list->size(), b.list->size());
    for (std::size_t i = 0; i < n; ++i)
      if (int c = order((*a.list)[i], (*b.list)[i])) return c;
    // Reached when the common prefix is equal, so the shorter list sorts first: [1, 2] comes
    // before [1, 2, 0]. A difference inside the prefix has already decided the result above.
    return a.list->size() < b.list->size() ? -1 : a.list->size() > b.list->size();
  }
  if (a.is_undefined() || b.is_undefined()) fail("“" + (a.is_undefined() ? a.s : b.s) + "”未定义，无法比较");
  fail("无法比较 " + repr(a) + " 和 " + repr(b));
}

const char* kind_name(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Undefined: return "undefined";
    case Value::Kind::None: return "none";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int: return "int";
    case Value::Kind::Float: return "float";
    case Value::Kind::String: return "str";
    case Value::Kind::List: return "list";
    case Value::Kind::Dict: return "dict";
    case Value::Kind::Function: return "function";
  }
  return "?";
}

// An undefined Value carries the name it was looked up under in its string field, which is what
// makes the message useful. Operators call this first so that a missing variable is named instead
// of being reported as a kind mismatch.
void require_defined(const Value& v) {
  if (v.is_undefined()) fail("“" + v.s + "”未定义");
}

// Items of an iteration: list elements, dict keys, string characters.
List iterate(const Value& v) {
  switch (v.kind) {
    // Looping over a missing variable yields no items instead of an error, which makes a for
    // statement run its else branch. Other non-iterable kinds fail below.
    case Value::Kind::Undefined: return {};
    case Value::Kind::List: return *v.list;
    case Value::Kind::Dict: {
      List keys;
      // Iterating a dict gives its keys, as in Python; a loop that needs values as well goes
      // through the items method or filter, which build key and value pairs.
      for (const auto& [k, e] : v.dict->items) keys.push_back(Value::string(k));
      return keys;
    }
    case Value::Kind::String: {
      List chars;
      for (char32_t cp : text::to_u32(v.s)) chars.push_back(Value::string(text::from_u32(std::u32string(1, cp))));
      return chars;
    }
    default: fail(std::string("不能遍历 ") + kind_name(v) + " 类型的值");
  }
}

std::size_t length(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Undefined: return 0;
    // Strings are stored as UTF-8 but measured in code points, so the text 你好 has length 2
    // although it occupies 6 bytes. Indexing and slicing count the same way, which keeps length
    // and index arithmetic in templates consistent.
    case Value::Kind::String: return text::length(v.s);
    case Value::Kind::List: return v.list->size();
    case Value::Kind::Dict: return v.dict->items.size();
    default: fail(std::string(kind_name(v)) + " 类型的值没有长度");
  }
}

std::string require_string(const Value& v, const char* what) {
  if (!v.is_string()) fail(std::string(what) + "需要字符串，得到 " + kind_name(v));
  return v.s;
}

std::int64_t require_int(const Value& v, const char* what) {
  if (!is_integral(v)) fail(std::string(what) + "需要整数，得到 " + kind_name(v));
  return as_int(v);
}

void check_size(std::size_t n) {
  if (n > kMaxText) fail("结果过大");
}

// --- arithmetic -----------------------------------------------------------------------------

template <class Op>
std::int64_t checked(Op op, std::int64_t x, std::int64_t y) {
  std::int64_t r = 0;
  // The overflow builtins return true when the exact result does not fit. Python integers grow
  // without limit, so failing is the only alternative here to handing the template a wrapped
  // number.
  if (op(x, y, &r)) fail("整数溢出");
  return r;
}
constexpr auto kAdd = [](std::int64_t x, std::int64_t y, std::int64_t* r) { return __builtin_add_overflow(x, y, r); };
constexpr auto kSub = [](std::int64_t x, std::int64_t y, std::int64_t* r) { return __builtin_sub_overflow(x, y, r); };
constexpr auto kMul = [](std::int64_t x, std::int64_t y, std::int64_t* r) { return __builtin_mul_overflow(x, y, r); };

double floor_mod(double a, double b) {
  // fmod gives the remainder the sign of the dividend, while Python gives it the sign of the
  // divisor. For -7.5 and 2, fmod returns -1.5; the signs differ, so 2 is added and the result is
  // 0.5.
  double m = std::fmod(a, b);
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

std::string percent_format(const std::string& fmt, const Value& args) {
  // A list plays the part of Python's argument tuple and is spread over the placeholders; any
  // other value is the single argument. With the format %s-%d and the list ['a', 3] the result is
  // a-3.
  List values = args.is_list() ? *args.list : List{args};
  std::size_t next = 0;
  std::string out;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out += fmt[i];
      continue;
    }
    // Steps onto the conversion character, which must follow the percent sign directly. Flags,
    // widths and precisions are not parsed, so %5d is rejected with 5 as the unsupported
    // conversion.
    if (++i >= fmt.size()) fail("格式字符串不完整");
    const char c = fmt[i];
    if (c == '%') {
      out += '%';
      continue;
    }
    if (next >= values.size()) fail("格式字符串的参数不够");
    const Value& v = values[next++];
    if (c == 's') out += str(v);
    else if (c == 'r') out += repr(v);
    else if (c == 'd' || c == 'i') out += std::to_string(v.kind == Value::Kind::Float ? static_cast<std::int64_t>(v.f) : require_int(v, "%d "));
    else fail(std::string("不支持的格式“%") + c + "”");
  }
  // Leftover arguments are an error just as missing ones are, following Python, so a format string
  // and its argument list cannot drift apart unnoticed.
  if (next != values.size()) fail("格式字符串的参数太多");
  return out;
}

Value binary(const std::string& op, const Value& a, const Value& b) {
  // Concatenation with ~ converts both sides with str() and is handled before the undefined check,
  // so a missing variable joins as empty text. The operators after this point reject undefined
  // operands by name.
  if (op == "~") {
    std::string s = str(a) + str(b);
    check_size(s.size());
    return Value::string(std::move(s));
  }
  require_defined(a);
  require_defined(b);
  if (op == "+") {
    if (a.is_string() && b.is_string()) {
      check_size(a.s.size() + b.s.size());
      return Value::string(a.s + b.s);
    }
    if (a.is_list() && b.is_list()) {
      List out = *a.list;
      out.insert(out.end(), b.list->begin(), b.list->end());
      return Value::of_list(std::move(out));
    }
  }
  if (op == "*") {
    // Repetition accepts the sequence on either side, so 'ab' * 3 and 3 * 'ab' both work. seq is
    // null when neither operand is a sequence, and the code then falls through to plain
    // multiplication.
    const Value* seq = a.is_string() || a.is_list() ? &a : b.is_string() || b.is_list() ? &b : nullptr;
    const Value* count = seq == &a ? &b : &a;
    if (seq && is_integral(*count)) {
      // Negative counts are treated as zero, so 'ab' * -1 gives an empty string as in Python.
      const std::int64_t n = std::max<std::int64_t>(0, as_int(*count));
      if (seq->is_string()) {
        check_size(seq->s.size() * static_cast<std::size_t>(n));
        std::string out;
        for (std::int64_t k = 0; k < n; ++k) out += seq->s;
        return Value::string(std::move(out));
      }
      check_size(seq->list->size() * static_cast<std::size_t>(n));
      List out;
      for (std::int64_t k = 0; k < n; ++k) out.insert(out.end(), seq->list->begin(), seq->list->end());
      return Value::of_list(std::move(out));
    }
  }
  // Must come before the numeric check, because % with a string on the left means formatting and
  // its right operand may have any kind.
  if (op == "%" && a.is_string()) return Value::string(percent_format(a.s, b));
  if (!a.is_number() || !b.is_number())
    fail("不支持的运算：" + std::string(kind_name(a)) + " " + op + " " + kind_name(b));
  const bool ints = is_integral(a) && is_integral(b);
  if (op == "+" || op == "-" || op == "*") {
    if (ints) {
      const std::int64_t x = as_int(a), y = as_int(b);
      if (op == "+") return Value::integer(checked(kAdd, x, y));
      if (op == "-") return Value::integer(checked(kSub, x, y));
      return Value::integer(checked(kMul, x, y));
    }
    const double x = as_double(a), y = as_double(b);
    return Value::real(op == "+" ? x + y : op == "-" ? x - y : x * y);
  }
  if (op == "/") {
    if (as_double(b) == 0) fail("除数为零");
    return Value::real(as_double(a) / as_double(b));
  }
  if (op == "//" || op == "%") {
    if (as_double(b) == 0) fail("除数为零");
    if (ints) {
      const std::int64_t x = as_int(a), y = as_int(b);
      std::int64_t q = x / y, m = x % y;
      // C++ division truncates toward zero while Python's floors. For -7 and 2, q is -3 and m is
      // -1; the signs of m and y differ, so they become -4 and 1, which still satisfies q * y + m
      // = x.
      if (m != 0 && ((m < 0) != (y < 0))) {
        --q;
        m += y;
      }
      return Value::integer(op == "//" ? q : m);
    }
    const double x = as_double(a), y = as_double(b);
    return Value::real(op == "//" ? std::floor(x / y) : floor_mod(x, y));
  }
  if (op == "**") {
    if (ints && as_int(b) >= 0) {
      std::int64_t r = 1, base = as_int(a);
      // Exponentiation by squaring, one round per bit of the exponent. For 3 ** 5, r becomes 3
      // while base goes to 9 and then 81, and the last round gives 3 * 81 = 243.
      for (std::int64_t e = as_int(b); e > 0; e >>= 1) {
        if (e & 1) r = checked(kMul, r, base);
        // The square is skipped on the last round because nothing would use it and it could
        // overflow on its own. In 2 ** 62 base ends at 2^32; squaring it again would fail although
        // the answer fits in 64 bits.
        if (e > 1) base = checked(kMul, base, base);
      }
      return Value::integer(r);
    }
    return Value::real(std::pow(as_double(a), as_double(b)));
  }
  fail("不支持的运算符“" + op + "”");
}

bool contains(const Value& container, const Value& item) {
  switch (container.kind) {
    case Value::Kind::Undefined: return false;
    case Value::Kind::String:
      return container.s.find(require_string(item, "“in”左边")) != std::string::npos;
    case Value::Kind::List:
      return std::any_of(container.list->begin(), container.list->end(),
                         [&](const Value& e) { return equal(e, item); });
    // Keys are strings, so a key of another kind is simply absent and gives false. For a string
    // container, by contrast, a non-string on the left of in is an error, as in Python.
    case Value::Kind::Dict: return item.is_string() && container.dict->find(item.s) != nullptr;
    default: fail(std::string(kind_name(container)) + " 类型的值不支持“in”");
  }
}

// --- strings --------------------------------------------------------------------------------

std::string capitalize(const std::string& s) {
  // Works on code points so that a multi-byte first letter is not cut in half. The rest is
  // lower-cased, which means hELLO becomes Hello and not HELLO.
  std::u32string u = text::to_u32(s);
  if (u.empty()) return s;
  return text::upper(text::from_u32(u.substr(0, 1))) + text::lower(text::from_u32(u.substr(1)));
}

std::string title_words(const std::string& s) {
  // Jinja's title: each piece between separators gets an upper-case first character.
  static const rx::Regex separators(R"(([-\s({\[<]+))");
  std::string out;
  // The pattern's capturing group matters: the split pieces are expected to include the
  // separators, which capitalize() leaves as they are, so spacing and brackets survive. For
  // example foo-bar baz becomes Foo-Bar Baz.
  for (const auto& part : separators.split(s)) {
    if (!part || part->empty()) continue;
    out += capitalize(*part);
  }
  return out;
}

std::string py_title(const std::string& s) {
  // str.title(): a letter after a non-letter starts a word.
  static const rx::Regex letter(R"([^\W\d_])");
  std::string out;
  bool previous_letter = false;
  for (char32_t cp : text::to_u32(s)) {
    const std::string ch = text::from_u32(std::u32string(1, cp));
    const bool is_letter = letter.fullmatch(ch).has_value();
    // An apostrophe is not a letter, so the letter after it starts a new word: it's becomes It'S,
    // exactly as str.title() does. The title filter uses title_words() instead and gives It's.
    out += is_letter ? (previous_letter ? text::lower(ch) : text::upper(ch)) : ch;
    previous_letter = is_letter;
  }
  return out;
}

bool all_match(const std::string& s, const char* pattern) {
  if (s.empty()) return false;
  const rx::Regex re(pattern);
  return re.fullmatch(s).has_value();
}

// Code point offset of `needle` in `hay` (first or last), -1 when absent.
std::int64_t find_cp(const std::string& hay, const std::string& needle, bool last) {
  const std::size_t pos = last ? hay.rfind(needle) : hay.find(needle);
  if (pos == std::string::npos) return -1;
  // The search runs on bytes and the hit is converted by counting the code points before it. In 你好
  // the character 好 is found at byte 3 and reported as index 1, which fits the indexing done by
  // get_item().
  return static_cast<std::int64_t>(text::length(std::string_view(hay).substr(0, pos)));
}

std::int64_t count_sub(const std::string& hay, const std::string& needle) {
  // Python counts an empty needle once before each character and once at the end, so abc gives 4.
  // Returning early also keeps the loop below from advancing by zero bytes forever.
  if (needle.empty()) return static_cast<std::int64_t>(text::length(hay)) + 1;
  std::int64_t n = 0;
  // The search resumes after the whole match, so overlapping occurrences are not counted: aa
  // occurs twice in aaaa, at offsets 0 and 2.
  for (std::size_t pos = hay.find(needle); pos != std::string::npos; pos = hay.find(needle, pos + needle.size())) ++n;
  return n;
}

std::string replace_count(const std::string& s, const std::string& old, const std::string& replacement,
                          std::int64_t count) {
  if (count < 0) return text::replace_all(s, old, replacement);
  if (old.empty()) {
    // Python inserts before each of the first `count` characters.
    std::u32string u = text::to_u32(s);
    std::string out;
    std::int64_t done = 0;
    // Runs one step past the last character because the end of the text is an insertion point too.
    // Inserting - into ab gives -a-b for a count of 2 and -a-b- for 3; higher counts add nothing
    // more.
    for (std::size_t i = 0; i <= u.size(); ++i) {
      if (done < count) {
        out += replacement;
        ++done;
      }
      if (i < u.size()) out += text::from_u32(u.substr(i, 1));
    }
    return out;
  }
  std::string out;
  std::size_t pos = 0;
  for (std::int64_t done = 0; done < count; ++done) {
    const std::size_t hit = s.find(old, pos);
    if (hit == std::string::npos) break;
    out += s.substr(pos, hit - pos) + replacement;
    pos = hit + old.size();
  }
  // Appends whatever follows the last replaced match. With a count of zero the loop does not run
  // and the text comes back unchanged.
  return out + s.substr(pos);
}

List to_strings(const std::vector<std::string>& parts) {
  List out;
  for (const auto& p : parts) out.push_back(Value::string(p));
  return out;
}

// Splits from the right, which differs from split() when maxsplit limits the number of cuts: a,b,c
// with one cut gives a,b and c. Pieces are collected last to first and reversed at the end. A
// missing or none separator means runs of whitespace.
List rsplit(const std::string& s, const Value& sep, std::int64_t maxsplit) {
  if (maxsplit < 0) {
    return sep.is_none() || sep.is_undefined() ? to_strings(text::split(s))
                                                : to_strings(text::split(s, require_string(sep, "rsplit ")));
  }
  std::vector<std::string> parts;
  if (sep.is_none() || sep.is_undefined()) {
    std::u32string u = text::to_u32(s);
    std::ptrdiff_t end = static_cast<std::ptrdiff_t>(u.size());
    while (end > 0 && text::is_space(u[end - 1])) --end;
    while (end > 0) {
      // Once maxsplit pieces have been cut, the remainder becomes one piece with its inner
      // whitespace intact. For a b c with a limit of 1, c is cut first and then a b is stored
      // whole; trailing space was already trimmed by moving end.
      if (static_cast<std::int64_t>(parts.size()) == maxsplit) {
        std::ptrdiff_t start = 0;
        while (start < end && text::is_space(u[start])) ++start;
        parts.push_back(text::from_u32(u.substr(start, end - start)));
        break;
      }
      std::ptrdiff_t start = end;
      while (start > 0 && !text::is_space(u[start - 1])) --start;
      parts.push_back(text::from_u32(u.substr(start, end - start)));
      end = start;
      while (end > 0 && text::is_space(u[end - 1])) --end;
    }
  } else {
    const std::string d = require_string(sep, "rsplit ");
    if (d.empty()) fail("分隔符不能为空");
    std::size_t end = s.size();
    while (static_cast<std::int64_t>(parts.size()) < maxsplit) {
      // Without this check end - d.size() would wrap around to a huge unsigned value and the
      // search would restart from the end of the string.
      if (end < d.size()) break;
      // The start position bounds where a match may begin, so a match found here ends at or before
      // end and cannot reach into a piece that has already been cut.
      const std::size_t hit = s.rfind(d, end - d.size());
      if (hit == std::string::npos) break;
      parts.push_back(s.substr(hit + d.size(), end - hit - d.size()));
      end = hit;
    }
    parts.push_back(s.substr(0, end));
  }
  std::reverse(parts.begin(), parts.end());
  return to_strings(parts);
}

std::string str_format(const std::string& fmt, const Args& args) {
  std::string out;
  std::size_t auto_index = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    const char c = fmt[i];
    // Doubled braces are the escape for a literal brace and have to be tested before a single one
    // is taken as the start of a field.
    if (c == '{' && i + 1 < fmt.size() && fmt[i + 1] == '{') {
      out += '{';
      ++i;
      continue;
    }
    if (c == '}' && i + 1 < fmt.size() && fmt[i + 1] == '}') {
      out += '}';
      ++i;
      continue;
    }
    if (c != '{') {
      out += c;
      continue;
    }
    const std::size_t close = fmt.find('}', i);
    if (close == std::string::npos) fail("format 的花括号没有闭合");
    const std::string field = fmt.substr(i + 1, close - i - 1);
    if (field.find_first_of(":!") != std::string::npos) fail("format 不支持格式说明“" + field + "”");
    Value v;
    if (field.empty()) {
      if (auto_index >= args.positional.size()) fail("format 的参数不够");
      v = args.positional[auto_index++];
    } else if (std::all_of(field.begin(), field.end(), [](char d) { return d >= '0' && d <= '9'; })) {
      const std::size_t k = std::stoul(field);
      if (k >= args.positional.size()) fail("format 的参数不够");
      v = args.positional[k];
    } else {
      // SIZE_MAX rules out the positional lookup, so a named field is filled from keyword
      // arguments and nothing else. A name that was not passed is an error, unlike an undefined
      // variable, which would print as empty.
      auto found = args.get(SIZE_MAX, field);
      if (!found) fail("format 缺少参数“" + field + "”");
      v = *found;
    }
    out += str(v);
    i = close;
  }
  return out;
}

bool prefix_test(const std::string& s, const Value& arg, bool suffix) {
  auto one = [&](const Value& p) {
    const std::string x = require_string(p, suffix ? "endswith " : "startswith ");
    return suffix ? text::ends_with(s, x) : text::starts_with(s, x);
  };
  // A list of candidates stands in for the tuple Python accepts here; one match is enough, and an
  // empty list gives false.
  if (arg.is_list()) return std::any_of(arg.list->begin(), arg.list->end(), one);
  return one(arg);
}

// Dispatches a method by name on a captured string. The names handled here have to agree with
// is_string_method(): a name missing there is treated as an undefined attribute and does not reach
// this function.
Value string_method(const std::string& s, const std::string& name, Args& a) {
  auto arg = [&](std::size_t i, const char* key) { return a.get_or(i, key, Value::none()); };
  if (name == "strip" || name == "lstrip" || name == "rstrip") {
    const Value chars = arg(0, "chars");
    if (chars.is_none()) return Value::string(name == "strip" ? text::strip(s) : name == "lstrip" ? text::lstrip(s) : text::rstrip(s));
    const std::string c = require_string(chars, "strip ");
    return Value::string(name == "strip" ? text::strip(s, c) : name == "lstrip" ? text::lstrip(s, c) : text::rstrip(s, c));
  }
  if (name == "split") {
    const Value sep = arg(0, "sep");
    const std::int64_t maxsplit = require_int(a.get_or(1, "maxsplit", Value::integer(-1)), "split 的 maxsplit ");
    if (sep.is_none()) return Value::of_list(to_strings(text::split(s, static_cast<int>(maxsplit))));
    const std::string d = require_string(sep, "split ");
    if (d.empty()) fail("分隔符不能为空");
    return Value::of_list(to_strings(text::split(s, d, static_cast<int>(maxsplit))));
  }
  if (name == "rsplit")
    return Value::of_list(rsplit(s, arg(0, "sep"), require_int(a.get_or(1, "maxsplit", Value::integer(-1)), "rsplit 的 maxsplit ")));
  if (name == "splitlines") return Value::of_list(to_strings(text::splitlines(s, truthy(arg(0, "keepends")))));
  if (name == "startswith") return Value::boolean(prefix_test(s, a.get_or(0, "prefix", Value::none()), false));
  if (name == "endswith") return Value::boolean(prefix_test(s, a.get_or(0, "suffix", Value::none()), true));
  if (name == "replace") {
    return Value::string(replace_count(s, require_string(arg(0, "old"), "replace "), require_string(arg(1, "new"), "replace "),
                                       a.get(2, "count") ? require_int(*a.get(2, "count"), "replace 的 count ") : -1));
  }
  if (name == "upper") return Value::string(text::upper(s));
  if (name == "lower") return Value::string(text::lower(s));
  if (name == "title") return Value::string(py_title(s));
  if (name == "capitalize") return Value::string(capitalize(s));
  if (name == "find" || name == "rfind" || name == "index" || name == "rindex") {
    // Four methods share one search. The leading r of rfind and rindex selects the last
    // occurrence, and the index variants turn the -1 of an absent substring into an error.
    const std::int64_t at = find_cp(s, require_string(arg(0, "sub"), "find "), name[0] == 'r');
    if (at < 0 && (name == "index" || name == "rindex")) fail("子串不存在");
    return Value::integer(at);
  }
  if (name == "count") return Value::integer(count_sub(s, require_string(arg(0, "sub"), "count ")));
  if (name == "format") return Value::string(str_format(s, a));
  if (name == "join") {
    std::string out;
    bool first = true;
    // Going through iterate() means a string argument is joined character by character, so
    // ','.join('abc') gives a,b,c. Elements must already be strings; numbers are refused here,
    // while the join filter converts them.
    for (const Value& e : iterate(a.get_or(0, "iterable", Value::of_list({})))) {
      out += (first ? "" : s) + require_string(e, "join ");
      first = false;
    }
    return Value::string(std::move(out));
  }
  if (name == "removeprefix") {
    const std::string p = require_string(arg(0, "prefix"), "removeprefix ");
    return Value::string(text::starts_with(s, p) ? s.substr(p.size()) : s);
  }
  if (name == "removesuffix") {
    const std::string p = require_string(arg(0, "suffix"), "removesuffix ");
    return Value::string(!p.empty() && text::ends_with(s, p) ? s.substr(0, s.size() - p.size()) : s);
  }
  if (name == "isdigit" || name == "isdecimal" || name == "isnumeric") return Value::boolean(all_match(s, R"(\d+)"));
  if (name == "isalpha") return Value::boolean(all_match(s, R"([^\W\d_]+)"));
  if (name == "isalnum") return Value::boolean(all_match(s, R"([^\W_]+)"));
  if (name == "isspace") return Value::boolean(text::is_space(std::string_view(s)));
  // Text without cased characters is unchanged by both conversions, and the second condition
  // excludes it. So a1 counts as lower case and 12 does not, as in Python.
  if (name == "islower") return Value::boolean(text::lower(s) == s && text::upper(s) != s);
  if (name == "isupper") return Value::boolean(text::upper(s) == s && text::lower(s) != s);
  fail("字符串没有方法“" + name + "”");
}

bool is_string_method(const std::string& name) {
  static const char* kNames[] = {"strip", "lstrip", "rstrip", "split", "rsplit", "splitlines", "startswith",
                                 "endswith", "replace", "upper", "lower", "title", "capitalize", "find", "rfind",
                                 "index", "rindex", "count", "format", "join", "removeprefix", "removesuffix",
                                 "isdigit", "isdecimal", "isnumeric", "isalpha", "isalnum", "isspace", "islower",
                                 "isupper"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

Value pair(const std::string& k, const Value& v) { return Value::of_list({Value::string(k), v}); }

Value dict_method(const std::shared_ptr<Dict>& d, const std::string& name, Args& a) {
  if (name == "get") {
    const Value key = a.get_or(0, "key", Value::none());
    // Dict keys are strings, so asking for a key of another kind falls back to the default instead
    // of failing.
    const Value* found = key.is_string() ? d->find(key.s) : nullptr;
    return found ? *found : a.get_or(1, "default", Value::none());
  }
  List out;
  for (const auto& [k, v] : d->items) {
    if (name == "items") out.push_back(pair(k, v));
    else if (name == "keys") out.push_back(Value::string(k));
    else out.push_back(v);
  }
  return Value::of_list(std::move(out));
}

// obj.attr: dict methods and entries, string methods; anything else is undefined.
Value get_attr(const Value& obj, const std::string& name) {
  if (obj.is_undefined()) fail("“" + obj.s + "”未定义，不能取属性“" + name + "”");
  if (obj.is_dict()) {
    // On a plain dict these four names mean the methods even if an entry has the same name, so
    // message.items is callable while message['items'] reads the entry. A namespace has no such
    // methods, which leaves the names free for attributes.
    if (!obj.dict->is_namespace && (name == "get" || name == "items" || name == "keys" || name == "values")) {
      auto d = obj.dict;
      return Value::function(name, [d, name](Args& a) { return dict_method(d, name, a); });
    }
    const Value* found = obj.dict->find(name);
    return found ? *found : Value::undefined(name);
  }
  if (obj.is_string() && is_string_method(name)) {
    const std::string s = obj.s;
    // The bound method keeps its own copy of the string, since obj may be a temporary that is gone
    // by the time the template calls the result. The dict and list methods capture the shared
    // pointer for the same reason.
    return Value::function(name, [s, name](Args& a) { return string_method(s, name, a); });
  }
  if (obj.is_list() && (name == "index" || name == "count")) {
    auto l = obj.list;
    return Value::function(name, [l, name](Args& a) {
      const Value x = a.get_or(0, "value", Value::none());
      std::int64_t n = 0;
      for (std::size_t i = 0; i < l->size(); ++i) {
        if (!equal((*l)[i], x)) continue;
        if (name == "index") return Value::integer(static_cast<std::int64_t>(i));
        ++n;
      }
      if (name == "index") fail("列表中没有 " + repr(x));
      return Value::integer(n);
    });
  }
  return Value::undefined(name);
}

Value get_item(const Value& obj, const Value& key) {
  if (obj.is_undefined()) fail("“" + obj.s + "”未定义，不能取下标");
  if (obj.is_dict()) {
    // Reading a missing entry gives an undefined value named after the key, so a template can test
    // it with is defined. The error is raised later, if the value is used where one is required.
    if (!key.is_string()) return Value::undefined(str(key));
    const Value* found = obj.dict->find(key.s);
    return found ? *found : Value::undefined(key.s);
  }
  if ((obj.is_list() || obj.is_string()) && is_integral(key)) {
    std::int64_t i = as_int(key);
    if (obj.is_list()) {
      const auto n = static_cast<std::int64_t>(obj.list->size());
      // Negative indexes count from the end: with 4 elements, -1 becomes 3. An index still outside
      // the range, such as -5, yields undefined instead of an error.
      if (i < 0) i += n;
      if (i < 0 || i >= n) return Value::undefined(str(key));
      return (*obj.list)[i];
    }
    std::u32string u = text::to_u32(obj.s);
    const auto n = static_cast<std::int64_t>(u.size());
    if (i < 0) i += n;
    if (i < 0 || i >= n) return Value::undefined(str(key));
    return Value::string(text::from_u32(u.substr(i, 1)));
  }
  // A string key on something other than a dict is treated like attribute access, so subscripting
  // a string or list with a method name returns that method.
  if (key.is_string()) return get_attr(obj, key.s);
  return Value::undefined(str(key));
}

Value slice(const Value& obj, const Value& start, const Value& stop, const Value& step) {
  auto opt = [](const Value& v) -> std::optional<std::int64_t> {
    if (v.is_none() || v.is_undefined()) return std::nullopt;
    return require_int(v, "切片");
  };
  const std::int64_t st = opt(step).value_or(1);
  if (st == 0) fail("切片的步长不能为零");
  std::u32string u;
  std::int64_t n;
  if (obj.is_list()) {
    n = static_cast<std::int64_t>(obj.list->size());
  } else if (obj.is_string()) {
    u = text::to_u32(obj.s);
    n = static_cast<std::int64_t>(u.size());
  } else {
    require_defined(obj);
    fail(std::string(kind_name(obj)) + " 类型的值不能切片");
  }
  auto clamp = [&](std::optional<std::int64_t> v, std::int64_t fallback) {
    // Omitted bounds return before the negative adjustment. That matters for a backward slice,
    // whose default stop of -1 means just before index 0; a written -1 is a different value and
    // becomes n - 1.
    if (!v) return fallback;
    std::int64_t x = *v;
    if (x < 0) x += n;
    if (st > 0) return std::clamp<std::int64_t>(x, 0, n);
    // Going backwards the bounds are limited to -1 through n - 1 instead of 0 through n, so the
    // walk can start on the last element and still include index 0. Reversing 3 items visits 2, 1
    // and 0 and stops at -1.
    return std::clamp<std::int64_t>(x, -1, n - 1);
  };
  const std::int64_t b = clamp(opt(start), st > 0 ? 0 : n - 1);
  const std::int64_t e = clamp(opt(stop), st > 0 ? n : -1);
  List items;
  std::u32string chars;
  for (std::int64_t i = b; st > 0 ? i < e : i > e; i += st) {
    if (obj.is_list()) items.push_back((*obj.list)[i]);
    else chars += u[i];
  }
  return obj.is_list() ? Value::of_list(std::move(items)) : Value::string(text::from_u32(chars));
}

// Jinja's attribute getter for filters: "a.b.0". A `fallback` (map's default) replaces an
// undefined value after each part, so a later part is taken from the fallback.
Value attribute_path(const Value& v, const Value& attribute, const Value& fallback = Value::undefined()) {
  // Applied after every step of the path, not just at the end. Without a fallback a missing middle
  // part stays undefined and the next get_item() fails, so the default is what lets a longer path
  // continue.
  auto substitute = [&](Value got) { return got.is_undefined() && !fallback.is_undefined() ? fallback : got; };
  if (is_integral(attribute)) return substitute(get_item(v, attribute));
  Value cur = v;
  for (const std::string& part : text::split(require_string(attribute, "attribute "), ".")) {
    // A part made of digits becomes an integer index, so items.0 takes the first list element. As
    // a string key it would be looked up as an attribute of the list and come back undefined.
    if (!part.empty() && std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
      cur = substitute(get_item(cur, Value::integer(std::stoll(part))));
    else
      cur = substitute(get_item(cur, Value::string(part)));
  }
  return cur;
}

std::string html_escape(const std::string& s) {
  std::string out;
  // One pass over the input with output written separately, so the ampersands introduced by a
  // replacement are not escaped a second time.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Python's round(int, ndigits): the int itself for ndigits >= 0, else to a multiple of
// 10^-ndigits, halves to even.
std::int64_t round_int(std::int64_t x, std::int64_t ndigits) {
  if (ndigits >= 0) return x;
  // 10^18 is the largest power of ten a signed 64-bit integer holds, so larger digit counts must
  // be stopped before the loop that builds m.
  if (ndigits < -18) return 0;
  std::int64_t m = 1;
  for (std::int64_t i = 0; i < -ndigits; ++i) m *= 10;
  std::int64_t q = x / m, r = x % m;
  // Turns the truncated division into a floored one so that r lies between 0 and m - 1 and one tie
  // rule works for both signs. For -1250 and m = 100, q goes from -12 to -13 and r from -50 to 50.
  if (r < 0) {
    --q;
    r += m;
  }
  // Ties go to the even quotient. With m = 100, 1250 has q = 12 and stays at 1200, 1350 has q = 13
  // and becomes 1400, and -1250 has q = -13 and becomes -1200.
  if (2 * r > m || (2 * r == m && (q % 2 != 0))) ++q;
  return checked(kMul, q, m);
}

// --- the interpreter ------------------------------------------------------------------------

class Interpreter {
 public:
  explicit Interpreter(const Json& context) {
    // Runs before the context is copied in, so a context entry named like a built-in function
    // replaces it.
    install_builtins();
    if (!context.is_object()) fail_at(0, "模板上下文必须是 JSON 对象");
    for (auto it = context.begin(); it != context.end(); ++it) globals_[it.key()] = from_json(it.value());
    // The stack holds pointers to frames owned elsewhere, the first two being members of this
    // object, so an Interpreter must stay where it was constructed. Top-level assignments go to
    // top_ and can hide a context value without changing it.
    frames_ = {&globals_, &top_};
  }

  std::string run(const Body& body) {
    std::string out;
    // Loops consume break and continue, so a flow that arrives here came from a statement with no
    // loop around it.
    if (exec(body, out) != Flow::Normal) fail_at(current_line, "break/continue 只能出现在循环里");
    return out;
  }

 private:
  using Frame = std::unordered_map<std::string, Value>;
  // break and continue travel upwards as return values: a statement list stops at the first result
  // other than Normal and passes it on until exec_for() handles it. Exceptions are left for real
  // errors.
  enum class Flow { Normal, Break, Continue };

  void install_builtins() {
    globals_["raise_exception"] = Value::function("raise_exception", [](Args& a) -> Value {
      throw ValueError("聊天模板拒绝了这组消息：" + str(a.get_or(0, "message", Value::string(""))));
    });
    globals_["strftime_now"] = Value::function("strftime_now", [](Args& a) {
      const std::string format = require_string(a.get_or(0, "format", Value::none()), "strftime_now ");
      // The time comes from the project's clock object rather than directly from the system, so
      // whatever clock is current decides the date written into a prompt.
      const std::time_t now = std::chrono::system_clock::to_time_t(clock::current().wall_now());
      const std::tm local = clock::local_time(now);
      char buffer[256];
      // strftime returns 0 when the text and its terminator do not fit into the buffer, and
      // building the string from that count then gives an empty result instead of unspecified
      // buffer contents.
      const std::size_t n = std::strftime(buffer, sizeof buffer, format.c_str(), &local);
      return Value::string(std::string(buffer, n));
    });
    globals_["namespace"] = Value::function("namespace", [](Args& a) {
      auto d = std::make_shared<Dict>();
      // This flag is what permits attribute assignment later. A plain dict from the dict function
      // or a literal lacks it, and a set statement on its attributes is refused.
      d->is_namespace = true;
      for (const Value& p : a.positional) {
        if (!p.is_dict()) fail("namespace 的位置参数必须是字典");
        for (const auto& [k, v] : p.dict->items) d->set(k, v);
      }
      // Keywords are applied after the positional dicts, so they win when a name occurs in both.
      // The entries are copied into a new object, and the source dicts stay as they were.
      for (const auto& [k, v] : a.keyword) d->set(k, v);
      return Value::of_dict(std::move(d));
    });
    globals_["dict"] = Value::function("dict", [](Args& a) {
      auto d = std::make_shared<Dict>();
      for (const Value& p : a.positional) {
        if (!p.is_dict()) fail("dict 的位置参数必须是字典");
        for (const auto& [k, v] : p.dict->items) d->set(k, v);
      }
      for (const auto& [k, v] : a.keyword) d->set(k, v);
      return Value::of_dict(std::move(d));
    });
    globals_["range"] = Value::function("range", [](Args& a) {
      std::int64_t start = 0, stop, step = 1;
      if (a.positional.size() == 1) {
        stop = require_int(a.positional[0], "range ");
      } else if (a.positional.size() == 2 || a.positional.size() == 3) {
        start = require_int(a.positional[0], "range ");
        stop = require_int(a.positional[1], "range ");
        if (a.positional.size() == 3) step = require_int(a.positional[2], "range ");
      } else {
        fail("range 需要 1 到 3 个参数");
      }
      if (step == 0) fail("range 的步长不能为零");
      List out;
      // The direction of the test follows the sign of the step: range(5, 0, -2) yields 5, 3 and 1.
      // A start already past the stop gives an empty list.
      for (std::int64_t i = start; step > 0 ? i < stop : i > stop; i += step) {
        if (static_cast<std::int64_t>(out.size()) >= kMaxRange) fail("range 太大");
        out.push_back(Value::integer(i));
      }
      return Value::of_list(std::move(out));
    });
  }

  // Searches from the innermost frame outwards, so loop variables and macro parameters hide outer
  // names. An unknown name gives an undefined value that remembers the name for later messages.
  Value lookup(const std::string& name) const {
    for (auto it = frames_.rbegin(); it != frames_.rend(); ++it) {
      auto found = (*it)->find(name);
      if (found != (*it)->end()) return found->second;
    }
    return Value::undefined(name);
  }

  void assign(const std::vector<std::string>& targets, const Value& value) {
    // Assignments go to the innermost frame and nowhere else. A variable set in a loop body
    // therefore disappears with that iteration, and a namespace is the means to carry a value out.
    // if and block statements push no frame, so a set inside them stays visible after them.
    Frame& frame = *frames_.back();
    if (targets.size() == 1) {
      frame[targets[0]] = value;
      return;
    }
    // Unpacking goes through iterate(), so a list of pairs feeds two loop targets directly. The
    // counts must match exactly: a pair assigned to three names is an error.
    const List items = iterate(value);
    if (items.size() != targets.size())
      fail("无法把 " + std::to_string(items.size()) + " 个值拆给 " + std::to_string(targets.size()) + " 个名字");
    for (std::size_t i = 0; i < targets.size(); ++i) frame[targets[i]] = items[i];
  }

  Flow exec(const Body& body, std::string& out) {
    for (const auto& stmt : body) {
      const Flow flow = exec(*stmt, out);
      if (flow != Flow::Normal) return flow;
    }
    return Flow::Normal;
  }

  void emit(std::string& out, std::string_view text) {
    // Checked before appending, so the output buffer stays within the limit at each step instead
    // of being measured after it has grown. Captured set blocks, filter blocks and macro bodies
    // are written through here as well.
    check_size(out.size() + text.size());
    out += text;
  }

  Flow exec(const Stmt& s, std::string& out) {
    current_line = s.line;
    switch (s.kind) {
      case Stmt::Kind::Text: emit(out, s.text); return Flow::Normal;
      case Stmt::Kind::Output: emit(out, str(eval(*s.expr))); return Flow::Normal;
      case Stmt::Kind::If:
        for (std::size_t i = 0; i < s.conditions.size(); ++i)
          if (truthy(eval(*s.conditions[i]))) return exec(s.branches[i], out);
        // One branch more than there are conditions marks an else part, stored last. It is reached
        // when no condition held; without it the statement prints nothing.
        if (s.branches.size() > s.conditions.size()) return exec(s.branches.back(), out);
        return Flow::Normal;
      case Stmt::Kind::For: return exec_for(s, out);
      case Stmt::Kind::Set:
        if (s.attribute_target) {
          const Value target = lookup(s.targets[0]);
          if (!target.is_dict() || !target.dict->is_namespace)
            fail("只能给 namespace 设置属性，“" + s.targets[0] + "”不是 namespace");
          // target is a copy of the variable, but it shares its dict with the original, so the
          // change is seen wherever the namespace is held, including frames outside the current
          // loop. The test above keeps ordinary dicts from being altered this way.
          target.dict->set(s.targets[1], eval(*s.expr));
        } else {
          assign(s.targets, eval(*s.expr));
        }
        return Flow::Normal;
      case Stmt::Kind::SetBlock: {
        std::string captured;
        // Renders into a separate buffer so that the text becomes the variable's value instead of
        // output. The optional filter chain is applied to the finished text before it is assigned.
        exec_scoped_body(s.body, captured);
        Value v = Value::string(std::move(captured));
        if (s.filter) v = apply_filter_chain(*s.filter, std::move(v));
        assign(s.targets, v);
        return Flow::Normal;
      }
      case Stmt::Kind::Macro: define_macro(s); return Flow::Normal;
      case Stmt::Kind::FilterBlock: {
        std::string captured;
        exec_scoped_body(s.body, captured);
        emit(out, str(apply_filter_chain(*s.filter, Value::string(std::move(captured)))));
        return Flow::Normal;
      }
      case Stmt::Kind::Break: return Flow::Break;
      case Stmt::Kind::Continue: return Flow::Continue;
      case Stmt::Kind::Block: return exec(s.body, out);
    }
    return Flow::Normal;
  }

  // A body rendered into a capture; break/continue cannot leave it.
  void exec_scoped_body(const Body& body, std::string& out) {
    if (exec(body, out) != Flow::Normal) fail("break/continue 不能跳出 set 或 filter 块");
  }

  Value apply_filter_chain(const Expr& chain, Value subject) {
    // The chain is Filter(Filter(null, a), b): apply from the innermost.
    std::vector<const Expr*> filters;
    // Walks from the last filter written to the first, following the subject slot until it is
    // null. For trim followed by upper this collects upper and then trim, and the reversed loop
    // below applies trim first.
    for (const Expr* e = &chain; e; e = e->items.empty() ? nullptr : e->items[0].get()) filters.push_back(e);
    for (auto it = filters.rbegin(); it != filters.rend(); ++it) {
      // Skips one item because slot 0 holds the nested filter or null, not an argument. The
      // arguments are evaluated right before their filter runs, in the order the filters are
      // applied.
      Args args = arguments(**it, 1);
      subject = filter((*it)->name, std::move(subject), args);
    }
    return subject;
  }

  Flow exec_for(const Stmt& s, std::string& out) {
    // The loop works on its own list of items, so rebinding the looped variable inside the body
    // does not change what is visited.
    List items = iterate(eval(*s.expr));
    // Filtering is finished before the first iteration so that the loop fields describe the kept
    // items. Looping over 1 to 4 with an even test gives loop.length 2, and loop.last is true on
    // 4.
    if (s.filter) {
      List kept;
      for (const Value& item : items) {
        // The targets are bound in a throwaway frame while the condition is evaluated. It contains
        // no loop entry, so the name loop in the condition refers to an enclosing loop if there is
        // one.
        Frame probe;
        frames_.push_back(&probe);
        try {
          assign(s.targets, item);
          if (truthy(eval(*s.filter))) kept.push_back(item);
        } catch (...) {
          frames_.pop_back();
          throw;
        }
        frames_.pop_back();
      }
      items = std::move(kept);
    }
    // Covers both an empty sequence and one whose items were all filtered out. The flow is passed
    // on, so a break in the else part acts on the loop around this one.
    if (items.empty()) return exec(s.else_body, out);
    const auto n = static_cast<std::int64_t>(items.size());
    for (std::int64_t i = 0; i < n; ++i) {
      // A new frame per iteration is what keeps variables set in one round from being seen in the
      // next.
      Frame frame;
      auto loop = std::make_shared<Dict>();
      // Filled directly, since the names are known to be distinct. With three items, the first
      // round has index 1, index0 0, revindex 3 and revindex0 2, and the missing neighbours are
      // undefined so that templates can test for them.
      loop->items = {
          {"index", Value::integer(i + 1)},
          {"index0", Value::integer(i)},
          {"revindex", Value::integer(n - i)},
          {"revindex0", Value::integer(n - i - 1)},
          {"first", Value::boolean(i == 0)},
          {"last", Value::boolean(i == n - 1)},
          {"length", Value::integer(n)},
          {"depth", Value::integer(1)},
          {"depth0", Value::integer(0)},
          {"previtem", i > 0 ? items[i - 1] : Value::undefined("previtem")},
          {"nextitem", i + 1 < n ? items[i + 1] : Value::undefined("nextitem")},
          {"cycle", Value::function("cycle", [i](Args& a) {
             if (a.positional.empty()) fail("loop.cycle 至少需要一个参数");
             // The captured iteration number picks the argument, wrapping around: with two
             // arguments the fourth round has i = 3 and 3 % 2 selects the second one.
             return a.positional[static_cast<std::size_t>(i) % a.positional.size()];
           })},
      };
      frame["loop"] = Value::of_dict(std::move(loop));
      frames_.push_back(&frame);
      Flow flow;
      try {
        assign(s.targets, items[i]);
        flow = exec(s.body, out);
      } catch (...) {
        // frames_ holds the address of the local frame, so it has to be removed before that frame
        // is destroyed, on the error path as much as on the normal one.
        frames_.pop_back();
        throw;
      }
      frames_.pop_back();
      // Continue needs no handling of its own because the body has already returned early and the
      // next round follows. After a break the function still returns Normal, so an outer loop
      // carries on.
      if (flow == Flow::Break) break;
    }
    return Flow::Normal;
  }

  void define_macro(const Stmt& s) {
    const Stmt* macro = &s;
    (*frames_.back())[s.targets[0]] = Value::function(s.targets[0], [this, macro](Args& a) {
      // Counts calls in progress, so the 65th nested one fails. The counter is lowered by hand
      // before failing because the try block that would restore it has not been entered yet.
      if (++depth_ > kMaxCallDepth) {
        --depth_;
        fail("宏调用层数过深");
      }
      Frame frame;
      List varargs;
      for (std::size_t i = 0; i < a.positional.size(); ++i) {
        // Positional values beyond the declared parameters are collected in varargs, and unknown
        // keywords go to kwargs below. A keyword naming a declared parameter overwrites a
        // positional value given for it.
        if (i < macro->params.size()) frame[macro->params[i]] = a.positional[i];
        else varargs.push_back(a.positional[i]);
      }
      auto kwargs = std::make_shared<Dict>();
      for (const auto& [k, v] : a.keyword) {
        if (std::find(macro->params.begin(), macro->params.end(), k) != macro->params.end()) frame[k] = v;
        else kwargs->set(k, v);
      }
      std::vector<Frame*> saved = frames_;
      // The body sees the context, the top level and its own parameters, but not the caller's loop
      // variables. Names are resolved at call time, so a top-level variable set after the macro
      // was defined is visible too. The caller's stack is restored on both exits.
      frames_ = {&globals_, &top_, &frame};
      std::string out;
      try {
        for (std::size_t i = 0; i < macro->params.size(); ++i) {
          if (frame.count(macro->params[i])) continue;
          // Defaults are evaluated at each call, from left to right, with the macro's frame
          // already in place, so a default may use an earlier parameter. defaults must have one
          // slot per parameter, null where none was written.
          frame[macro->params[i]] = macro->defaults[i] ? eval(*macro->defaults[i]) : Value::undefined(macro->params[i]);
        }
        frame["varargs"] = Value::of_list(std::move(varargs));
        frame["kwargs"] = Value::of_dict(kwargs);
        exec_scoped_body(macro->body, out);
      } catch (...) {
        frames_ = std::move(saved);
        --depth_;
        throw;
      }
      frames_ = std::move(saved);
      --depth_;
      return Value::string(std::move(out));
    });
  }

  // The call arguments of a Call/Filter/Test node; `skip` leading items are not arguments.
  Args arguments(const Expr& e, std::size_t skip) {
    Args a;
    a.line = e.line;
    // Keyword values sit at the end of items, in the order of their names. For f(a, b, x=1) the
    // items are f, a, b and 1 with one keyword, so keyword_start is 3 and the item at index 3 is
    // stored under x.
    const std::size_t keyword_start = e.items.size() - e.keywords.size();
    for (std::size_t i = skip; i < e.items.size(); ++i) {
      Value v = eval(*e.items[i]);
      if (i < keyword_start) a.positional.push_back(std::move(v));
      else a.keyword.emplace_back(e.keywords[i - keyword_start], std::move(v));
    }
    return a;
  }

  Value call(const Value& callee, Args& args) {
    if (callee.kind != Value::Kind::Function) {
      if (callee.is_undefined()) fail("“" + callee.s + "”未定义，不能调用");
      fail(std::string(kind_name(callee)) + " 类型的值不能调用");
    }
    return callee.fn->body(args);
  }

  Value eval(const Expr& e) {
    current_line = e.line;
    switch (e.kind) {
      case Expr::Kind::Literal: return e.literal;
      case Expr::Kind::Name: return lookup(e.name);
      case Expr::Kind::List: {
        List items;
        for (const auto& item : e.items) items.push_back(eval(*item));
        return Value::of_list(std::move(items));
      }
      case Expr::Kind::Dict: {
        auto d = std::make_shared<Dict>();
        for (std::size_t i = 0; i + 1 < e.items.size(); i += 2) {
          const Value key = eval(*e.items[i]);
          if (!key.is_string()) fail("字典的键必须是字符串");
          // Going through set() makes a repeated key in a literal take its last value, as Python
          // does. Keys are limited to strings because Dict stores nothing else.
          d->set(key.s, eval(*e.items[i + 1]));
        }
        return Value::of_dict(std::move(d));
      }
      case Expr::Kind::Attr: return get_attr(eval(*e.items[0]), e.name);
      case Expr::Kind::Item: {
        const Value obj = eval(*e.items[0]);
        return get_item(obj, eval(*e.items[1]));
      }
      case Expr::Kind::Slice: {
        const Value obj = eval(*e.items[0]);
        // A null item stands for a part that was left out and becomes none, which slice() replaces
        // with a default that depends on the direction.
        auto part = [&](std::size_t i) { return e.items[i] ? eval(*e.items[i]) : Value::none(); };
        return slice(obj, part(1), part(2), part(3));
      }
      case Expr::Kind::Call: {
        const Value callee = eval(*e.items[0]);
        Args args = arguments(e, 1);
        // Evaluating the arguments moved current_line to their lines. Resetting it makes an error
        // inside the called function point at the call itself, which matters when the call spans
        // several lines.
        current_line = e.line;
        return call(callee, args);
      }
      case Expr::Kind::Filter: {
        Value subject = eval(*e.items[0]);
        Args args = arguments(e, 1);
        current_line = e.line;
        return filter(e.name, std::move(subject), args);
      }
      case Expr::Kind::Test: {
        const Value subject = eval(*e.items[0]);
        Args args = arguments(e, 1);
        current_line = e.line;
        const bool r = test(e.name, subject, args);
        return Value::boolean(e.negated ? !r : r);
      }
      case Expr::Kind::Not: return Value::boolean(!truthy(eval(*e.items[0])));
      case Expr::Kind::Neg:
      case Expr::Kind::Pos: {
        const Value v = eval(*e.items[0]);
        require_defined(v);
        if (!v.is_number()) fail(std::string(kind_name(v)) + " 类型的值不能取正负号");
        if (e.kind == Expr::Kind::Pos) return v.kind == Value::Kind::Bool ? Value::integer(as_int(v)) : v;
        if (v.kind == Value::Kind::Float) return Value::real(-v.f);
        // Negation is a checked subtraction from zero because the smallest 64-bit integer has no
        // positive counterpart. A bool is negated as 0 or 1, so -true is -1.
        return Value::integer(checked(kSub, 0, as_int(v)));
      }
      case Expr::Kind::Binary: {
        const Value a = eval(*e.items[0]);
        const Value b = eval(*e.items[1]);
        current_line = e.line;
        return binary(e.name, a, b);
      }
      case Expr::Kind::Compare: {
        Value left = eval(*e.items[0]);
        for (std::size_t i = 0; i < e.ops.size(); ++i) {
          Value right = eval(*e.items[i + 1]);
          const std::string& op = e.ops[i];
          bool r;
          if (op == "==") r = equal(left, right);
          else if (op == "!=") r = !equal(left, right);
          else if (op == "in") r = contains(right, left);
          else if (op == "notin") r = !contains(right, left);
          else {
            const int c = order(left, right);
            r = op == "<" ? c < 0 : op == "<=" ? c <= 0 : op == ">" ? c > 0 : c >= 0;
          }
          // A failed link ends the chain, so the remaining operands are not evaluated. In 1 < x <
          // 10 each operand is evaluated at most once, since the right side is moved over to serve
          // as the next left side.
          if (!r) return Value::boolean(false);
          left = std::move(right);
        }
        return Value::boolean(true);
      }
      case Expr::Kind::And: {
        Value a = eval(*e.items[0]);
        // Returns the deciding operand itself and not a bool, as Python does, and evaluates the
        // right side only when it is needed. Or works the same way, which is how templates write a
        // default: name or 'user'.
        return truthy(a) ? eval(*e.items[1]) : a;
      }
      case Expr::Kind::Or: {
        Value a = eval(*e.items[0]);
        return truthy(a) ? a : eval(*e.items[1]);
      }
      case Expr::Kind::Conditional:
        if (truthy(eval(*e.items[0]))) return eval(*e.items[1]);
        // Without an else part the result is undefined, which prints as empty text, so an inline
        // if that fails leaves nothing in the output.
        return e.items[2] ? eval(*e.items[2]) : Value::undefined();
    }
    return Value::undefined();
  }

  // --- tests --------------------------------------------------------------------------------

  bool test(const std::string& name, const Value& v, Args& a) {
    auto arg = [&](std::size_t i) {
      if (i >= a.positional.size()) fail("测试“" + name + "”缺少参数");
      return a.positional[i];
    };
    if (name == "defined") return !v.is_undefined();
    if (name == "undefined") return v.is_undefined();
    if (name == "none") return v.is_none();
    if (name == "string") return v.is_string();
    if (name == "number") return v.is_number();  // Python's bool is a number
    if (name == "integer") return v.kind == Value::Kind::Int;
    if (name == "float") return v.kind == Value::Kind::Float;
    if (name == "boolean") return v.kind == Value::Kind::Bool;
    if (name == "true") return v.kind == Value::Kind::Bool && v.b;
    if (name == "false") return v.kind == Value::Kind::Bool && !v.b;
    if (name == "mapping") return v.is_dict() && !v.dict->is_namespace;
    // An undefined value iterates as empty, has a length and can be called (to fail).
    if (name == "sequence" || name == "iterable") return v.is_list() || v.is_string() || v.is_dict() || v.is_undefined();
    if (name == "callable") return v.kind == Value::Kind::Function || v.is_undefined();
    if (name == "even" || name == "odd") {
      const std::int64_t x = require_int(v, "even/odd 测试");
      // Comparing the remainder with zero works for negative numbers too: -3 % 2 is -1 in C++,
      // which is not zero, so -3 is odd.
      return (x % 2 == 0) == (name == "even");
    }
    if (name == "divisibleby") {
      const std::int64_t d = require_int(arg(0), "divisibleby ");
      if (d == 0) fail("除数为零");
      return require_int(v, "divisibleby ") % d == 0;
    }
    if (name == "eq" || name == "equalto" || name == "==") return equal(v, arg(0));
    if (name == "ne" || name == "!=") return !equal(v, arg(0));
    if (name == "lt" || name == "lessthan" || name == "<") return order(v, arg(0)) < 0;
    if (name == "le" || name == "<=") return order(v, arg(0)) <= 0;
    if (name == "gt" || name == "greaterthan" || name == ">") return order(v, arg(0)) > 0;
    if (name == "ge" || name == ">=") return order(v, arg(0)) >= 0;
    if (name == "in") return contains(arg(0), v);
    if (name == "sameas") {
      const Value& o = arg(0);
      // Values of different kinds are never the same object, so 1 and true differ here although
      // equal() treats them as equal. Lists and dicts are compared by shared pointer: two separate
      // lists with the same elements are not the same.
      if (v.kind != o.kind) return false;
      if (v.is_list()) return v.list == o.list;
      if (v.is_dict()) return v.dict == o.dict;
      return equal(v, o);
    }
    // str(value).islower() / isupper(): some cased character, and none of the other case.
    if (name == "lower" || name == "upper") {
      Args none;
      return truthy(string_method(str(v), name == "lower" ? "islower" : "isupper", none));
    }
    fail("不支持的测试“" + name + "”");
  }

  // --- filters ------------------------------------------------------------------------------

  Value select_items(const Value& seq, Args& a, bool attr, bool keep) {
    List out;
    std::size_t at = 0;
    Value attribute;
    if (attr) {
      if (a.positional.empty()) fail("selectattr/rejectattr 需要属性名");
      // Consumes the attribute so that what follows lines up for both forms. For
      // selectattr('role', 'equalto', 'user'), role is the attribute, equalto the test and user
      // its argument; select starts directly with the test name.
      attribute = a.positional[at++];
    }
    std::string test_name;
    if (at < a.positional.size()) test_name = require_string(a.positional[at++], "select 的测试名");
    Args rest;
    rest.positional.assign(a.positional.begin() + static_cast<std::ptrdiff_t>(at), a.positional.end());
    for (const Value& item : iterate(seq)) {
      const Value subject = attr ? attribute_path(item, attribute) : item;
      const bool r = test_name.empty() ? truthy(subject) : test(test_name, subject, rest);
      // The original item is kept, not the attribute that was tested. Without a test name the
      // subject's truth value decides, and keep inverts the choice for the reject forms.
      if (r == keep) out.push_back(item);
    }
    return Value::of_list(std::move(out));
  }

  // Sort key comparison for sort/min/max/unique/dictsort.
  static Value sort_key(const Value& v, bool case_sensitive) {
    // Lower-casing affects the key used for comparison and leaves the returned items as they are,
    // so sorting b, A and c gives A, b, c with their case unchanged.
    if (!case_sensitive && v.is_string()) return Value::string(text::lower(v.s));
    return v;
  }

  Value filter(const std::string& name, Value v, Args& a) {
    auto arg = [&](std::size_t i, const char* key, Value fallback) { return a.get_or(i, key, std::move(fallback)); };
    if (name == "safe") return v;
    if (name == "string") return Value::string(str(v));
    if (name == "trim") {
      const Value chars = arg(0, "chars", Value::none());
      return Value::string(chars.is_none() ? text::strip(str(v)) : text::strip(str(v), require_string(chars, "trim ")));
    }
    if (name == "upper") return Value::string(text::upper(str(v)));
    if (name == "lower") return Value::string(text::lower(str(v)));
    if (name == "capitalize") return Value::string(capitalize(str(v)));
    if (name == "title") return Value::string(title_words(str(v)));
    if (name == "e" || name == "escape" || name == "forceescape") return Value::string(html_escape(str(v)));
    if (name == "length" || name == "count") return Value::integer(static_cast<std::int64_t>(length(v)));
    if (name == "default" || name == "d") {
      const bool boolean = truthy(arg(1, "boolean", Value::boolean(false)));
      // By default just an undefined value is replaced; none, zero and empty text pass through.
      // With the boolean argument set, any false value is replaced as well.
      if (v.is_undefined() || (boolean && !truthy(v))) return arg(0, "default_value", Value::string(""));
      return v;
    }
    if (name == "tojson") {
      json::DumpOptions options;
      // The chat environment's tojson: json.dumps(x, ensure_ascii, indent, separators, sort_keys).
      options.ensure_ascii = truthy(arg(0, "ensure_ascii", Value::boolean(false)));
      options.sort_keys = truthy(arg(3, "sort_keys", Value::boolean(false)));
      const Value indent = arg(1, "indent", Value::none());
      if (!indent.is_none()) options.indent = static_cast<int>(require_int(indent, "tojson 的 indent "));
      const Value separators = arg(2, "separators", Value::none());
      if (!separators.is_none()) {
        if (!separators.is_list() || separators.list->size() != 2) fail("tojson 的 separators 需要两个字符串");
        options.item_separator = require_string((*separators.list)[0], "separators ");
        options.key_separator = require_string((*separators.list)[1], "separators ");
      }
      return Value::string(json::dumps(to_json(v), options));
    }
    if (name == "join") {
      // The separator and items are converted with str(), so numbers can be joined here, unlike
      // with the string method of the same name.
      const std::string sep = str(arg(0, "d", Value::string("")));
      const Value attribute = arg(1, "attribute", Value::none());
      std::string out;
      bool first = true;
      for (const Value& item : iterate(v)) {
        out += (first ? "" : sep) + str(attribute.is_none() ? item : attribute_path(item, attribute));
        first = false;
        check_size(out.size());
      }
      return Value::string(std::move(out));
    }
    if (name == "replace") {
      const Value count = arg(2, "count", Value::none());
      return Value::string(replace_count(str(v), str(arg(0, "old", Value::string(""))), str(arg(1, "new", Value::string(""))),
                                         count.is_none() ? -1 : require_int(count, "replace 的 count ")));
    }
    if (name == "first" || name == "last") {
      List items = iterate(v);
      // An empty sequence gives an undefined value instead of an error, so messages | first can be
      // followed by a defined test or a default.
      if (items.empty()) return Value::undefined(name);
      return name == "first" ? items.front() : items.back();
    }
    if (name == "list") return Value::of_list(iterate(v));
    if (name == "items") {
      if (v.is_undefined()) return Value::of_list({});
      if (!v.is_dict()) fail("items 过滤器需要字典");
      List out;
      for (const auto& [k, e] : v.dict->items) out.push_back(pair(k, e));
      return Value::of_list(std::move(out));
    }
    if (name == "dictsort") {
      if (!v.is_dict()) fail("dictsort 过滤器需要字典");
      const bool cs = truthy(arg(0, "case_sensitive", Value::boolean(false)));
      const std::string by = str(arg(1, "by", Value::string("key")));
      const bool reverse = truthy(arg(2, "reverse", Value::boolean(false)));
      List out;
      for (const auto& [k, e] : v.dict->items) out.push_back(pair(k, e));
      const std::size_t index = by == "value" ? 1 : 0;
      std::stable_sort(out.begin(), out.end(), [&](const Value& x, const Value& y) {
        const int c = order(sort_key((*x.list)[index], cs), sort_key((*y.list)[index], cs));
        // Reversal swaps the comparison instead of reversing the sorted list, so entries with
        // equal keys keep their original order in both directions. The sort filter does the same.
        return reverse ? c > 0 : c < 0;
      });
      return Value::of_list(std::move(out));
    }
    if (name == "map") {
      List out;
      // SIZE_MAX makes attribute reachable by keyword alone, because the first positional argument
      // of map is a filter name. With an attribute the items are projected and no filter is run.
      const auto attribute = a.get(SIZE_MAX, "attribute");
      if (attribute) {
        const Value fallback = arg(SIZE_MAX, "default", Value::undefined());
        for (const Value& item : iterate(v)) out.push_back(attribute_path(item, *attribute, fallback));
        return Value::of_list(std::move(out));
      }
      if (a.positional.empty()) fail("map 需要过滤器名或 attribute");
      const std::string filter_name = require_string(a.positional[0], "map 的过滤器名");
      Args rest;
      // Drops the filter name and forwards the rest, so map('replace', 'a', 'b') calls replace
      // with those two arguments on each item.
      rest.positional.assign(a.positional.begin() + 1, a.positional.end());
      rest.keyword = a.keyword;
      for (const Value& item : iterate(v)) out.push_back(filter(filter_name, item, rest));
      return Value::of_list(std::move(out));
    }
    if (name == "select") return select_items(v, a, false, true);
    if (name == "reject") return select_items(v, a, false, false);
    if (name == "selectattr") return select_items(v, a, true, true);
    if (name == "rejectattr") return select_items(v, a, true, false);
    if (name == "int") {
      const Value fallback = arg(0, "default", Value::integer(0));
      if (is_integral(v)) return Value::integer(as_int(v));
      if (v.kind == Value::Kind::Float) return std::isfinite(v.f) ? Value::integer(static_cast<std::int64_t>(v.f)) : fallback;
      if (v.is_string()) {
        if (auto i = py::parse_int(v.s)) return Value::integer(*i);
        // A second attempt for text that is a number but not an integer: 3.7 as text gives 3, cut
        // toward zero. Infinite and not-a-number results have no integer form and end in the
        // fallback.
        if (auto f = py::parse_float(v.s); f && std::isfinite(*f)) return Value::integer(static_cast<std::int64_t>(*f));
      }
      return fallback;
    }
    if (name == "float") {
      const Value fallback = arg(0, "default", Value::real(0.0));
      if (v.is_number()) return Value::real(as_double(v));
      if (v.is_string())
        if (auto f = py::parse_float(v.s)) return Value::real(*f);
      return fallback;
    }
    if (name == "abs") {
      require_defined(v);
      if (!v.is_number()) fail("abs 需要数字");
      if (v.kind == Value::Kind::Float) return Value::real(std::fabs(v.f));
      return Value::integer(as_int(v) < 0 ? checked(kSub, 0, as_int(v)) : as_int(v));
    }
    if (name == "round") {
      if (!v.is_number()) fail("round 需要数字");
      const std::int64_t precision = require_int(arg(0, "precision", Value::integer(0)), "round 的 precision ");
      const std::string method = str(arg(1, "method", Value::string("common")));
      // Integers stay integers with the common method, so rounding 5 prints 5 and not 5.0. The
      // ceil and floor methods below return floats for integer input too.
      if (method == "common" && is_integral(v)) return Value::integer(round_int(as_int(v), precision));
      const double x = as_double(v);
      if (method == "common") return Value::real(py::round_half_even(x, static_cast<int>(precision)));
      const double scale = std::pow(10.0, static_cast<double>(precision));
      if (method == "ceil") return Value::real(std::ceil(x * scale) / scale);
      // Scaling moves the wanted digits in front of the decimal point: with precision 2, 2.347
      // becomes about 234.7, floors to 234 and returns as 2.34.
      if (method == "floor") return Value::real(std::floor(x * scale) / scale);
      fail("round 的 method 只能是 common、ceil 或 floor");
    }
    if (name == "reverse") {
      if (v.is_string()) {
        std::u32string u = text::to_u32(v.s);
        std::reverse(u.begin(), u.end());
        return Value::string(text::from_u32(u));
      }
      List items = iterate(v);
      std::reverse(items.begin(), items.end());
      return Value::of_list(std::move(items));
    }
    if (name == "sort" || name == "unique" || name == "min" || name == "max") {
      // The positions depend on the filter because sort takes reverse as its first argument, which
      // pushes case_sensitive and attribute one place to the right compared with the other three.
      const bool cs = truthy(arg(name == "sort" ? 1 : 0, "case_sensitive", Value::boolean(false)));
      const Value attribute = arg(name == "sort" ? 2 : 1, "attribute", Value::none());
      auto key = [&](const Value& item) {
        return sort_key(attribute.is_none() ? item : attribute_path(item, attribute), cs);
      };
      List items = iterate(v);
      if (name == "sort") {
        const bool reverse = truthy(arg(0, "reverse", Value::boolean(false)));
        std::stable_sort(items.begin(), items.end(), [&](const Value& x, const Value& y) {
          const int c = order(key(x), key(y));
          return reverse ? c > 0 : c < 0;
        });
        return Value::of_list(std::move(items));
      }
      if (name == "unique") {
        List out, seen;
        for (const Value& item : items) {
          const Value k = key(item);
          // Values have no hash, so keys already seen are searched with equal(), at quadratic
          // cost. The first of several equal items survives: a, A and b give a and b unless
          // case_sensitive is set.
          if (std::any_of(seen.begin(), seen.end(), [&](const Value& s) { return equal(s, k); })) continue;
          seen.push_back(k);
          out.push_back(item);
        }
        return Value::of_list(std::move(out));
      }
      if (items.empty()) return Value::undefined(name);
      std::size_t best = 0;
      for (std::size_t i = 1; i < items.size(); ++i) {
        const int c = order(key(items[i]), key(items[best]));
        // The strict comparison keeps the earliest of several equal items, as Python's min and max
        // do.
        if (name == "min" ? c < 0 : c > 0) best = i;
      }
      return items[best];
    }
    if (name == "sum") {
      const Value attribute = arg(0, "attribute", Value::none());
      Value total = arg(1, "start", Value::integer(0));
      // Uses the template's own + operator, so integer overflow is caught and a list given as
      // start makes the filter join lists. With the default start of 0, summing strings fails.
      for (const Value& item : iterate(v)) total = binary("+", total, attribute.is_none() ? item : attribute_path(item, attribute));
      return total;
    }
    if (name == "batch") {
      const std::int64_t size = require_int(arg(0, "linecount", Value::none()), "batch 的 linecount ");
      if (size <= 0) fail("batch 的 linecount 必须大于零");
      const auto fill = a.get(1, "fill_with");
      List out, current;
      for (const Value& item : iterate(v)) {
        current.push_back(item);
        if (static_cast<std::int64_t>(current.size()) == size) {
          out.push_back(Value::of_list(std::move(current)));
          // The vector was just moved from, which leaves it in an unspecified state; clearing it
          // gives the next batch a known empty start.
          current.clear();
        }
      }
      if (!current.empty()) {
        if (fill && !fill->is_none())
          while (static_cast<std::int64_t>(current.size()) < size) current.push_back(*fill);
        out.push_back(Value::of_list(std::move(current)));
      }
      return Value::of_list(std::move(out));
    }
    if (name == "indent") {
      const Value width = arg(0, "width", Value::integer(4));
      const std::string indention = width.is_string() ? width.s : std::string(static_cast<std::size_t>(std::max<std::int64_t>(0, require_int(width, "indent 的 width "))), ' ');
      const bool first = truthy(arg(1, "first", Value::boolean(false)));
      const bool blank = truthy(arg(2, "blank", Value::boolean(false)));
      // The added newline keeps a trailing line break from being lost: splitting a text that ends
      // in a newline drops the empty last line, so one more is appended to make it appear as an
      // element. Text without a trailing newline gains nothing.
      std::vector<std::string> lines = text::splitlines(str(v) + "\n");
      std::string rv;
      if (blank) {
        rv = text::join(lines, "\n" + indention);
      } else {
        rv = lines.empty() ? "" : lines[0];
        // Empty lines are left without spaces unless blank is set, so the result has no trailing
        // whitespace on them. The first line is not indented here; the first argument decides that
        // at the end.
        for (std::size_t i = 1; i < lines.size(); ++i) rv += "\n" + (lines[i].empty() ? "" : indention) + lines[i];
      }
      return Value::string(first ? indention + rv : rv);
    }
    if (name == "wordcount") {
      static const rx::Regex word(R"(\w+)");
      return Value::integer(static_cast<std::int64_t>(word.finditer(str(v)).size()));
    }
    if (name == "format") {
      List values = a.positional;
      return Value::string(percent_format(str(v), Value::of_list(std::move(values))));
    }
    fail("不支持的过滤器“" + name + "”");
  }

  Frame globals_;
  Frame top_;
  // The innermost frame is last. Entries past the first two point to local variables of running
  // loops and macro calls, so code that pushes one must remove it before returning or throwing.
  std::vector<Frame*> frames_;
  int depth_ = 0;
};

}  // namespace

std::string render(const Program& program, const Json& context) {
  // A new interpreter per call means no variables or macros carry over between renderings, and the
  // program is only read. Macros keep raw pointers into the program, which outlives the
  // interpreter here.
  Interpreter interpreter(context);
  return interpreter.run(program.body);
}

}  // namespace rovuqx::transformers::jinja
