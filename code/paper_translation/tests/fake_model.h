// A scripted stand-in for the model object: instant, deterministic, and told per piece how to
// misbehave. Shared by the tests and the child process of the resume test.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/paper_translation/paper_translation.h"

namespace rovuqx::paper_translation::testing {

// A Chinese rendering that every acceptance check takes: atoms, addresses and tags stay, key
// phrases get their usual renderings, every other English word becomes Chinese.
inline std::string fake_chinese(const std::string& text) {
  static const rx::Regex tag(R"(</?[A-Za-z][^>]*>)");
  static const rx::Regex stage(R"(\b(first|second)[ -]+stage\b)", rx::IGNORECASE);
  static const rx::Regex word(R"(\b[A-Za-z]{2,}\b)");
  const auto words = [](std::string_view piece) {
    std::string out = stage.sub(piece, [](const rx::Match& m) {
      return std::string(text::lower(m.group(1)) == "first" ? "第一阶段" : "第二阶段");
    });
    return word.sub(out, [](const rx::Match& m) {
      const std::string w = text::lower(m.group());
      if (w == "fixed") return std::string("固定");
      if (w == "scenario" || w == "scenarios") return std::string("场景");
      if (w == "inner") return std::string("内层");
      if (w == "minimization") return std::string("最小化");
      if (w == "maximization") return std::string("最大化");
      return std::string("中文");
    });
  };
  // Protected spans are cut out in turn: atoms, then addresses, then tags.
  const auto keep = [](const rx::Regex& pattern, const std::string& piece,
                       const std::function<std::string(std::string_view)>& rest) {
    std::string out;
    std::size_t at = 0;
    for (const rx::Match& m : pattern.finditer(piece)) {
      out += rest(std::string_view(piece).substr(at, m.start() - at));
      out += m.group();
      at = m.end();
    }
    return out + rest(std::string_view(piece).substr(at));
  };
  return keep(ATOMS(), text, [&](std::string_view a) {
    return keep(URL(), std::string(a), [&](std::string_view b) { return keep(tag, std::string(b), words); });
  });
}

// One rule: pieces that contain `needle` get `reply(piece, n)`, n counting this rule's calls
// from 0. A reply may throw to stand for a model that rejects the piece.
struct Rule {
  std::string needle;
  std::function<std::string(const std::string& piece, int n)> reply;
  int calls = 0;
};

class ScriptedModel : public Model {
 public:
  explicit ScriptedModel(Json cfg = Json::object()) : config(std::move(cfg)) {}

  std::string translate(const std::string& text) override {
    calls.push_back(text);
    contexts.push_back(config.is_object() && config.contains("document_context") ? config["document_context"] : Json());
    for (Rule& rule : rules) {
      if (text.find(rule.needle) != std::string::npos) {
        if (on_call) on_call(text);
        return rule.reply(text, rule.calls++);
      }
    }
    if (on_call) on_call(text);
    return fake_chinese(text);
  }
  Json* cfg() override { return &config; }
  const Json* math_restore_events() const override { return events.is_null() ? nullptr : &events; }

  Json config;
  Json events;                                      // null: the model object has none
  std::vector<Rule> rules;                          // the first rule whose needle occurs in the piece applies
  std::vector<std::string> calls;                   // every piece sent, in order
  std::vector<Json> contexts;                       // document_context at each call
  std::function<void(const std::string&)> on_call;  // runs before each reply
};

}  // namespace rovuqx::paper_translation::testing
