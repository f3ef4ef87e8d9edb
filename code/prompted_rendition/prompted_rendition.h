// Instruction-model unit translation: one unit of a converted paper into Simplified Chinese through
// a chat-style model (local or online), with its LaTeX mathematics visible to the model.
//
// translate(model, text, retry) replaces only opaque atoms (images, links, code, HTML) by keep
// markers, asks the model once with PROMPT plus the unit's term, context and repair add-ons, unwraps
// a fenced reply, requires the reply's mathematics to be the source's character for character and
// in order, restores the atoms and validates the result. It never retries by itself.
//
// The model object is seen through `Model`: its configuration ("glossary", "document_context"), its
// status callback and one text generation (engine's Models adapts itself to it). What the
// translations borrow from the paper translation and the outside glossary, quality and paper_text
// modules is one interface, TranslationServices; default_services() is the one place that reaches
// those modules.
//
// No state: each call is independent and runs on the caller's thread. Errors: a rejected reply is
// ValueError with the Chinese sentence; errors of the model call and of the services pass through.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace rovuqx::prompted_rendition {

inline constexpr std::string_view VERSION = "instruction-latex-direct-v3-source-repair";
extern const std::string PROMPT;

// What the translations borrow. default_services() calls paper_translation_units and the outside
// glossary, quality and paper_text modules. Tests put scripted services here.
class TranslationServices {
 public:
  virtual ~TranslationServices() = default;
  // paper translation: accepts `target` as the translation of `source`, else ValueError with the reason.
  virtual void validate_translation(const std::string& source, const std::string& target,
                                    const Json& glossary) const = 0;
  // paper translation: the ordinary English words of `text` that call for translation.
  virtual std::vector<std::string> ordinary(const std::string& text) const = 0;
  // paper translation: [{"source", "target"}] of the built-in technical terms found in `source`.
  virtual Json technical_terms(const std::string& source, const Json& glossary) const = 0;
  // glossary: the configured list with the built-in terms added.
  virtual Json with_defaults(const Json& glossary) const = 0;
  // glossary: terms of `text` shielded by keep markers whose atoms are appended to `saved`.
  virtual std::string protect_terms(const std::string& text, std::vector<std::string>& saved,
                                    const Json& entries) const = 0;
  // quality: the ordinary English words left in `translation`; empty when none.
  virtual std::vector<std::string> english_residue(const std::string& protected_source,
                                                   const std::string& translation) const = 0;
  // quality: true when the text shows run-together words or encoding damage.
  virtual bool text_defects(const std::string& text) const = 0;
  // paper_text: one context field as model context.
  virtual Json for_context(const std::string& text) const = 0;
};
std::shared_ptr<const TranslationServices> default_services();

// The model object as translate() uses it.
class Model {
 public:
  virtual ~Model() = default;
  virtual const Json& cfg() const = 0;
  virtual void status(const std::string& phase, const std::string& message) = 0;
  // One text generation under the stage, kind and cap the model object uses now.
  virtual std::string generate(const Json& messages) = 0;
  virtual const TranslationServices& services() const = 0;
};

// The Chinese translation, or `text` itself when it holds no ordinary English (a heading's title,
// marked by the document context's "kind" "heading", is judged with its "#"). `retry` non-zero
// marks a repair attempt. Raises ValueError "模型改变了原 LaTeX 数学代码、定界符或公式顺序；原文与已有译文已保留",
// restore()'s errors and validate_translation()'s.
std::string translate(Model& model, std::string_view text, int retry = 0);

// `value` trimmed, without up to three enclosing Markdown code fences.
std::string unfence(std::string_view value);

}  // namespace rovuqx::prompted_rendition
