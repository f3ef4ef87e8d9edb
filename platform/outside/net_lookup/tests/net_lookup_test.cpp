/*
 * Drives lookup_isolated, query_for and default_endpoints from outside and compares their results
 * with literal JSON. The lookup tests register canned answers on one loopback server, point the
 * endpoints at paths under it, run a lookup, then read both the returned result and the requests
 * the server recorded. Handlers have to be registered before the lookup that needs them, and they
 * stay registered for the rest of the test, which some later steps rely on. Offline mode and the
 * network prohibition cannot be undone in a process, so those two tests do their work in a child
 * process.
 */
#include "platform/outside/net_lookup/net_lookup.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/testing/testing.h"
#include "base/text.h"
#include "platform/server/testing/fake_service.h"
#include "platform/settings/settings.h"

namespace rovuqx::net_lookup {
namespace {

using namespace std::chrono_literals;
using Handler = server::testing::FakeService::Handler;

// The four services on one loopback server, each under a path of its own.
class FakeServices : public server::testing::FakeService {
 public:
  // Options for a test lookup. The 2000 ms limit replaces the default of 8000, so a lookup that
  // hangs fails the test sooner.
  Options options() const {
    Options o;
    // Positional, in the order Endpoints declares its members; a member inserted or moved there
    // would silently send a provider to another one's path.
    o.endpoints = {origin() + "/crossref", origin() + "/openalex", origin() + "/wiki-en", origin() + "/wiki-zh"};
    o.timeout = 2000ms;
    return o;
  }
  // The paths and decoded queries asked for.
  std::vector<std::string> targets() const {
    // Rebuilds each request as path, "?" and its parameters joined by "&", in the order one.params
    // yields them. The expected strings must list the parameters in that same order. Values are
    // the decoded ones, so a space stays a space.
    std::vector<std::string> out;
    for (const auto& one : seen()) {
      std::string query;
      for (const auto& [key, value] : one.params) query += (query.empty() ? "?" : "&") + key + "=" + value;
      out.push_back(one.path + query);
    }
    return out;
  }
};

// The handler runs later on the server's side, when this call has returned, so it captures copies
// of the body and status rather than references.
Handler answer(const std::string& body, int status = 200) {
  return [body, status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, "application/json");
  };
}
// A string literal converts to Json as well as to std::string, so callers with a literal body also
// pass the status, even a plain 200: only the overload above takes two arguments.
Handler answer(const Json& body) { return answer(json::dumps(body)); }

// The first record has markup in its title, a heading inside its abstract and a DOI in upper case.
// The second has no DOI and is to be dropped. The third has neither abstract nor journal and just
// a year, under "issued", which exercises the fallbacks.
const Json kCrossref = Json::parse(R"({"status": "ok", "message-type": "work-list", "message": {"items": [
  {"DOI": "10.1000/ABC.1", "title": ["Graph <i>Neural</i> Networks"], "container-title": ["Journal of Graphs"],
   "published": {"date-parts": [[2021, 3, 7]]},
   "abstract": "<jats:title>Abstract</jats:title><jats:p>We study graphs &amp; networks.</jats:p>"},
  {"title": ["No DOI here"]},
  {"DOI": "10.1000/xyz", "title": ["Second work"], "issued": {"date-parts": [[2019]]}}]}})");

// The abstract comes as a map from word to positions: The 0, dominant 1, models 2 and 4, sequence
// 3, which reads "The dominant models sequence models". The second work has a null DOI and no
// abstract, so its link has to come from its id and its date from the year.
const Json kOpenAlex = Json::parse(R"({"meta": {"count": 2}, "results": [
  {"id": "https://openalex.org/W123", "doi": "https://doi.org/10.2000/Q.5", "display_name": "Attention is all you need",
   "publication_date": "2017-06-12", "primary_location": {"source": {"display_name": "NeurIPS"}},
   "abstract_inverted_index": {"The": [0], "dominant": [1], "models": [2, 4], "sequence": [3]}},
  {"id": "https://openalex.org/W456", "doi": null, "display_name": "A work without DOI", "publication_year": 2020}]})");

// The pages are listed against their "index", so a lookup that kept the order of the array would
// put the second-ranked page first.
const Json kWiki = Json::parse(R"({"batchcomplete": true, "query": {"pages": [
  {"pageid": 2, "ns": 0, "title": "Nash equilibrium in games", "index": 2, "extract": "A second page."},
  {"pageid": 1, "ns": 0, "title": "Nash equilibrium", "index": 1,
   "extract": "In game theory, the Nash equilibrium is a solution concept. It is named after John Nash."}]}})");

// Each test gets a fixture object of its own, hence a fresh server with no handlers and no
// recorded requests.
class NetLookup : public ::testing::Test {
 protected:
  Json lookup(const std::string& query, const Json& providers) { return lookup_isolated(query, providers, fake_.options()); }
  FakeServices fake_;
};

TEST_F(NetLookup, EachServiceAnswerBecomesPublicSources) {
  fake_.get("/crossref/works", answer(kCrossref));
  fake_.get("/openalex/works", answer(kOpenAlex));
  fake_.get("/wiki-en/w/api.php", answer(kWiki));
  // The list order fixes the labels: Crossref gives W1 and W2, OpenAlex W3 and W4, Wikipedia W5
  // and W6, whichever thread finishes first.
  const Json result = lookup("graph networks", Json::array({"crossref", "openalex", "wiki-en"}));

  // The values to watch: DOIs are in lower case, the "Abstract" heading is gone, the entity is
  // decoded, and a missing abstract is replaced by title and date, as in "Second work, 2019". An
  // absent journal leaves out "source_name" altogether rather than giving an empty one.
  const Json expected = Json::parse(R"([
    {"label": "W1", "kind": "web", "source_type": "Crossref", "source_name": "Journal of Graphs",
     "title": "Graph Neural Networks", "url": "https://doi.org/10.1000/abc.1", "published": "2021-03-07",
     "excerpt": "We study graphs & networks."},
    {"label": "W2", "kind": "web", "source_type": "Crossref", "title": "Second work",
     "url": "https://doi.org/10.1000/xyz", "published": "2019", "excerpt": "Second work, 2019"},
    {"label": "W3", "kind": "web", "source_type": "OpenAlex", "source_name": "NeurIPS",
     "title": "Attention is all you need", "url": "https://doi.org/10.2000/q.5", "published": "2017-06-12",
     "excerpt": "The dominant models sequence models"},
    {"label": "W4", "kind": "web", "source_type": "OpenAlex", "title": "A work without DOI",
     "url": "https://openalex.org/W456", "published": "2020", "excerpt": "A work without DOI, 2020"},
    {"label": "W5", "kind": "web", "source_type": "Wikipedia", "source_name": "Wikipedia", "language": "en",
     "title": "Nash equilibrium", "url": "https://en.wikipedia.org/wiki/Nash_equilibrium",
     "excerpt": "In game theory, the Nash equilibrium is a solution concept. It is named after John Nash.",
     "exact_entry": false},
    {"label": "W6", "kind": "web", "source_type": "Wikipedia", "source_name": "Wikipedia", "language": "en",
     "title": "Nash equilibrium in games", "url": "https://en.wikipedia.org/wiki/Nash_equilibrium_in_games",
     "excerpt": "A second page.", "exact_entry": false}])");
  EXPECT_EQ(result["sources"], expected);
  EXPECT_EQ(result["notice"], "");
  EXPECT_EQ(result["providers"], Json::parse(R"([
    {"provider": "crossref", "name": "Crossref", "status": "ok", "count": 2},
    {"provider": "openalex", "name": "OpenAlex", "status": "ok", "count": 2},
    {"provider": "wiki-en", "name": "英文维基百科", "status": "ok", "count": 2}])"));

  // The providers run on separate threads, so requests arrive in no fixed order; the checks count
  // each target instead of comparing positions.
  const std::vector<std::string> seen = fake_.targets();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(std::count(seen.begin(), seen.end(),
                       "/crossref/works?query=graph networks&rows=5&select=DOI,title,container-title,published,issued,abstract"),
            1);
  EXPECT_EQ(std::count(seen.begin(), seen.end(),
                       "/openalex/works?per-page=5&search=graph networks&select=id,doi,display_name,publication_date,"
                       "publication_year,primary_location,abstract_inverted_index"),
            1);
}

TEST_F(NetLookup, AnExactEntryAndADoiAreLookedUpDirectly) {
  // The page title equals the query, which makes "exact_entry" true; in the test above "graph
  // networks" matched neither title.
  fake_.get("/wiki-zh/w/api.php", answer(Json::parse(R"({"query": {"pages": [
    {"title": "纳什均衡", "index": 1, "extract": "纳什均衡是博弈论的概念。"}]}})")));
  const Json wiki = lookup("纳什均衡", "reference");
  ASSERT_EQ(wiki["sources"].size(), 1u);
  EXPECT_EQ(wiki["sources"][0]["exact_entry"], true);
  // Four ideographs of three UTF-8 bytes each give twelve percent escapes.
  EXPECT_EQ(wiki["sources"][0]["url"], "https://zh.wikipedia.org/wiki/%E7%BA%B3%E4%BB%80%E5%9D%87%E8%A1%A1");
  // A query with ideographs asks the Chinese encyclopedia first; the English one is not there.
  EXPECT_EQ(wiki["providers"][0]["provider"], "wiki-zh");
  EXPECT_EQ(wiki["providers"][1]["status"], "error");

  // Handler paths are regular expressions, so the dots of the DOI are escaped. The path is in
  // lower case although the query is not, so the DOI must be normalised before it is sent. A
  // single work sits directly under "message", without an "items" list.
  fake_.get(R"(/crossref/works/10\.1000/abc\.1)", answer(Json{{"message", kCrossref["message"]["items"][0]}}));
  fake_.get(R"(/openalex/works/doi:10\.1000/abc\.1)", answer("Not found", 404));
  const Json doi = lookup("10.1000/ABC.1", "literature");
  ASSERT_EQ(doi["sources"].size(), 1u);
  EXPECT_EQ(doi["sources"][0]["url"], "https://doi.org/10.1000/abc.1");
  // For a DOI a 404 means that the service does not know the work, which is an empty result and
  // not a failure.
  EXPECT_EQ(doi["providers"][1]["status"], "empty");
}

TEST_F(NetLookup, CapsHoldForResultsTextsBodiesAndQueries) {
  Json many = Json::array();
  for (int i = 0; i < 9; ++i) {
    // Both texts exceed their caps: a title of 700 characters is cut to 500 and an abstract of
    // 2000 to 1200. Nine such records against max_results of 3 leave three sources.
    many.push_back({{"id", "https://openalex.org/W" + std::to_string(i)}, {"display_name", std::string(700, 'x')},
                    {"abstract_inverted_index", {{std::string(2000, 'y'), {i}}}}});
  }
  fake_.get("/openalex/works", answer(Json{{"results", many}}));
  Options options = fake_.options();
  options.max_results = 3;
  const Json capped = lookup_isolated("many", Json::array({"openalex"}), options);
  ASSERT_EQ(capped["sources"].size(), 3u);
  EXPECT_EQ(text::length(capped["sources"][0]["title"].get<std::string>()), 500u);
  EXPECT_EQ(text::length(capped["sources"][0]["excerpt"].get<std::string>()), 1200u);

  // The body is valid JSON of 4098 bytes, two over the cap set below, so its size is the sole
  // reason to refuse it.
  fake_.get("/crossref/works", answer(std::string(4096, ' ') + "{}"));
  options.max_body = 4096;
  const Json big = lookup_isolated("big", Json::array({"crossref"}), options);
  EXPECT_EQ(big["providers"][0]["message"], "回答超过 4096 字节的上限");

  const std::size_t before = fake_.seen().size();
  // 181 characters is one past the limit, and the second query is empty once its whitespace is
  // collapsed. The unchanged request count below shows that neither was sent.
  for (const std::string& query : {std::string(181, 'q'), std::string(" \n ")}) {
    const Json refused = lookup(query, Json::array({"crossref"}));
    EXPECT_EQ(refused["notice"], "检索词为空或超过 180 个字符，未检索公开资料") << query;
    EXPECT_EQ(refused["providers"], Json::array());
  }
  EXPECT_EQ(fake_.seen().size(), before);
  // The cap counts characters, not bytes.
  std::string ideographs;
  // 180 ideographs are exactly at the limit though they take 540 bytes, so this query is sent. The
  // padded "{}" from above fits the default body cap but holds no works, hence the "error"; the
  // request count rising by one is what proves the point.
  for (int i = 0; i < 180; ++i) ideographs += "图";
  EXPECT_EQ(lookup(ideographs, Json::array({"crossref"}))["providers"][0]["status"], "error");
  EXPECT_EQ(fake_.seen().size(), before + 1);
}

TEST_F(NetLookup, AFailingServiceReportsItsStatusAndNeverRaises) {
  struct Case {
    const char* name;
    Handler handler;
    std::string message;
    std::string provider = "openalex";
  };
  // The same server and port under another host name, which is enough to make it a different
  // origin.
  const std::string other = "http://localhost:" + std::to_string(fake_.port()) + "/elsewhere";
  const std::vector<Case> cases{
      {"status", answer("{}", 503), "服务返回 HTTP 503"},
      {"syntax", answer("{\"results\": [", 200), "回答不是有效的 JSON"},
      {"encoding", answer("{\"results\": [\"\xff\"]}", 200), "回答不是有效的 JSON"},
      {"shape", answer(R"({"results": {"a": 1}})", 200), "回答格式不符"},
      {"array", answer("[]", 200), "回答格式不符"},
      {"redirect", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(other); },
       "服务把请求转到了其他主机，已拒绝：localhost"},
      {"timeout", [&](const httplib::Request&, httplib::Response& res) { fake_.hold(); res.set_content("{}", "application/json"); },
       "等待超时（300 毫秒内没有完成）"},
      {"refusal", answer(R"({"error": {"code": "srsearch-error"}})", 200), "服务报告检索出错", "wiki-en"},
  };
  // Holds a good answer, so a redirect wrongly followed would show up as sources as well as among
  // the recorded targets.
  fake_.get("/elsewhere", answer(kOpenAlex));
  Options options = fake_.options();
  options.timeout = 300ms;
  for (const Case& c : cases) {
    const std::string path = std::string("/failing-") + c.name;
    // Each case has its own path, registered in the form OpenAlex asks for and the form Wikipedia
    // asks for, since the provider under test varies.
    fake_.get(path + "/works", c.handler);
    fake_.get(path + "/w/api.php", c.handler);
    options.endpoints.openalex = options.endpoints.wiki_en = fake_.origin() + path;
    const Json result = lookup_isolated("graphs", Json::array({c.provider}), options);
    const std::string name = c.provider == "openalex" ? "OpenAlex" : "英文维基百科";
    EXPECT_EQ(result["sources"], Json::array()) << c.name;
    EXPECT_EQ(result["providers"], Json::array({{{"provider", c.provider}, {"name", name}, {"status", "error"},
                                                  {"message", c.message}}}))
        << c.name;
    // With no provider left that answered, the failure is also put into the notice, as
    // "OpenAlex：服务返回 HTTP 503" after the opening words.
    EXPECT_EQ(result["notice"], "公开资料服务暂时无法访问：" + name + "：" + c.message) << c.name;
  }
  // Counterpart of hold() in the timeout handler; it comes after the loop so that the held answer
  // cannot arrive within the 300 ms.
  fake_.release();
  for (const std::string& seen : fake_.targets()) EXPECT_FALSE(seen.starts_with("/elsewhere")) << seen;

  // A service nobody listens on any more, and one that sends the request round in circles.
  std::string closed;
  {
    // The server ends with this block, and its address, kept in the outer string, then refuses
    // connections.
    const server::testing::FakeService gone;
    closed = gone.origin();
  }
  // The target has the same origin, so the redirect is allowed each time and it is the limit on
  // their number that ends the loop.
  fake_.get("/loop/works", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop/works"); });
  for (const auto& [endpoint, message] : std::vector<std::pair<std::string, std::string>>{
           {closed, "无法连接服务"}, {fake_.origin() + "/loop", "服务的重定向次数过多"}}) {
    options.endpoints.openalex = endpoint;
    EXPECT_EQ(lookup_isolated("graphs", Json::array({"openalex"}), options)["providers"][0]["message"], message);
  }

  // A redirect on the same host is followed; one failing service leaves the others' sources and no notice.
  fake_.get("/moved/works", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/openalex/works"); });
  fake_.get("/openalex/works", answer(kOpenAlex));
  options.endpoints.openalex = fake_.origin() + "/moved";
  // Reuses the 503 handler registered in the loop above.
  options.endpoints.crossref = fake_.origin() + "/failing-status";
  const Json mixed = lookup_isolated("graphs", Json::array({"crossref", "openalex"}), options);
  EXPECT_EQ(mixed["sources"].size(), 2u);
  EXPECT_EQ(mixed["providers"][0]["status"], "error");
  EXPECT_EQ(mixed["notice"], "");
}

TEST_F(NetLookup, ProvidersComeFromTheListOrTheMode) {
  // Three entries give two records: the repeated "crossref" is dropped and "bing" keeps its place
  // as the second.
  const Json unknown = lookup("x y", Json::array({"crossref", "bing", "crossref"}));
  ASSERT_EQ(unknown["providers"].size(), 2u);
  EXPECT_EQ(unknown["providers"][1], Json::parse(R"({"provider": "bing", "name": "未知来源", "status": "error",
                                                     "message": "未知的检索源"})"));
  const Json both = lookup("graphs", "both");
  std::vector<std::string> ids;
  for (const Json& p : both["providers"]) ids.push_back(p["provider"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"crossref", "openalex", "wiki-en", "wiki-zh"}));
  // An unknown mode raises, while an empty list returns a result with the same sentence as its
  // notice.
  testing::expect_error<ValueError>([&] { lookup("graphs", "auto"); }, "未指定可用的检索源");
  EXPECT_EQ(lookup("graphs", Json::array())["notice"], "未指定可用的检索源");
}

// Runs in a child process: offline operation cannot be left again.
TEST_F(NetLookup, OfflineSendsNothing) {
  // This style runs the test anew in a fresh process instead of continuing from a bare fork, which
  // matters because the fixture's server has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Failed expectations inside the child would not reach the parent, so the checks are folded into
  // the exit code.
  EXPECT_EXIT(
      {
        fake_.get("/crossref/works", answer(kCrossref));
        settings::offline();
        const Json result = lookup("graphs", "both");
        const bool quiet = fake_.seen().empty() && result["sources"].empty() && result["providers"].empty();
        std::exit(quiet && result["notice"] == "当前处于离线模式，未检索公开资料" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Runs in a child process: the prohibition cannot be lifted again.
TEST_F(NetLookup, AProhibitedNetworkReachesOnlyLoopback) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The loopback Crossref still delivers its two sources while OpenAlex is refused by host name,
  // so the prohibition acts on each provider and not on the whole lookup.
  EXPECT_EXIT(
      {
        fake_.get("/crossref/works", answer(kCrossref));
        settings::prohibit_external_network();
        Options options = fake_.options();
        options.endpoints.openalex = "https://api.openalex.org";
        const Json result = lookup_isolated("graphs", Json::array({"crossref", "openalex"}), options);
        const bool ok = result["sources"].size() == 2 &&
                        result["providers"][1]["message"] == "当前任务未启用在线模型，禁止访问外部网络：api.openalex.org";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(NetLookup, OnlyHttpsLeavesTheMachine) {
  Options options = fake_.options();
  // Plain http is accepted for loopback hosts, so it takes a public host name to trigger the
  // refusal.
  options.endpoints.crossref = "http://api.crossref.org";
  const Json result = lookup_isolated("graphs", Json::array({"crossref"}), options);
  EXPECT_EQ(result["providers"][0]["message"], "检索地址必须使用 HTTPS：http://api.crossref.org");
}

TEST(NetLookupQuery, AQueryIsTheDoiTheTermOrTheQuestion) {
  struct Case {
    const char* question;
    const char* query;
  };
  // Edge cases of the DOI pattern: a closing bracket without a partner is dropped while the
  // balanced ones in "(sici)" and "(199711)" stay; a letter directly before "10." rules out a DOI;
  // "10.12" has too few digits after the dot. Text without a DOI falls through to the term or the
  // cleaned question.
  const std::vector<Case> cases{
      {"请查 10.1000/ABC.1 的出处。", "10.1000/abc.1"},
      {"see https://doi.org/10.1145/3292500.3330701, thanks", "10.1145/3292500.3330701"},
      {"(doi:10.1002/(SICI)1097-4636(199711)37:2)", "10.1002/(sici)1097-4636(199711)37:2"},
      {"(10.1000/xyz)；后面", "10.1000/xyz"},
      {"x10.1000/abc is no DOI", "x10.1000/abc is no DOI"},
      {"  graph   neural\nnetworks ", "graph neural networks"},
      {"graph neural networks 有哪些综述？", "graph neural networks 有哪些综述"},
      {"什么是纳什均衡？", "纳什均衡"},
      {"请问 纳什均衡是什么意思?", "纳什均衡"},
      {"What is a Nash equilibrium?", "Nash equilibrium"},
      {"define  entropy.", "entropy"},
      {"10.12/short", "10.12/short"},
  };
  for (const Case& c : cases) EXPECT_EQ(query_for(Json{{"question", c.question}}), c.query) << c.question;
  EXPECT_EQ(query_for(Json{{"question", 3}}), "");
  EXPECT_EQ(query_for(Json::object()), "");
  EXPECT_TRUE(has_doi("see 10.1000/abc"));
  EXPECT_FALSE(has_doi("10.12/short"));
  // find_doi returns the match as written, with its capital and trailing full stop; lower-casing
  // and trimming happen in query_for.
  EXPECT_EQ(find_doi("a 10.1000/Abc. b"), "10.1000/Abc.");
}

}  // namespace
}  // namespace rovuqx::net_lookup

namespace rovuqx::net_lookup {
namespace {

// Only a plain loopback origin in the environment moves the services; anything else is ignored.
TEST(DefaultEndpoints, ALoopbackOriginStandsInForEveryServiceAndNothingElseDoes) {
  // Built from the member initialisers, which do not read the environment, so it stays a fixed
  // reference for the public addresses.
  const Endpoints public_services;
  struct Case {
    const char* value;
    bool moved;
  };
  // A null value removes the variable and "" sets it empty; both keep the public services. The
  // rejected origins each break one condition: a public host, https, a path, user information, and
  // an unclosed IPv6 bracket.
  for (const Case& c : {Case{nullptr, false}, Case{"", false}, Case{"http://127.0.0.1:5000", true},
                        Case{"http://localhost:80", true}, Case{"http://example.org:5000", false},
                        Case{"https://127.0.0.1:5000", false}, Case{"http://127.0.0.1:5000/x", false},
                        Case{"http://u@127.0.0.1:5000", false}, Case{"http://[::1", false}}) {
    rovuqx::testing::set_environment("ROVUQX_LOOKUP_ORIGIN",
                                     c.value ? std::optional<std::string>(c.value) : std::nullopt);
    // Called anew after each change, so the variable must be read on every call; a cached first
    // result would fail the third case.
    const Endpoints got = default_endpoints();
    const std::string base = c.value ? c.value : "";
    if (c.moved) {
      EXPECT_EQ(got.crossref, base + "/crossref");
      EXPECT_EQ(got.openalex, base + "/openalex");
      EXPECT_EQ(got.wiki_en, base + "/wiki-en");
      EXPECT_EQ(got.wiki_zh, base + "/wiki-zh");
    } else {
      EXPECT_EQ(got.crossref, public_services.crossref) << base;
      EXPECT_EQ(got.wiki_zh, public_services.wiki_zh) << base;
    }
  }
  // The environment belongs to the whole process and Options takes its endpoints from
  // default_endpoints(), so a value left behind would leak into later tests.
  rovuqx::testing::set_environment("ROVUQX_LOOKUP_ORIGIN", std::nullopt);
}

}  // namespace
}  // namespace rovuqx::net_lookup
