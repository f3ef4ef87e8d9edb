// The public lookup inside whole turns, against loopback fakes of the lookup services: the
// lookup states, the replies that need no model, the lookup the answer model plans, the found
// sources among the local evidence, and the checks of the final answer.
#include <cstdlib>

#include "base/testing/rx_golden.h"
#include "code/dialogue_worker/tests/fixture.h"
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
  };
  const std::vector<Case> cases = {
      {"found", metadata, crossref({"Graph Pruning", "Pruning <b>GNNs</b>"}), kNoWorks, {"searching", "found"},
       "Graph Pruning · https://doi.org/10.1000/1 [W1]\n\nPruning GNNs · https://doi.org/10.1000/2 [W2]", 2},
      {"every provider failed", metadata, nullptr, nullptr, {"searching", "unavailable"},
       std::string(kNoSources) + "\n\n检索状态：@notice。", 2},
      {"one provider failed, the other found nothing", metadata, crossref({}), nullptr, {"searching", "empty"},
       std::string(kNoSources) + "\n\n检索状态：未检索到与主题匹配的公开资料。", 2},
      // A query with a private path never leaves the machine.
      {"private query", "查找 C:\\Users\\me\\草稿.docx 相关的论文", crossref({"Leaked"}), kNoWorks, {"needs_topic"},
       std::string(kNoSources) + "\n\n检索状态：请补充要检索的题名或关键词。。", 0},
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
      EXPECT_EQ(last["search_query"], c.question);
      EXPECT_EQ(search_messages().front(), "正在检索：" + c.question);
    } else {
      EXPECT_FALSE(json::has(last, "search_query"));
    }
  }
}

}  // namespace
}  // namespace rovuqx::dialogue_worker::testing
