// The generation of the answer: one model call, local or online, with the streams attached.
// Continuations, the larger online allowance and the GPU-memory recovery come on top of it.
#include "base/py.h"
#include "base/text.h"
#include "code/dialogue_worker/dialogue_worker_internal.h"
#include "code/remote_models/remote_models.h"

namespace rovuqx::dialogue_worker {

std::string join(const std::string& existing, const std::string& fresh) {
  if (existing.empty()) return fresh;
  if (fresh.empty()) return existing;
  const std::u32string before = text::to_u32(existing);
  const std::u32string after = text::to_u32(fresh);
  for (std::size_t size = std::min({before.size(), std::size_t{2000}, after.size()}); size >= 8; --size) {
    if (before.compare(before.size() - size, size, after, 0, size) == 0) {
      return existing + text::from_u32(std::u32string_view(after).substr(size));
    }
  }
  return existing + fresh;
}

namespace detail {

std::string checked_citations(const std::string& text, const Json&, bool) { return text; }

void Turn::generate_answer() {
  answer.clear();
  reasoning_prefix.clear();
  continuations = 0;
  original_history = history;
  original_summary = summary;
  original_contexts = contexts;
  check_cancel();
  std::string segment;
  if (online()) {
    const Json policy = remote_models::complete_with_policy(
        prompt, {.model = json::get(job, "online_model"),
                 .max_tokens = output_tokens,
                 .snapshot = json::get(job, "api_snapshot"),
                 .thinking = thinking_level(),
                 .on_text = [this](const std::string& text) { segment_stream_online(text); },
                 .allow_truncated = true,
                 .on_reasoning = [this](const std::string& text) { reasoning_stream(text); },
                 .check_cancel = [this] { check_cancel(); }});
    state["thinking_effective"] = json::get(policy, "thinking_effective");
    state["thinking_notice"] = json::get(policy, "thinking_notice");
    segment = json::string_or_empty(policy, "text");
    const std::string finish = json::text_or_empty(policy, "finish_reason");
    if (const std::string reasoning = json::string_or_empty(policy, "reasoning_text"); !reasoning.empty()) {
      state["thinking_text"] = reasoning_prefix + reasoning;
    }
    if (const std::string thought = json::string_or_empty(state, "thinking_text"); !thought.empty()) {
      reasoning_prefix = thought + "\n\n";
    }
    if (const Json& used = json::get(json::get(policy, "usage"), "completion_tokens"); used.is_number_integer()) {
      state["output_tokens"] = used;
    }
    if (finish == "length" && segment.empty()) throw ValueError("本次生成已用完输出额度，模型尚未返回新的回答正文。");
  } else {
    const engine::Generation result = model->models().generate(
        prompt, {.kind = "text",
                 .max_tokens = output_tokens,
                 .on_text = [this](const std::string& text) { segment_stream_local(text); },
                 .return_finish = true,
                 .on_tokens = [this](std::int64_t count) { token_progress(count); }});
    segment = result.text;
    confirmed_tokens = py::to_int(json::get(state, "output_tokens", 0)).value_or(0);
    confirmed_thinking = json::string_or_empty(state, "thinking_text");
  }
  answer = join(answer, segment);
  state["continuations"] = continuations;
}

void Turn::final_answer() { answer = render(answer); }

}  // namespace detail
}  // namespace rovuqx::dialogue_worker
