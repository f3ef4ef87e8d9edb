// Chat templates: an interpreter of the Jinja subset that models' `chat_template` texts use.
//
// ChatTemplate compiles a template once (syntax errors raise ValueError naming the line) and
// renders it against a JSON context. Supported: {{ }}, {% %} and {# #} with the `-` and `+`
// whitespace controls; if/elif/else, for (with else, loop.index/index0/first/last/length/
// revindex/previtem/nextitem, tuple unpacking, inline `if` filter), set (also block form and
// `ns.attr`), namespace(), macro/call of macros, filter blocks; expressions with literals,
// lists, dicts, tuples, attribute and item access, slices, `~`, arithmetic, comparisons, `in`,
// `not in`, `is` tests, and/or/not, conditional expressions; the usual filters (trim, upper,
// lower, length, tojson, join, replace, default, first, last, list, map, select, reject,
// selectattr, rejectattr, items, string, int, float, abs, round, sort, unique, reverse,
// indent, capitalize, title, safe, e/escape, wordcount, count, batch, sum, min, max, dictsort)
// and the string methods templates call (strip, lstrip, rstrip, split, rsplit, startswith,
// endswith, replace, upper, lower, title, capitalize, find, rfind, count, format, join,
// splitlines, isdigit, isalpha, isspace ...), dict methods (get, items, keys, values) and
// raise_exception(message) / strftime_now(format). Undefined values behave as in Jinja's
// default mode: they print as "" and are falsy, but attribute access on them fails.
//
// Texts are code points throughout (slicing, length, string methods). A compiled template is
// immutable; render() may run from several threads at once. Errors: ValueError for a syntax
// error, for a failed render (with the template's line) and for raise_exception, whose message
// is kept in the sentence.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"

namespace rovuqx::transformers {

namespace detail {
struct TemplateProgram;
}

class ChatTemplate {
 public:
  explicit ChatTemplate(std::string_view source);
  ~ChatTemplate();
  ChatTemplate(const ChatTemplate&);
  ChatTemplate& operator=(const ChatTemplate&);
  ChatTemplate(ChatTemplate&&) noexcept;
  ChatTemplate& operator=(ChatTemplate&&) noexcept;

  // Renders with `context` (a JSON object) as the template's global variables. A key that is
  // absent is undefined in the template; a JSON null is Jinja's none.
  std::string render(const Json& context) const;

  const std::string& source() const;

 private:
  std::shared_ptr<const detail::TemplateProgram> program_;
};

// How one conversation is rendered to a prompt.
struct ChatOptions {
  // Append the opening of the assistant's turn.
  bool add_generation_prompt = false;
  // Tool descriptions; null means none are given (the template then sees `tools` as none).
  Json tools = nullptr;
  // Further template variables passed through as they are, e.g. {"enable_thinking": false}.
  Json variables = Json::object();
};

// The context a tokenizer renders with: `messages`, `tools` (none unless given), `documents`
// (none), `add_generation_prompt`, the tokenizer's special-token texts (`special_tokens` maps
// names such as `eos_token` to texts, only those the tokenizer has), then `options.variables`,
// which may override any of them.
Json chat_context(const Json& messages, const ChatOptions& options, const Json& special_tokens);

}  // namespace rovuqx::transformers
