/*
 * Parses a template text once into a program and renders it against a JSON object. Copies of a
 * ChatTemplate share that one parsed program through a const pointer, so copying never parses
 * again. The context comes from chat_context, which layers the caller's variables over the fixed
 * keys and the special-token texts.
 */
#include "platform/transformers/chat_template.h"

#include "platform/transformers/jinja_internal.h"

namespace rovuqx::transformers {

namespace detail {
struct TemplateProgram {
  std::unique_ptr<jinja::Program> program;
};
}  // namespace detail

ChatTemplate::ChatTemplate(std::string_view source) {
  auto p = std::make_shared<detail::TemplateProgram>();
  p->program = jinja::parse(source);
  program_ = std::move(p);
}

// A moved-from object is left with a null program_, which render and source dereference, so it may
// only be assigned to or destroyed.
ChatTemplate::~ChatTemplate() = default;
ChatTemplate::ChatTemplate(const ChatTemplate&) = default;
ChatTemplate& ChatTemplate::operator=(const ChatTemplate&) = default;
ChatTemplate::ChatTemplate(ChatTemplate&&) noexcept = default;
ChatTemplate& ChatTemplate::operator=(ChatTemplate&&) noexcept = default;

std::string ChatTemplate::render(const Json& context) const { return jinja::render(*program_->program, context); }

const std::string& ChatTemplate::source() const { return program_->program->source; }

Json chat_context(const Json& messages, const ChatOptions& options, const Json& special_tokens) {
  Json context = Json::object();
  context["messages"] = messages;
  // Templates are written against a caller that always passes these two, none when absent.
  context["tools"] = options.tools;
  context["documents"] = nullptr;
  context["add_generation_prompt"] = options.add_generation_prompt;
  // Later writes win, so these loops must stay in this order. A value that is not an object adds
  // nothing.
  if (special_tokens.is_object())
    for (auto it = special_tokens.begin(); it != special_tokens.end(); ++it) context[it.key()] = it.value();
  if (options.variables.is_object())
    for (auto it = options.variables.begin(); it != options.variables.end(); ++it) context[it.key()] = it.value();
  return context;
}

}  // namespace rovuqx::transformers
