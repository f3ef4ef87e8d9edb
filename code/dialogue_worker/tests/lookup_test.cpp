// The public lookup inside whole turns, against loopback fakes of the lookup services: the
// lookup states, the replies that need no model, the lookup the answer model plans, the found
// sources among the local evidence, and the checks of the final answer.
#include <cstdlib>

#include "base/testing/rx_golden.h"
#include "code/dialogue_worker/tests/fixture.h"
#include "code/dialogue_lookup/dialogue_lookup.h"
#include "code/remote_models/remote_models.h"
#include "code/remote_models/tests/fake_provider.h"
#include "platform/server/testing/fake_service.h"
#include "platform/settings/settings.h"

namespace rovuqx::dialogue_worker::testing {
namespace {

using namespace std::chrono_literals;
using Handler = server::testing::FakeService::Handler;

constexpr const char* kNoSources =
    "本次未取得可核查的公开来源，无法据此列出或概括资料。可以重试、修改检索词，或关闭联网后仅询问当前文献。";
constexpr const char* kUnmarked = "\n\n模型未标注可核查的公开来源编号；请对照本次检索资料核验。";

// The four lookup services on one loopback server, each under a path of its own.
class FakeServices : public server::testing::FakeService {
 public:
  net_lookup::Options options() const {
    net_lookup::Options o;
    o.endpoints = {origin() + "/crossref", origin() + "/openalex", origin() + "/wiki-en", origin() + "/wiki-zh"};
    o.timeout = 2000ms;
    return o;
  }
};

Handler answer(const Json& body, int status = 200) {
  return [body, status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(json::dumps(body), "application/json");
  };
}

// A Crossref answer with one work per title, DOI 10.1000/<n>.
Json crossref(const std::vector<std::string>& titles) {
  Json items = Json::array();
  for (std::size_t i = 0; i < titles.size(); ++i) {
    items.push_back({{"DOI", "10.1000/" + std::to_string(i + 1)}, {"title", Json::array({titles[i]})}});
  }
  return {{"status", "ok"}, {"message", {{"items", items}}}};
}
const Json kNoWorks = Json{{"results", Json::array()}};

// An encyclopedia answer with the pages in search order.
Json wiki(const std::vector<std::pair<std::string, std::string>>& pages) {
  Json list = Json::array();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    list.push_back({{"pageid", i + 1}, {"ns", 0}, {"title", pages[i].first}, {"index", i + 1}, {"extract", pages[i].second}});
  }
  return {{"query", {{"pages", list}}}};
}

class LookupTurn : public TurnTest {
 protected:
  // A new job folder for the next turn; the records are that turn's alone.
  void next_job() {
    folder_ = root_ / "chat" / ("job-" + std::to_string(++jobs_));
    fs::create_directories(folder_);
    records_.clear();
  }
  RunOptions lookup_options(Script& script) {
    RunOptions o = options(script);
    o.lookup = fake_->options();
    return o;
  }
  // One whole turn in a new job folder; its final record.
  Json turn(const Json& request, Script& script) {
    next_job();
    write_request(request);
    run(request_path(), nullptr, std::nullopt, nullptr, lookup_options(script));
    return final_record();
  }
  std::vector<std::string> search_states() const {
    std::vector<std::string> out;
    for (const Json& record : records()) {
      const std::string value = json::string_or_empty(record, "search_state");
      if (!value.empty() && (out.empty() || out.back() != value)) out.push_back(value);
    }
    return out;
  }
  // The records' messages in phase "search", repeats dropped.
  std::vector<std::string> search_messages() const {
    std::vector<std::string> out;
    for (const Json& record : records()) {
      if (json::get(record, "phase") != "search") continue;
      const std::string message = json::string_or_empty(record, "message");
      if (out.empty() || out.back() != message) out.push_back(message);
    }
    return out;
  }

  std::unique_ptr<FakeServices> fake_ = std::make_unique<FakeServices>();
  int jobs_ = 0;
};

TEST(LookupGolden, ThePatternsMatchAsPythonsDo) {
  rovuqx::testing::expect_golden_patterns(detail::lookup_patterns(),
                                          rovuqx::testing::golden("code/dialogue_worker/tests/golden/lookup.json"));
}

// The explicit modes look up first and reply without a model when the lookup leaves nothing for
// a model to do: a listing, or the fixed text when nothing was found.
TEST_F(LookupTurn, ExplicitModesReportEachLookupStateAndReplyWithoutAModel) {
  const std::string metadata = "图神经网络剪枝 只列出标题和DOI";
  struct Case {
    const char* name;
    std::string question;
    Json crossref;  // null: status 500
    Json openalex;
    std::vector<std::string> states;
    std::string answer;  // "@notice" stands for the record's search_notice
    std::size_t requests;
    std::string query = "图神经网络剪枝 标题和 DOI";  // a search request is looked up by the topic it names
  };
  const std::vector<Case> cases = {
      // A public title enters the answer as inert Markdown.
      {"found", metadata, crossref({"Graph Pruning", "Pruning <b>GNNs</b> *fast*"}), kNoWorks, {"searching", "found"},
       "Graph Pruning · https://doi.org/10.1000/1 [W1]\n\nPruning GNNs \\*fast\\* · https://doi.org/10.1000/2 [W2]", 2},
      {"every provider failed", metadata, nullptr, nullptr, {"searching", "unavailable"},
       std::string(kNoSources) + "\n\n检索状态：@notice。", 2},
      {"one provider failed, the other found nothing", metadata, crossref({}), nullptr, {"searching", "empty"},
       std::string(kNoSources) + "\n\n检索状态：未检索到与主题匹配的公开资料。", 2},
      // A query with a private path never leaves the machine.
      {"private query", "查找 C:\\Users\\me\\草稿.docx 相关的论文", crossref({"Leaked"}), kNoWorks, {"needs_topic"},
       std::string(kNoSources) + "\n\n检索状态：请补充要检索的题名或关键词。", 0},
      // A natural question, sentence punctuation and all, is looked up by its topic.
      {"natural question", "我在读一篇关于图神经网络的论文。请帮我找相关文献", crossref({}), kNoWorks, {"searching", "empty"},
       std::string(kNoSources) + "\n\n检索状态：未检索到与主题匹配的公开资料。", 2, "我在读 图神经网络"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_ = std::make_unique<FakeServices>();
    fake_->get("/crossref/works", c.crossref.is_null() ? answer(Json::object(), 500) : answer(c.crossref));
    fake_->get("/openalex/works", c.openalex.is_null() ? answer(Json::object(), 500) : answer(c.openalex));
    Script script;
    const Json last = turn({{"question", c.question}, {"settings", {{"net_lookup", "literature"}}}}, script);

    EXPECT_EQ(last["state"], "completed") << last.dump();
    EXPECT_EQ(last["message"], "公开资料检索完成");
    EXPECT_EQ(last["phase"], "search");
    EXPECT_EQ(last["streaming"], false);
    std::string expected = c.answer;
    if (const auto at = expected.find("@notice"); at != std::string::npos) {
      const std::string notice = json::string_or_empty(last, "search_notice");
      EXPECT_EQ(notice.rfind("公开资料服务暂时无法访问：Crossref：", 0), 0u) << notice;
      expected.replace(at, 7, notice);
    }
    EXPECT_EQ(last["answer"], expected);
    EXPECT_EQ(search_states(), c.states);
    EXPECT_EQ(last["contexts"], last["search_sources"]);
    EXPECT_EQ(fake_->seen().size(), c.requests);
    EXPECT_EQ(terminal_records(), 1u);
    EXPECT_EQ(script.made, 0u);
    EXPECT_FALSE(fs::exists(lock_file()));
    if (c.requests > 0) {
      EXPECT_EQ(last["search_query"], c.query);
      EXPECT_EQ(search_messages().front(), "正在检索：" + c.query);
    } else {
      EXPECT_FALSE(json::has(last, "search_query"));
    }
  }
}


TEST_F(LookupTurn, ADefinitionIsAnsweredWithTheExactEntrysFirstSentence) {
  fake_->get("/wiki-zh/w/api.php", answer(wiki({{"纳什均衡点", "另一个页面。"},
                                                {"纳什均衡", "纳什均衡是博弈论中的一个解概念。它以约翰·纳什命名。"}})));
  fake_->get("/wiki-en/w/api.php", answer(Json::object()));
  for (const bool citations : {true, false}) {
    SCOPED_TRACE(citations);
    Script script;
    const Json last = turn({{"question", "什么是纳什均衡？"},
                            {"settings", {{"net_lookup", "reference"}, {"show_citations", citations}}}},
                           script);
    EXPECT_EQ(last["state"], "completed");
    EXPECT_EQ(last["message"], "已取得对应词条");
    EXPECT_EQ(last["answer"], std::string("纳什均衡（公开资料摘录）：纳什均衡是博弈论中的一个解概念。") + (citations ? " [W2]" : ""));
    ASSERT_EQ(last["contexts"].size(), 1u);
    EXPECT_EQ(last["contexts"][0]["title"], "纳什均衡");
    EXPECT_EQ(last["contexts"][0]["url"], "https://zh.wikipedia.org/wiki/%E7%BA%B3%E4%BB%80%E5%9D%87%E8%A1%A1");
    EXPECT_EQ(last["search_query"], "纳什均衡");
    EXPECT_EQ(search_states(), (std::vector<std::string>{"searching", "found"}));
    EXPECT_EQ(script.made, 0u);
  }
}

// Nothing found, a question about the local material, and material to answer from: the model
// answers from it alone, and says so.
TEST_F(LookupTurn, WithNothingFoundAQuestionAboutThePaperIsAnsweredFromItAlone) {
  fake_->get("/crossref/works", answer(crossref({})));
  fake_->get("/openalex/works", answer(kNoWorks));
  const fs::path model = local_model();
  const std::string question = "这篇文章的方法是什么";
  const Json settings = {{"net_lookup", "literature"}};
  Script script{.chunks = {"方法是剪枝。"}};
  const Json last = turn({{"question", question}, {"model", model.string()}, {"settings", settings},
                          {"article", "# Graph Pruning\n\nThe method prunes edges of the graph."}},
                         script);
  const std::string notice = "未检索到与主题匹配的公开资料；未取得可核查的公开资料，以下仅依据本地材料";
  EXPECT_EQ(last["state"], "completed") << last.dump();
  EXPECT_EQ(last["answer"], "方法是剪枝。\n\n检索状态：" + notice + "。");
  EXPECT_EQ(last["web_notice"], notice);
  EXPECT_EQ(last["search_notice"], "未检索到与主题匹配的公开资料");
  EXPECT_EQ(last["search_state"], "empty");
  ASSERT_EQ(script.prompts.size(), 1u);
  EXPECT_NE(script.prompts[0][0]["content"].get<std::string>().find("检索状态：" + notice + "。"), std::string::npos);

  // Without the material the same question gets the fixed reply.
  const Json bare = turn({{"question", question}, {"model", model.string()}, {"settings", settings}}, script);
  EXPECT_EQ(bare["answer"], std::string(kNoSources) + "\n\n检索状态：未检索到与主题匹配的公开资料。");
  EXPECT_EQ(script.made, 1u);
}

// Found sources and local passages take turns in the evidence, and the lookup checks the answer.
TEST_F(LookupTurn, SourcesInterleaveWithLocalPassagesAndTheAnswerIsChecked) {
  fake_->get("/crossref/works", answer(crossref({"Graph Pruning", "Pruning GNNs"})));
  fake_->get("/openalex/works", answer(kNoWorks));
  const fs::path model = local_model();
  Json documents = Json::array();
  for (const char* name : {"a.pdf", "b.pdf", "c.pdf"}) {
    documents.push_back({{"document", name}, {"text", std::string("Graph pruning removes edges, as ") + name + " shows."}});
  }
  struct Case {
    std::string answer;
    bool citations;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"抱歉，我无法联网。", true, "本轮检索已取得 2 条公开资料。模型未能据此完成分析，可打开下方来源核对。"},
      {"  作为语言模型，我不能访问外部网站。", false, "本轮检索已取得 2 条公开资料。模型未能据此完成分析，可打开下方来源核对。"},
      {"剪枝去掉边 [W2]。", true, "剪枝去掉边 [W2]。"},
      {"剪枝去掉边。", true, std::string("剪枝去掉边。") + kUnmarked},
      {"剪枝去掉边。", false, "剪枝去掉边。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    Script script{.chunks = {c.answer}};
    const Json last = turn({{"question", "graph pruning 的研究进展"}, {"model", model.string()}, {"documents", documents},
                            {"settings", {{"net_lookup", "literature"}, {"show_citations", c.citations}}}},
                           script);
    EXPECT_EQ(last["state"], "completed") << last.dump();
    EXPECT_EQ(last["answer"], c.shown);
    std::vector<std::string> labels;
    for (const Json& entry : last["contexts"]) labels.push_back(entry["label"]);
    EXPECT_EQ(labels, (std::vector<std::string>{"W1", "L1", "W2", "L2", "L3"}));
    EXPECT_EQ(last["contexts"][2]["title"], "Pruning GNNs");
    EXPECT_EQ(last["contexts"][3]["document"], "b.pdf");
  }
}

// The open paper found again is dropped, and the rest renumbered.
TEST_F(LookupTurn, TheOpenPaperIsDroppedFromTheSourcesAndTheRestRenumbered) {
  fake_->get("/crossref/works", answer(crossref({"Other Work", "A Study of Graph Pruning Methods", "Third Work"})));
  fake_->get("/openalex/works", answer(kNoWorks));
  Script script;
  const Json last = turn({{"question", "图神经网络剪枝的相关论文 只列出标题和DOI"},
                          {"article", "# A Study of Graph Pruning Methods\n\nAbstract\n\nWe prune.\n"},
                          {"settings", {{"net_lookup", "literature"}}}},
                         script);
  EXPECT_EQ(last["answer"], "Other Work · https://doi.org/10.1000/1 [W1]\n\nThird Work · https://doi.org/10.1000/3 [W2]");
  EXPECT_EQ(search_messages(), (std::vector<std::string>{"正在检索：图神经网络剪枝 标题和 DOI",
                                                         "已找到 2 条公开来源", "公开资料检索完成"}));
}

// A question that asks for the found sources alone is served from the lookup, planned without a model.
TEST_F(LookupTurn, AResultsOnlyQuestionIsAnsweredWithTheSourcesAlone) {
  fake_->get("/crossref/works", answer(crossref({"One", "Two"})));
  fake_->get("/openalex/works", answer(Json::parse(R"({"results": [{"id": "https://openalex.org/W9", "display_name": "Three"}]})")));
  Script script;
  const Json settings = {{"net_lookup", "auto"}};
  const Json last = turn({{"question", "检索图神经网络剪枝的论文，只给出链接"}, {"settings", settings}}, script);
  EXPECT_EQ(last["state"], "completed") << last.dump();
  EXPECT_EQ(last["message"], "检索完成");
  EXPECT_EQ(last["answer"], "找到 3 条公开资料。");
  EXPECT_EQ(last["reply_mode"], "search-only");
  EXPECT_EQ(last["contexts"].size(), 3u);
  EXPECT_EQ(last["search_query"], "图神经网络剪枝");
  EXPECT_EQ(search_states(), (std::vector<std::string>{"searching", "found"}));

  // No topic to be had: the fixed request for one, and nothing sent.
  const std::size_t sent = fake_->seen().size();
  const Json none = turn({{"question", "检索相关论文，只给出链接"}, {"settings", settings}}, script);
  EXPECT_EQ(none["state"], "completed");
  EXPECT_EQ(none["answer"], "请输入要查的论文题名、关键词或 DOI，再试一次。");
  EXPECT_EQ(none["message"], "请输入要查的论文题名、关键词或 DOI，再试一次。");
  EXPECT_EQ(none["search_state"], "needs_topic");
  EXPECT_EQ(none["reply_mode"], "search-only");
  EXPECT_EQ(none["contexts"], Json::array());
  EXPECT_EQ(fake_->seen().size(), sent);

  // Nothing found: the lookup's notice is the answer.
  fake_ = std::make_unique<FakeServices>();
  fake_->get("/crossref/works", answer(crossref({})));
  fake_->get("/openalex/works", answer(kNoWorks));
  const Json empty = turn({{"question", "检索图神经网络剪枝的论文，只给出链接"}, {"settings", settings}}, script);
  EXPECT_EQ(empty["answer"], "未检索到与主题匹配的公开资料");
  EXPECT_EQ(empty["message"], "未检索到与主题匹配的公开资料");
  EXPECT_EQ(empty["search_state"], "empty");
  EXPECT_EQ(script.made, 0u);
  EXPECT_FALSE(fs::exists(lock_file()));
}

// In the automatic mode the answer model decides, with no thinking budget, and answers after.
TEST_F(LookupTurn, TheAnswerModelPlansTheLookupInTheAutomaticMode) {
  fake_->get("/crossref/works", answer(crossref({"Graph Pruning", "Pruning GNNs"})));
  const fs::path model = local_model();
  struct Case {
    const char* decision;
    std::vector<std::string> states;
    std::string answer;
    std::size_t requests;
    std::string query = "图神经网络剪枝 标题和 DOI";  // a search request is looked up by the topic it names
  };
  const std::vector<Case> cases = {
      {R"({"search":true,"query":"graph pruning","sources":["crossref"]})", {"searching", "found"}, "结论 [W1]。", 1},
      // Without sources the model's W1 names nothing that was in its prompt.
      {R"({"search":false})", {"skipped"}, "结论 （未核实的引文）。", 0},
      {"不是 JSON", {"needs_topic"}, "结论 （未核实的引文）。\n\n检索状态：未能确定检索主题，可输入更具体的题名或关键词。", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decision);
    fake_ = std::make_unique<FakeServices>();
    fake_->get("/crossref/works", answer(crossref({"Graph Pruning", "Pruning GNNs"})));
    Script script{.chunks = {"结论 [W1]。"}};
    script.on_call = [&script, &c] { script.text = script.prompts.size() == 1 ? c.decision : ""; };
    const Json last = turn({{"question", "graph pruning 的研究进展"}, {"model", model.string()},
                            {"article", "Graph pruning removes edges of the graph."}, {"settings", {{"net_lookup", "auto"}}}},
                           script);
    EXPECT_EQ(last["state"], "completed") << last.dump();
    EXPECT_EQ(last["answer"], c.answer);
    EXPECT_EQ(search_states(), c.states);
    EXPECT_EQ(search_messages().front(), "模型正在判断是否需要查阅公开资料");
    EXPECT_EQ(fake_->seen().size(), c.requests);
    ASSERT_EQ(script.configs.size(), 2u);
    EXPECT_EQ(script.configs[0]["thinking_budget"], 0);
    EXPECT_EQ(script.made, 1u);  // the planning's model object answers too
    EXPECT_EQ(script.prompts[0][0]["content"], dialogue_lookup::DECISION_PROMPT);
    EXPECT_EQ(last["contexts"].size(), c.requests ? 3u : 1u);
  }
}

// Planning that runs out of GPU memory frees the model, and the answer is made with less memory.
TEST_F(LookupTurn, PlanningOutOfGpuMemoryFreesTheModelAndTheAnswerFollows) {
  const fs::path model = local_model();
  Script script{.chunks = {"结论。"}};
  script.on_call = [&script] {
    if (script.prompts.size() == 1) throw RuntimeError("CUDA error: out of memory");
  };
  RunOptions o = lookup_options(script);
  o.hardware = [] { return Json{{"device", "auto"}}; };
  next_job();
  write_request({{"question", "graph pruning 的研究进展"}, {"model", model.string()},
                 {"article", "Graph pruning removes edges of the graph."}, {"settings", {{"net_lookup", "auto"}}}});
  run(request_path(), nullptr, std::nullopt, nullptr, o);

  const Json last = final_record();
  EXPECT_EQ(last["state"], "completed") << last.dump();
  EXPECT_EQ(last["search_state"], "needs_topic");
  bool reported = false;
  for (const Json& record : records()) {
    reported = reported || (record["message"] == "检索判断时显存不足，已释放模型，将降低显存用量生成回答" &&
                            record["phase"] == "answer" && record["memory_retry"] == true);
  }
  EXPECT_TRUE(reported);
  EXPECT_EQ(script.made, 2u);
  ASSERT_EQ(script.configs.size(), 2u);
  EXPECT_EQ(script.configs[1]["offload_chat_cache"], true);
}

// An online answer model plans through its service, with a small allowance and no thinking.
TEST_F(LookupTurn, AnOnlineAnswerModelPlansThroughItsService) {
  fake_->get("/crossref/works", answer(crossref({"Graph Pruning"})));
  remote_models::testing::FakeProvider provider;
  remote_models::save_profile({{"create", true}, {"base_url", provider.base()}, {"model", "m1"},
                               {"api_key", "sk-test-key"}, {"make_default", true}});
  const std::string id = remote_models::snapshot_profile().id;
  provider.chat({remote_models::testing::answer(remote_models::testing::reply(
                     R"({"search":true,"query":"graph pruning","sources":["crossref"]})")),
                 remote_models::testing::answer(remote_models::testing::reply("结论 [W1]。"))});
  Script script;
  const Json last = turn({{"question", "graph pruning 的研究进展"}, {"provider", "online"}, {"online_model", "m1"},
                          {"api_snapshot", id}, {"article", "Graph pruning removes edges."},
                          {"settings", {{"net_lookup", "auto"}}}},
                         script);
  EXPECT_EQ(last["state"], "completed") << last.dump();
  EXPECT_EQ(last["answer"], "结论 [W1]。");
  EXPECT_EQ(last["search_state"], "found");
  const auto seen = provider.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].json()["max_tokens"], 256);
  EXPECT_EQ(seen[0].json()["messages"][0]["content"], dialogue_lookup::DECISION_PROMPT);
  EXPECT_EQ(script.made, 0u);
}

// A cancel request is honoured between the tokens of a local planning and once a lookup returns.
TEST_F(LookupTurn, ACancelStopsThePlanningAndTheLookup) {
  const fs::path model = local_model();
  const Json request = {{"question", "graph pruning 的研究进展"}, {"model", model.string()},
                        {"article", "Graph pruning removes edges of the graph."}, {"settings", {{"net_lookup", "auto"}}}};
  Script script{.chunks = {"{", "}", " "}};
  std::size_t steps = 0;
  script.before_step = [this, &steps](std::size_t step) {
    ++steps;
    if (step == 1) rovuqx::testing::write_file(cancel_path(), "");
  };
  next_job();
  write_request(request);
  run(request_path(), nullptr, cancel_path(), nullptr, lookup_options(script));
  EXPECT_EQ(final_record()["state"], "cancelled");
  EXPECT_EQ(script.prompts.size(), 1u);
  EXPECT_EQ(steps, 2u);  // stopped right after the token of the step that saw the request
  EXPECT_TRUE(fake_->seen().empty());

  // The lookup's answer arrives after the request: the found sources are never reported.
  fake_->get("/crossref/works", [this](const httplib::Request& req, httplib::Response& res) {
    rovuqx::testing::write_file(cancel_path(), "");
    answer(crossref({"Graph Pruning"}))(req, res);
  });
  fake_->get("/openalex/works", answer(kNoWorks));
  Script quiet;
  next_job();
  write_request({{"question", "图神经网络剪枝 只列出标题和DOI"}, {"settings", {{"net_lookup", "literature"}}}});
  run(request_path(), nullptr, cancel_path(), nullptr, lookup_options(quiet));
  EXPECT_EQ(final_record()["state"], "cancelled");
  EXPECT_EQ(search_states(), std::vector<std::string>{"searching"});
  EXPECT_EQ(final_record()["answer"], "");
}

// A turn about its quoted passages alone looks nothing up, whatever the setting.
TEST_F(LookupTurn, AFocusedTurnLooksNothingUp) {
  fake_->get("/crossref/works", answer(crossref({"Leaked"})));
  fake_->get("/openalex/works", answer(kNoWorks));
  const fs::path model = local_model();
  for (const char* setting : {"auto", "literature"}) {
    SCOPED_TRACE(setting);
    Script script{.chunks = {"解释。"}};
    const Json last = turn({{"question", "解释这段"}, {"model", model.string()},
                            {"quotes", Json::array({{{"text", "Graph pruning removes edges."}}})},
                            {"settings", {{"net_lookup", setting}}}},
                           script);
    EXPECT_EQ(last["state"], "completed") << last.dump();
    EXPECT_EQ(last["answer"], "解释。");
    if (std::string(setting) == "auto") {
      EXPECT_EQ(last["search_state"], "skipped");
      EXPECT_EQ(last["search_sources"], Json::array());
    } else {
      EXPECT_FALSE(json::has(last, "search_state"));
    }
    ASSERT_EQ(script.prompts.size(), 1u);  // no planning call
  }
  EXPECT_TRUE(fake_->seen().empty());
}

// Offline operation and a prohibited network cannot be left again: each runs in a child process.
TEST_F(LookupTurn, OfflineSendsNothing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        fake_->get("/crossref/works", answer(crossref({"Leaked"})));
        settings::offline();
        Script script;
        const Json last = turn({{"question", "图神经网络剪枝"}, {"settings", {{"net_lookup", "literature"}}}}, script);
        const bool quiet = fake_->seen().empty() && last["search_state"] == "unavailable" &&
                           last["answer"] == std::string(kNoSources) + "\n\n检索状态：当前处于离线模式，未检索公开资料。";
        std::exit(quiet ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(LookupTurn, AProhibitedNetworkReachesOnlyLoopback) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        fake_->get("/crossref/works", answer(crossref({"Graph Pruning"})));
        settings::prohibit_external_network();
        Script script;
        RunOptions o = lookup_options(script);
        o.lookup.endpoints.openalex = "https://api.openalex.org";
        next_job();
        write_request({{"question", "图神经网络剪枝 只列出标题和DOI"}, {"settings", {{"net_lookup", "literature"}}}});
        run(request_path(), nullptr, std::nullopt, nullptr, o);
        const Json last = final_record();
        const bool ok = last["answer"] == "Graph Pruning · https://doi.org/10.1000/1 [W1]" && fake_->seen().size() == 1;
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace rovuqx::dialogue_worker::testing
