// The generation loop: continuations of an answer cut at its allowance, the room a continuation
// needs, the one larger online allowance, and the one recovery from a GPU out-of-memory error.
#include <exception>

#include "base/py.h"
#include "base/text.h"
#include "code/dialogue_worker/tests/fixture.h"
#include "code/remote_models/tests/fake_provider.h"

namespace rovuqx::dialogue_worker::testing {
namespace {

constexpr const char* kGpuFull = "张量运算失败：CUDA out of memory. Tried to allocate 2.00 GiB";
constexpr const char* kContinuationRequest =
    "刚才的回答因长度限制中断。请从上述结尾的断点直接继续，不要重复已有文字，不要重新开头，直到完整结束。";
constexpr const char* kMemoryRetry = "显存不足，正在释放并重新加载模型后重试";

// One model call of a script.
struct Call {
  std::vector<std::string> chunks;       // streamed one by one; the result's text is their sum
  std::string finish = "stop";
  std::optional<std::size_t> fail_at{};  // raises `error` before this chunk
  std::string error = kGpuFull;
};

// Model objects whose n-th call (over all objects) does what `call(n)` says, and what they saw.
struct Calls {
  std::function<Call(std::size_t n)> call;
  std::vector<Json> prompts{};
  std::vector<std::optional<std::int64_t>> limits{};
  std::vector<Json> configs{};
  std::size_t made = 0;
  std::size_t alive = 0;               // model objects not yet destroyed
  std::vector<std::size_t> alive_at_make{};  // `alive` when each object was made
};

// Destroyed with the model object that holds it (inside its status callback).
struct Life {
  explicit Life(Calls& calls) : calls(calls) { ++calls.alive; }
  ~Life() { --calls.alive; }
  Calls& calls;
};

class GenerationTest : public TurnTest {
 protected:
  RunOptions options(Calls& calls, const std::string& device = "cpu") {
    ModelFactory factory = [this, &calls](const Json& cfg, progress::Status status) {
      calls.alive_at_make.push_back(calls.alive);
      ++calls.made;
      auto life = std::make_shared<Life>(calls);
      auto models = std::make_unique<engine::Models>(
          cfg,
          [status, life](const std::string& phase, const std::string& message, const Json& extra) {
            if (status) status(phase, message, extra);
          },
          engine::ModelsOptions{.clock = &clock_});
      engine::Models* self = models.get();
      models->replace_generate([this, &calls, self](const Json& messages, const engine::GenerateOptions& options) {
        const Call call = calls.call(calls.prompts.size());
        calls.prompts.push_back(messages);
        calls.limits.push_back(options.max_tokens);
        calls.configs.push_back(self->cfg());
        std::string output;
        for (std::size_t i = 0; i < call.chunks.size(); ++i) {
          if (call.fail_at == i) throw RuntimeError(call.error);
          clock_.advance(std::chrono::milliseconds(50));
          output += call.chunks[i];
          if (options.on_tokens) options.on_tokens(static_cast<std::int64_t>(i + 1));
          if (options.on_text) options.on_text(output);
        }
        return engine::Generation{output, call.finish};
      });
      return models;
    };
    return RunOptions{.clock = &clock_, .make_model = factory, .hardware = [device] { return Json{{"device", device}}; }};
  }

  // A local turn with a quoted passage and two earlier messages.
  void write_local_request() {
    write_request({{"question", "这篇论文讲什么？"}, {"model", local_model().string()}, {"document", "/p/a.pdf"},
                   {"article", "# T\n\nThe method compares pages."},
                   {"history", Json::array({{{"role", "user"}, {"content", "先前的问题"}},
                                            {{"role", "assistant"}, {"content", "先前的回答"}}})}});
  }

  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const Json& record : records()) out.push_back(json::string_or_empty(record, "message"));
    return out;
  }
};

std::string part(std::size_t n) { return "第" + std::to_string(n + 1) + "段。"; }

// An answer that stops at its allowance N times is continued N times (the 21st stop ends the
// turn); each continuation asks from the answer's end, without the conversation's history.
TEST_F(GenerationTest, AnAnswerCutAtItsAllowanceIsContinued) {
  struct Case {
    std::size_t stops;
    std::string state;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{{1, "completed", ""},
                                         {2, "completed", ""},
                                         {21, "failed", "自动续写多次后仍达到长度上限，请缩小问题或分段提问"}}) {
    SCOPED_TRACE(c.stops);
    folder_ = root_ / "chat" / ("stops-" + std::to_string(c.stops));
    fs::create_directories(folder_);
    records_.clear();
    write_local_request();
    Calls calls{.call = [&](std::size_t n) { return Call{{part(n)}, n < c.stops ? "length" : "stop"}; }};
    run(request_path(), nullptr, cancel_path(), nullptr, options(calls));

    const Json last = final_record();
    EXPECT_EQ(last["state"], c.state);
    const std::size_t made_calls = std::min<std::size_t>(c.stops + 1, 21);
    ASSERT_EQ(calls.prompts.size(), made_calls);
    std::string whole;
    for (std::size_t n = 0; n < made_calls; ++n) whole += part(n);
    EXPECT_EQ(last["answer"], whole);  // a failure keeps what was joined so far
    if (c.state == "completed") {
      EXPECT_EQ(last["continuations"], c.stops);
    } else {
      EXPECT_EQ(last["message"], c.message);
    }
    std::vector<std::string> progress;
    for (const std::string& message : messages()) {
      if (message.starts_with("回答较长")) progress.push_back(message);
    }
    ASSERT_EQ(progress.size(), std::min<std::size_t>(c.stops, 20));  // the 21st ends the turn first
    EXPECT_EQ(progress[0], "回答较长，正在自动续写（第 1 次）");
    EXPECT_EQ(progress.back(), "回答较长，正在自动续写（第 " + std::to_string(progress.size()) + " 次）");

    // The first call carries the history; a continuation is the system prompt, the question, the
    // answer so far and the request to go on.
    EXPECT_EQ(calls.prompts[0].size(), 4u);
    const Json& second = calls.prompts[1];
    ASSERT_EQ(second.size(), 4u);
    EXPECT_EQ(second[1]["content"], "这篇论文讲什么？");
    EXPECT_EQ(second[2], (Json{{"role", "assistant"}, {"content", part(0)}}));
    EXPECT_EQ(second[3], (Json{{"role", "user"}, {"content", kContinuationRequest}}));
    EXPECT_EQ(calls.limits[1], last["context_stats"]["output_reserve"].get<std::int64_t>());
  }
}

TEST_F(GenerationTest, AContinuationThatAddsNothingEndsTheTurn) {
  struct Case {
    std::string name;
    std::function<Call(std::size_t)> call;
    std::string answer;
  };
  const std::vector<Case> cases = {
      // The second call, cut again, only repeats the end of the first.
      {"overlap only", [](std::size_t n) { return n == 0 ? Call{{"开头。重复的结尾部分内容"}, "length"} : Call{{"重复的结尾部分内容"}, "length"}; },
       "开头。重复的结尾部分内容"},
      // A first call with no text at all: continuation 1, with nothing to go on from.
      {"empty first call", [](std::size_t) { return Call{{}, "length"}; }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    folder_ = root_ / "chat" / c.name;
    fs::create_directories(folder_);
    write_local_request();
    Calls calls{.call = c.call};
    run(request_path(), nullptr, cancel_path(), nullptr, options(calls));
    EXPECT_EQ(final_record()["state"], "failed");
    EXPECT_EQ(final_record()["message"], "模型续写没有产生新内容，已停止以避免重复循环");
    EXPECT_EQ(final_record()["answer"], c.answer);
  }
}

// Bytes that are not UTF-8 count as one character per invalid run when the ends are compared, but
// the overlap is cut from the continuation by its own bytes.
TEST(Join, CutsTheOverlapByItsOwnBytesWhenTheTextIsNotUtf8) {
  const struct {
    std::string existing, fresh, joined;
  } cases[] = {
      {"abc\xff\xfe" "defghijk", "\xff\xfe" "defghijkXYZ", "abc\xff\xfe" "defghijkXYZ"},
      {"abc\xff" "defghijk", "\xff" "defghijk0123456789", "abc\xff" "defghijk0123456789"},
      {"前文\xe4\xb8" "后续的八个字符号", "\xe4\xb8" "后续的八个字符号再往后", "前文\xe4\xb8" "后续的八个字符号再往后"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(join(cases[i].existing, cases[i].fresh), cases[i].joined) << "case " << i;
}

// The continuation prompt sends the answer's last 4000 characters and needs 256 tokens of room.
TEST_F(GenerationTest, AContinuationNeedsRoomForTwoHundredFiftySixTokens) {
  detail::Turn t(request_path(), nullptr, std::nullopt, nullptr, RunOptions{.clock = &clock_});
  t.job = {{"question", "q"}, {"provider", "online"}};
  t.state = {{"state", "running"}, {"answer", ""}};
  t.output_tokens = 1000;
  t.input_budget = 100000;
  const std::string answer = std::string(100, 'x') + std::string(4000, 'y');
  t.effective = 100000;
  const std::int64_t needed = t.tokens(t.continuation(answer).first);
  EXPECT_EQ(t.continuation(answer).first[2]["content"], std::string(4000, 'y'));
  for (const auto& [room, allowance] : std::vector<std::pair<std::int64_t, std::int64_t>>{{255, 0}, {256, 256}, {5000, 1000}}) {
    SCOPED_TRACE(room);
    t.effective = needed + room;
    if (allowance == 0) {
      rovuqx::testing::expect_error<ValueError>([&] { t.continuation(answer); }, "续写所需的上下文空间不足，请缩小问题或附件范围");
    } else {
      EXPECT_EQ(t.continuation(answer).second, allowance);
    }
  }
  // Above the published input limit: the same error, whatever the room.
  t.effective = needed + 5000;
  t.limits = {{"input_limit", needed - 1}};
  rovuqx::testing::expect_error<ValueError>([&] { t.continuation(answer); }, "续写所需的上下文空间不足，请缩小问题或附件范围");
}

TEST_F(GenerationTest, OutOfMemoryIsTheCudaErrorOrOneItWasRaisedFrom) {
  const std::vector<std::pair<std::string, bool>> texts = {
      {kGpuFull, true},
      {"CUDA error: OUT OF MEMORY", true},
      {"cUdA Out Of Memory", true},
      {"RuntimeError: out of memory", false},
      {"CUBLAS_STATUS_ALLOC_FAILED when calling cublasCreate", true},
      {"张量运算失败：shape mismatch", false},
  };
  for (const auto& [message, expected] : texts) {
    EXPECT_EQ(detail::cuda_out_of_memory(RuntimeError(message)), expected) << message;
    RuntimeError wrapped("本地生成失败");
    wrapped.with_cause(message);
    EXPECT_EQ(detail::cuda_out_of_memory(wrapped), expected) << message;
    try {
      try {
        throw RuntimeError(message);
      } catch (const std::exception&) {
        std::throw_with_nested(RuntimeError("本地生成失败"));
      }
    } catch (const std::exception& nested) {
      EXPECT_EQ(detail::cuda_out_of_memory(nested), expected) << message;
    }
  }
}

// A local call that runs out of GPU memory on an automatic machine: the model object goes (before
// the next one is made), the status takes back the failed call's partial text and tokens, and the
// call is made again once with a smaller prompt on a new object; a second time ends the turn.
TEST_F(GenerationTest, OneRecoveryFromAGpuOutOfMemoryError) {
  struct Case {
    std::string name;
    std::function<Call(std::size_t)> call;
    std::string state;
    std::string answer;
    std::int64_t tokens_at_retry;  // the restored count, shown with the retry message
  };
  const std::vector<Case> cases = {
      {"first call",
       [](std::size_t n) { return n == 0 ? Call{{"半", "截"}, "stop", 1} : Call{{"完整", "回答"}}; }, "completed",
       "完整回答", 0},
      {"a continuation",
       [](std::size_t n) {
         if (n == 0) return Call{{"第一段，", "写满了"}, "length"};
         return n == 1 ? Call{{"半", "截"}, "stop", 1} : Call{{"第二段"}};
       },
       "completed", "第一段，写满了第二段", 2},
      {"twice",
       [](std::size_t n) { return n == 0 ? Call{{"第一段，", "写满了"}, "length"} : Call{{"半", "截"}, "stop", 1}; },
       "failed", "第一段，写满了", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    folder_ = root_ / "chat" / c.name;
    fs::create_directories(folder_);
    records_.clear();
    write_local_request();
    TurnCache cache;
    Calls calls{.call = c.call};
    run(request_path(), &cache, cancel_path(), nullptr, options(calls, "auto"));

    const Json last = final_record();
    EXPECT_EQ(last["state"], c.state) << last.dump();
    EXPECT_EQ(last["answer"], c.answer);
    EXPECT_EQ(last["model_reused"], false);
    if (c.state == "failed") {
      EXPECT_EQ(last["message"], "重新加载并降低显存用量后仍然显存不足。请关闭其他占用显卡的程序，或选择较小的本地模型。");
      EXPECT_EQ(last["output_tokens"], c.tokens_at_retry);  // the finished calls' count, not the failed one's
    }
    // Each new object was made only after the one before it was gone.
    EXPECT_EQ(calls.made, 2u);
    EXPECT_EQ(calls.alive_at_make, (std::vector<std::size_t>{0, 0}));
    // The cache holds the new object; after the second failure nothing is left loaded.
    EXPECT_EQ(calls.alive, c.state == "completed" ? 1u : 0u);
    EXPECT_EQ(cache.model != nullptr, c.state == "completed");

    std::vector<Json> retries;
    for (const Json& record : records()) {
      if (record["message"] == kMemoryRetry) retries.push_back(record);
    }
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0]["memory_retry"], true);
    EXPECT_EQ(retries[0]["streaming"], false);
    EXPECT_EQ(retries[0]["output_tokens"], c.tokens_at_retry);
    EXPECT_EQ(retries[0]["answer"], c.name == "first call" ? "" : "第一段，写满了");

    // The retry: the lower-memory mode and at most 1024 tokens; after a finished call, a
    // continuation of it.
    const std::size_t retry = calls.prompts.size() - 1;
    EXPECT_EQ(calls.configs[retry]["offload_chat_cache"], true);
    EXPECT_LE(*calls.limits[retry], 1024);
    if (c.name == "first call") {
      EXPECT_EQ(calls.prompts[retry].back()["content"], "这篇论文讲什么？");
    } else {
      EXPECT_EQ(calls.prompts[retry].back()["content"], kContinuationRequest);
      EXPECT_EQ(calls.prompts[retry][calls.prompts[retry].size() - 2]["content"], "第一段，写满了");
    }
  }
}

// A lookup planning that ran out of GPU memory used the turn's recovery up: the answer starts from
// the recovery prompt on a new object, and running out again ends the turn.
TEST_F(GenerationTest, APlanningOutOfMemoryUsesTheRecoveryUp) {
  write_request({{"question", "graph pruning 的研究进展"}, {"model", local_model().string()},
                 {"article", "Graph pruning removes edges of the graph."}, {"settings", {{"net_lookup", "auto"}}}});
  Calls calls{.call = [](std::size_t) { return Call{{"半"}, "stop", 0}; }};
  run(request_path(), nullptr, cancel_path(), nullptr, options(calls, "auto"));
  EXPECT_EQ(final_record()["state"], "failed");
  EXPECT_EQ(final_record()["message"], "重新加载并降低显存用量后仍然显存不足。请关闭其他占用显卡的程序，或选择较小的本地模型。");
  ASSERT_EQ(calls.prompts.size(), 2u);  // the planning, then the answer
  EXPECT_EQ(calls.made, 2u);
  EXPECT_EQ(calls.alive_at_make, (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(calls.configs[1]["offload_chat_cache"], true);
  EXPECT_LE(*calls.limits[1], 1024);
}

// No recovery on a machine that is not on automatic placement, and none for other errors.
TEST_F(GenerationTest, OtherFailuresAreNotRecoveredFrom) {
  struct Case {
    std::string device;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{"cpu", kGpuFull}, {"cuda", kGpuFull}, {"auto", "张量运算失败：shape mismatch"}}) {
    SCOPED_TRACE(c.device + " " + c.error);
    folder_ = root_ / "chat" / c.device;
    fs::create_directories(folder_);
    write_local_request();
    Calls calls{.call = [&](std::size_t) { return Call{{"半", "截"}, "stop", 1, c.error}; }};
    run(request_path(), nullptr, cancel_path(), nullptr, options(calls, c.device));
    EXPECT_EQ(final_record()["state"], "failed");
    EXPECT_EQ(final_record()["message"], c.error);
    EXPECT_EQ(calls.made, 1u);
  }
}

// An answer model whose close() fails.
class FailingClose : public AnswerModel {
 public:
  FailingClose(std::string error, clock::Clock& clock)
      : AnswerModel(std::make_unique<engine::Models>(Json::object(), progress::Status{}, engine::ModelsOptions{.clock = &clock}),
                    std::make_shared<progress::Status>()),
        error_(std::move(error)) {}
  void close() override { throw RuntimeError(error_); }

 private:
  std::string error_;
};

// Running out of memory while closing the model still forgets it; any other failure passes on.
TEST_F(GenerationTest, ReleasingTheModelIgnoresAnOutOfMemoryErrorOfItsClose) {
  TurnCache cache;
  detail::Turn t(request_path(), &cache, std::nullopt, nullptr, RunOptions{.clock = &clock_});
  t.model = std::make_shared<FailingClose>(kGpuFull, clock_);
  cache.model = t.model;
  t.reused = true;
  t.release_answer_model();
  EXPECT_EQ(t.model, nullptr);
  EXPECT_EQ(cache.model, nullptr);
  EXPECT_FALSE(t.reused);

  t.model = std::make_shared<FailingClose>("释放失败", clock_);
  rovuqx::testing::expect_error<RuntimeError>([&] { t.release_answer_model(); }, "释放失败");
}

// An online answer whose whole allowance went to thinking is asked again once with twice the
// allowance; an online answer cut with text is continued like a local one.
TEST_F(GenerationTest, TheOnlineAllowanceIsDoubledOnceOnly) {
  using remote_models::testing::answer;
  using remote_models::testing::reply;
  struct Case {
    std::string name;
    std::vector<Json> replies;
    Json max_output_tokens;
    std::vector<std::int64_t> allowances;  // of each request
    std::string state;
    std::string result;  // the answer, or the failure's message
  };
  const std::string spent = "本次生成已用完输出额度，模型尚未返回新的回答正文。";
  const std::vector<Case> cases = {
      {"doubled", {reply("", "length"), reply("答案")}, nullptr, {4096, 8192}, "completed", "答案"},
      {"spent twice", {reply("", "length"), reply("", "length"), reply("答案")}, nullptr, {4096, 8192}, "failed", spent},
      {"no larger allowance", {reply("", "length"), reply("答案")}, 4096, {4096}, "failed", spent},
      {"continued", {reply("前半", "length"), reply("后半")}, nullptr, {4096, 4096}, "completed", "前半后半"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    remote_models::testing::FakeProvider provider;
    remote_models::save_profile({{"create", true}, {"base_url", provider.base()}, {"model", "m1"},
                                 {"api_key", "sk-test-key"}, {"make_default", true}});
    std::vector<remote_models::testing::FakeProvider::Handler> handlers;
    for (const Json& r : c.replies) handlers.push_back(answer(r));
    provider.chat(handlers);
    folder_ = root_ / "chat" / c.name;
    fs::create_directories(folder_);
    records_.clear();
    Json job = {{"question", "q"}, {"provider", "online"}, {"online_model", "m1"},
                {"api_snapshot", remote_models::snapshot_profile().id}};
    if (!c.max_output_tokens.is_null()) job["max_output_tokens"] = c.max_output_tokens;
    write_request(job);
    Calls calls;
    run(request_path(), nullptr, std::nullopt, nullptr, options(calls));

    const Json last = final_record();
    EXPECT_EQ(last["state"], c.state) << last.dump();
    EXPECT_EQ(last[c.state == "completed" ? "answer" : "message"], c.result);
    std::vector<std::int64_t> allowances;
    for (const auto& seen : provider.seen()) allowances.push_back(seen.json()["max_tokens"]);
    EXPECT_EQ(allowances, c.allowances);
    // Every request's reported tokens count.
    EXPECT_EQ(last["output_tokens"], 3 * static_cast<std::int64_t>(allowances.size()));
    const std::vector<std::string> shown = messages();
    const bool enlarged = std::find(shown.begin(), shown.end(), "思考已用完本次输出额度，正在扩大额度重试") != shown.end();
    EXPECT_EQ(enlarged, c.name == "doubled" || c.name == "spent twice");
    if (c.name == "continued") {
      const Json sent = provider.seen()[1].json()["messages"];
      EXPECT_EQ(sent[sent.size() - 2], (Json{{"role", "assistant"}, {"content", "前半"}}));
      EXPECT_EQ(last["continuations"], 1);
    }
  }
}

}  // namespace
}  // namespace rovuqx::dialogue_worker::testing
