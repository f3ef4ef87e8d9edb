// A scripted stand-in for what the translations borrow from the paper translation and the outside
// glossary, quality and paper_text modules; each operation can be replaced per test.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/rx.h"
#include "code/prompted_rendition/prompted_rendition.h"

namespace rovuqx::prompted_rendition::testing {

class FakeServices final : public TranslationServices {
 public:
  // Accepts any target that holds a Chinese character; refuses others as the paper check would.
  std::function<void(const std::string&, const std::string&, const Json&)> validate =
      [](const std::string&, const std::string& target, const Json&) {
        static const rx::Regex chinese("[\u4e00-\u9fff]");
        if (!chinese.search(target)) throw ValueError("模型返回空译文");
      };
  // Words of two or more ASCII letters.
  std::function<std::vector<std::string>(const std::string&)> ordinary_words = [](const std::string& text) {
    static const rx::Regex word("[A-Za-z]{2,}");
    return word.findall(text);
  };
  Json terms = Json::array();     // what technical_terms() finds
  Json built_in = Json::array();  // what with_defaults() adds
  std::function<std::vector<std::string>(const std::string&, const std::string&)> residue =
      [](const std::string&, const std::string&) { return std::vector<std::string>{}; };
  std::function<bool(const std::string&)> defects = [](const std::string&) { return false; };
  mutable std::vector<std::string> validated;  // every target validate_translation saw

  void validate_translation(const std::string& source, const std::string& target, const Json& glossary) const override {
    validated.push_back(target);
    validate(source, target, glossary);
  }
  std::vector<std::string> ordinary(const std::string& text) const override { return ordinary_words(text); }
  Json technical_terms(const std::string&, const Json&) const override { return terms; }
  Json with_defaults(const Json& glossary) const override {
    Json out = glossary.is_array() ? glossary : Json::array();
    for (const Json& term : built_in) out.push_back(term);
    return out;
  }
  std::string protect_terms(const std::string& text, std::vector<std::string>&, const Json&) const override {
    return text;
  }
  std::vector<std::string> english_residue(const std::string& source, const std::string& translation) const override {
    return residue(source, translation);
  }
  bool text_defects(const std::string& text) const override { return defects(text); }
  Json for_context(const std::string& text) const override { return "«" + text + "»"; }
};

}  // namespace rovuqx::prompted_rendition::testing
