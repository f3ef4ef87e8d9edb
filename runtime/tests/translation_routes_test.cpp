// Passage and Markdown-file translations through the server's entry points, with real worker
// processes translating through an online route to a scripted model on 127.0.0.1.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/rx.h"
#include "base/testing/testing.h"
#include "code/excerpt_rendition/excerpt_rendition.h"
#include "code/remote_models/remote_models.h"
#include "code/remote_models/tests/fake_provider.h"
#include "platform/server/testing/server_testing.h"
#include "runtime/routes.h"
#include "runtime/tests/worker_server.h"

namespace rovuqx::runtime {
namespace {

using namespace std::chrono_literals;
using remote_models::testing::FakeProvider;

const std::string kAccented =
    "Erdős and Rényi introduced random graphs in 1959, and Gödel and Schrödinger had studied similar questions.";

// The scripted model: every English word of the text to translate becomes "译文"; formulas,
// keep markers, link targets and everything that is not a word stay as they are. A text holding
// "Untranslatable" comes back unchanged, which every check refuses.
std::string scripted_translation(const std::string& text) {
  if (text.find("Untranslatable") != std::string::npos) return text;
  // What a careful translator writes for a paragraph that names its authors with their accents.
  if (text == kAccented) return "Erdős 和 Rényi 于 1959 年提出了随机图，Gödel 与 Schrödinger 早已研究过类似的问题。";
  static const rx::Regex pieces(
      R"((\$\$[\s\S]*?\$\$|\$[^$\n]+\$|ROVUKEEP\d{6}END|\]\([^)]*\)|\\\([\s\S]*?\\\))|[A-Za-z]+(?:['-][A-Za-z]+)*)");
  return pieces.sub(text, [](const rx::Match& m) { return m.matched(1) ? std::string(m.group(1)) : "译文"; });
}

// The Markdown document of the file translations: formulas, a table, citations and a figure link.
const std::string kDocument =
    "# Inventory Notes\n\n"
    "We study the newsvendor model with demand $D$ and price $p$ [3].\n\n"
    "$$\nq^* = F^{-1}\\left(\\frac{p - c}{p}\\right)\n$$\n\n"
    "| Item | Cost |\n|---|---|\n| Paper | 12 |\n| Ink | 7 |\n\n"
    "![Demand curve](figures/demand.png)\n\n"
    "The optimal order grows with the margin, as shown by Smith [4].\n";

class TranslationRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("ROVUQX_WORKER", ROVUQX_BINARY_DIR "/bin/rovuqx-worker", 1);
    provider_.get("/v1/models", remote_models::testing::answer({{"data", {{{"id", "m1"}}}}}));
    provider_.post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      if (hold_) provider_.hold();
      const Json body = json::parse(req.body);
      const std::string text = body["messages"].back()["content"];
      res.set_content(json::dumps(remote_models::testing::reply(scripted_translation(text))), "application/json");
    });
    profile_ = remote_models::save_profile({{"create", true},
                                            {"base_url", provider_.base()},
                                            {"model", "m1"},
                                            {"api_key", "sk-test-key"},
                                            {"make_default", true}})["id"];
  }
  void TearDown() override {
    provider_.release();
    settle();
  }

  // Waits until no worker runs: one that wrote its final state may still publish and clean up.
  static void settle() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((!JobTable::instance().running().empty() || !excerpt_rendition::running().empty()) &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
  }

  Json online() const { return {{"provider", "online"}, {"profile_id", profile_}, {"online_model", "m1"}}; }

  Json call(const std::string& method, const std::string& path, Json body = nullptr,
            std::map<std::string, std::string> query = {}) {
    for (auto group : {excerpt_routes, job_routes}) {
      for (const Route& route : group()) {
        if (route.method == method && route.path == path)
          return route.handler({method, path, std::move(query), std::move(body)});
      }
    }
    ADD_FAILURE() << "no route " << method << " " << path;
    return nullptr;
  }

  // Polls a status route until `done` holds (the worker is a real process).
  Json wait_for(const std::string& path, const std::string& id, const std::function<bool(const Json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    Json status;
    while (std::chrono::steady_clock::now() < deadline) {
      status = call("GET", path, nullptr, {{"id", id}});
      if (done(status)) return status;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the job did not get there: " << status.dump();
    return status;
  }
  static bool ended(const Json& status) { return status["state"] != "running" && status["state"] != "queued"; }

  Json passage(const std::string& text) {
    Json body = online();
    body["document"] = "/notes/a.md";
    body["text"] = text;
    body["page"] = 2;
    return call("POST", "/api/selection-translations", body);
  }
  Json markdown(const std::string& text, const fs::path& public_dir) {
    return call("POST", "/api/markdown-translations", {{"source", (work_ / "notes.md").string()},
                                                        {"text", text},
                                                        {"public_output", public_dir.string()},
                                                        {"preferences", online()}});
  }
  std::size_t model_calls() const {
    std::size_t n = 0;
    for (const auto& seen : provider_.seen()) n += seen.path == "/v1/chat/completions";
    return n;
  }
  Json read(const fs::path& file) const { return files::read_json(file, json::Bom::Forbidden); }
  // A final status answer as its folder stores it: the end flag and the times are the route's alone.
  static Json stored(Json answer) {
    EXPECT_EQ(answer["terminal"], true) << answer;
    EXPECT_TRUE(answer["elapsed"].is_number()) << answer;
    for (const char* added : {"terminal", "started_at", "elapsed"}) answer.erase(added);
    return answer;
  }

  rovuqx::testing::DataRoot root_;
  rovuqx::testing::TempDir work_{false};  // documents and public locations, outside the data root
  FakeProvider provider_;
  std::string profile_;
  std::atomic<bool> hold_ = false;
};

TEST_F(TranslationRoutes, APassageCompletesOnlyWhenEveryUnitPassed) {
  const Json started = passage("We study the newsvendor model with demand $D$ [3].");
  EXPECT_EQ(started["page"], 2);
  const std::string id = started["id"];
  const Json done = wait_for("/api/selection-translations/status", id, ended);
  ASSERT_EQ(done["state"], "completed") << done;
  EXPECT_EQ(done["phase"], "completed");
  EXPECT_EQ(done["message"], "选区翻译完成，全部译段通过完整性检查");
  EXPECT_EQ(done["translation"], "译文 译文 译文 译文 译文 译文 译文 $D$ [3].\n");
  EXPECT_EQ(done["completed"], done["total"]);
  const fs::path folder = root_ / "work/selection-jobs" / id;
  EXPECT_TRUE(fs::is_directory(folder / "cache")) << "the job's own cache";
  settle();
  EXPECT_TRUE(fs::is_empty(root_ / ".private/api-jobs")) << "the credential snapshot is released";

  // A unit the model cannot translate leaves a partial result, which is no completed job.
  const Json partial = wait_for("/api/selection-translations/status",
                                passage("Untranslatable words stay here.\n\nThe model is cheap.")["id"], ended);
  EXPECT_EQ(partial["state"], "failed");
  EXPECT_EQ(partial["message"].get<std::string>().rfind("选区翻译未完成，未返回混合译文：", 0), 0u) << partial;
  EXPECT_FALSE(partial.contains("translation"));
}

TEST_F(TranslationRoutes, APassageIsCancelledWhileTheModelWorksAndBadInputIsRefused) {
  hold_ = true;
  const std::string id = passage("The supply chain is cheap.")["id"];
  wait_for("/api/selection-translations/status", id, [&](const Json&) { return model_calls() > 0; });
  const Json cancelled = call("POST", "/api/selection-translations/cancel", {{"id", id}});
  EXPECT_EQ(cancelled["state"], "cancelled");
  EXPECT_EQ(cancelled["can_cancel"], false);
  provider_.release();

  struct Case {
    Json body;
    std::string message;
  };
  const Case cases[] = {
      {{{"document", "a.md"}, {"text", "  "}}, "请先选择要翻译的文字"},
      {{{"document", "a.md"}, {"text", "x"}, {"page", "3"}}, "选区页码无效"},
      {Json::array(), "选区翻译请求格式无效"},
  };
  for (const Case& c : cases) {
    rovuqx::testing::expect_error<ValueError>([&] { call("POST", "/api/selection-translations", c.body); },
                                              c.message, 400);
  }
  rovuqx::testing::expect_error<ValueError>(
      [&] { call("GET", "/api/selection-translations/status", nullptr, {{"id", "selection-0"}}); },
      "选区翻译任务不存在或所属窗口已关闭", 404);
}

TEST_F(TranslationRoutes, AMarkdownFileIsTranslatedPublishedAndItsCacheReused) {
  rovuqx::testing::write_file(work_ / "notes.pdf", "%PDF-1.4");
  const fs::path public_dir = work_ / "public";
  const Json started = markdown(kDocument, public_dir);
  const std::string id = started["id"];
  EXPECT_EQ(started["output"], (root_ / "jobs" / id).string());
  EXPECT_EQ(read(started["job_file"].get<std::string>())["source"], (work_ / "notes.md").string());
  const Json done = wait_for("/api/markdown-translations/status", id, ended);
  settle();
  ASSERT_EQ(done["state"], "completed") << done;
  EXPECT_EQ(done["phase"], "finished");
  EXPECT_EQ(done["message"], "可读 Markdown 译稿已生成");
  EXPECT_EQ(done["output"], public_dir.string());
  EXPECT_EQ(read(public_dir / "status.json"), stored(done)) << "the public copy holds the final state";
  EXPECT_EQ(read(public_dir / "review.json"), (Json{{"issues", Json::array()}}));
  const std::string chinese = rovuqx::testing::read_file(public_dir / "paper.zh.md");
  for (const char* kept : {"$D$", "q^* = F^{-1}", "| 12 |", "[3]", "[4]", "(figures/demand.png)"}) {
    EXPECT_NE(chinese.find(kept), std::string::npos) << kept << "\n" << chinese;
  }
  EXPECT_EQ(rovuqx::testing::read_file(public_dir / "notes.pdf"), "%PDF-1.4");
  const std::size_t calls = model_calls();
  EXPECT_GT(calls, 0u);

  // The same text again: every unit comes from the shared cache.
  const Json again = wait_for("/api/markdown-translations/status", markdown(kDocument, public_dir)["id"], ended);
  EXPECT_EQ(again["state"], "completed") << again;
  EXPECT_EQ(model_calls(), calls) << "no model call";
}

TEST_F(TranslationRoutes, AMarkdownFileWithAccentedAuthorNamesCompletes) {
  const fs::path public_dir = work_ / "accented";
  const Json done = wait_for("/api/markdown-translations/status", markdown(kAccented + "\n", public_dir)["id"], ended);
  settle();
  ASSERT_EQ(done["state"], "completed") << done;
  EXPECT_EQ(rovuqx::testing::read_file(public_dir / "paper.zh.md"),
            "Erdős 和 Rényi 于 1959 年提出了随机图，Gödel 与 Schrödinger 早已研究过类似的问题。\n");
}

TEST_F(TranslationRoutes, AMarkdownFileEndsWithIssuesOrFailedAndBadRequestsAreRefused) {
  const Json issues = wait_for("/api/markdown-translations/status",
                               markdown(kDocument + "\nUntranslatable words stay here.\n", work_ / "p1")["id"], ended);
  EXPECT_EQ(issues["state"], "completed_with_issues") << issues;
  EXPECT_EQ(issues["message"], "可读 Markdown 译稿已生成，未翻译段落已保留完整原文");
  EXPECT_EQ(issues["translation_incomplete"], true);
  settle();
  EXPECT_FALSE(read(work_ / "p1/review.json")["issues"].empty());

  // A translation that refuses its configuration before it writes anything.
  files::atomic_json(root_ / "settings.json", {{"translation_chunk_chars", 0}});
  const Json failed = wait_for("/api/markdown-translations/status", markdown(kDocument, work_ / "p2")["id"], ended);
  fs::remove(root_ / "settings.json");
  EXPECT_EQ(failed["state"], "failed") << failed;
  EXPECT_EQ(failed["phase"], "finished");
  EXPECT_EQ(failed["message"], "translation_chunk_chars 必须是正整数，当前为 0");
  settle();
  EXPECT_EQ(read(work_ / "p2/status.json"), stored(failed));

  struct Case {
    Json body;
    std::string message;
  };
  const Case cases[] = {
      {{{"text", "x"}}, "缺少要翻译的 Markdown 文稿路径"},
      {{{"source", "/notes/a.md"}}, "Markdown 翻译请求缺少文稿内容"},
      {{{"source", "/notes/a.md"}, {"text", "x"}, {"pdf", (work_ / "gone.pdf").string()}},
       "找不到配套 PDF：" + (work_ / "gone.pdf").string()},
      {{{"source", "/notes/a.md"}, {"text", "x"}, {"output", (root_ / "work").string()}},
       "输出文件夹不能设在数据目录中（jobs 下的任务文件夹除外），也不能是数据目录或包含它：" + (root_ / "work").string()},
  };
  for (const Case& c : cases) {
    try {
      call("POST", "/api/markdown-translations", c.body);
      ADD_FAILURE() << "accepted: " << c.body;
    } catch (const Error& error) {
      EXPECT_EQ(std::string(error.what()), c.message);
    }
  }
}

// A Markdown job writes only into a folder of its own: an empty or new one, or one holding an
// earlier translation of the same document. A user's folder, a conversion's folder and a public
// location holding another paper's results are refused before anything is written, and the
// companion PDF must be a PDF file itself.
TEST_F(TranslationRoutes, AMarkdownJobIntoSomeoneElsesFolderIsRefusedWithNothingWritten) {
  const fs::path mine = work_ / "mine";
  rovuqx::testing::write_file(mine / "paper.en.md", "# My own English\n");
  rovuqx::testing::write_file(mine / "review.json", R"({"issues": ["mine"]})");
  rovuqx::testing::write_file(mine / "status.json", R"({"id": "20240102-030405-0123abcd", "state": "completed"})");
  rovuqx::testing::write_file(mine / "translation-state.json", "{}");
  const fs::path conversion = work_ / "conversion";
  rovuqx::testing::write_file(conversion / "job.json", Json({{"id", "20240102-030405-0123abcd"}, {"source", (work_ / "paper.pdf").string()}}).dump());
  rovuqx::testing::write_file(conversion / "paper.pdf", "%PDF-1.4 another paper");
  rovuqx::testing::write_file(conversion / "paper.en.md", "# Converted English\n");
  rovuqx::testing::write_file(work_ / "key.pem", "-----BEGIN PRIVATE KEY-----\n");
  rovuqx::testing::write_file(work_ / "elsewhere" / "real.pdf", "%PDF-1.4");
  fs::create_symlink(work_ / "elsewhere" / "real.pdf", work_ / "linked.pdf");
  const auto snapshot = [](const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder))
      files[entry.path().filename().string()] = rovuqx::testing::read_file(entry.path());
    return files;
  };
  const auto before_mine = snapshot(mine), before_conversion = snapshot(conversion);
  const std::string refusal = "里已有别的文件，不是这份文稿的早前翻译结果；为免覆盖，请改选空文件夹或新文件夹：";
  struct Case {
    Json body;
    std::string message;
    int status;
  };
  const Json source = (work_ / "notes.md").string();
  const Case cases[] = {
      {{{"output", mine.string()}}, "输出文件夹" + refusal + mine.string(), 409},
      {{{"output", conversion.string()}}, "输出文件夹" + refusal + conversion.string(), 409},
      {{{"public_output", mine.string()}}, "发布位置" + refusal + mine.string(), 409},
      {{{"output", "relative/out"}}, "输出文件夹必须是完整路径：relative/out", 400},
      {{{"public_output", "pub"}}, "发布位置必须是完整路径：pub", 400},
      {{{"pdf", (work_ / "key.pem").string()}},
       "配套 PDF 必须是 PDF 文件本身，不能是链接或其他文件：" + (work_ / "key.pem").string(), 400},
      {{{"pdf", (work_ / "linked.pdf").string()}},
       "配套 PDF 必须是 PDF 文件本身，不能是链接或其他文件：" + (work_ / "linked.pdf").string(), 400},
  };
  for (const Case& c : cases) {
    Json body = c.body;
    body["source"] = source;
    body["text"] = kDocument;
    body["preferences"] = online();
    rovuqx::testing::expect_error<Error>([&] { call("POST", "/api/markdown-translations", body); }, c.message, c.status);
  }
  EXPECT_EQ(snapshot(mine), before_mine);
  EXPECT_EQ(snapshot(conversion), before_conversion);
  EXPECT_FALSE(fs::exists(root_ / "jobs") && !fs::is_empty(root_ / "jobs")) << "no job file";
  EXPECT_FALSE(fs::exists(root_ / ".private/api-jobs") && !fs::is_empty(root_ / ".private/api-jobs"));
  EXPECT_EQ(model_calls(), 0u);

  // A folder of its own earlier translation takes the document again.
  const fs::path own = work_ / "own";
  for (int run = 0; run < 2; ++run) {
    const Json started = call("POST", "/api/markdown-translations",
                              {{"source", source}, {"text", kDocument}, {"output", own.string()}, {"preferences", online()}});
    EXPECT_EQ(wait_for("/api/markdown-translations/status", started["id"], ended)["state"], "completed") << run;
    settle();
  }
}

// A Markdown job is one of the running jobs the update preflight reads, and the jobs' cancel
// stops it through its clean-up.
TEST_F(TranslationRoutes, AMarkdownJobRunsInTheJobTableAndItsCancelStopsIt) {
  hold_ = true;
  const std::string id = markdown(kDocument, work_ / "p")["id"];
  wait_for("/api/markdown-translations/status", id, [&](const Json&) { return model_calls() > 0; });
  const Json running = call("GET", "/api/conversions")["running"];
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0]["id"], id);
  std::thread answer([&] {
    std::this_thread::sleep_for(200ms);  // the model's reply comes while the stop is on its way
    provider_.release();
  });
  EXPECT_EQ(call("POST", "/api/conversions/cancel", {{"id", id}}), (Json{{"id", id}, {"cancelled", true}}));
  answer.join();
  const Json stopped = call("GET", "/api/markdown-translations/status", nullptr, {{"id", id}});
  EXPECT_EQ(stopped["state"], "failed");
  EXPECT_EQ(stopped["message"], "Markdown 翻译已停止") << stopped;
  EXPECT_EQ(read(work_ / "p/status.json"), stored(stopped));
  EXPECT_TRUE(fs::is_empty(root_ / ".private/api-jobs")) << "the credential snapshot is released";
}

// The server of the built worker over HTTP: a passage started, polled and cancelled, a Markdown
// file started and polled.
TEST_F(TranslationRoutes, OverHttp) {
  const fs::path runtime = work_ / "runtime/runtime-1.ini";
  testing::WorkerServer running = testing::start_worker_server(runtime, 120);
  process::Process& owner = running.owner;
  process::Process& server = running.server;
  const auto& started = running.started;
  ASSERT_TRUE(started);
  httplib::Client client("127.0.0.1", started->port);
  client.set_default_headers({{"X-RovuQX-Token", started->token}});
  const auto post = [&](const std::string& path, const Json& body) {
    auto answer = client.Post(path, json::dumps(body), "application/json");
    return answer ? std::make_pair(answer->status, json::parse(answer->body)) : std::make_pair(0, Json());
  };
  const auto poll = [&](const std::string& path, const std::string& id, const std::function<bool(const Json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    Json body;
    while (std::chrono::steady_clock::now() < deadline) {
      auto answer = client.Get(path, httplib::Params{{"id", id}}, httplib::Headers{});
      if (answer && answer->status == 200 && done(body = json::parse(answer->body))) return body;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << path << ": " << body;
    return body;
  };

  hold_ = true;
  Json body = online();
  body["document"] = "a.md";
  body["text"] = "The supply chain is cheap.";
  auto [status, view] = post("/api/selection-translations", body);
  ASSERT_EQ(status, 200) << view;
  const std::string id = view["id"];
  poll("/api/selection-translations/status", id, [&](const Json& v) { return v["phase"] == "translate"; });
  auto [cancel_status, cancelled] = post("/api/selection-translations/cancel", {{"id", id}});
  EXPECT_EQ(cancel_status, 200);
  EXPECT_EQ(cancelled["state"], "cancelled");
  provider_.release();
  hold_ = false;
  EXPECT_EQ(post("/api/selection-translations", {{"text", ""}}).first, 400);

  auto [md_status, md] = post("/api/markdown-translations", {{"source", (work_ / "notes.md").string()},
                                                             {"text", kDocument},
                                                             {"preferences", online()}});
  ASSERT_EQ(md_status, 200) << md;
  const Json done = poll("/api/markdown-translations/status", md["id"], ended);
  EXPECT_EQ(done["state"], "completed") << done;

  server.terminate();
  server.wait(10s);
  owner.kill();
  owner.wait(10s);
}

}  // namespace
}  // namespace rovuqx::runtime
