// The answer and thinking streams on one turn object: the think-tag split as the text grows, the
// throttles, the online writers and the wording of the model object's reports (the split itself
// is checked against Python in golden_test.cpp).
#include "code/dialogue_worker/tests/fixture.h"

namespace rovuqx::dialogue_worker::testing {
namespace {

using namespace std::chrono_literals;

class StreamTest : public TurnTest {
 protected:
  detail::Turn& turn(const std::string& thinking = "high") {
    turn_ = std::make_unique<detail::Turn>(request_path(), nullptr, cancel_path(), nullptr, RunOptions{.clock = &clock_});
    turn_->job = {{"question", "q"}};
    turn_->state = {{"state", "running"}, {"answer", ""}};
    if (!thinking.empty()) turn_->job["thinking"] = thinking;
    return *turn_;
  }
  std::unique_ptr<detail::Turn> turn_;
};

TEST_F(StreamTest, ThinkTagsSplitAcrossChunksShowThinkingThenTheAnswer) {
  detail::Turn& t = turn();
  const std::vector<std::tuple<std::string, std::string, std::string>> steps = {
      {"<think>", "", ""},
      {"<think>先看", "先看", ""},
      {"<think>先看摘要</th", "先看摘要</th", ""},
      {"<think>先看摘要</think>", "先看摘要", ""},
      {"<think>先看摘要</think>\n\n结论", "先看摘要", "结论"},
  };
  for (const auto& [raw, thought, answer] : steps) {
    SCOPED_TRACE(raw);
    clock_.advance(50ms);
    t.segment_stream_local(raw);
    EXPECT_EQ(json::get(t.state, "thinking_text", ""), thought);
    EXPECT_EQ(t.state["answer"], answer);
  }
  // The status file follows: the last write carried the last text.
  EXPECT_EQ(final_record()["answer"], "结论");
  EXPECT_EQ(final_record()["message"], "回答正在生成，已输出 0 个 token");

  // A continuation joins to the answer of the finished calls without the overlap.
  t.answer = "开头，前一段的结尾部分";
  clock_.advance(50ms);
  t.segment_stream_local("前一段的结尾部分和续写");
  EXPECT_EQ(t.state["answer"], "开头，前一段的结尾部分和续写");
}

TEST_F(StreamTest, TextWritesWaitForTheirIntervalWhileTheRecordFollowsEveryCallback) {
  detail::Turn& t = turn("off");
  t.segment_stream_local("a");  // the first write goes at once
  clock_.advance(10ms);
  t.segment_stream_local("ab");
  EXPECT_EQ(t.state["answer"], "ab");
  EXPECT_EQ(final_record()["answer"], "a");
  clock_.advance(100ms);
  t.segment_stream_local("ab");  // nothing changed: nothing is written, even after a pause
  EXPECT_EQ(records().size(), 1u);
  t.segment_stream_local("abc");
  EXPECT_EQ(final_record()["answer"], "abc");
}

TEST_F(StreamTest, TokenCountsRunOnAcrossCallsAndWriteEveryEightyMilliseconds) {
  detail::Turn& t = turn();
  t.confirmed_tokens = 1800;
  std::size_t writes = 0;
  for (int n = 1; n <= 10; ++n) {
    const std::size_t before = records().size();
    t.token_progress(n * 5);
    writes += records().size() - before;
    clock_.advance(30ms);
  }
  EXPECT_EQ(t.state["output_tokens"], 1850);
  // At 0, 90, 180 and 270 ms.
  EXPECT_EQ(writes, 4u);
  EXPECT_EQ(final_record()["message"], "回答正在生成，已输出 1850 个 token");
}

TEST_F(StreamTest, OnlinePiecesArePublishedAtMostEveryFortyMilliseconds) {
  detail::Turn& t = turn();
  t.reasoning_prefix = "上一轮思考\n\n";
  t.reasoning_stream("想");
  EXPECT_EQ(final_record()["message"], "模型正在思考");
  EXPECT_EQ(final_record()["thinking_text"], "上一轮思考\n\n想");
  clock_.advance(10ms);
  t.segment_stream_online("答");
  EXPECT_EQ(t.state["answer"], "答");
  EXPECT_EQ(final_record()["answer"], "");
  clock_.advance(40ms);
  t.segment_stream_online("答案");
  EXPECT_EQ(final_record()["message"], "正在接收在线回答");
  EXPECT_EQ(final_record()["answer"], "答案");
  EXPECT_EQ(final_record()["streaming"], true);
}

TEST_F(StreamTest, ACancelRequestStopsTheNextCallback) {
  detail::Turn& t = turn();
  rovuqx::testing::write_file(cancel_path(), "stop\n");
  EXPECT_THROW(t.segment_stream_local("a"), ChatCancelled);
  EXPECT_THROW(t.token_progress(1), ChatCancelled);
  EXPECT_THROW(t.segment_stream_online("a"), ChatCancelled);
}

TEST_F(StreamTest, TheModelObjectsReportsShowInTheAnswerPhaseReworded) {
  detail::Turn& t = turn();
  t.answer_status("translate", "翻译正在生成，已输出 5 个 token", Json{{"loaded", true}});
  EXPECT_EQ(final_record()["phase"], "answer");
  EXPECT_EQ(final_record()["message"], "回答正在生成，已输出 5 个 token");
  EXPECT_EQ(final_record()["loaded"], true);
  t.answer_status("loading", "加载本地翻译模型：Qwen3-0.6B", Json::object());
  EXPECT_EQ(final_record()["message"], "加载本地语言模型：Qwen3-0.6B");
}

}  // namespace
}  // namespace rovuqx::dialogue_worker::testing
