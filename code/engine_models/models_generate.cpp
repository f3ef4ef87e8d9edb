// Generation: the stage choice, the four routes, local generation of text and of images with the
// cap rule, streamed progress, the thinking budget, <think> removal and the document crops' forms.
#include <algorithm>
#include <chrono>
#include <limits>
#include <tuple>

#include "base/py.h"
#include "base/errors.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/engine_models/engine_models.h"
#include "code/engine_models/engine_models_internal.h"
#include "code/region_cutouts/region_cutouts.h"
#include "code/remote_models/remote_models.h"

namespace rovuqx::engine {

namespace detail {

// Answers one chat-style request, either online or with the local model. default_generate()
// settles the stage and holds its scope while default_route() picks the backend. Locally, load()
// must run first, because text_call() and visual_call() read the loaded model and processor to
// build a LocalCall. That call then runs greedily, with Progress receiving the tokens and
// ThinkingBudget steering the scores when thinking is on. local_result() finally strips the
// reasoning, checks the cap and converts tables or formulas.
Progress::Progress(std::string kind, std::function<void(const std::string&)> on_text,
                   std::function<void(std::int64_t)> on_tokens, progress::Status status,
                   std::shared_ptr<const transformers::Tokenizer> decoder, clock::Clock& clock)
    : kind_(std::move(kind)),
      on_text_(std::move(on_text)),
      on_tokens_(std::move(on_tokens)),
      status_(std::move(status)),
      decoder_(std::move(decoder)),
      clock_(clock) {}

// Takes only the newly generated tokens and keeps the running total itself, so on_tokens_ receives
// the total so far and not the size of this batch.
void Progress::put(std::span<const std::int64_t> tokens) {
  tokens_ += static_cast<std::int64_t>(tokens.size());
  if (on_tokens_) on_tokens_(tokens_);
  if (on_text_) {
    // All ids are kept and decoded again together, because one character can be spread over
    // several tokens. The callback therefore gets the whole text so far and must replace, not
    // append.
    ids_.insert(ids_.end(), tokens.begin(), tokens.end());
    on_text_(decoder_->decode(ids_, true));
  }
  const double now = clock_.seconds();
  // The first batch reports at once because last_ is still empty. After that more than 4 seconds
  // must pass: batches at 0, 3 and 5 seconds report at 0 and 5. The callbacks above are not
  // throttled.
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

// Forces the closing tokens one per step once the budget is used up. With a prompt of 10, a budget
// of 5 and two closing tokens, a length of 15 gives position 0 and forces closing_[0], 16 forces
// closing_[1], and from 17 on the model chooses freely again. Progress is measured on the first
// row, and the same token is forced in every row.
void ThinkingBudget::process(const transformers::TokenRows& sequences, transformers::ScoresView scores) {
  if (sequences.empty() || closing_.empty()) return;
  const std::vector<std::int64_t>& first = sequences.front();
  const std::int64_t generated = static_cast<std::int64_t>(first.size()) - static_cast<std::int64_t>(prompt_length_);
  const std::int64_t position = generated - budget_;
  if (position < 0 || position >= static_cast<std::int64_t>(closing_.size())) return;
  const auto begin = first.begin() + static_cast<std::ptrdiff_t>(prompt_length_);
  // If the model has already closed its reasoning by itself, a second marker must not be forced
  // into the answer. The search starts after the prompt, so a marker inside the prompt does not
  // count.
  if (std::search(begin, first.end(), closing_.begin(), closing_.end()) != first.end()) return;
  const std::int64_t forced = closing_[static_cast<std::size_t>(position)];
  for (std::int64_t row = 0; row < scores.rows; ++row) {
    float* values = scores.row(row);
    // With every other score at minus infinity, the forced token is the only one that can be
    // picked.
    std::fill(values, values + scores.vocab, -std::numeric_limits<float>::infinity());
    if (forced >= 0 && forced < scores.vocab) values[forced] = 0.0f;
  }
}

std::int64_t output_cap(std::optional<std::int64_t> max_tokens, std::int64_t max_new_tokens,
                        std::optional<std::size_t> prompt_tokens) {
  // An explicit 0 selects max_new_tokens as the cap, yet it still counts as given, so the scaling
  // by prompt length below is skipped.
  const std::int64_t cap = max_tokens && *max_tokens != 0 ? *max_tokens : max_new_tokens;
  if (max_tokens || !prompt_tokens) return cap;
  // With a cap of 3000, 100 prompt tokens give 408, 20 give 184 and are raised to 256, and 2000
  // give 5728 and are cut to 3000. The cap is applied last, so it wins even when it is below 256.
  const auto wanted = static_cast<std::int64_t>(static_cast<double>(*prompt_tokens) * 2.8 + 128);
  return std::min(std::max<std::int64_t>(wanted, 256), cap);
}

std::string clean_output(std::string_view decoded, bool thinking) {
  static const rx::Regex block("<think>.*?</think>", rx::DOTALL);
  // The match is non-greedy, so text between two separate reasoning blocks survives.
  std::string text = text::strip(block.sub(text::strip(decoded), ""));
  if (thinking) {
    // A closing tag can remain without its opening one, for instance when the opening tag was part
    // of the prompt. Everything up to the last such tag is dropped, so "plan</think>Answer"
    // becomes "Answer"; 8 is the length of the tag.
    if (const std::size_t close = text.rfind("</think>"); close != std::string::npos) {
      text = text::strip(std::string_view(text).substr(close + 8));
    }
  }
  return text;
}

Generation local_result(const LocalOutput& output, bool return_finish) {
  std::string text = clean_output(output.decoded, output.thinking);
  // Reaching the cap counts as truncation. Without return_finish this raises, so a cut-off text is
  // not mistaken for a complete one; with it, the caller gets the partial text marked "length".
  const bool length = output.produced >= output.cap;
  if (length && !return_finish) {
    throw ValueError("模型输出达到长度上限，该区块可能截断。请缩小页范围或增加输出长度。");
  }
  if (output.result_format == "otsl") text = region_cutouts::table_from_otsl(text);
  if (output.result_format == "formula") text = region_cutouts::normalize_formula_number(text);
  if (!return_finish) return {std::move(text), std::nullopt};
  return {std::move(text), length ? "length" : "stop"};
}

}  // namespace detail

namespace {

// The first item of `type` in the last message's content list, or null.
const Json& content_item(const Json& messages, std::string_view type, std::string_view field) {
  // Static, so that the reference returned for "not found" outlives the call. A found item is a
  // reference into `messages` and lives only as long as they do.
  static const Json none;
  if (!messages.is_array() || messages.empty()) return none;
  const Json& content = json::get(messages.back(), "content");
  if (!content.is_array()) return none;
  for (const Json& item : content) {
    // An item of the right type that lacks the field is passed over, and the search goes on to the
    // next one.
    if (json::get(item, "type") == type && item.contains(field)) return item[std::string(field)];
  }
  return none;
}

// The PNG or JPEG bytes of an image item; `message` when it holds something else.
const std::vector<std::uint8_t>& image_bytes(const Json& image, const char* message) {
  if (!image.is_binary()) throw ValueError(message);
  return image.get_binary();
}

std::int64_t cap_of(const GenerateOptions& options, std::int64_t fallback) {
  return options.max_tokens && *options.max_tokens != 0 ? *options.max_tokens : fallback;
}

// One local generation, prepared for the loaded model: its cap, its thinking budget (text models
// only), the result format of a document crop, and the model call on the rendered inputs.
struct LocalCall {
  std::int64_t cap = 0;
  // Null when thinking is off. default_route() also uses this to tell clean_output() whether to
  // look for an unpaired closing tag.
  std::shared_ptr<transformers::LogitsProcessor> thinking;
  std::optional<std::string> result_format;
  // Holds a raw pointer to the model inside Models, so it must run before close() or a load of
  // another model.
  std::function<transformers::GenerationResult(const transformers::GenerationOptions&)> run;
};

LocalCall text_call(const Models& m, const Json& messages, const GenerateOptions& options) {
  const auto* causal = std::get_if<transformers::CausalLM>(&m.model());
  const auto* tokenizer = dynamic_cast<const transformers::BpeTokenizer*>(m.processor().get());
  if (!causal || !tokenizer) throw RuntimeError("本地运行时暂不支持此类模型的生成：" + options.kind);

  // A budget of 0 turns thinking off in the template itself, and no ThinkingBudget is created
  // below.
  const std::int64_t budget = detail::int_setting(m.cfg(), "thinking_budget", 0);
  const std::string prompt = tokenizer->apply_chat_template(
      messages, {.add_generation_prompt = true, .variables = {{"enable_thinking", budget != 0}}});
  std::vector<std::int64_t> ids = tokenizer->encode(prompt);

  std::optional<std::size_t> prompt_tokens;
  // Only the last message's own text sizes the cap; earlier messages and the template's additions
  // do not lengthen the expected answer. Content that is not a string leaves the count empty, and
  // the full cap applies.
  if (!options.max_tokens && messages.is_array() && !messages.empty()) {
    const Json& content = json::get(messages.back(), "content");
    if (content.is_string()) prompt_tokens = tokenizer->encode(content.get_ref<const std::string&>(), false).size();
  }
  LocalCall call;
  call.cap =
      detail::output_cap(options.max_tokens, detail::int_setting(m.cfg(), "max_new_tokens", 3000), prompt_tokens);
  if (budget != 0) {
    // The prompt length has to be taken here, before the ids are moved into the lambda below.
    call.thinking = std::make_shared<detail::ThinkingBudget>(ids.size(), budget, tokenizer->encode("</think>", false));
  }
  call.run = [causal, ids = std::move(ids)](const transformers::GenerationOptions& generation) {
    return causal->generate({ids}, generation);
  };
  return call;
}

bool crop_family(std::string_view family) {
  return family == "ovisocr3" || family == "xiaomi-ocr" || family == "qwen3-vl";
}

LocalCall visual_call(const Models& m, const Json& messages, const GenerateOptions& options) {
  const auto* vision = std::get_if<transformers::VisionLM>(&m.model());
  if (!vision || !m.vision_processor()) throw RuntimeError("本地运行时暂不支持此类模型的生成：" + options.kind);

  LocalCall call;
  transformers::ChatOptions chat{.add_generation_prompt = true};
  const Json* prompt = &messages;
  Json cropped;
  // For these families the messages are rewritten, and the result format returned with them tells
  // local_result() which conversion the answer needs. `cropped` is declared outside the block
  // because `prompt` points to it until the template has been applied.
  if (options.kind == "document" && crop_family(m.document_family())) {
    std::tie(cropped, call.result_format) = region_cutouts::prepare_crop(messages, m.document_family());
    prompt = &cropped;
    chat.variables["enable_thinking"] = false;
  }
  // The processor takes the images in the order of the image items of all messages.
  std::vector<transformers::Image> images;
  for (const Json& message : *prompt) {
    const Json& content = json::get(message, "content");
    if (!content.is_array()) continue;
    for (const Json& item : content) {
      if (json::get(item, "type") != "image") continue;
      const auto& bytes = image_bytes(json::get(item, "image"), "本地识别请求的图片必须是 PNG 或 JPEG 数据");
      // The number in the label is the image's place counted from 1, taken before the image is
      // appended.
      images.push_back(transformers::decode_image(std::as_bytes(std::span(bytes)),
                                                  "识别请求的第 " + std::to_string(images.size() + 1) + " 张图片"));
    }
  }
  transformers::VisionInputs inputs = m.vision_processor()->apply_chat_template(*prompt, chat, images);
  // No prompt count is passed, so the cap is not scaled: it is max_tokens, or else max_new_tokens
  // with its default of 3000.
  call.cap = detail::output_cap(options.max_tokens, detail::int_setting(m.cfg(), "max_new_tokens", 3000), std::nullopt);
  call.run = [vision, inputs = std::move(inputs)](const transformers::GenerationOptions& generation) {
    return vision->generate(inputs, generation);
  };
  return call;
}

}  // namespace

bool online_document_route(const Json& cfg) {
  const Json& backend = json::get(cfg, "document_backend");
  return backend == "ocr-remote" || backend == "ocr-api";
}

Generation Models::default_generate(const Json& messages, const GenerateOptions& options) {
  // The request's own stage wins over the active one, and the defaults by kind come last. A
  // "vision" request with neither runs on the configuration as it stands.
  std::optional<std::string> stage = options.stage ? options.stage : active_stage_;
  if (!stage && options.kind == "text") stage = "translation";
  if (!stage && options.kind == "document") stage = "document_ocr";
  if (!stage) return default_route(messages, options);
  // The scope must last until default_route() has returned, since that method reads cfg_ and
  // active_stage_ throughout; the destructor then restores both.
  auto scope = using_stage(*stage);
  return default_route(messages, options);
}

Generation Models::default_route(const Json& messages, const GenerateOptions& options) {
  const std::string& kind_ = options.kind;
  const std::chrono::milliseconds timeout = options_.online_timeout.value_or(remote_models::kDefaultTimeout);
  if ((kind_ == "document" || kind_ == "vision") && online_document_route(cfg_)) {
    // Image, prompt, model ID and snapshot are all checked before the request is sent, each with
    // its own message.
    const Json& image = content_item(messages, "image", "image");
    const Json& prompt = content_item(messages, "text", "text");
    if (image.is_null()) throw ValueError("在线识别请求缺少区域图片");
    if (!prompt.is_string()) throw ValueError("在线识别请求缺少识别提示");
    const Json& online_model = json::get(cfg_, "online_model");
    const Json& snapshot = json::get(cfg_, "api_snapshot");
    if (!py::truthy(online_model)) throw ValueError("在线识别缺少在线模型 ID（online_model）");
    if (!py::truthy(snapshot)) throw ValueError("在线识别缺少 API 配置快照（api_snapshot）");
    report("recognize", "在线识别当前区域 · " + py::str(online_model));
    const auto& bytes = image_bytes(image, "在线识别请求的区域图片必须是 PNG 或 JPEG 数据");
    return {
        remote_models::recognize(std::string(bytes.begin(), bytes.end()), prompt.get_ref<const std::string&>(),
                                 {.model = online_model,
                                  .snapshot = snapshot,
                                  .max_tokens = cap_of(options, 2000),
                                  .timeout = timeout}),
        std::nullopt};
  }
  if (kind_ == "text" && json::get(cfg_, "provider") == "online") {
    const char* label = active_stage_ == "translation_repair" ? "自动重译与修复" : "连续翻译";
    const Json& online_model = json::get(cfg_, "online_model");
    report("translate", std::string(label) + "：在线模型 " + py::str_or_empty(online_model) + " 正在处理文字");
    const std::int64_t cap = cap_of(options, detail::int_setting(cfg_, "max_new_tokens", 3000));
    return {remote_models::complete(
                messages, {.model = online_model, .max_tokens = cap, .snapshot = json::get(cfg_, "api_snapshot"), .timeout = timeout}),
            std::nullopt};
  }
  // Checked before load(), so that a chat request does not load a Marian model it cannot use.
  if (kind_ == "text" && is_mt()) throw ValueError("OPUS-MT 仅用于英文原文重译，不能执行聊天或纠错指令");

  load(kind_);
  LocalCall call = kind_ == "vision" || kind_ == "document" ? visual_call(*this, messages, options)
                                                            : text_call(*this, messages, options);
  detail::Progress progress(kind_, options.on_text, options.on_tokens, status_, processor_, clock());
  transformers::GenerationOptions generation;
  generation.decoding = transformers::Decoding::Greedy;
  generation.max_new_tokens = call.cap;
  generation.do_sample = false;
  generation.use_cache = true;
  // The callback refers to the local `progress`, which stays alive until the generation below has
  // finished.
  generation.on_tokens = [&progress](std::span<const std::int64_t> tokens) { progress.put(tokens); };
  if (call.thinking) generation.logits_processors.push_back(call.thinking);
  const std::vector<std::int64_t> output = call.run(generation).output(0);
  // The cap passed here is the one given to the generation, so `produced` can be compared with it
  // to detect truncation.
  return detail::local_result({.decoded = processor_->decode(output, true),
                               .produced = static_cast<std::int64_t>(output.size()),
                               .cap = call.cap,
                               .thinking = call.thinking != nullptr,
                               .result_format = std::move(call.result_format)},
                              options.return_finish);
}

}  // namespace rovuqx::engine
