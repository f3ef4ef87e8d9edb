/*
 * Runs translate() and unfence() on scripted replies, so no real model is needed. Two model
 * doubles hand out their answers in order and record each request, which lets a test check both
 * the prompt sent and the number of calls. ScriptedModel joins the script to FakeServices, to look
 * at prompt building, the mathematics check and the restoring of markers on their own. LinkedModel
 * uses default_services() instead, so its tables also depend on the real acceptance check and its
 * exact messages.
 */
#include "code/prompted_rendition/prompted_rendition.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/rx.h"
#include "code/prompted_rendition/tests/fake_services.h"

namespace rovuqx::prompted_rendition {
namespace {

using testing::FakeServices;

// A model object that answers from a script and records what it was asked.
class ScriptedModel final : public Model {
 public:
  // Without answers, a generation call throws, so such a model also proves that translate()
  // returned early.
  explicit ScriptedModel(Json cfg, std::vector<std::string> answers = {})
      : cfg_(std::move(cfg)), answers_(std::move(answers)) {}
  const Json& cfg() const override { return cfg_; }
  void status(const std::string& phase, const std::string& message) override {
    reports.push_back(phase + " " + message);
  }
  std::string generate(const Json& messages) override {
    // Recorded before the check below, so even a call without an answer is counted. The first call
    // makes the size 1 and takes answer 0.
    asked.push_back(messages);
    // A plain runtime_error is not caught by the handlers for ValueError in these tests, so one
    // call too many cannot pass for a refused reply.
    if (asked.size() > answers_.size()) throw std::runtime_error("no scripted answer");
    return answers_[asked.size() - 1];
  }
  const TranslationServices& services() const override { return services_; }

  // Public so that a test can replace a single operation before it calls translate().
  FakeServices services_;
  std::vector<Json> asked;
  std::vector<std::string> reports;

 private:
  Json cfg_;
  std::vector<std::string> answers_;
};

// The checked at() raises an exception when the model was never asked, instead of reading past the
// end of the list.
std::string system_prompt(const ScriptedModel& model) { return model.asked.at(0)[0]["content"].get<std::string>(); }
// Relies on translate() starting the system message with PROMPT unchanged and only appending to
// it.
std::string add_ons(const ScriptedModel& model) { return system_prompt(model).substr(PROMPT.size()); }

TEST(DefaultServices, ShieldTheBuiltInTermsAndCleanContextFields) {
  const auto services = default_services();
  // A null glossary is the case of a task without its own terms; the built-in ones must still come
  // back.
  const Json terms = services->with_defaults(nullptr);
  EXPECT_TRUE(std::any_of(terms.begin(), terms.end(), [](const Json& t) { return t["source"] == "chance constraint"; }))
      << terms;
  std::vector<std::string> saved;
  EXPECT_EQ(services->protect_terms("A chance constraint binds.", saved, terms), "A ROVUKEEP000000END binds.");
  // The saved atom is the Chinese target, not the English source, so restoring the marker puts the
  // finished term into the translation.
  EXPECT_EQ(saved, std::vector<std::string>{"机会约束"});
  // CR LF becomes a single line feed and the control byte disappears, while the space after it
  // stays.
  EXPECT_EQ(services->for_context("line one\r\nline\x01 two"), "line one\nline two");
}

TEST(Unfence, RemovesUpToThreeEnclosingFences) {
  struct Case {
    const char* reply;
    const char* expected;
  };
  // Each pass removes the outermost pair. With four nested fences, three passes leave the
  // innermost one in place. A fence with words before and after it does not span the whole reply,
  // so it is content and stays.
  const Case cases[] = {
      {"```markdown\n译文\n```", "译文"},
      {"  ```md\n译文\n```  ", "译文"},
      {"```\n译文\n```", "译文"},
      {"```\n```md\n```markdown\n译文\n```\n```\n```", "译文"},
      {"```\n```\n```\n```\n译文\n```\n```\n```\n```", "```\n译文\n```"},
      {"前言 ```\n代码\n``` 后记", "前言 ```\n代码\n``` 后记"},
  };
  for (const Case& c : cases) EXPECT_EQ(unfence(c.reply), c.expected) << c.reply;
}

TEST(PromptedTranslate, SendsTheUnitWithOnlyOpaqueAtomsProtected) {
  // The reply is fenced and carries both the marker and the formula, so this one call passes
  // through unwrapping, the mathematics check, restoring and validation.
  ScriptedModel model(Json::object(), {"```markdown\n见 ROVUKEEP000000END，其中 $x_1$ 为正。\n```"});
  const std::string out = translate(model, "See ![fig](a.png), where $x_1$ is positive.");
  EXPECT_EQ(out, "见 ![fig](a.png)，其中 $x_1$ 为正。");
  ASSERT_EQ(model.asked.size(), 1u);
  const Json& messages = model.asked[0];
  ASSERT_EQ(messages.size(), 2u);
  // "role" comes first only because the Json type keeps insertion order; sorted keys would put
  // "content" in front.
  EXPECT_EQ(messages[0].begin().key(), "role");
  EXPECT_EQ(messages[0]["role"], "system");
  // The image became marker 0, while the formula stays readable for the model.
  EXPECT_EQ(messages[1], (Json{{"role", "user"}, {"content", "See ROVUKEEP000000END, where $x_1$ is positive."}}));
  EXPECT_EQ(system_prompt(model), PROMPT) << "no glossary, no terms, no context: no add-ons";
  EXPECT_EQ(model.reports, std::vector<std::string>{"translate 连续翻译：指令模型直接读取含 LaTeX 的 Markdown"});
  // The validator sees the text after the image is back, not the reply with its marker.
  EXPECT_EQ(model.services_.validated, std::vector<std::string>{out});
}

TEST(PromptedTranslate, TextWithoutOrdinaryEnglishComesBackUntouched) {
  ScriptedModel model(Json::object());
  // No ordinary words means nothing to translate, so translate() returns before it reports a
  // status or asks the model.
  model.services_.ordinary_words = [](const std::string&) { return std::vector<std::string>{}; };
  EXPECT_EQ(translate(model, "Jan Holm<sup>a</sup>"), "Jan Holm<sup>a</sup>");
  EXPECT_TRUE(model.asked.empty());
  EXPECT_TRUE(model.reports.empty());
}

TEST(PromptedTranslate, RefusesChangedMathAndLostMarkers) {
  struct Case {
    const char* source;
    const char* reply;
    const char* message;  // empty: accepted
  };
  // The cases follow the order of the checks. The formulas are compared as lists of exact strings:
  // $x_{1}$ differs from $x_1$ although both look the same in print, a swapped order differs, and
  // so does a formula where the source had none. A lost marker passes that check and fails in the
  // restoring step. The last reply passes both and is refused by the fake validator, as it holds
  // no Chinese character.
  const Case cases[] = {
      {"Let $x_1$ and $y$ hold.", "令 $x_{1}$ 与 $y$ 成立。",
       "模型改变了原 LaTeX 数学代码、定界符或公式顺序；原文与已有译文已保留"},
      {"Let $x$ and $y$ hold.", "令 $y$ 与 $x$ 成立。",
       "模型改变了原 LaTeX 数学代码、定界符或公式顺序；原文与已有译文已保留"},
      {"The cost is low.", "成本 $c$ 很低。", "模型改变了原 LaTeX 数学代码、定界符或公式顺序；原文与已有译文已保留"},
      {"The cost is low.", "成本很低。", ""},
      {"See ![fig](a.png) now.", "现在见图。", "翻译中的公式／图片占位符丢失或重复，已拒绝覆盖原文。"},
      {"The cost is low.", "the cost is low", "模型返回空译文"},
  };
  for (const Case& c : cases) {
    ScriptedModel model(Json::object(), {c.reply});
    if (*c.message) {
      try {
        translate(model, c.source);
        // Reached only when translate() did not throw, which is the failure in this branch.
        ADD_FAILURE() << "accepted " << c.reply;
      } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), c.message) << c.reply;
      }
    } else {
      EXPECT_EQ(translate(model, c.source), c.reply);
    }
  }
}

TEST(PromptedTranslate, NamesGlossaryTermsFoundLiterallyWithoutLetterCase) {
  // Entries with a missing or empty source are skipped, since an empty pattern would match any
  // text. "C++ (x)" and "a\Eb" hold characters that mean something in a pattern and must match
  // literally. The first of them is found as "c++ (X)" even though its entry asks for case
  // sensitivity.
  Json cfg = {{"glossary", Json::array({{{"source", "KKT"}, {"target", "KKT 条件"}},
                                        {{"target", "无来源"}},
                                        {{"source", ""}, {"target", "空"}},
                                        {{"source", "C++ (x)"}, {"target", "加加"}, {"case_sensitive", true}},
                                        {{"source", "a\\Eb"}, {"target", "斜杠"}},
                                        {{"source", "absent"}, {"target", "缺"}}})}};
  ScriptedModel model(cfg, {"满足 kkt 条件。"});
  // The same term in another letter case, to show that the two lists are joined without removing
  // duplicates.
  model.services_.terms = Json::array({{{"source", "kkt"}, {"target", "KKT 条件"}}});
  translate(model, "The kkt system of c++ (X) and a\\Eb holds.");
  EXPECT_EQ(add_ons(model), "\n本段术语：KKT=KKT 条件；C++ (x)=加加；a\\Eb=斜杠；kkt=KKT 条件")
      << "glossary matches first, then every technical term, not merged";
}

TEST(PromptedTranslate, ContextRepairHintsAndTheRepairAddOnExcludeEachOther) {
  struct Case {
    Json context;
    int retry;
    std::string add_ons;
    std::string report;
  };
  // Any retry other than 0 adds this sentence, and it comes last, after a hint for the repair
  // reason.
  const std::string repair = "\n本次重新对照原英文处理。不要省略句子，不要添加术语表。";
  // The context block needs a context that is not empty, retry 0 and no repair reason. An unknown
  // field alone still brings the block, with "{}" in it, and an empty previous_source is dropped.
  // Hints are tried in order and only the first match is used, so the reason naming both numbers
  // and terms gets the number hint. The status depends on retry alone: a repair reason with retry
  // 0 still reports a normal translation.
  const Case cases[] = {
      {{{"section", "Intro"}, {"previous_source", ""}, {"next_source", "Next."}, {"index", 3}},
       0,
       "\n以下是参考上下文，不得复制为译文；只翻译用户消息中的当前译段：\n{\"section\": \"«Intro»\", \"next_source\": "
       "\"«Next.»\"}",
       "连续翻译：指令模型直接读取含 LaTeX 的 Markdown"},
      {{{"index", 3}},
       0,
       "\n以下是参考上下文，不得复制为译文；只翻译用户消息中的当前译段：\n{}",
       "连续翻译：指令模型直接读取含 LaTeX 的 Markdown"},
      {{{"section", "Intro"}, {"repair", "译文遗漏数字"}},
       1,
       "\n逐一核对当前原文中的每个数值，不得漏译、增添或改变数值。" + repair,
       "译文修复：重新对照含 LaTeX 的原文"},
      {{{"repair", "数字与术语都错"}},
       1,
       "\n逐一核对当前原文中的每个数值，不得漏译、增添或改变数值。" + repair,
       "译文修复：重新对照含 LaTeX 的原文"},
      {{{"repair", "限定对象缺失"}},
       0,
       "\n核对当前段的关键术语及所限定的对象，确保都译出。",
       "连续翻译：指令模型直接读取含 LaTeX 的 Markdown"},
      {{{"repair", "重复译出"}}, 1, "\n按原句译出每个意思一次。" + repair, "译文修复：重新对照含 LaTeX 的原文"},
      {{{"section", "Intro"}}, 2, repair, "译文修复：重新对照含 LaTeX 的原文"},
      {Json::object(), 0, "", "连续翻译：指令模型直接读取含 LaTeX 的 Markdown"},
  };
  for (const Case& c : cases) {
    ScriptedModel model({{"document_context", c.context}}, {"成本很低。"});
    translate(model, "The cost is low.", c.retry);
    EXPECT_EQ(add_ons(model), c.add_ons) << c.context << " retry " << c.retry;
    EXPECT_EQ(model.reports, std::vector<std::string>{"translate " + c.report}) << c.context;
  }
}

// The instruction route as the job runs it: a scripted reply checked by the linked services (the
// paper translation's acceptance check with the quality module's residue judgement).
class LinkedModel final : public Model {
 public:
  LinkedModel(Json cfg, std::vector<std::string> answers) : cfg_(std::move(cfg)), answers_(std::move(answers)) {}
  const Json& cfg() const override { return cfg_; }
  void status(const std::string&, const std::string&) override {}
  std::string generate(const Json& messages) override {
    asked.push_back(messages);
    if (asked.size() > answers_.size()) throw std::runtime_error("no scripted answer");
    return answers_[asked.size() - 1];
  }
  const TranslationServices& services() const override { return *services_; }
  std::vector<Json> asked;

 private:
  Json cfg_;
  std::vector<std::string> answers_;
  std::shared_ptr<const TranslationServices> services_ = default_services();
};

// The reason translate() refuses `reply` for `source`; empty when it accepts it. Bracketed
// citation numbers reach the model as keep markers, so a reply writes them as "[n]" and they are
// turned into the markers of their order here.
std::string verdict(const std::string& source, std::string reply) {
  // Matches numbers in brackets only, so names and years of a citation stay as written in the
  // reply.
  static const rx::Regex citation(R"(\[\d+\])");
  int marker = 0;
  // Markers are numbered from 0 in the order of the reply, so "[3]" as the first citation becomes
  // ROVUKEEP000000END, with five zeros of padding before the digit. This fits the source only
  // while the reply keeps its citations in the same order.
  const std::string sent = citation.sub(reply, [&](const rx::Match&) {
    std::string digits = std::to_string(marker++);
    return "ROVUKEEP" + std::string(6 - digits.size(), '0') + digits + "END";
  });
  LinkedModel model(Json::object(), {sent});
  try {
    const std::string out = translate(model, source);
    // After restoring, the output has to equal the reply as the table writes it, so a citation
    // that came back in another place shows up as a change.
    return out == reply ? "" : "changed: " + out;
  } catch (const ValueError& error) {
    return error.what();
  }
}

// The English left in these replies is names, citations, method terms, units and notation. A check
// that became stricter about leftover words would refuse correct translations here.
TEST(PromptedTranslateChecks, AcceptWhatATranslationKeepsOnPurpose) {
  const struct {
    const char* source;
    const char* reply;
  } cases[] = {
      {"Smith et al. [3] proposed a new clustering method.", "Smith et al. [3] 提出了一种新的聚类方法。"},
      {"As Smith et al., 2020 showed, the bound is tight.", "正如 Smith et al., 2020 所示，该界是紧的。"},
      {"Smith and Lee [4], Wang and Li [5] and Chen and Zhao [6] studied the same problem.",
       "Smith and Lee [4]、Wang and Li [5] 与 Chen and Zhao [6] 研究了同一问题。"},
      {"This result is due to de Finetti.", "该结果归功于 de Finetti。"},
      {"We cluster the points with k-means before training.", "训练前我们用 k-means 对这些点聚类。"},
      {"The top-1 accuracy reaches 76% on the test set.", "测试集上的 top-1 准确率达到 76%。"},
      {"The logits pass through a softmax layer.", "logits 经过 softmax 层。"},
      {"Results are reported as mean ± std over five runs.", "结果以 mean ± std 表示，共运行五次。"},
      {"Each step takes 3 ms on a GPU with 24 GB of memory.", "在显存为 24 GB 的 GPU 上每步耗时 3 ms。"},
      {"The activation is max(0, x) for every input.", "对每个输入，激活为 max(0, x)。"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.source, c.reply), "") << c.reply;
}

// The counterpart of the table above: names and terms such as k-means may stay, but ordinary words
// beside them are refused. Most rows list the leftover words in their order. The last two give
// other reasons, an untranslated opening and too little Chinese.
TEST(PromptedTranslateChecks, StillRefuseEnglishLeftInPlaceOfChinese) {
  const struct {
    const char* source;
    const char* reply;
    const char* reason;
  } cases[] = {
      {"Smith et al. [3] proposed a new clustering method.", "Smith et al. [3] proposed a new clustering method，效果很好。",
       "译文仍有未翻译的普通英文词：proposed, new, clustering, method"},
      {"We cluster the points with k-means before training.", "在训练之前，我们用 k-means cluster the points。",
       "译文仍有未翻译的普通英文词：cluster, the, points"},
      {"Supply chains react slowly to demand.", "供应链对需求 react 缓慢。", "译文仍有未翻译的普通英文词：react"},
      {"We study the retailer. It orders stock early.", "我们研究零售商。It orders stock early.",
       "译文仍有未翻译的普通英文词：orders, stock, early"},
      {"Smith and Lee [4] showed that the cost falls.", "Smith and Lee [4] 由此证明了 the cost falls。",
       "译文仍有未翻译的普通英文词：the, cost, falls"},
      {"Results are reported as mean ± std over five runs.", "结果以 mean ± std 表示 over five runs。",
       "译文仍有未翻译的普通英文词：over, five, runs"},
      {"We study the cost of the retailer.", "We 研究零售商的成本。", "译文段首仍保留未翻译的英文句子"},
      {"The cost of the retailer is high.", "The cost of the retailer is high.", "译文中文覆盖不足，可能遗漏正文或未翻译"},
  };
  // Compares the whole message, so the listed words and their order are part of what is fixed
  // here.
  for (const auto& c : cases) EXPECT_EQ(verdict(c.source, c.reply), c.reason) << c.reply;
}

TEST(PromptedTranslateChecks, AHeadingTitleOfCapitalisedWordsReachesTheModel) {
  // Alone, the title reads as a list of names and needs no model; as the title of a heading unit
  // it is asked for once and must come back in Chinese.
  LinkedModel alone(Json::object(), {});
  EXPECT_EQ(translate(alone, "Generative Adversarial Networks"), "Generative Adversarial Networks");
  EXPECT_TRUE(alone.asked.empty());

  // The kind "heading" makes translate() judge the title with "# " in front, which turns the same
  // words from names into text to translate.
  LinkedModel titled({{"document_context", {{"section", "Generative Adversarial Networks"}, {"kind", "heading"}}}},
                     {"生成对抗网络"});
  EXPECT_EQ(translate(titled, "Generative Adversarial Networks"), "生成对抗网络");
  ASSERT_EQ(titled.asked.size(), 1u);
  // The "#" serves only that judgement; the model receives the bare title.
  EXPECT_EQ(titled.asked[0][1]["content"], "Generative Adversarial Networks");

  LinkedModel acronym({{"document_context", {{"kind", "heading"}}}}, {});
  EXPECT_EQ(translate(acronym, "KKT"), "KKT") << "a title without any word to translate stays as it is";
  EXPECT_TRUE(acronym.asked.empty());
}

}  // namespace
}  // namespace rovuqx::prompted_rendition
