// The generation of the answer: model calls, local or online, with the streams attached; the
// continuations of an answer cut at its allowance, the one larger online allowance and the one
// GPU-memory recovery of a turn.
#include <exception>
#include <tuple>

#include "base/py.h"
#include "base/text.h"
#include "code/dialogue_worker/dialogue_worker_internal.h"
#include "code/remote_models/remote_models.h"

namespace rovuqx::dialogue_worker {

namespace {

// Produces the raw answer in a loop of model calls. generate_answer sends current_prompt with the
// allowance limit, joins each returned segment to answer, and while a call ends with "length" lets
// continuation make the next prompt and allowance. When a local call runs out of GPU memory,
// recover_memory replaces the model and the prompt, and the loop repeats the call. The prompt,
// budgets and local model must be ready beforehand, and final_answer comes after the loop because
// answer stays unrendered until then.
constexpr std::size_t kLongestOverlap = 2000;
constexpr std::size_t kShortestOverlap = 8;
constexpr std::int64_t kMostContinuations = 20;
constexpr std::size_t kContinuationTail = 4000;
constexpr std::int64_t kLeastContinuationRoom = 256;

constexpr const char* kContinuationRequest =
    "刚才的回答因长度限制中断。请从上述结尾的断点直接继续，不要重复已有文字，不要重新开头，直到完整结束。";
constexpr const char* kEnlarged = "思考已用完本次输出额度，正在扩大额度重试";
constexpr const char* kMemoryRetry = "显存不足，正在释放并重新加载模型后重试";
constexpr const char* kAllowanceSpent = "本次生成已用完输出额度，模型尚未返回新的回答正文。";
constexpr const char* kStillOutOfMemory =
    "重新加载并降低显存用量后仍然显存不足。请关闭其他占用显卡的程序，或选择较小的本地模型。";
constexpr const char* kTooManyContinuations = "自动续写多次后仍达到长度上限，请缩小问题或分段提问";
constexpr const char* kNoProgress = "模型续写没有产生新内容，已停止以避免重复循环";
constexpr const char* kNoRoom = "续写所需的上下文空间不足，请缩小问题或附件范围";

// "out of memory" counts only together with "cuda", so exhausted main memory does not start a
// recovery; the cuBLAS allocation failure counts by itself.
bool out_of_memory_text(const std::string& message) {
  const std::string lowered = text::lower(message);
  return (lowered.find("cuda") != std::string::npos && lowered.find("out of memory") != std::string::npos) ||
         lowered.find("cublas_status_alloc_failed") != std::string::npos;
}

}  // namespace

std::string join(const std::string& existing, const std::string& fresh) {
  if (existing.empty()) return fresh;
  if (fresh.empty()) return existing;
  // Only the ends can overlap: the last and first 2000 characters.
  const std::u32string before = text::to_u32(text::tail(existing, kLongestOverlap));
  const std::u32string after = text::to_u32(text::head(fresh, kLongestOverlap));
  // The longest overlap is tried first. With existing ending in "abcdefghij" and fresh
  // "cdefghijkl", the 8 shared characters are found and only "kl" is added; 7 shared characters
  // would stay doubled. If either side is shorter than 8 characters the loop does not run.
  for (std::size_t size = std::min(before.size(), after.size()); size >= kShortestOverlap; --size) {
    if (before.compare(before.size() - size, size, after, 0, size) == 0) {
      // Counted in `fresh` itself: an invalid byte run is one character but not three bytes. The
      // overlap's characters lie within its first four bytes each.
      const text::CodePointIndex lead(std::string_view(fresh).substr(0, 4 * kLongestOverlap));
      return existing + fresh.substr(lead.to_byte(size));
    }
  }
  return existing + fresh;
}

namespace detail {

bool cuda_out_of_memory(const std::exception& error) {
  if (out_of_memory_text(error.what())) return true;
  // What an error was raised from: the cause our errors carry, or a nested exception.
  if (const auto* own = dynamic_cast<const Error*>(&error); own && out_of_memory_text(own->cause())) return true;
  // The pointer is tested because rethrow_nested ends the process when nothing is nested.
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error); nested && nested->nested_ptr()) {
    try {
      nested->rethrow_nested();
    } catch (const std::exception& cause) {
      return cuda_out_of_memory(cause);
    } catch (...) {
    }
  }
  return false;
}

// Appends the tail of the answer and the request to go on to a freshly built prompt, then drops
// evidence until it fits input_budget. The shrinking changes the turn's own contexts, so later
// prompts built from them are smaller too.
std::pair<Json, std::int64_t> Turn::continuation(const std::string& text) {
  auto candidate_for = [&] {
    Json candidate = build();
    candidate.push_back({{"role", "assistant"}, {"content", text::tail(text, kContinuationTail)}});
    candidate.push_back({{"role", "user"}, {"content", kContinuationRequest}});
    return candidate;
  };
  // Evidence can shrink while there are several entries, or a single one whose excerpt is over 300
  // characters.
  auto can_shrink = [&] {
    return contexts.size() > 1 ||
           (contexts.size() == 1 && text::length(json::string_or_empty(contexts[0], "excerpt")) > kShortestExcerpt);
  };
  Json candidate = candidate_for();
  std::int64_t candidate_tokens = tokens(candidate);
  while (candidate_tokens > input_budget && can_shrink()) {
    if (recovery_used) {
      // After a recovery only what the recovery prompt could drop goes.
      const std::vector<std::size_t> optional = optional_contexts();
      if (optional.empty()) break;
      // optional_contexts lists the highest index first, so the last droppable entry goes. The
      // list is made anew each round, since erasing shifts the positions and can change which
      // entries are repeats.
      contexts.erase(contexts.begin() + static_cast<std::ptrdiff_t>(optional.front()));
    } else if (!trim_background()) {
      // Staying over input_budget is not yet an error; the checks below decide whether the prompt
      // can be used.
      break;
    }
    candidate = candidate_for();
    candidate_tokens = tokens(candidate);
  }
  const std::int64_t available = effective - candidate_tokens;
  const std::int64_t input_limit = py::truthy(json::get(limits, "input_limit"))
                                       ? py::to_int(json::get(limits, "input_limit")).value_or(0)
                                       : 0;
  // With effective 4096 and a prompt of 3500 tokens, 596 remain, and an output_tokens of 1024 is
  // cut to 596. A prompt of 3900 leaves 196, under the 256 required, and ends the turn. An
  // input_limit that is missing or zero sets no bound.
  if (available < kLeastContinuationRoom || (input_limit != 0 && candidate_tokens > input_limit)) {
    throw ValueError(kNoRoom);
  }
  return {std::move(candidate), std::min(output_tokens, available)};
}

void Turn::recover_memory() {
  release_answer_model();
  // The partly streamed text of the failed call is taken back: what shows is the finished calls'.
  state["answer"] = render(answer);
  state["thinking_text"] = confirmed_thinking;
  state["output_tokens"] = confirmed_tokens;
  state["streaming"] = false;
  check_cancel();
  // Checked after the status values were put back, so a second failure also shows only the text of
  // finished calls.
  if (recovery_used) throw ValueError(kStillOutOfMemory);
  recovery_used = true;
  update("answer", kMemoryRetry, {{"memory_retry", true}});
  std::tie(current_prompt, limit) = recovery_prompt();
  // With finished text the continuation replaces the recovery prompt. recovery_used is already
  // true here, so continuation drops only what optional_contexts allows.
  if (!answer.empty()) std::tie(current_prompt, limit) = continuation(answer);
  last_stream = 0;
  last_token_update = 0;
  // The old model is closed and its GPU memory given back before this one loads (at its first call).
  new_answer_model();
}

void Turn::generate_answer() {
  answer.clear();
  reasoning_prefix.clear();
  continuations = 0;
  current_prompt = prompt;
  limit = output_tokens;
  retry_reasoning = false;
  reported_tokens = 0;
  // A planner that ran out of memory has used up the turn's one recovery: the first call starts
  // from the smaller prompt, and another failure is final.
  recovery_used = planner_oom;
  // Kept before the loop, which clears the history and shrinks contexts.
  original_history = history;
  original_summary = summary;
  original_contexts = contexts;
  if (planner_oom) std::tie(current_prompt, limit) = recovery_prompt();
  for (;;) {
    check_cancel();
    std::string segment;
    std::string finish = "stop";
    if (online()) {
      const Json policy = remote_models::complete_with_policy(
          current_prompt, {.model = json::get(job, "online_model"),
                           .max_tokens = limit,
                           .snapshot = json::get(job, "api_snapshot"),
                           .thinking = thinking_level(),
                           .on_text = [this](const std::string& text) { segment_stream_online(text); },
                           .allow_truncated = true,
                           .on_reasoning = [this](const std::string& text) { reasoning_stream(text); },
                           .check_cancel = [this] { check_cancel(); }});
      state["thinking_effective"] = json::get(policy, "thinking_effective");
      state["thinking_notice"] = json::get(policy, "thinking_notice");
      segment = json::string_or_empty(policy, "text");
      if (const std::string reason = json::text_or_empty(policy, "finish_reason"); !reason.empty()) finish = reason;
      if (const std::string reasoning = json::string_or_empty(policy, "reasoning_text"); !reasoning.empty()) {
        // The call's full reasoning replaces what was streamed, behind the text of earlier calls.
        state["thinking_text"] = reasoning_prefix + reasoning;
      }
      if (const std::string thought = json::string_or_empty(state, "thinking_text"); !thought.empty()) {
        reasoning_prefix = thought + "\n\n";
      }
      if (const Json& used = json::get(json::get(policy, "usage"), "completion_tokens"); used.is_number_integer()) {
        // Usage is summed over all calls, including one that returned only thinking.
        reported_tokens += used.get<std::int64_t>();
        state["output_tokens"] = reported_tokens;
      }
      if (finish == "length" && segment.empty()) {
        // The whole allowance went to thinking: once per turn, with twice the room.
        const std::int64_t expanded = std::min({limit * 2, effective - tokens(current_prompt), api_output_ceiling});
        if (retry_reasoning || expanded <= limit) throw ValueError(kAllowanceSpent);
        retry_reasoning = true;
        limit = expanded;
        update("answer", kEnlarged, {{"streaming", true}});
        continue;
      }
    } else {
      std::optional<engine::Generation> result;
      try {
        result = model->models().generate(
            current_prompt, {.kind = "text",
                             .max_tokens = limit,
                             .on_text = [this](const std::string& text) { segment_stream_local(text); },
                             .return_finish = true,
                             .on_tokens = [this](std::int64_t count) { token_progress(count); }});
      } catch (const RuntimeError& error) {
        // Only automatic placement is retried; on a fixed device the error goes on to the caller.
        // A swallowed error leaves result empty, and the recovery then runs outside the handler.
        if (json::get(machine, "device") != "auto" || !cuda_out_of_memory(error)) throw;
      }
      if (!result) {
        recover_memory();
        continue;
      }
      segment = result->text;
      finish = result->finish_reason.value_or("stop");
      // The state after a finished call, to which recover_memory returns when a later one fails.
      confirmed_tokens = py::to_int(json::get(state, "output_tokens", 0)).value_or(0);
      confirmed_thinking = json::string_or_empty(state, "thinking_text");
    }
    const std::string previous = answer;
    answer = join(answer, segment);
    if (finish != "length") break;
    ++continuations;
    // Twenty continuations are allowed; an answer still cut after the twentieth ends the turn
    // here.
    if (continuations > kMostContinuations) throw ValueError(kTooManyContinuations);
    // True for an empty segment, and for one that join found to be wholly a repeat of the answer's
    // end.
    if (answer == previous) throw ValueError(kNoProgress);
    update("answer", "回答较长，正在自动续写（第 " + std::to_string(continuations) + " 次）",
           {{"answer", render(answer)}, {"streaming", true}});
    if (continuations == 1 && !recovery_used) {
      // Continuations carry no conversation history.
      history = Json::array();
      summary.clear();
    }
    std::tie(current_prompt, limit) = continuation(answer);
  }
  state["continuations"] = continuations;
}

// Rendered only now: the loop needs the model's own text, both for finding overlaps and for the
// tail sent back to the model.
void Turn::final_answer() { answer = render(answer); }

}  // namespace detail
}  // namespace rovuqx::dialogue_worker
