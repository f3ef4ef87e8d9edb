// What the translations borrow from other modules, reached from this file alone.
#include "base/errors.h"
#include "code/paper_translation_units/paper_translation_units.h"
#include "code/prompted_rendition/prompted_rendition.h"
#include "platform/outside/glossary/glossary.h"
#include "platform/outside/paper_text/paper_text.h"
#include "platform/outside/quality/quality.h"

namespace rovuqx::prompted_rendition {

namespace {

// Forwards each operation to the module that owns it. It holds no data and its methods are const,
// so one instance can serve all callers.
class LinkedServices final : public TranslationServices {
 public:
  void validate_translation(const std::string& source, const std::string& target, const Json& glossary) const override {
    paper_translation::validate_translation(source, target, glossary);
  }
  std::vector<std::string> ordinary(const std::string& text) const override {
    return paper_translation::ordinary(text);
  }
  Json technical_terms(const std::string& source, const Json& glossary) const override {
    return paper_translation::technical_terms(source, glossary);
  }
  // A task without a glossary has none of its own terms, only the built-in ones.
  Json with_defaults(const Json& glossary) const override {
    return glossary::with_defaults(glossary.is_null() ? Json::array() : glossary);
  }
  // The list belongs to the caller and is filled along with the returned text. Both have to be
  // kept together, since the markers in the text stand for its entries.
  std::string protect_terms(const std::string& text, std::vector<std::string>& saved,
                            const Json& entries) const override {
    return glossary::protect_terms(text, saved, entries);
  }
  std::vector<std::string> english_residue(const std::string& protected_source,
                                           const std::string& translation) const override {
    return quality::english_residue(protected_source, translation);
  }
  // The quality module returns a collection of findings; the interface asks only whether there is
  // at least one.
  bool text_defects(const std::string& text) const override { return !quality::text_defects(text).empty(); }
  Json for_context(const std::string& text) const override { return paper_text::for_context(text); }
};

}  // namespace

std::shared_ptr<const TranslationServices> default_services() {
  // Built on the first call, which C++ guarantees to happen once even when threads race. Later
  // calls share the same object, and a caller's pointer keeps it alive.
  static const auto services = std::make_shared<const LinkedServices>();
  return services;
}

}  // namespace rovuqx::prompted_rendition
