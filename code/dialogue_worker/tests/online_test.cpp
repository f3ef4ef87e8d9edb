// Online turns against a fake OpenAI-compatible provider on 127.0.0.1: in this process, and in
// the real worker process of the command `dialogue_worker`.
#include <cstdlib>
#include <thread>

#include "base/locks.h"
#include "base/process.h"
#include "platform/outside/attachments/attachments.h"
#include "code/dialogue_worker/tests/fixture.h"
#include "code/remote_models/tests/fake_provider.h"
#include "platform/worker_gate/worker_gate.h"

namespace rovuqx::dialogue_worker::testing {
namespace {

using namespace std::chrono_literals;
using remote_models::testing::delta;
using remote_models::testing::event;
using remote_models::testing::FakeProvider;

class OnlineTurn : public TurnTest {
 protected:
  // A stored profile for the fake provider and a credential snapshot of it, as the server makes.
  std::string snapshot_for_provider() {
    remote_models::save_profile({{"create", true}, {"base_url", provider_.base()}, {"model", "m1"},
                                 {"api_key", "sk-test-key"}, {"make_default", true}});
    return remote_models::snapshot_profile().id;
  }
  Json request(const std::string& id) {
    return {{"question", "这篇论文的结论是什么？"}, {"provider", "online"}, {"online_model", "m1"},
            {"api_snapshot", id}, {"thinking", "high"}};
  }
  std::vector<std::string> answer_stream() {
    return {delta({{"reasoning_content", "先想"}}), delta({{"content", "结论"}}), delta({{"content", "是正确的"}}, "stop"),
            event({{"choices", Json::array()}, {"usage", {{"completion_tokens", 7}}}}), "data: [DONE]\n\n"};
  }
  FakeProvider provider_;
};

TEST_F(OnlineTurn, StreamsTheOnlineAnswerAndReleasesTheSnapshot) {
  const std::string id = snapshot_for_provider();
  write_request(request(id));
  provider_.chat({remote_models::testing::stream(answer_stream())});
  Script script;
  run(request_path(), nullptr, std::nullopt, nullptr, options(script));

  const Json last = final_record();
  EXPECT_EQ(last["state"], "completed") << last.dump();
  EXPECT_EQ(last["answer"], "结论是正确的");
  EXPECT_EQ(last["thinking_text"], "先想");
  EXPECT_EQ(last["output_tokens"], 7);
  EXPECT_EQ(last["message"], "回答完成，共输出 7 个 token");
  EXPECT_EQ(last["context_stats"]["count"], "conservative_estimate");
  EXPECT_EQ(terminal_records(), 1u);
  EXPECT_FALSE(fs::exists(snapshot_file(id)));
  EXPECT_FALSE(fs::exists(lock_file()));  // an online turn without attachments takes no lock
  EXPECT_EQ(script.made, 0u);

  // The prompt, then the first streamed piece (the clock stands still: later pieces wait for the
  // final record), then the end.
  const std::vector<Json> all = records();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["message"], "回答正在生成");
  EXPECT_EQ(all[1]["message"], "模型正在思考");
  EXPECT_EQ(all[1]["thinking_text"], "先想");
  EXPECT_EQ(all[1]["streaming"], true);

  const std::vector<remote_models::testing::Seen> seen = provider_.seen();
  ASSERT_EQ(seen.size(), 1u);
  const Json body = seen[0].json();
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(body["max_tokens"], last["context_stats"]["output_reserve"]);
  EXPECT_EQ(body["messages"].back()["content"], "这篇论文的结论是什么？");
}

// Attachments are read on this machine: an online turn with one takes the lock, describes the
// machine and reads it, and its passages are the answer's evidence.
TEST_F(OnlineTurn, AttachmentsMakeAnOnlineTurnTakeTheLockAndReadThem) {
  const std::string id = snapshot_for_provider();
  Json job = request(id);
  job["question"] = "附件里的方法是什么？";
  job["attachments"] = Json::array({{{"id", attachments::add("note.txt", "方法：逐页比对原文与译文。")}, {"name", "note.txt"}}});
  write_request(job);
  provider_.chat({remote_models::testing::answer(remote_models::testing::reply("见 [L1]"))});
  Script script;
  RunOptions run_options = options(script);
  int described = 0;
  run_options.hardware = [&] {
    ++described;
    return Json{{"device", "cpu"}};
  };
  run(request_path(), nullptr, std::nullopt, nullptr, run_options);
  const Json last = final_record();
  EXPECT_EQ(last["state"], "completed") << last.dump();
  EXPECT_EQ(last["answer"], "见 [L1]");
  ASSERT_EQ(last["contexts"].size(), 1u);
  EXPECT_EQ(last["contexts"][0]["label"], "L1");
  EXPECT_EQ(last["contexts"][0]["name"], "note.txt");
  EXPECT_EQ(described, 1);
  EXPECT_EQ(fs::file_size(lock_file()), 1u);
  EXPECT_TRUE(locks::ByteLock::try_acquire(lock_file()));
  bool read_shown = false;
  for (const Json& record : records()) read_shown = read_shown || record["message"] == "识别附件：note.txt";
  EXPECT_TRUE(read_shown);
  const Json body = provider_.seen().at(0).json();
  EXPECT_NE(body["messages"][0]["content"].get<std::string>().find("[L1] note.txt\n方法：逐页比对原文与译文。"), std::string::npos);
}

TEST_F(OnlineTurn, AProviderFailureEndsTheTurnFailedWithTheSnapshotReleased) {
  const std::string id = snapshot_for_provider();
  write_request(request(id));
  provider_.chat({remote_models::testing::answer(Json{{"error", "boom"}}, 500)});
  Script script;
  run(request_path(), nullptr, std::nullopt, nullptr, options(script));
  const Json last = final_record();
  EXPECT_EQ(last["state"], "failed");
  EXPECT_TRUE(last["message"].get<std::string>().starts_with("API 请求失败（500")) << last["message"];
  EXPECT_FALSE(fs::exists(snapshot_file(id)));
}

// The online host: the worker executable runs the turn with the request path alone and streams
// into status.json while the provider is still sending.
TEST_F(OnlineTurn, TheWorkerCommandStreamsIntoTheStatusFile) {
  if (std::getenv("ROVUQX_WORKER") == nullptr) rovuqx::testing::set_environment("ROVUQX_WORKER", ROVUQX_BINARY_DIR "/bin/rovuqx-worker");
  const std::string id = snapshot_for_provider();
  write_request(request(id));
  // The pieces come further apart than the write interval, and the last one waits for the test.
  const std::vector<std::string> pieces = answer_stream();
  provider_.chat({[this, pieces](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [this, pieces](size_t, httplib::DataSink& sink) {
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i + 1 == pieces.size()) provider_.hold();
        if (!sink.write(pieces[i].data(), pieces[i].size())) return false;
        std::this_thread::sleep_for(60ms);
      }
      sink.done();
      return true;
    });
  }});

  process::SpawnOptions spawn;
  spawn.argv = worker_gate::worker_command("dialogue_worker", request_path());
  spawn.stdout_mode = process::Stream::Null;
  process::Process child = process::spawn(spawn);

  // While the provider holds back its last piece, the streamed answer is already in the file.
  Json streamed;
  for (int i = 0; i < 1000 && json::string_or_empty(streamed, "answer") != "结论是正确的"; ++i) {
    std::this_thread::sleep_for(10ms);
    try {
      if (fs::exists(status_path())) streamed = files::read_json(status_path(), json::Bom::Forbidden);
    } catch (const Error&) {
    }
    if (json::get(streamed, "state") != "running" && json::has(streamed, "state")) break;
  }
  EXPECT_EQ(streamed["state"], "running");
  EXPECT_EQ(streamed["answer"], "结论是正确的");
  EXPECT_EQ(streamed["streaming"], true);
  provider_.release();

  EXPECT_EQ(child.wait(30s), 0);
  const Json last = final_record();
  EXPECT_EQ(last["state"], "completed");
  EXPECT_EQ(last["answer"], "结论是正确的");
  EXPECT_EQ(last["model_reused"], false);
  EXPECT_FALSE(fs::exists(snapshot_file(id)));
}

}  // namespace
}  // namespace rovuqx::dialogue_worker::testing
