// The Windows worker's server under wine against the Linux worker's, both online through one
// scripted OpenAI-compatible provider on 127.0.0.1: a paper converted and translated, a trial, a
// passage and a Markdown file translated, a chat turn streamed to its end and one stopped. Each
// must end as on Linux with the same results (paper.zh.md the same bytes). Every path, the data
// root's included, holds Chinese characters and one beyond the Basic Multilingual Plane.
//
//   online_compare <linux bin folder> <windows bin folder> <wine runner> <math checker folder>
//                  <node.exe> <paper pdf>
//
// Each bin folder holds its build's rovuqx-worker, runtime_test_owner and runtime_test_server_host
// (.exe on Windows); the host serves with the owner and ends the server when a stop file appears.
// The Windows worker gets its paths in wine's drive Z: form and an installation's layout of links
// as its project root (as convert_compare does), for the math checker the conversion runs.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/rx.h"
#include "base/testing/testing.h"
#include "platform/server/testing/fake_service.h"
#include "platform/server/testing/server_testing.h"
#include "runtime/tests/gate.h"
#include "runtime/tests/wine_path.h"

namespace {

namespace fs = std::filesystem;
using namespace rovuqx;
using namespace std::chrono_literals;

struct Arguments {
  fs::path linux_bin, windows_bin, runner, checker, node, paper;
} given;

// The scripted model: every English word becomes "译文"; formulas, keep markers, link targets and
// what is no word stay as they are.
std::string scripted_translation(const std::string& text) {
  static const rx::Regex pieces(
      R"((\$\$[\s\S]*?\$\$|\$[^$\n]+\$|ROVUKEEP\d{6}END|\]\([^)]*\)|\\\([\s\S]*?\\\))|[A-Za-z]+(?:['-][A-Za-z]+)*)");
  return pieces.sub(text, [](const rx::Match& m) { return m.matched(1) ? std::string(m.group(1)) : "译文"; });
}

std::string event(const Json& data) { return "data: " + json::dumps(data) + "\n\n"; }
std::string delta(const Json& delta, Json finish = nullptr) {
  return event({{"choices", Json::array({{{"delta", delta}, {"finish_reason", finish}}})}});
}

// One provider for both workers: a streamed request is a chat turn (its last pieces held while
// the gate is closed), any other a translation.
class Provider {
 public:
  Provider() {
    gate_.open();
    translation_gate_.open();
    service_.get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(json::dumps(Json{{"data", Json::array({{{"id", "m1"}}})}}), "application/json");
    });
    service_.post("/v1/chat/completions", [this](const httplib::Request& req, httplib::Response& res) {
      const Json body = json::parse(req.body);
      if (!json::get(body, "stream", false).get<bool>()) {
        ++translations_;
        translation_gate_.wait();
        const std::string text = body["messages"].back()["content"];
        const Json message = {{"role", "assistant"}, {"content", scripted_translation(text)}};
        res.set_content(json::dumps(Json{{"choices", Json::array({{{"message", message}, {"finish_reason", "stop"}}})},
                                         {"usage", {{"completion_tokens", 3}}}}),
                        "application/json");
        return;
      }
      {
        std::lock_guard lock(mutex_);
        prompts_.push_back(body["messages"].dump());
      }
      const std::vector<std::string> pieces = {delta({{"content", "结论"}}), delta({{"content", "是正确的"}}, "stop"),
                                               event({{"choices", Json::array()}, {"usage", {{"completion_tokens", 7}}}}),
                                               "data: [DONE]\n\n"};
      res.set_chunked_content_provider("text/event-stream", [this, pieces](size_t, httplib::DataSink& sink) {
        for (std::size_t i = 0; i < pieces.size(); ++i) {
          if (i == 1) gate_.wait();
          if (!sink.write(pieces[i].data(), pieces[i].size())) return false;
          std::this_thread::sleep_for(20ms);
        }
        sink.done();
        return true;
      });
    });
  }
  std::string base() const { return service_.origin() + "/v1"; }
  rovuqx::testing::Gate& gate() { return gate_; }
  // Holds the translations' answers while closed.
  rovuqx::testing::Gate& translation_gate() { return translation_gate_; }
  int translations() const { return translations_; }
  // The messages of each chat turn so far, in order.
  std::vector<std::string> prompts() {
    std::lock_guard lock(mutex_);
    return prompts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> prompts_;
  rovuqx::testing::Gate gate_;  // before the service, whose handlers wait on them
  rovuqx::testing::Gate translation_gate_;
  std::atomic<int> translations_ = 0;
  server::testing::FakeService service_;
};

// One worker's server on a data root of its own, with a profile for the provider.
class Side {
 public:
  Side(bool windows, const std::string& provider) : windows_(windows) {
    const fs::path bin = windows ? given.windows_bin : given.linux_bin;
    const std::string exe = windows ? ".exe" : "";
    files::make_folders(work());
    fs::copy_file(given.paper, paper());
    const fs::path runtime = work() / "runtime" / "runtime-1.ini";
    process::SpawnOptions spawn;
    spawn.argv = {files::utf8(bin / ("runtime_test_server_host" + exe)), at(bin / ("runtime_test_owner" + exe)),
                  at(bin / ("rovuqx-worker" + exe)), at(runtime), at(stop_file())};
    if (windows) {
      // The host runs under wine; its owner and worker are Windows programs it starts itself.
      spawn.argv.insert(spawn.argv.begin(), files::utf8(given.runner));
      const fs::path install = work() / "install";
      runtime::testing::link_installation(install, given.checker, given.node);
      spawn.env_changes["ROVUQX_PROJECT_ROOT"] = at(install);
    }
    spawn.env_changes["ROVUQX_ROOT"] = at(root());
    host_ = process::spawn(spawn);
    // Wine's first start in a fresh prefix copy takes a while.
    for (int i = 0; i < 24 && !started_; ++i) started_ = server::testing::wait_for_runtime_file(runtime);
    if (!started_) {
      problem_ = "the server did not start";
      return;
    }
    // The runtime file is written between the bind and the listen: a first request may be refused.
    std::pair<int, Json> answer;
    for (int i = 0; i < 300 && answer.first == 0; ++i) {
      if (i > 0) std::this_thread::sleep_for(100ms);
      answer = post("/api/api-profiles", {{"create", true},
                                          {"base_url", provider},
                                          {"model", "m1"},
                                          {"api_key", "sk-test-key"},
                                          {"make_default", true}});
    }
    const auto& [status, saved] = answer;
    if (status == 200) profile_ = saved["profile"]["id"];
    else problem_ = "the profile was refused: " + std::to_string(status) + " " + json::dumps(saved);
  }
  // The server ends with its owner, and its jobs with it.
  ~Side() {
    rovuqx::testing::write_file(stop_file(), "");
    const auto status = host_.wait(90s);
    EXPECT_EQ(status, 0) << name() << ": the server did not end with its owner";
    if (!status) host_.kill();
    // Nor does any job it started outlive it: none names a path of this side's any more.
    const std::string mine = at(work());
    std::string left;
    for (const auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms)) {
      left.clear();
      for (const process::Listed& listed : process::process_table()) {
        for (const std::string& arg : listed.argv) {
          if (arg.find(mine) != std::string::npos) left = arg;
        }
      }
      if (left.empty()) break;
    }
    EXPECT_EQ(left, "") << name() << ": still running after its server";
  }

  bool ready() const { return started_ && !profile_.empty(); }
  const std::string& problem() const { return problem_; }
  std::string name() const { return windows_ ? "Windows" : "Linux"; }
  // A path as this side's worker names it.
  std::string at(const fs::path& path) const { return windows_ ? runtime::testing::wine_path(path) : files::utf8(path); }
  fs::path root() const { return work() / "root"; }
  // Every path the worker is given lies in here: a folder named with Chinese characters and one
  // beyond the Basic Multilingual Plane, which the Windows worker must carry as UTF-8 throughout.
  fs::path work() const { return root_.path() / files::path_from_utf8("工作 \xF0\x9D\x92\x9C"); }
  fs::path stop_file() const { return work() / "stop"; }
  // The paper to convert, copied in under a Chinese name.
  fs::path paper() const { return work() / files::path_from_utf8("论文.pdf"); }
  Json online() const { return {{"provider", "online"}, {"profile_id", profile_}, {"online_model", "m1"}}; }
  const std::string& profile() const { return profile_; }
  // No job holds a credential snapshot any more.
  bool no_snapshots() const {
    std::error_code error;
    return !fs::exists(root() / ".private" / "api-jobs", error) || fs::is_empty(root() / ".private" / "api-jobs", error);
  }

  std::pair<int, Json> post(const std::string& path, const Json& body) {
    auto answer = client().Post(path, json::dumps(body), "application/json");
    if (!answer) return {0, nullptr};
    return {answer->status, json::parse(answer->body)};
  }
  Json status(const std::string& path, const std::string& id) {
    auto answer = client().Get(path, httplib::Params{{"id", id}}, httplib::Headers{});
    return answer && answer->status == 200 ? json::parse(answer->body) : Json(nullptr);
  }
  // Polls a status route until `done` holds.
  Json wait_for(const std::string& path, const std::string& id, const std::function<bool(const Json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    Json body;
    while (std::chrono::steady_clock::now() < deadline) {
      body = status(path, id);
      if (!body.is_null() && done(body)) return body;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << name() << ": " << path << " never got there: " << body;
    return body;
  }
  // Polls until the job is over and no longer in the server's table of running jobs: one that
  // wrote its final state may still publish its copies.
  Json wait_terminal(const std::string& path, const std::string& id) {
    const Json done = wait_for(path, id, [](const Json& s) { return json::get(s, "terminal") == true; });
    wait_for("/api/conversions", "", [](const Json& s) { return s["running"].empty(); });
    return done;
  }

 private:
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", started_->port);
    c.set_default_headers({{"X-RovuQX-Token", started_->token}});
    c.set_read_timeout(120s);
    return c;
  }

  bool windows_;
  rovuqx::testing::TempDir root_{false};
  process::Process host_;
  std::optional<server::testing::Started> started_;
  std::string profile_;
  std::string problem_;
};

class OnlineOnWindows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    provider_ = std::make_unique<Provider>();
    for (bool windows : {false, true}) sides_.push_back(std::make_unique<Side>(windows, provider_->base()));
  }
  static void TearDownTestSuite() {
    sides_.clear();
    provider_.reset();
  }
  void SetUp() override {
    for (const auto& side : sides_) ASSERT_TRUE(side->ready()) << side->name() << ": " << side->problem();
  }
  // Runs `job` on each side, the Linux one first, and gives both results.
  template <typename F>
  std::pair<Json, Json> on_both(F job) {
    return {job(*sides_[0]), job(*sides_[1])};
  }

  static inline std::unique_ptr<Provider> provider_;
  static inline std::vector<std::unique_ptr<Side>> sides_;
};

const std::string kDocument =
    "# Inventory Notes\n\n"
    "We study the newsvendor model with demand $D$ and price $p$ [3].\n\n"
    "$$\nq^* = F^{-1}\\left(\\frac{p - c}{p}\\right)\n$$\n\n"
    "| Item | Cost |\n|---|---|\n| Paper | 12 |\n| Ink | 7 |\n\n"
    "The optimal order grows with the margin, as shown by Smith [4].\n";

// What a translated conversion leaves that holds no path, time or id of its own.
constexpr const char* kConversionFiles[] = {"paper.en.md", "paper.zh.md", "blocks.json", "footnotes.json"};

TEST_F(OnlineOnWindows, APaperIsConvertedAndTranslatedAsOnLinux) {
  const auto [linux_done, windows_done] = on_both([&](Side& side) {
    const fs::path out = side.work() / "converted";
    auto [status, started] = side.post("/api/conversions", {{"source", side.at(side.paper())},
                                                            {"output", side.at(out)},
                                                            {"translate", true},
                                                            {"vision", false},
                                                            {"preferences", side.online()}});
    EXPECT_EQ(status, 200) << side.name() << ": " << started;
    Json done = side.wait_terminal("/api/conversions/status", json::text_or_empty(started, "id"));
    for (const char* name : kConversionFiles) done[name] = fs::exists(out / name) ? files::read_bytes(out / name) : "";
    return done;
  });
  EXPECT_EQ(linux_done["state"], "completed") << linux_done.dump(2);
  EXPECT_EQ(windows_done["state"], "completed") << windows_done;
  EXPECT_NE(linux_done["paper.zh.md"].get<std::string>().find("译文"), std::string::npos) << linux_done["paper.zh.md"];
  for (const char* name : kConversionFiles) EXPECT_EQ(windows_done[name], linux_done[name]) << name;
}

TEST_F(OnlineOnWindows, ATrialAPassageAndAMarkdownFileAreTranslatedAsOnLinux) {
  const auto [linux_trial, windows_trial] = on_both([&](Side& side) {
    auto [status, started] = side.post(
        "/api/translation-tests",
        {{"text", "The model is cheap."}, {"choice", {{"mode", "online"}, {"profile_id", side.profile()}, {"online_model", "m1"}}}});
    EXPECT_EQ(status, 200) << side.name() << ": " << started;
    return side.wait_for("/api/translation-tests/status", json::text_or_empty(started, "id"),
                         [](const Json& s) { return s["can_cancel"] == false; });
  });
  EXPECT_EQ(linux_trial["state"], "completed") << linux_trial;
  EXPECT_EQ(linux_trial["translation"], "译文 译文 译文 译文.");
  for (const char* key : {"state", "translation", "message"}) EXPECT_EQ(windows_trial[key], linux_trial[key]) << key;

  const auto [linux_passage, windows_passage] = on_both([&](Side& side) {
    Json body = side.online();
    body["document"] = side.at(side.work() / "notes.md");
    body["text"] = "We study the newsvendor model with demand $D$ [3].";
    body["page"] = 2;
    auto [status, started] = side.post("/api/selection-translations", body);
    EXPECT_EQ(status, 200) << side.name() << ": " << started;
    return side.wait_terminal("/api/selection-translations/status", json::text_or_empty(started, "id"));
  });
  EXPECT_EQ(linux_passage["state"], "completed") << linux_passage;
  EXPECT_EQ(linux_passage["translation"], "译文 译文 译文 译文 译文 译文 译文 $D$ [3].\n");
  for (const char* key : {"state", "translation", "message"}) EXPECT_EQ(windows_passage[key], linux_passage[key]) << key;

  const auto [linux_file, windows_file] = on_both([&](Side& side) {
    // Its companion PDF beside it goes to the published copy too.
    const fs::path published = side.work() / "published";
    rovuqx::testing::write_file(side.work() / files::path_from_utf8("笔记.pdf"), "%PDF-1.4");
    auto [status, started] = side.post("/api/markdown-translations", {{"source", side.at(side.work() / files::path_from_utf8("笔记.md"))},
                                                                      {"text", kDocument},
                                                                      {"public_output", side.at(published)},
                                                                      {"preferences", side.online()}});
    EXPECT_EQ(status, 200) << side.name() << ": " << started;
    Json done = side.wait_terminal("/api/markdown-translations/status", json::text_or_empty(started, "id"));
    done["paper.zh.md"] = fs::exists(published / "paper.zh.md") ? files::read_bytes(published / "paper.zh.md") : "";
    const fs::path companion = published / files::path_from_utf8("笔记.pdf");
    done["companion"] = fs::exists(companion) ? files::read_bytes(companion) : "";
    return done;
  });
  EXPECT_EQ(linux_file["state"], "completed") << linux_file;
  EXPECT_EQ(windows_file["state"], "completed") << windows_file;
  EXPECT_NE(linux_file["paper.zh.md"].get<std::string>().find("q^* = F^{-1}"), std::string::npos);
  EXPECT_EQ(windows_file["paper.zh.md"], linux_file["paper.zh.md"]);
  EXPECT_EQ(linux_file["companion"], "%PDF-1.4");
  EXPECT_EQ(windows_file["companion"], "%PDF-1.4");
}

TEST_F(OnlineOnWindows, AChatTurnStreamsToItsEndAndOneIsStopped) {
  const Json question = {{"question", "结论是什么？"}, {"provider", "online"}, {"online_model", "m1"}};
  // The first turn asks about a paper, whose text reaches the prompt from its file.
  const std::size_t before = provider_->prompts().size();
  const auto [linux_done, windows_done] = on_both([&](Side& side) {
    const fs::path paper = side.work() / files::path_from_utf8("对话") / "paper.en.md";
    rovuqx::testing::write_file(paper, "<!-- source-page:1 -->\n\n# Title\n\nFirst finding.\n");
    Json asked = question;
    asked["document"] = side.at(paper);
    auto [status, started] = side.post("/api/chat", asked);
    EXPECT_EQ(status, 200) << side.name() << ": " << started;
    return side.wait_terminal("/api/chat/status", json::text_or_empty(started, "id"));
  });
  EXPECT_EQ(linux_done["state"], "completed") << linux_done.dump(2);
  EXPECT_EQ(linux_done["answer"], "结论是正确的");
  for (const char* key : {"state", "answer", "message", "streaming"}) EXPECT_EQ(windows_done[key], linux_done[key]) << key;
  const std::vector<std::string> prompts = provider_->prompts();
  ASSERT_EQ(prompts.size(), before + 2);
  EXPECT_NE(prompts[before].find("First finding."), std::string::npos) << prompts[before];
  EXPECT_EQ(prompts[before + 1], prompts[before]);

  // Stopped while the provider holds the rest of its stream: the streamed part is kept.
  const auto [linux_stopped, windows_stopped] = on_both([&](Side& side) {
    provider_->gate().close();
    auto [status, started] = side.post("/api/chat", question);
    EXPECT_EQ(status, 200) << side.name() << ": " << started;
    const std::string id = json::text_or_empty(started, "id");
    side.wait_for("/api/chat/status", id, [](const Json& s) { return s["answer"] == "结论"; });
    auto [cancel_status, stopped] = side.post("/api/chat/cancel", {{"id", id}});
    EXPECT_EQ(cancel_status, 200) << side.name() << ": " << stopped;
    provider_->gate().open();
    return stopped;
  });
  EXPECT_EQ(linux_stopped["state"], "cancelled") << linux_stopped;
  EXPECT_EQ(linux_stopped["answer"], "结论");
  for (const char* key : {"state", "answer", "message", "streaming"}) EXPECT_EQ(windows_stopped[key], linux_stopped[key]) << key;
}

// Each translation job stopped while its model call is held ends as on Linux, its worker gone and
// its credential snapshot released.
TEST_F(OnlineOnWindows, TranslationsStoppedWhileTheModelWorksEndAsOnLinux) {
  struct Kind {
    std::string name, start, status, cancel;
    std::function<Json(Side&)> body;
  };
  const Kind kinds[] = {
      {"markdown", "/api/markdown-translations", "/api/markdown-translations/status", "/api/conversions/cancel",
       [](Side& side) {
         return Json{{"source", side.at(side.work() / "stopped.md")},
                     {"text", "# Notes\n\nThe model is cheap.\n"},
                     {"output", side.at(side.work() / "stopped")},
                     {"preferences", side.online()}};
       }},
      {"passage", "/api/selection-translations", "/api/selection-translations/status",
       "/api/selection-translations/cancel",
       [](Side& side) {
         Json body = side.online();
         body["document"] = side.at(side.work() / "stopped.md");
         body["text"] = "The supply chain is cheap.";
         return body;
       }},
      {"trial", "/api/translation-tests", "/api/translation-tests/status", "/api/translation-tests/cancel",
       [](Side& side) {
         return Json{{"text", "The supply chain is cheap."},
                     {"choice", {{"mode", "online"}, {"profile_id", side.profile()}, {"online_model", "m1"}}}};
       }},
  };
  for (const Kind& kind : kinds) {
    const auto [on_linux, on_windows] = on_both([&](Side& side) {
      provider_->translation_gate().close();
      const int before = provider_->translations();
      auto [status, started] = side.post(kind.start, kind.body(side));
      EXPECT_EQ(status, 200) << side.name() << " " << kind.name << ": " << started;
      const std::string id = json::text_or_empty(started, "id");
      side.wait_for(kind.status, id, [&](const Json&) { return provider_->translations() > before; });
      auto [cancel_status, cancelled] = side.post(kind.cancel, {{"id", id}});
      EXPECT_EQ(cancel_status, 200) << side.name() << " " << kind.name << ": " << cancelled;
      provider_->translation_gate().open();
      const Json done = side.wait_terminal(kind.status, id);
      bool released = false;
      for (const auto deadline = std::chrono::steady_clock::now() + 30s;
           !(released = side.no_snapshots()) && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(50ms);
      EXPECT_TRUE(released) << side.name() << " " << kind.name << ": a credential snapshot is left";
      return done;
    });
    EXPECT_NE(on_linux["state"], "completed") << kind.name << ": " << on_linux;
    for (const char* key : {"state", "message", "phase"}) EXPECT_EQ(on_windows[key], on_linux[key]) << kind.name << " " << key;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc != 7) {
    std::cerr << "usage: online_compare <linux bin folder> <windows bin folder> <wine runner> <math checker folder> "
                 "<node.exe> <paper pdf>\n";
    return 2;
  }
  given = {argv[1], argv[2], argv[3], argv[4], argv[5], argv[6]};
  if (!fs::is_regular_file(given.windows_bin / "rovuqx-worker.exe")) {
    std::cerr << "the Windows worker is not built in " << given.windows_bin << '\n';
    return 1;
  }
  return RUN_ALL_TESTS();
}
