// Generation: the stage choice, the four routes, local generation with the cap rule, streamed
// progress, the thinking budget and <think> removal.
#include <algorithm>
#include <chrono>
#include <limits>

#include "base/py.h"
#include "base/errors.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/engine/engine_models.h"
#include "code/engine/engine_models_internal.h"
#include "code/remote_models/remote_models.h"

namespace rovuqx::engine {

namespace detail {

// Turns chat messages into generated text. The stage is settled first, then the route: remote
// recognition, remote completion or local greedy generation. Both remote routes return before
// load(), so they do not load a local model here. Locally, a cap bounds the output length,
// Progress counts and reports tokens as they arrive, ThinkingBudget edits the scores to end the
// reasoning, and the decoded text is stripped of that reasoning before it is returned.
Progress::Progress(std::string kind, std::function<void(const std::string&)> on_text,
                   std::function<void(std::int64_t)> on_tokens, Status status,
                   std::shared_ptr<const transformers::Tokenizer> decoder, clock::Clock& clock)
    : kind_(std::move(kind)),
      on_text_(std::move(on_text)),
      on_tokens_(std::move(on_tokens)),
      status_(std::move(status)),
      decoder_(std::move(decoder)),
      clock_(clock) {}

void Progress::put(std::span<const std::int64_t> tokens) {
  tokens_ += static_cast<std::int64_t>(tokens.size());
  if (on_tokens_) on_tokens_(tokens_);
  if (on_text_) {
    // The whole output is decoded again on each call, because one character can be split over
    // several tokens. The callback therefore gets the full text so far, not an increment.
    ids_.insert(ids_.end(), tokens.begin(), tokens.end());
    on_text_(decoder_->decode(ids_, true));
  }
  const double now = clock_.seconds();
  // Only the status line is throttled; the callbacks above run on each call. With calls at 0, 3
  // and 5 seconds, the status goes out at 0 and 5.
  if (last_ && now - *last_ <= 4.0) return;
  last_ = now;
  if (!status_) return;
  const bool visual = kind_ == "vision" || kind_ == "document";
  status_(visual ? "recognize" : "translate",
          std::string(visual ? "视觉转录" : "翻译") + "正在生成，已输出 " + std::to_string(tokens_) + " 个 token",
          Json::object());
}

ThinkingBudget::ThinkingBudget(std::size_t prompt_length, std::int64_t budget, std::vector<std::int64_t> closing)
    : prompt_length_(prompt_length), budget_(budget), closing_(std::move(closing)) {}

// Forces the closing sequence one token per step once the budget is spent. With a prompt of 100
// tokens, a budget of 50 and a closing of 3, rows of length 150, 151 and 152 give positions 0, 1
// and 2; before and after that the scores stay untouched. The first row alone decides, and the
// same token is forced on every row.
void ThinkingBudget::process(const transformers::TokenRows& sequences, transformers::ScoresView scores) {
  if (sequences.empty() || closing_.empty()) return;
  const std::vector<std::int64_t>& first = sequences.front();
  const std::int64_t generated = static_cast<std::int64_t>(first.size()) - static_cast<std::int64_t>(prompt_length_);
  const std::int64_t position = generated - budget_;
  if (position < 0 || position >= static_cast<std::int64_t>(closing_.size())) return;
  const auto begin = first.begin() + static_cast<std::ptrdiff_t>(prompt_length_);
  // A model that has already closed its reasoning is left alone. The search starts after the
  // prompt, so a closing tag in the prompt does not count.
  if (std::search(begin, first.end(), closing_.begin(), closing_.end()) != first.end()) return;
  const std::int64_t forced = closing_[static_cast<std::size_t>(position)];
  for (std::int64_t row = 0; row < scores.rows; ++row) {
    float* values = scores.row(row);
    // With all other scores at minus infinity, the forced token is the only one that can be
    // chosen.
    std::fill(values, values + scores.vocab, -std::numeric_limits<float>::infinity());
    if (forced >= 0 && forced < scores.vocab) values[forced] = 0.0f;
  }
}

std::int64_t output_cap(std::optional<std::int64_t> max_tokens, std::int64_t max_new_tokens,
                        std::optional<std::size_t> prompt_tokens) {
  // A limit of 0 means the configured maximum, but it still counts as given, so the estimate below
  // is skipped.
  const std::int64_t cap = max_tokens && *max_tokens != 0 ? *max_tokens : max_new_tokens;
  if (max_tokens || !prompt_tokens) return cap;
  // With a cap of 3000, 100 prompt tokens give 408, 10 give 156 and are raised to 256, and 1100
  // give 3208 and are cut to 3000. The cap is applied last, so one below 256 still holds.
  const auto wanted = static_cast<std::int64_t>(static_cast<double>(*prompt_tokens) * 2.8 + 128);
  return std::min(std::max<std::int64_t>(wanted, 256), cap);
}

std::string clean_output(std::string_view decoded, bool thinking) {
  static const rx::Regex block("<think>.*?</think>", rx::DOTALL);
  std::string text = text::strip(block.sub(text::strip(decoded), ""));
  if (thinking) {
    // Handles output that holds only the closing tag, as when the opening one was not generated:
    // "plan</think>answer" becomes "answer". The 8 is the length of the tag.
    if (const std::size_t close = text.rfind("</think>"); close != std::string::npos) {
      text = text::strip(std::string_view(text).substr(close + 8));
    }
  }
  return text;
}

}  // namespace detail

namespace {

// The first item of `type` in the last message's content list, or null.
const Json& content_item(const Json& messages, std::string_view type, std::string_view field) {
  // Static because the function returns a reference, which must outlive the call. A found item is
  // a reference into messages and is valid only as long as they are.
  static const Json none;
  if (!messages.is_array() || messages.empty()) return none;
  const Json& content = json::get(messages.back(), "content");
  if (!content.is_array()) return none;
  for (const Json& item : content) {
    if (json::get(item, "type") == type && item.contains(field)) return item[std::string(field)];
  }
  return none;
}

std::string image_bytes(const Json& image) {
  if (!image.is_binary()) throw ValueError("在线识别请求的区域图片必须是 PNG 或 JPEG 数据");
  const auto& bytes = image.get_binary();
  return std::string(bytes.begin(), bytes.end());
}

std::int64_t cap_of(const GenerateOptions& options, std::int64_t fallback) {
  return options.max_tokens && *options.max_tokens != 0 ? *options.max_tokens : fallback;
}

}  // namespace

// An explicit stage wins over the active one, which wins over the default for the kind. Other
// kinds with no stage run without a scope.
Generation Models::default_generate(const Json& messages, const GenerateOptions& options) {
  std::optional<std::string> stage = options.stage ? options.stage : active_stage;
  if (!stage && options.kind == "text") stage = "translation";
  if (!stage && options.kind == "document") stage = "document_ocr";
  if (!stage) return default_route(messages, options);
  // Held in a named variable so that it lives until default_route has returned.
  auto scope = using_stage(*stage);
  return default_route(messages, options);
}

Generation Models::default_route(const Json& messages, const GenerateOptions& options) {
  const std::string& kind_ = options.kind;
  if (kind_ == "document" && json::get(cfg, "document_backend") == "ocr-api") {
    const Json& image = content_item(messages, "image", "image");
    const Json& prompt = content_item(messages, "text", "text");
    if (image.is_null()) throw ValueError("在线识别请求缺少区域图片");
    if (!prompt.is_string()) throw ValueError("在线识别请求缺少识别提示");
    const Json& online_model = json::get(cfg, "online_model");
    const Json& snapshot = json::get(cfg, "api_snapshot");
    if (!py::truthy(online_model)) throw ValueError("在线识别缺少在线模型 ID（online_model）");
    if (!py::truthy(snapshot)) throw ValueError("在线识别缺少 API 配置快照（api_snapshot）");
    report("recognize", "在线识别当前区域 · " + py::str(online_model));
    return {
        remote_models::recognize(image_bytes(image), prompt.get_ref<const std::string&>(),
                                 {.model = online_model, .snapshot = snapshot, .max_tokens = cap_of(options, 2000)}),
        std::nullopt};
  }
  if (kind_ == "text" && json::get(cfg, "provider") == "online") {
    const char* label = active_stage == "translation_repair" ? "自动重译与修复" : "连续翻译";
    const Json& online_model = json::get(cfg, "online_model");
    report("translate", std::string(label) + "：在线模型 " + py::str_or_empty(online_model) + " 正在处理文字");
    const std::int64_t cap = cap_of(options, detail::int_setting(cfg, "max_new_tokens", 3000));
    return {remote_models::complete(
                messages, {.model = online_model, .max_tokens = cap, .snapshot = json::get(cfg, "api_snapshot")}),
            std::nullopt};
  }
  if (kind_ == "text" && is_mt()) throw ValueError("OPUS-MT 仅用于英文原文重译，不能执行聊天或纠错指令");

  load(kind_);
  const auto* causal = std::get_if<transformers::CausalLM>(&model);
  const auto* tokenizer = dynamic_cast<const transformers::BpeTokenizer*>(processor.get());
  // Document and vision requests that no remote route took end here, whatever load() produced.
  if (kind_ != "text" || !causal || !tokenizer) {
    throw RuntimeError("本地运行时暂不支持此类模型的生成：" + std::string(kind_));
  }

  // Zero turns thinking off in three places that must agree: the template variable, the logits
  // processor and the removal in clean_output.
  const std::int64_t budget = detail::int_setting(cfg, "thinking_budget", 0);
  const std::string prompt = tokenizer->apply_chat_template(
      messages, {.add_generation_prompt = true, .variables = {{"enable_thinking", budget != 0}}});
  const std::vector<std::int64_t> ids = tokenizer->encode(prompt);

  std::optional<std::size_t> prompt_tokens;
  // Only the last message's text is measured, without the template. Content that is not a string
  // leaves the estimate out, so the full configured maximum applies.
  if (!options.max_tokens && messages.is_array() && !messages.empty()) {
    const Json& content = json::get(messages.back(), "content");
    if (content.is_string()) prompt_tokens = tokenizer->encode(content.get_ref<const std::string&>(), false).size();
  }
  const std::int64_t cap =
      detail::output_cap(options.max_tokens, detail::int_setting(cfg, "max_new_tokens", 3000), prompt_tokens);

  detail::Progress progress(kind_, options.on_text, options.on_tokens, status, processor, clock());
  transformers::GenerationOptions generation;
  generation.decoding = transformers::Decoding::Greedy;
  generation.max_new_tokens = cap;
  generation.do_sample = false;
  generation.use_cache = true;
  // Captures progress by reference, so progress must stay declared before generation.
  generation.on_tokens = [&progress](std::span<const std::int64_t> tokens) { progress.put(tokens); };
  if (budget != 0) {
    generation.logits_processors.push_back(
        std::make_shared<detail::ThinkingBudget>(ids.size(), budget, tokenizer->encode("</think>", false)));
  }
  const transformers::GenerationResult result = causal->generate({ids}, generation);
  const std::vector<std::int64_t> output = result.output(0);
  const auto produced = static_cast<std::int64_t>(output.size());

  std::string text = detail::clean_output(tokenizer->decode(output, true), budget != 0);
  // The count includes reasoning tokens that were stripped from the text, and output that ends
  // exactly at the cap is treated as cut off. Callers that set return_finish get "length" instead
  // of the exception.
  if (produced >= cap && !options.return_finish) {
    throw ValueError("模型输出达到长度上限，该区块可能截断。请缩小页范围或增加输出长度。");
  }
  if (!options.return_finish) return {std::move(text), std::nullopt};
  return {std::move(text), produced >= cap ? "length" : "stop"};
}

}  // namespace rovuqx::engine
