// Values, syntax tree and entry points of the chat-template interpreter; internal to this library.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace rovuqx::transformers::jinja {

struct Value;
using List = std::vector<Value>;
struct Dict;
struct Function;
struct Args;

// A template value. Lists and dicts are shared and never changed once built, except a
// namespace, whose attributes templates assign.
struct Value {
  enum class Kind { Undefined, None, Bool, Int, Float, String, List, Dict, Function };
  Kind kind = Kind::Undefined;
  bool b = false;
  std::int64_t i = 0;
  double f = 0;
  std::string s;  // String; for Undefined the name that was looked up
  std::shared_ptr<List> list;
  std::shared_ptr<Dict> dict;
  std::shared_ptr<Function> fn;

  static Value undefined(std::string name = {}) {
    Value v;
    v.s = std::move(name);
    return v;
  }
  static Value none() { return make(Kind::None); }
  static Value boolean(bool x) {
    Value v = make(Kind::Bool);
    v.b = x;
    return v;
  }
  static Value integer(std::int64_t x) {
    Value v = make(Kind::Int);
    v.i = x;
    return v;
  }
  static Value real(double x) {
    Value v = make(Kind::Float);
    v.f = x;
    return v;
  }
  static Value string(std::string x) {
    Value v = make(Kind::String);
    v.s = std::move(x);
    return v;
  }
  static Value of_list(List items);
  static Value of_dict(std::shared_ptr<Dict> d);
  static Value function(std::string name, std::function<Value(Args&)> body);

  bool is_undefined() const { return kind == Kind::Undefined; }
  bool is_none() const { return kind == Kind::None; }
  bool is_string() const { return kind == Kind::String; }
  bool is_number() const { return kind == Kind::Int || kind == Kind::Float || kind == Kind::Bool; }
  bool is_list() const { return kind == Kind::List; }
  bool is_dict() const { return kind == Kind::Dict; }

 private:
  static Value make(Kind k) {
    Value v;
    v.kind = k;
    return v;
  }
};

struct Dict {
  std::vector<std::pair<std::string, Value>> items;
  bool is_namespace = false;
  const Value* find(std::string_view key) const;
  void set(const std::string& key, Value value);
};

// Arguments of one call: positional, then keyword.
struct Args {
  std::vector<Value> positional;
  std::vector<std::pair<std::string, Value>> keyword;
  int line = 0;
  // The argument at `index` or named `name`, else none.
  std::optional<Value> get(std::size_t index, std::string_view name) const;
  Value get_or(std::size_t index, std::string_view name, Value fallback) const;
};

struct Function {
  std::string name;
  std::function<Value(Args&)> body;
};

// --- syntax tree --------------------------------------------------------------------------

struct Expr {
  enum class Kind {
    Literal, Name, List, Dict, Attr, Item, Slice, Call, Filter, Test, Not, Neg, Pos, Binary, Compare,
    And, Or, Conditional,
  };
  Kind kind;
  int line = 0;
  Value literal;                             // Literal
  std::string name;                          // Name, Attr, Filter, Test, Binary op
  std::vector<std::unique_ptr<Expr>> items;  // operands, elements, arguments (may hold null)
  std::vector<std::string> keywords;         // Call/Filter/Test: names of the last keywords.size() items
  std::vector<std::string> ops;              // Compare
  bool negated = false;                      // Test: "is not"
};

struct Stmt;
using Body = std::vector<std::unique_ptr<Stmt>>;

struct Stmt {
  enum class Kind { Text, Output, If, For, Set, SetBlock, Macro, FilterBlock, Break, Continue, Block };
  Kind kind;
  int line = 0;
  std::string text;                                 // Text
  std::unique_ptr<Expr> expr;                       // Output, Set value, For iterable, FilterBlock filter
  std::vector<std::unique_ptr<Expr>> conditions;    // If: one per branch
  std::vector<Body> branches;                       // If: one per condition, then an else branch
  std::vector<std::string> targets;                 // For/Set names; Set with attr: {namespace, attr}
  bool attribute_target = false;                    // Set: `ns.attr = ...`
  std::unique_ptr<Expr> filter;                     // For: inline `if`
  Body body;                                        // For/SetBlock/Macro/FilterBlock/Block
  Body else_body;                                   // For
  std::vector<std::string> params;                  // Macro
  std::vector<std::unique_ptr<Expr>> defaults;      // Macro: one per param (may be null)
};

struct Program {
  std::string source;
  Body body;
};

// Parses a template with trim_blocks and lstrip_blocks on (as chat templates are rendered).
// Syntax errors raise ValueError naming the line.
std::unique_ptr<Program> parse(std::string_view source);

// Renders a parsed template with `context` as its globals.
std::string render(const Program& program, const Json& context);

}  // namespace rovuqx::transformers::jinja
