// The answer and thinking streams: the think-tag split, the citation rendering, the throttled
// status writes, and the wording of the model object's own reports.
#include "base/py.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/dialogue_worker/dialogue_worker_internal.h"

namespace rovuqx::dialogue_worker::detail {

namespace {

std::string progress_message(const Json& tokens) {
  return "回答正在生成，已输出 " + (tokens.is_null() ? std::string("0") : py::str(tokens)) + " 个 token";
}

}  // namespace

// The thought comes from the first match alone, and stays empty when `thinking` is false; the
// blocks leave the shown text either way.
std::pair<std::string, std::string> split_thinking(const std::string& raw, bool thinking) {
  const rx::Regex& open_block = turn_patterns().get("THINKING");
  const rx::Regex& block = turn_patterns().get("THINKING_BLOCK");
  std::string thought;
  if (thinking) {
    // A block without its closing tag runs to the end, so thinking shows while it is written.
    if (auto found = open_block.search(raw)) thought = text::strip(found->group(1));
  }
  std::string shown = block.sub(raw, "");
  if (const std::size_t open = shown.find("<think>"); open != std::string::npos) shown.erase(open);
  // A closing tag with no opening one drops everything up to its end: "plan</think>Hi" becomes
  // "Hi", the tag being 8 bytes long.
  if (const std::size_t close = shown.rfind("</think>"); close != std::string::npos) shown.erase(0, close + 8);
  return {std::move(thought), std::move(shown)};
}

std::string Turn::render(const std::string& text) const {
  return checked_citations(text, json::get(state, "contexts", Json::array()), show_citations());
}

// `raw` is the whole text so far, not the newest piece, because every call splits and renders it
// afresh.
void Turn::stream(const std::string& raw) {
  check_cancel();
  auto [thinking, shown] = split_thinking(raw, thinking_level() != "off");
  const std::string visible = render(text::lstrip(shown));
  const double now = clock->seconds();
  const bool changed = visible != json::string_or_empty(state, "answer") ||
                       thinking != json::string_or_empty(state, "thinking_text");
  if (!changed) return;
  // The state takes the text before the interval check, so a text that comes too soon to be
  // written is still held there.
  state["answer"] = visible;
  state["thinking_text"] = thinking;
  if (now - last_stream < kStreamInterval) return;
  last_stream = now;
  update("answer", progress_message(json::get(state, "output_tokens")),
         {{"answer", visible}, {"thinking_text", thinking}, {"streaming", true}});
}

// Joined before the split, so a continuation shows as one text with the answer it extends.
void Turn::segment_stream_local(const std::string& raw) { stream(join(answer, raw)); }

// Think tags are not split off here; online reasoning arrives through reasoning_stream().
void Turn::segment_stream_online(const std::string& raw) { publish("answer", render(join(answer, raw))); }

void Turn::reasoning_stream(const std::string& raw) { publish("thinking_text", reasoning_prefix + raw); }

// `count` is the running total of the current call, so it is set on top of confirmed_tokens, not
// accumulated: 2 confirmed and a count of 1 give 3. The timer is separate from that of stream(),
// so neither delays the other.
void Turn::token_progress(std::int64_t count) {
  check_cancel();
  state["output_tokens"] = confirmed_tokens + count;
  const double now = clock->seconds();
  if (now - last_token_update < kTokenInterval) return;
  last_token_update = now;
  update("answer", progress_message(state["output_tokens"]), {{"streaming", true}});
}

// The phase passed in is ignored and recorded as "answer"; wording about translation is turned
// into wording about the answer.
void Turn::answer_status(const std::string&, const std::string& message, const Json& extra) {
  const std::string worded =
      text::replace_all(text::replace_all(message, "翻译正在生成", "回答正在生成"), "本地翻译模型", "本地语言模型");
  update("answer", worded, extra.is_object() ? extra : Json::object());
}

}  // namespace rovuqx::dialogue_worker::detail
