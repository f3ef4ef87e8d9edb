// The citation rule of the system prompt and the entries a shrinking prompt may drop. (The
// citation check itself is compared with Python in golden_test.cpp.)
#include "code/dialogue_worker/tests/fixture.h"

namespace rovuqx::dialogue_worker::testing {
namespace {

constexpr const char* kTail =
    "。用自己的话回答问题。每个依据资料作出的判断紧跟支持它的编号，不要另列编号清单。没有证据就说明，不要另造编号或链接。"
    "题名和书目信息不能证明论文的研究结论。";

Json local(const std::string& label) { return {{"label", label}}; }
Json web(const std::string& label) { return {{"label", label}, {"kind", "web"}}; }  // offered even without url

TEST(CitationInstruction, ListsTheLocalThenThePublicLabels) {
  const std::string lead = "本次可用来源编号：";
  struct Case {
    Json contexts;
    bool enabled;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Json::array({local("L1"), web("W1"), local("L2")}), true, lead + "本地文献：[L1]、[L2]；公开检索：[W1]" + kTail},
      {Json::array({web("W1"), web("W2")}), true, lead + "公开检索：[W1]、[W2]" + kTail},
      {Json::array({local("L1"), {{"label", "L2"}, {"kind", "paper"}}}), true, lead + "本地文献：[L1]、[L2]" + kTail},
      {Json::array(), true, "没有提供来源。不要编造引用编号。"},
      {Json::array({local("L1"), web("W1")}), false, "只依据给定资料回答，不显示引用编号。"},
  };
  for (const Case& c : cases) EXPECT_EQ(citation_instruction(c.contexts, c.enabled), c.expected) << c.contexts.dump();
}

// Only a repeat of an earlier entry's origin may go, unless it is quoted or cited; the positions
// come highest first.
TEST_F(TurnTest, OptionalEntriesRepeatAnOriginAndAreNeitherQuotedNorCited) {
  detail::Turn t(request_path(), nullptr, std::nullopt, nullptr, RunOptions{.clock = &clock_});
  auto of = [](const std::string& label, Json document, Json extra = Json::object()) {
    Json entry = {{"label", label}, {"document", std::move(document)}};
    entry.update(extra);
    return entry;
  };
  struct Case {
    std::string name;
    Json contexts;
    std::string answer;
    std::vector<std::size_t> optional;
  };
  const std::vector<Case> cases = {
      {"different origins",
       Json::array({of("L1", "/a.pdf"), of("L2", "/b.pdf"), of("L3", "/a.pdf", {{"attachment", "x"}}),
                    of("L4", "/a.pdf", {{"kind", "web"}})}),
       "", {}},
      {"one document, second cited", Json::array({of("L1", "/a.pdf"), of("L2", "/a.pdf"), of("L3", "/a.pdf")}),
       "见【L2】", {2}},
      {"none cited", Json::array({of("L1", "/a.pdf"), of("L2", "/a.pdf"), of("L3", "/a.pdf")}), "", {2, 1}},
      {"selected repeat", Json::array({of("L1", "/a.pdf"), of("L2", "/a.pdf", {{"selected", true}}), of("L3", "/a.pdf")}),
       "", {2}},
  };
  for (const Case& c : cases) {
    t.contexts = c.contexts;
    t.answer = c.answer;
    EXPECT_EQ(t.optional_contexts(), c.optional) << c.name;
  }
}

}  // namespace
}  // namespace rovuqx::dialogue_worker::testing
