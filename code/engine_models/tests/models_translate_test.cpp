/*
 * These tests follow a text segment through translation, from the shortcuts that need no model to
 * the checks on the model's answer and the repairs after a rejection. Formulas, links and similar
 * atoms are swapped for placeholders before the model sees the text and put back afterwards. The
 * text_model setting decides the route: a small model gets one short user message, a larger one a
 * system prompt as well, and an instruction model reads the LaTeX directly. A Script supplies the
 * answers in call order, and the fake services decide what the residue and defect checks report.
 */
#include <gtest/gtest.h>

#include "code/engine_models/tests/models_fixture.h"
#include "code/prompted_rendition/tests/fake_services.h"

namespace rovuqx::engine::testing {
namespace {

using prompted_rendition::testing::FakeServices;

class TranslateTest : public ModelsTest {
 protected:
  // A model object with the fake services, a recording status and `cfg`.
  std::unique_ptr<Models> models(Json cfg) {
    return std::make_unique<Models>(std::move(cfg), recorder(), ModelsOptions{.services = services_});
  }
  // Shared with the Models objects, so a test can change a hook after building one and read back
  // what was validated.
  std::shared_ptr<FakeServices> services_ = std::make_shared<FakeServices>();
};

// This model name selects the small-model route, with its single user message and no system
// prompt.
const Json kSmall = {{"text_model", "/models/Qwen3-0.6B"}};
// Put after "!" in a script, this makes the call fail with exactly this message.
constexpr const char* kLengthLimit = "模型输出达到长度上限，该区块可能截断。请缩小页范围或增加输出长度。";

TEST(TranslateHeading, AnswersKnownTitlesWithMarksAndNumbers) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  // A heading is answered only when the whole title is known. The point after "1." is dropped
  // while the one inside "2.3" stays, and case and outer blanks do not matter. A missing space
  // after #, seven # marks, a second line or an appendix without a title gives no answer, so such
  // text is left to the model.
  const Case cases[] = {
      {"## 1. Introduction", "## 1 引言"},
      {"2.3 Data Collection", "2.3 数据收集"},
      {"CONCLUSIONS", "结论"},
      {"  Abstract \n", "摘要"},
      {"# Appendix A: Proofs", "# 附录 A：证明"},
      {"Appendix C. Proofs", "附录 C.：证明"},
      {"appendix b - related work", "附录 b：相关研究"},
      {"Appendix B", std::nullopt},
      {"Appendix D: Lemmas", std::nullopt},
      {"4 Numerical Experiments.", std::nullopt},
      {"#Introduction", std::nullopt},
      {"####### Introduction", std::nullopt},
      {"Abstract\nWe study", std::nullopt},
      {"The Model", "模型"},
  };
  for (const Case& c : cases) EXPECT_EQ(translate_heading(c.text), c.expected) << c.text;
  EXPECT_EQ(HEADINGS().size(), 26u);
  EXPECT_TRUE(is_heading_key("complexity analysis"));
  // Keys are stored in lower case and the lookup does not fold case, so a caller has to do that
  // first.
  EXPECT_FALSE(is_heading_key("Introduction"));
}

TEST(Numbers, CompareValuesNotSpellings) {
  struct Case {
    const char* source;
    const char* output;
    bool same;
  };
  // Values are compared as a collection in which order is ignored but repeats count: "2 and 5"
  // equals "5 与 2", while one 7 differs from two. Digits attached to a letter, as in x2, are not
  // numbers, and a minus sign counts but a plus does not.
  const Case cases[] = {
      {"1,000 and 1.50", "1000 与 1.5", true},
      {"1e3 units", "1000 个", true},
      {"x2 and y3", "无数字", true},
      {"-3", "3", false},
      {"+3", "3", true},
      {"7", "7 与 7", false},
      {"2 and 5", "5 与 2", true},
      {"1e1000000", "1e1000000", true},
      {"1e1000000", "1e999999", false},
      {"٣ items", "3 项", true},  // Arabic-Indic digits read as their value
  };
  for (const Case& c : cases) {
    EXPECT_EQ(detail::numbers(c.source) == detail::numbers(c.output), c.same) << c.source << " / " << c.output;
  }
}

TEST_F(TranslateTest, GlossaryHeadingsAndAtomOnlySegmentsNeedNoModel) {
  Json cfg = kSmall;
  // The entry with an empty target comes first and must not get in the way of those after it.
  cfg["glossary"] = Json::array({{{"source", "Empty"}, {"target", ""}},
                                 {{"source", "Supply Chain"}, {"target", "供应链"}},
                                 {{"source", "NEWSVENDOR"}, {"target", "报童"}, {"case_sensitive", true}}});
  auto m = models(cfg);
  Script script(*m, {});
  EXPECT_EQ(m->translate("  supply chain "), "供应链");
  EXPECT_EQ(m->translate("NEWSVENDOR"), "报童");
  EXPECT_EQ(m->translate("## 1. Introduction"), "## 1 引言");
  // Formulas, a citation and a bare number leave no prose to translate, so the segment comes back
  // unchanged.
  EXPECT_EQ(m->translate("$x^2$ [3] 42 $$y$$"), "$x^2$ [3] 42 $$y$$");
  EXPECT_TRUE(script.calls.empty());
  // Without a match the segment goes on to the model, and the empty script has no answer for it.
  EXPECT_THROW(m->translate("newsvendor"), std::runtime_error) << "a case-sensitive entry does not match";
}

TEST_F(TranslateTest, TheStageFollowsTheAttemptAndAnEnteredTranslationStage) {
  auto m = models(kSmall);
  Script script(*m, {"低成本的供应链。", "低成本的供应链。", "!" + std::string(kLengthLimit)});
  m->translate("The supply chain is cheap.");
  EXPECT_EQ(script.calls[0].active_stage, "translation");
  {
    auto scope = m->using_stage("translation");
    m->translate("The supply chain is cheap.", 1);
  }
  EXPECT_EQ(script.calls[1].active_stage, "translation") << "an entered translation stage is kept";
  // There is no route here, so this write lasts beyond the call. Attempt 2 moves the next call to
  // the repair stage.
  m->edit_cfg()["document_context"] = {{"attempt", 2}};
  rovuqx::testing::expect_error<ValueError>([&] { m->translate("The supply chain is cheap."); }, kLengthLimit);
  EXPECT_EQ(script.calls[2].active_stage, "translation_repair");
  EXPECT_EQ(script.calls.size(), 3u);
  // The stage that translate entered by itself is left again even though the call threw.
  EXPECT_FALSE(m->active_stage());

  m->edit_cfg()["document_context"] = {{"attempt", "two"}};
  rovuqx::testing::expect_error<ValueError>([&] { m->translate("The supply chain is cheap."); },
                                            "document_context 的 attempt 必须是整数：two");
}

TEST_F(TranslateTest, TheSmallModelPathRejectsWithEachReason) {
  const std::string text = "The newsvendor orders 12 units when demand is low.";
  std::string twenty_words;
  // Twenty words reach the point where four Chinese characters are too few. Dropping the first
  // five characters, "word ", leaves nineteen words, and the same answer passes.
  for (int i = 0; i < 20; ++i) twenty_words += "word ";
  struct Case {
    std::string source;
    std::string output;
    std::vector<std::string> residue;
    bool defects;
    std::string message;  // empty: accepted
  };
  // Each rejected row differs from an accepted one in a single respect. The label "Lemma:" is
  // refused unless the source mentions lemmas, and "12 12" fails because the source has 12 only
  // once.
  const Case cases[] = {
      {text, "报童在需求低时订购 12 个单位。", {}, false, ""},
      {text, "```markdown\n报童在需求低时订购 12 个单位。\n```", {}, false, ""},
      {text, "Lemma: 报童在需求低时订购 12 个单位。", {}, false, "模型添加了原文没有的术语表，已拒绝替换原文。"},
      {"By the Lemmas, orders are 12.", "Lemma: 订单为 12。", {}, false, ""},
      {text, "报童在需求低时订购 12 个 units。", {"units"}, false, "译文仍有普通英文，按原文分段重译。"},
      {text, "报童在需求低时订购 12 个单位。", {}, true, "译文存在异常粘连或编码错误，已拒绝写入。"},
      {text, "报童在需求低时订购 13 个单位。", {}, false, "译文遗漏、增加或改变了原文阿拉伯数字，已拒绝替换原文。"},
      {text, "报童订购 12 12 个单位。", {}, false, "译文遗漏、增加或改变了原文阿拉伯数字，已拒绝替换原文。"},
      {twenty_words, "词语词语", {}, false, "模型未产生足够中文译文，保留英文供复核。"},
      {twenty_words.substr(5), "词语词语", {}, false, ""},  // nineteen runs
      {text, "!" + std::string(kLengthLimit), {}, false, kLengthLimit},
  };
  for (const Case& c : cases) {
    // The hooks hold c by reference, so they are set anew for each case and must not be called
    // after the loop.
    services_->residue = [&](const std::string&, const std::string&) { return c.residue; };
    services_->defects = [&](const std::string&) { return c.defects; };
    auto m = models(kSmall);
    Script script(*m, {c.output});
    if (c.message.empty()) {
      EXPECT_FALSE(m->translate(c.source).empty()) << c.output;
    } else {
      rovuqx::testing::expect_error<ValueError>([&] { m->translate(c.source); }, c.message);
    }
    EXPECT_EQ(script.calls.size(), 1u) << "a short text without atoms is not retried: " << c.output;
    // The check above does not stop the test, so this one guards the indexing that follows.
    ASSERT_FALSE(script.calls.empty());
    EXPECT_EQ(script.calls[0].messages.size(), 1u) << "the small model gets one user message";
    EXPECT_TRUE(script.user(0).starts_with("翻译成简体中文，只输出译文：\n")) << script.user(0);
  }
  EXPECT_TRUE(services_->validated.empty()) << "without atoms the paper check is not asked";
}

TEST_F(TranslateTest, TheSmallModelSeesAliasesItsSourceDoesNotUse) {
  auto m = models(kSmall);
  // The source already contains [M1] as plain text. Using that alias for the link would make the
  // two impossible to tell apart when links are put back, so the alias becomes [MM1].
  Script script(*m, {"结果见 [M1]，数据见 [MM1]。"});
  const std::string out = m->translate("Results in [M1] follow https://example.org/data today.");
  EXPECT_EQ(script.user(0), "翻译成简体中文，只输出译文：\nResults in [M1] follow [MM1] today.");
  EXPECT_EQ(out, "结果见 [M1]，数据见 https://example.org/data。");
  // The paper check receives the text after the link has been put back, not the version with
  // aliases.
  EXPECT_EQ(services_->validated, std::vector<std::string>{out}) << "with atoms the paper check decides";
}

TEST_F(TranslateTest, ARejectionWithAtomsFallsBackToFixedFormulaPositions) {
  auto m = models(kSmall);
  // The first answer loses the second formula; the prose pieces are then translated one by one.
  Script script(*m, {"设 [M1] 为成本。", "设", "为成本，", "为报童的需求。"});
  // Two formulas split the sentence into three pieces of prose, so there are 1 + 3 = 4 calls. The
  // formulas are placed by the code and cannot be lost again. Blanks around a piece are cut before
  // the model sees it and put back after, which is why a space remains before $y$.
  const std::string out = m->translate("Let $x$ be the cost and $y$ the demand of the newsvendor.");
  EXPECT_EQ(out, "设 $x$ 为成本， $y$ 为报童的需求。");
  EXPECT_EQ(m->safety_fallback_count(), 1);
  EXPECT_EQ(messages("translate"), std::vector<std::string>{"模型未完整保留公式占位符，改为固定公式位置逐段翻译"});
  ASSERT_EQ(script.calls.size(), 4u);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(script.calls[i].active_stage, "translation_repair");
  EXPECT_EQ(script.user(1), "翻译成简体中文，只输出译文：\nLet");
  EXPECT_EQ(script.user(3), "翻译成简体中文，只输出译文：\nthe demand of the newsvendor.");
}

TEST_F(TranslateTest, ARejectionWithoutAtomsRetriesInSmallerBlocks) {
  std::string paragraph;
  while (paragraph.size() < 400) paragraph += "the supply chain adapts ";
  const std::string text = paragraph + "\n\n" + paragraph;
  auto m = models(kSmall);
  Script script(*m, {"!" + std::string(kLengthLimit), "第一段的完整译文。", "第二段的完整译文。"});
  // The retry sends each paragraph by itself and joins the answers with the blank line that
  // separated them.
  EXPECT_EQ(m->translate(text), "第一段的完整译文。\n\n第二段的完整译文。");
  EXPECT_EQ(messages("translate"), std::vector<std::string>{"检测到公式占位符变化，正在缩小区块自动重试"});
  ASSERT_EQ(script.calls.size(), 3u);
  EXPECT_EQ(script.calls[1].active_stage, "translation_repair");
}

TEST_F(TranslateTest, ALargerModelRepairsEnglishResidueOnceInTheRepairStage) {
  int asked = 0;
  // The hook answers by content, so the first translation is reported and the repaired one is not.
  services_->residue = [&](const std::string&, const std::string& output) {
    ++asked;
    return output.find("robust") != std::string::npos ? std::vector<std::string>{"robust"} : std::vector<std::string>{};
  };
  auto m = models({{"text_model", ""}});
  Script script(*m, {"robust 的供应链模型。", "```md\n稳健的供应链模型。\n```"});
  EXPECT_EQ(m->translate("The robust supply chain model."), "稳健的供应链模型。");
  ASSERT_EQ(script.calls.size(), 2u);
  EXPECT_EQ(script.calls[1].options.stage, "translation_repair");
  // The repair request names the leftover words, and the user message carries both source and
  // draft so the model can correct instead of starting over.
  EXPECT_TRUE(
      script.system(1).ends_with(" 现有译文仍残留普通英文词：robust。请修正这些残留，消除重复表达，保持所有占位符、数字"
                                 "和结构。只输出完整修正版译文。"));
  EXPECT_EQ(script.user(1), "原文：\nThe robust supply chain model.\n\n现有译文：\nrobust 的供应链模型。");
  // One check for the draft and one for the repair. It is read here because the second object
  // below uses the same hook and raises the count.
  EXPECT_EQ(asked, 2);

  auto again = models({{"text_model", ""}});
  // The repair still contains "robust", and there is no second repair: the text is refused.
  Script stubborn(*again, {"robust 的模型。", "仍然 robust 的模型。"});
  rovuqx::testing::expect_error<ValueError>([&] { again->translate("The robust supply chain model."); },
                                            "译文仍残留普通英文词，已拒绝作为完整译文写入。");
}

TEST_F(TranslateTest, ALargerModelGetsTheDocumentContextWithItsFormulas) {
  auto m = models({{"text_model", ""}, {"document_context", {{"section", "引言"}, {"attempt", 0}}}});
  Script script(*m, {"成本 ROVUKEEP000000END 很低。"});
  EXPECT_EQ(m->translate("The cost $c$ is low."), "成本 $c$ 很低。");
  EXPECT_EQ(script.calls[0].messages[0]["role"], "system");
  EXPECT_EQ(script.user(0), "The cost ROVUKEEP000000END is low.");
  // The caller's context comes first in its own key order, then the formula behind each marker.
  // The model can thus understand a formula that the user message shows only as a marker.
  EXPECT_TRUE(script.system(0).ends_with(
      "\n以下仅为全文上下文，用于统一术语及理解公式，不得翻译或复制到输出；只翻译用户输入的当前译段：\n"
      R"({"section": "引言", "attempt": 0, "frozen_math": {"ROVUKEEP000000END": "$c$"}, "current_formulas": "$c$"})"))
      << script.system(0);
}

TEST_F(TranslateTest, SourceTextThatLooksLikeAKeepMarkerIsKeptAsWritten) {
  auto m = models(kSmall);
  // Both answers end up in the result, one for the prose on each side of the marker. The text is
  // split there from the start, since a real placeholder could look the same.
  Script script(*m, {"数值", "保持不变且成本很低。"});
  EXPECT_EQ(m->translate("The value ROVUKEEP000000END stays and the cost is low."),
            "数值 ROVUKEEP000000END 保持不变且成本很低。");
}

TEST_F(TranslateTest, AnEmptyTextModelIsRefusedInsteadOfLoadingTheWorkingFolder) {
  // An empty path would resolve to the current directory, so it is refused by name. No script is
  // attached, because the call must fail before a model answers.
  auto m = models({{"text_model", ""}});
  rovuqx::testing::expect_error<FileNotFoundError>([&] { m->translate("The cost is low."); },
                                                   "本地模型目录无效：未设置模型目录（text_model）");
  EXPECT_TRUE(reported_.empty()) << "no fallback was tried";
}

TEST_F(TranslateTest, TheInstructionRouteGoesThroughPromptedRendition) {
  auto m = models({{"text_model", "/models/Qwen3-4B"}});
  // The second answer brings in a formula that the source does not have, which breaks the rule
  // that LaTeX passes through unchanged.
  Script script(*m, {"低成本。", "$x$ 改了"});
  EXPECT_EQ(m->translate("The cost is low."), "低成本。");
  EXPECT_EQ(script.system(0).substr(0, prompted_rendition::PROMPT.size()), prompted_rendition::PROMPT);
  EXPECT_EQ(messages("translate"), std::vector<std::string>{"连续翻译：指令模型直接读取含 LaTeX 的 Markdown"});
  // The repair stage names no Marian model, so a rejection surfaces.
  rovuqx::testing::expect_error<ValueError>([&] { m->translate("The cost is low."); },
                                            "模型改变了原 LaTeX 数学代码、定界符或公式顺序；原文与已有译文已保留");
  // One call for each translate, so the rejected answer was not asked for again.
  EXPECT_EQ(script.calls.size(), 2u);
}

}  // namespace
}  // namespace rovuqx::engine::testing
