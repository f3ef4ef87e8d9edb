// The quoted passages, the scope of a question, the evidence list with its labels and budgets, the
// page of a line and the history as the model sees it.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/testing/testing.h"
#include "base/text.h"
#include "code/dialogue_worker_evidence/dialogue_worker_evidence.h"

namespace rovuqx::dialogue_worker {
namespace {

const Json kPages = Json::array({{{"from", 0}, {"to", 3}, {"page", 1}}, {{"from", 3}, {"to", 10}, {"page", 2}}});

TEST(QuotedContexts, PlaceAQuoteByItsOnlyOccurrenceAndItsPage) {
  const std::string article = "first line\nsecond line\nthird\nfourth has the quote here\nfifth twice twice";
  struct Case {
    Json quote;
    Json line, page;  // null: absent
  };
  // An unusable line or page is treated as not given, and the search then runs as usual. Page 0
  // appears twice because a literal 0 is stored as a signed JSON number and a parsed 0 as an
  // unsigned one; both must be ignored. The soft-hyphen case searches for "the-quote", while the
  // article has a space there.
  const Case cases[] = {
      {{{"text", "the quote"}}, 3, 2},                                 // once: line of the occurrence, page by span
      {{{"text", "twice"}}, nullptr, nullptr},                         // twice: not placed
      {{{"text", "nowhere"}}, nullptr, nullptr},                       // absent: not placed
      {{{"text", "the\u00adquote"}}, nullptr, nullptr},                // a soft hyphen is "-", not a space
      {{{"text", "second"}, {"line", 0}}, 0, 1},                       // line 0 is taken
      {{{"text", "second"}, {"line", true}}, 1, 1},                    // a bool is no line: found by search
      {{{"text", "second"}, {"line", 2.0}}, 1, 1},                     // nor a float
      {{{"text", "second"}, {"line", -1}}, 1, 1},                      // nor a negative
      {{{"text", "second"}, {"page", 0}}, 1, 1},                       // page 0 is ignored
      {json::parse(R"({"text": "second", "page": 0})"), 1, 1},          // also as a parsed file holds it
      {{{"text", "second"}, {"page", 7}}, nullptr, 7},                 // a given page stops the search
      {{{"text", "second"}, {"document", "other.pdf"}}, nullptr, nullptr},  // another document is not searched
  };
  for (const Case& c : cases) {
    const Json job = {{"document", "paper.pdf"}, {"article", article}, {"pages", kPages}, {"quotes", Json::array({c.quote})}};
    // at() throws when the quote gave no entry, so an empty list cannot pass as an entry whose
    // line and page are both null.
    const Json entry = quoted_contexts(job).at(0);
    // An absent key and a null one compare alike here; the test of a span without a page tells
    // them apart with contains().
    EXPECT_EQ(json::get(entry, "line"), c.line) << c.quote;
    EXPECT_EQ(json::get(entry, "page"), c.page) << c.quote;
    // A quote that could not be placed still counts as the user's selection; only its line and
    // page are missing.
    EXPECT_EQ(entry["selected"], true);
  }
}

TEST(QuotedContexts, SoftHyphensOnEitherSideMatchAPlainHyphen) {
  // The soft hyphen is in the article here and in the quote below. Filler lines come first so that
  // the expected line is never 0, which an unset number could also give.
  const Json job = {{"article", "a\nwell\u00adknown result"}, {"quotes", Json::array({{{"text", "well-known"}}})}};
  EXPECT_EQ(quoted_contexts(job)[0]["line"], 1);
  const Json reverse = {{"article", "a\nb\nwell-known result"}, {"quotes", Json::array({{{"text", "well\u00adknown"}}})}};
  EXPECT_EQ(quoted_contexts(reverse)[0]["line"], 2);
}

TEST(QuotedContexts, IgnoreBlankQuotesAndFallBackToTheSelection) {
  // None of the three quotes is usable: a bare string, a blank text and a number as text. They are
  // skipped without an error, which leaves the list empty and brings in the selection.
  const Json job = {{"document", "d"},
                    {"selection", "  the selection \n"},
                    {"quotes", Json::array({"text", {{"text", "   "}}, {{"text", 5}}})}};
  const Json quoted = quoted_contexts(job);
  ASSERT_EQ(quoted.size(), 1u);
  // Whole-object equality also fixes what is left out: no line or page is added, and the excerpt
  // keeps its outer whitespace although blankness is judged without it.
  EXPECT_EQ(quoted[0], (Json{{"selected", true}, {"document", "d"}, {"excerpt", "  the selection \n"}}));
  EXPECT_TRUE(quoted_contexts(Json{{"selection", " \n"}}).empty());
  // A selection of the wrong type is refused with an error, unlike a quote with a wrong text,
  // which is passed over.
  rovuqx::testing::expect_error<ValueError>([] { quoted_contexts(Json{{"selection", 3}}); }, "选区格式无效：应为文本");
}

TEST(QuotedContexts, ASpanWithoutAPageLeavesThePassageWithoutOne) {
  const Json job = {{"article", "a\nquote"},
                    {"pages", Json::array({{{"from", 0}, {"to", 5}}, {{"from", 0}, {"to", 5}, {"page", 3}}})},
                    {"quotes", Json::array({{{"text", "quote"}}})}};
  const Json entry = quoted_contexts(job)[0];
  EXPECT_EQ(entry["line"], 1);
  // The key itself must be missing; a null page would fail here.
  EXPECT_FALSE(entry.contains("page"));
}

TEST(PageFor, FindsTheFirstSpanHoldingTheLine) {
  const Json spans = Json::array({{{"from", "0"}, {"to", "2"}, {"page", 4}}, {{"from", 2}, {"to", 5}}, {{"to", 9}, {"page", 6}}});
  EXPECT_EQ(page_for(1, spans), 4);         // numeric strings are converted
  EXPECT_EQ(page_for(3, spans), nullptr);   // the first holding span has no page
  EXPECT_EQ(page_for(7, spans), 6);         // from defaults to 0
  EXPECT_EQ(page_for(9, spans), nullptr);   // on no span
  EXPECT_EQ(page_for(0, Json()), nullptr);
  // A bound that cannot be converted stops the lookup with an error naming the field and its
  // value; it is not skipped like a span that does not hold the line.
  rovuqx::testing::expect_error<ValueError>([] { page_for(0, Json::array({{{"from", "x"}, {"to", 3}}})); },
                                            "页面范围无效：from 不是数字（x）");
}

TEST(SelectionScope, FollowsTheQuestion) {
  // The pairs show which wish wins when a question holds several: explaining beats translating,
  // and a mention of the full text beats explaining. A question with no known wish gets "context",
  // the widest scope.
  const std::pair<const char*, const char*> cases[] = {
      {"翻译这段", "translation"}, {"翻译这段并解释", "passage"}, {"这段话什么意思", "passage"},
      {"结合全文解释这段", "context"}, {"今天天气好", "context"},   {"please translate", "translation"},
      {"explain", "passage"},           {"帮我查找相关文献", "context"},  // an explicit lookup is about the context
  };
  for (const auto& [question, scope] : cases) EXPECT_EQ(selection_scope(question), scope) << question;
}

TEST(Focused, OnlyForQuotedPassagesWithoutDocumentsOrAttachments) {
  const Json one = Json::array({{{"excerpt", "q"}}});
  EXPECT_TRUE(focused(Json::object(), one, "translation"));
  // An empty documents list counts as no documents, so a job that always carries the key can still
  // be focused.
  EXPECT_TRUE(focused(Json{{"documents", Json::array()}}, one, "passage"));
  EXPECT_FALSE(focused(Json::object(), one, "context"));
  EXPECT_FALSE(focused(Json::object(), Json::array(), "passage"));
  EXPECT_FALSE(focused(Json{{"documents", Json::array({{{"text", "x"}}})}}, one, "passage"));
  EXPECT_FALSE(focused(Json{{"attachments", Json::array({{{"id", "a"}}})}}, one, "passage"));
}

// Paragraphs of the paper: each mentions "method" once, so they rank in text order.
std::string paper(int paragraphs) {
  std::vector<std::string> parts;
  for (int i = 0; i < paragraphs; ++i) parts.push_back("method paragraph " + std::to_string(i));
  return text::join(parts, "\n\n");
}

TEST(Contexts, LabelQuotesPaperDocumentsAndAttachmentsInListOrder) {
  Json job = {{"question", "method"},
              {"document", "paper.pdf"},
              {"article", paper(5)},
              {"quotes", Json::array({{{"text", "first quote"}, {"page", 9}}, {{"text", "second quote"}, {"page", 9}}})},
              {"documents", Json::array({{{"text", "method doc a\n\nmethod doc b"}, {"document", "other.pdf"},
                                          {"pages", Json::array({{{"from", 0}, {"to", 1}, {"page", 3}}})}}})},
              {"attachments", Json::array({{{"id", "k1"}, {"name", "scan.png"}, {"page", 2}}, {{"id", "k2"}}})}};
  // Both hooks write to one list, so the order of status reports and reads can be checked, not
  // just their number.
  std::vector<std::string> calls;
  EvidenceHooks hooks;
  hooks.update = [&](const std::string& phase, const std::string& message, const Json&) { calls.push_back(phase + " " + message); };
  hooks.read_attachment = [&](const Json& id) {
    calls.push_back("read " + id.get<std::string>());
    return "method in attachment " + id.get<std::string>();
  };
  const Json selected = quoted_contexts(job);
  const Json found = contexts(job, selected, false, 4096, hooks);

  std::vector<std::string> labels, kinds;
  for (const Json& e : found) labels.push_back(e["label"]);
  // 2 quotes, 5 paper paragraphs, 2 document paragraphs and 2 attachments make 11. The labels
  // therefore run L1 to L2, L3 to L7, L8 to L9 and L10 to L11, and the indexes below are one less
  // than the label.
  ASSERT_EQ(found.size(), 11u);
  EXPECT_EQ(labels.front(), "L1");
  EXPECT_EQ(labels.back(), "L11");
  EXPECT_EQ(found[1]["excerpt"], "second quote");
  EXPECT_EQ(found[2], (Json{{"label", "L3"}, {"line", 0}, {"excerpt", "method paragraph 0"}, {"document", "paper.pdf"}, {"page", nullptr}}));
  // Lines start again at 0 in each document, and the page comes from that document's own spans.
  EXPECT_EQ(found[7], (Json{{"label", "L8"}, {"line", 0}, {"excerpt", "method doc a"}, {"document", "other.pdf"}, {"page", 3}}));
  // An attachment passage carries the job's document name and takes its page from the attachment's
  // record, not from the spans of the paper.
  EXPECT_EQ(found[9], (Json{{"label", "L10"}, {"line", 0}, {"excerpt", "method in attachment k1"}, {"document", "paper.pdf"},
                            {"attachment", "k1"}, {"name", "scan.png"}, {"page", 2}}));
  // An attachment without a name is called "附件" in the evidence but "图片" in the status message
  // checked below.
  EXPECT_EQ(found[10]["name"], "附件");
  EXPECT_EQ(found[10]["page"], nullptr);
  // Each attachment is announced before it is read, so the status already names the one in work
  // while a slow read runs.
  EXPECT_EQ(calls, (std::vector<std::string>{"ocr 识别附件：scan.png", "read k1", "ocr 识别附件：图片", "read k2"}));
}

TEST(Contexts, AFocusedTurnKeepsItsQuotesAlone) {
  const Json job = {{"question", "翻译这段"}, {"article", paper(4)}, {"quotes", Json::array({{{"text", "q"}}})}};
  // The caller passes the focused flag; with it set, none of the 4 paper paragraphs joins the
  // quote.
  const Json found = contexts(job, quoted_contexts(job), true, 4096, {});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["label"], "L1");
}

TEST(Contexts, QuotedStretchesOfTheSameDocumentAndPageAreReplaced) {
  const std::string article = "method alpha QUOTED omega\n\nQUOTED\n\nmethod far\u00adaway text";
  const Json pages = Json::array({{{"from", 0}, {"to", 3}, {"page", 1}}, {{"from", 3}, {"to", 9}, {"page", 2}}});
  struct Case {
    Json quote;
    std::vector<std::string> excerpts;  // of the paper passages kept, in rank order
  };
  // In the last case "far-away" has 8 characters on both sides, but the soft hyphen takes two
  // bytes in UTF-8 and "-" one. Byte offsets found in the hyphenated form would cut the original
  // one byte short.
  const Case cases[] = {
      // Same page: the equal paragraph is dropped, the longer one keeps its text around the marker.
      {{{"text", "QUOTED"}, {"page", 1}}, {"method alpha 〔见本轮选区〕 omega", "method far\u00adaway text"}},
      // Another page: left unchanged.
      {{{"text", "QUOTED"}, {"page", 2}}, {"method alpha QUOTED omega", "method far\u00adaway text", "QUOTED"}},
      // Another document: left unchanged.
      {{{"text", "QUOTED"}, {"page", 1}, {"document", "b.pdf"}}, {"method alpha QUOTED omega", "method far\u00adaway text", "QUOTED"}},
      // A soft hyphen in the passage is matched by "-" and replaced by character positions.
      {{{"text", "far-away"}, {"page", 2}}, {"method alpha QUOTED omega", "method 〔见本轮选区〕 text", "QUOTED"}},
  };
  for (const Case& c : cases) {
    const Json job = {{"question", "method"}, {"document", "a.pdf"}, {"article", article}, {"pages", pages},
                      {"quotes", Json::array({c.quote})}};
    const Json found = contexts(job, quoted_contexts(job), false, 4096, {});
    std::vector<std::string> excerpts;
    // Index 0 is the quote itself; the paper's passages follow it.
    for (std::size_t i = 1; i < found.size(); ++i) excerpts.push_back(found[i]["excerpt"]);
    EXPECT_EQ(excerpts, c.excerpts) << c.quote;
  }
}

TEST(Contexts, BudgetsAndLimitsBoundEachSource) {
  // Characters of the passages from one source: the attachment's, or the document's own.
  auto total = [](const Json& found, std::string_view key, const Json& value) {
    std::size_t n = 0;
    for (const Json& e : found) {
      // Attachment passages also bear the name of the job's document, so they must be left out
      // when a document is counted, or the paper's total would include theirs.
      if (json::get(e, key) == value && (key == "attachment" || !e.contains("attachment"))) n += text::length(e["excerpt"].get<std::string>());
    }
    return n;
  };
  std::string article;
  // 12 paragraphs of 2400 characters make 28800, more than either paper budget checked below, so
  // the budget and not the text sets the total.
  for (int i = 0; i < 12; ++i) article += std::string(i ? "\n\n" : "") + std::string(2400, 'p');
  Json documents = Json::array();
  for (int i = 0; i < 10; ++i) documents.push_back({{"text", std::string(3000, 'd')}, {"document", "doc" + std::to_string(i)}});
  Json attachments = Json::array();
  for (int i = 0; i < 10; ++i) attachments.push_back({{"id", "a" + std::to_string(i)}});
  const Json job = {{"question", "q"}, {"document", "paper"}, {"article", article}, {"documents", documents}, {"attachments", attachments}};
  int reads = 0;
  EvidenceHooks hooks;
  hooks.read_attachment = [&](const Json&) {
    ++reads;
    return std::string(5000, 'x');
  };
  // min(2 × 1000, 14000) and min(2 × 9000, 14000).
  EXPECT_EQ(total(contexts(job, Json::array(), false, 1000, hooks), "document", "paper"), 2000u);
  const Json wide = contexts(job, Json::array(), false, 9000, hooks);
  // Five whole paragraphs take 12000 characters and the sixth is cut to the remaining 2000.
  EXPECT_EQ(total(wide, "document", "paper"), 14000u);
  EXPECT_EQ(total(wide, "document", "doc7"), 2400u);  // one paragraph, its 2400-character cap under the 2500 budget
  EXPECT_EQ(total(wide, "document", "doc8"), 0u);     // the ninth document is not read
  EXPECT_EQ(total(wide, "attachment", "a7"), 2400u);
  EXPECT_EQ(total(wide, "attachment", "a8"), 0u);
  // Two contexts() calls read 8 attachments each; the last two of the ten are not even read.
  EXPECT_EQ(reads, 16);

  // Only the first 200000 characters of an attachment are searched, as of a document.
  const Json one = {{"question", "needle"}, {"attachments", Json::array({{{"id", "big"}}})},
                    {"documents", Json::array({{{"text", std::string(200000, 'y') + "\n\nneedle"}}})}};
  // The needle starts past character 200000 in both texts. It is the only paragraph holding the
  // question's term, so it would rank high if the text were not cut before the search.
  hooks.read_attachment = [](const Json&) { return std::string(200000, 'z') + "\n\nneedle"; };
  for (const Json& e : contexts(one, Json::array(), false, 9000, hooks)) EXPECT_NE(e["excerpt"], "needle");
}

TEST(PlanningContexts, TheSelectionHeadsThePaperAndEachDocumentGetsAThousand) {
  const Json job = {{"question", "method"},
                    {"article", "intro\n\nthe selected method"},
                    {"selection", "selected method"},
                    {"documents", Json::array({{{"text", std::string(1500, 'd')}}, {{"text", 7}}})}};
  const Json found = planning_contexts(job);
  // The paragraph the selection starts is left out; a document without text gives nothing.
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0], (Json{{"label", "L3"}, {"excerpt", "selected method"}, {"selected", true}, {"line", 2}}));
  EXPECT_EQ(found[1]["label"], "L1");
  // The document's single paragraph of 1500 characters is cut to its share of 1000.
  EXPECT_EQ(text::length(found[2]["excerpt"].get<std::string>()), 1000u);
  EXPECT_FALSE(found[2].contains("document"));
}

TEST(History, UserMessagesCarryTheirQuotesAndOtherRolesAreLeftOut) {
  // The first message has a CRLF and two quotes, the assistant's has a selection that must not be
  // added, and the system message must vanish.
  const Json job = {{"history", Json::array({
                        {{"role", "user"}, {"content", "Q1\r\nmore"}, {"quotes", Json::array({{{"text", "A"}}, {{"text", "B"}}})}},
                        {{"role", "assistant"}, {"content", "answer"}, {"selection", "ignored"}},
                        {{"role", "user"}, {"content", "Q2"}, {"selection", "S"}},
                        {{"role", "user"}, {"content", "Q3"}},
                        {{"role", "system"}, {"content", "x"}},
                    })}};
  // Quotes are joined by a blank line under one heading, a lone selection gets the same heading,
  // and a message with neither gets none. The CRLF comes out as a plain newline.
  EXPECT_EQ(history_messages(job, false), Json::array({
                                              {{"role", "user"}, {"content", "Q1\nmore\n\n该轮引用的选区原文：\nA\n\nB"}},
                                              {{"role", "assistant"}, {"content", "answer"}},
                                              {{"role", "user"}, {"content", "Q2\n\n该轮引用的选区原文：\nS"}},
                                              {{"role", "user"}, {"content", "Q3"}},
                                          }));
  // With the flag set, the earlier turns are withheld altogether.
  EXPECT_TRUE(history_messages(job, true).empty());
}

}  // namespace
}  // namespace rovuqx::dialogue_worker
