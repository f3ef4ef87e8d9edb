// The saved and archived message forms, the evidence rules and the public-source test.
#include <gtest/gtest.h>

#include "base/testing/testing.h"
#include "code/dialogue_vault/dialogue_vault.h"

namespace rovuqx::dialogue_vault {
namespace {

using rovuqx::testing::expect_error;

// Builds a row whose default label and type fit an English Wikipedia link, so a test can spoil a
// single field and know which rule refused it. The title is fixed because the acceptance table
// does not vary it.
Json web(const std::string& url, const std::string& type = "Wikipedia", const std::string& label = "W1") {
  return {{"kind", "web"}, {"label", label}, {"url", url}, {"source_type", type}, {"title", "t"}};
}

// Each row differs from an accepted link in one respect where possible, so a wrong verdict points
// at one rule: label form, scheme, port, user information, stray characters, length, or the host
// list of the named service.
TEST(PublicSource, KeepsOnlyStrictHttpsLinksToTheHostsOfItsService) {
  struct Case {
    Json row;
    bool kept;
  };
  const std::string w = "https://en.wikipedia.org/wiki/X";
  const Case cases[] = {
      {web(w), true},
      {web(w, "Wikipedia", "W9999"), true},
      {web(w, "Wikipedia", "W0"), false},
      {web(w, "Wikipedia", "W01"), false},
      {web(w, "Wikipedia", "W10000"), false},
      {web(w, "Wikipedia", "w1"), false},
      {web(w, "Wikipedia", "L1"), false},
      {web("http://en.wikipedia.org/wiki/X"), false},
      {web("ftp://en.wikipedia.org/wiki/X"), false},
      {web("https://en.wikipedia.org:443/wiki/X"), true},
      {web("https://en.wikipedia.org:000443/wiki/X"), true},
      {web("https://en.wikipedia.org:/wiki/X"), true},
      {web("https://en.wikipedia.org:8443/wiki/X"), false},
      {web("https://en.wikipedia.org:44x/wiki/X"), false},
      {web("https://en.wikipedia.org:99999/wiki/X"), false},
      {web("https://user@en.wikipedia.org/wiki/X"), false},
      {web("https://user:pw@en.wikipedia.org/wiki/X"), false},
      {web("https://:pw@en.wikipedia.org/wiki/X"), false},
      {web("https://en.wikipedia.org/wiki\\X"), false},
      {web("https://en.wikipedia.org/wiki/X Y"), false},
      {web("https://en.wikipedia.org/wiki/X\tY"), false},
      {web("https://en.wikipedia.org/" + std::string(4097 - 25, 'a')), false},
      {web("https://en.wikipedia.org/" + std::string(4096 - 25, 'a')), true},
      {web("https://EN.Wikipedia.ORG/wiki/X"), true},
      {web("https://zh.wikipedia.org/wiki/X"), true},
      {web("https://de.wikipedia.org/wiki/X"), false},
      {web("https://m.en.wikipedia.org/wiki/X"), false},
      {web("https://en.wikipedia.org/wiki/X", "Crossref"), false},
      {web("https://doi.org/10.1/x", "Crossref"), true},
      {web("https://openalex.org/W1", "Crossref"), false},
      {web("https://openalex.org/W1", "OpenAlex"), true},
      {web("https://doi.org/10.1/x", "OpenAlex"), true},
      {web("https://doi.org/10.1/x", "Scholar"), false},
      {web("https://doi.org/10.1/x", ""), false},
      {web("https://[::1]/x"), false},
      {web("https://[::1/x"), false},
      {Json{{"label", "W1"}, {"url", w}, {"source_type", "Wikipedia"}}, false},  // kind is not "web"
      {Json::array(), false},
  };
  // A non-fatal check lets the loop go on after a mismatch, and the dumped row tells which case
  // failed.
  for (const Case& c : cases) {
    EXPECT_EQ(source(c.row).has_value(), c.kept) << json::dumps(c.row);
  }
}

// The result is built field by field rather than copied: unknown keys such as "extra" vanish, an
// empty "published" is left out, and long texts are cut instead of causing a refusal.
TEST(PublicSource, IsRebuiltFromItsCappedFieldsInOrder) {
  Json row = web("https://doi.org/x", "Crossref", "W12");
  row["excerpt"] = std::string(6000, 'e');
  row["title"] = std::string(600, 't');
  row["language"] = "en";
  row["extra"] = "dropped";
  row["published"] = "";
  row["exact_entry"] = true;
  const Json kept = *source(row);
  // The keys are gathered in iteration order, so the comparison pins order as well as presence.
  // The input had "excerpt" set before "language", yet the result lists "language" first, which
  // shows the order comes from the rebuild.
  std::vector<std::string> keys;
  for (const auto& item : kept.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"label", "kind", "source_type", "language", "title", "url", "excerpt", "exact_entry"}));
  EXPECT_EQ(kept["excerpt"].get<std::string>().size(), 5000u);
  EXPECT_EQ(kept["title"].get<std::string>().size(), 500u);
  // Only the boolean true keeps this flag. A number 1 or the text "true" drops the flag but not
  // the source, which is why the result can still be dereferenced here.
  for (const Json& flag : {Json(1), Json("true")}) {
    row["exact_entry"] = flag;
    EXPECT_FALSE(source(row)->contains("exact_entry"));
  }
}

TEST(SavedMessage, KeepsTheFieldsOfItsRoleCappedAndInOrder) {
  Json sources = Json::array();
  sources.push_back(web("https://en.wikipedia.org/a", "Wikipedia", "W1"));
  sources.push_back(web("https://en.wikipedia.org/b", "Wikipedia", "W2"));
  // Three sources go in and two come out: W3 has its own label but repeats W1's link, so
  // duplicates are recognised by link, not by label.
  sources.push_back(web("https://en.wikipedia.org/a", "Wikipedia", "W3"));  // the first one's link again
  // The odd values exercise conversion: the number 12 as content becomes the text "12", 12.7
  // output tokens are cut to 12, and a query of 300 characters is shortened to 220.
  const Json assistant = {
      {"role", "assistant"}, {"content", 12},          {"output_tokens", 12.7},   {"partial", true},
      {"search_state", "found"}, {"search_query", std::string(300, 'q')},     {"search_sources", sources},
      {"search_notice", "n"},    {"selection", "s"},    {"document_refs", Json::array({{{"document", "d"}}})},
      {"reply_mode", "search-only"}, {"web_notice", "x"}, {"thinking_text", "想"}, {"context_stats", {{"tokens", 3}}},
  };
  const Json saved = *saved_message(assistant);
  // The selection, document_refs and web_notice given above are missing from this list, because an
  // assistant message does not keep them.
  std::vector<std::string> keys;
  for (const auto& item : saved.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"role", "content", "reply_mode", "partial", "search_state", "search_query",
                                            "search_sources", "search_notice", "context_stats", "thinking_text",
                                            "output_tokens"}));
  EXPECT_EQ(saved["content"], "12");
  EXPECT_EQ(saved["search_query"].get<std::string>().size(), 220u);
  EXPECT_EQ(saved["search_sources"].size(), 2u);
  EXPECT_EQ(saved["output_tokens"], 12);

  // The mirror case: a user message loses search_state, search_query and partial but keeps its
  // selection, attachments and document_refs. The token text "12" is read as a number, the
  // attachment id 1 becomes "1" and its absent kind becomes "". Of the three document_refs, the
  // one without a document and the bare 3 are skipped silently.
  const Json user = {{"role", "user"},         {"content", "问"},       {"reply_mode", "search-only"},
                     {"search_state", "found"}, {"search_query", "q"},    {"partial", true},
                     {"selection", "选中"},      {"output_tokens", "12"}, {"output_tokens_extra", 1},
                     {"attachments", Json::array({{{"id", 1}, {"name", "a.png"}}})},
                     {"document_refs", Json::array({{{"document", "d"}, {"name", "n"}}, {{"name", "no document"}}, 3})}};
  const Json u = *saved_message(user);
  EXPECT_EQ(u, (Json{{"role", "user"}, {"content", "问"}, {"reply_mode", "search-only"},
                     {"attachments", Json::array({{{"id", "1"}, {"name", "a.png"}, {"kind", ""}}})},
                     {"selection", "选中"},
                     {"document_refs", Json::array({{{"name", "n"}, {"document", "d"}}})},
                     {"output_tokens", 12}}));
  // An unknown role yields no value, whereas malformed data raises. Null output tokens count as
  // absent, but a text that is no number is an error, as are an attachments value that is no list
  // and an attachment that is no record.
  EXPECT_FALSE(saved_message(Json{{"role", "system"}, {"content", "x"}}).has_value());
  EXPECT_FALSE(saved_message(Json{{"role", "user"}, {"output_tokens", nullptr}})->contains("output_tokens"));
  EXPECT_THROW(saved_message(Json::array()), ValueError);
  EXPECT_THROW(saved_message(Json{{"role", "user"}, {"output_tokens", "many"}}), ValueError);
  EXPECT_THROW(saved_message(Json{{"role", "user"}, {"attachments", "a"}}), ValueError);
  EXPECT_THROW(saved_message(Json{{"role", "user"}, {"attachments", Json::array({1})}}), ValueError);
}

// These fields are shortened where over-long message content would raise an error, so 100050
// characters become 100000 here without a failure.
TEST(SavedMessage, CapsTheSelectionQuotesAndContextStatistics) {
  const std::string huge(100050, 's');
  Json quotes = Json::array();
  // Both limits apply to the quotes at once: 40 entries are reduced to 30, and the text inside an
  // entry is cut to the message limit too.
  for (int i = 0; i < 40; ++i) quotes.push_back({{"text", huge}});
  Json stats = Json::object();
  // Statistics of this size are left out whole; a partly cut object would give misleading figures.
  for (int i = 0; i < 1000; ++i) stats["k" + std::to_string(i)] = i;
  const Json saved = *saved_message(Json{{"role", "user"}, {"selection", huge}, {"quotes", quotes}, {"context_stats", stats}});
  EXPECT_EQ(saved["selection"].get<std::string>().size(), MAX_MESSAGE_CHARS);
  EXPECT_EQ(saved["quotes"].size(), 30u);
  EXPECT_EQ(saved["quotes"][0]["text"].get<std::string>().size(), MAX_MESSAGE_CHARS);
  EXPECT_FALSE(saved.contains("context_stats"));
}

TEST(Evidence, LocalEntriesAreRebuiltAndPublicOnesTestedAgain) {
  Json rows = Json::array({
      {{"label", "L1"}, {"excerpt", "e"}, {"page", 0}, {"line", 0}, {"selected", 1}, {"extra", "x"}},
      {{"label", "L2"}, {"page", -3}, {"line", -1}},
      {{"label", "L3"}, {"page", "4"}, {"line", true}},
      {{"label", "L4"}, {"line", 2.5}, {"document", "d"}, {"name", ""}},
      {{"label", "L5"}, {"url", "https://example.com/x"}},  // a local entry with a link is a public one
      web("https://de.wikipedia.org/x", "Wikipedia", "W7"),
      "not a record",
      {{"label", "W2 no kind"}},
  });
  const Json saved = contexts(rows);
  EXPECT_EQ(saved, (Json::array({
                       {{"label", "L1"}, {"excerpt", "e"}, {"line", 0}, {"selected", true}},
                       {{"label", "L2"}, {"excerpt", ""}, {"page", 1}},
                       {{"label", "L3"}, {"excerpt", ""}, {"page", 4}},
                       {{"label", "L4"}, {"excerpt", ""}, {"document", "d"}},
                   })));
  // The archive form drops the same rows but hands a surviving local row back untouched, so L1
  // still has its page 0 and its "extra" key.
  const Json archived = contexts(rows, true);
  ASSERT_EQ(archived.size(), 4u);
  EXPECT_EQ(archived[0], rows[0]);
  // A page that cannot be read as a number fails the whole call; the row is not merely skipped.
  EXPECT_THROW(contexts(Json::array({{{"label", "L"}, {"page", "x"}}})), ValueError);

  Json many = Json::array();
  for (int i = 0; i < 40; ++i) many.push_back({{"label", "L" + std::to_string(i)}});
  EXPECT_EQ(contexts(many).size(), 30u);
  Json sources = Json::array();
  // The links all differ and the labels W1 to W40 are valid, so neither duplicate removal nor
  // refusal can shrink the list, and the result of 30 is due to the cap alone.
  for (int i = 1; i <= 40; ++i) sources.push_back(web("https://en.wikipedia.org/" + std::to_string(i), "Wikipedia", "W" + std::to_string(i)));
  EXPECT_EQ(research_fields(Json{{"role", "assistant"}, {"search_sources", sources}})["search_sources"].size(), 30u);
}

TEST(ArchivedMessages, KeepStoredKeysAndTestThePublicFieldsAgain) {
  // Stored keys such as "custom", and even the non-boolean partial "yes", pass through unchanged.
  // Only the public-lookup parts are checked again: the unknown search_state, the link to a host
  // outside the lists and the user's search_query are removed. The system message and the bare 7
  // are skipped without an error.
  const Json stored = Json::array({
      {{"role", "assistant"}, {"content", "a"}, {"custom", {1, 2}}, {"partial", "yes"}, {"search_state", "bogus"},
       {"search_notice", "n"}, {"contexts", Json::array({{{"label", "L1"}, {"any", 1}}, web("https://evil.example/x")})}},
      {{"role", "user"}, {"content", "q"}, {"search_query", "dropped"}, {"reply_mode", "search-only"}},
      {{"role", "system"}},
      7,
  });
  const Json out = archived_messages(stored);
  EXPECT_EQ(out, (Json::array({
                     {{"role", "assistant"}, {"content", "a"}, {"custom", {1, 2}}, {"partial", "yes"},
                      {"search_notice", "n"}, {"contexts", Json::array({{{"label", "L1"}, {"any", 1}}})}},
                     {{"role", "user"}, {"content", "q"}, {"reply_mode", "search-only"}},
                 })));
  expect_error<ValueError>([] { archived_messages(Json::object()); }, "对话记录格式无效或过长");
}

TEST(QuestionQuotes, KeepQuotedTextsWithTheirPlace) {
  const Json rows = Json::array({
      {{"text", "引文"}, {"document", "d"}, {"kind", "pdf"}, {"page", 0}, {"line", 0}},
      {{"text", "  \n"}},
      {{"text", "m"}, {"kind", "html"}, {"page", 2}, {"line", true}},
      {{"text", 5}},
      "x",
      {{"text", " t "}, {"page", 2.0}, {"line", 3}},
  });
  EXPECT_EQ(question_quotes(rows), (Json::array({
                                       {{"text", "引文"}, {"document", "d"}, {"kind", "pdf"}, {"line", 0}},
                                       {{"text", "m"}, {"document", ""}, {"page", 2}},
                                       {{"text", " t "}, {"document", ""}, {"line", 3}},
                                   })));
  // A single quote record outside a list gives an empty list instead of an error, even though the
  // record itself would be valid.
  EXPECT_EQ(question_quotes(Json{{"text", "a"}}), Json::array());
}

}  // namespace
}  // namespace rovuqx::dialogue_vault
