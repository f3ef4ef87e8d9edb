// Loading by architecture and the public model classes.
#include <algorithm>
#include <system_error>

#include "platform/transformers/paddle_ocr_vl_internal.h"
#include "platform/transformers/torch_internal.h"

namespace rovuqx::transformers {

namespace {

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "、" : "") + items[i];
  return out;
}

// The configured architecture, when it is one this loader builds. A configuration without
// `architectures` is recognised by its `model_type`.
std::string pick_architecture(const ModelConfig& config, const std::vector<std::string>& supported,
                              const std::vector<std::pair<std::string, std::string>>& by_type) {
  const auto archs = config.architectures();
  for (const auto& a : archs)
    for (const auto& s : supported)
      if (a == s) return a;
  if (archs.empty()) {
    const std::string type = config.model_type();
    for (const auto& [t, arch] : by_type)
      if (type == t) return arch;
  }
  const std::string named = archs.empty() ? "model_type " + config.model_type() : joined(archs);
  throw ValueError("不支持的模型架构：" + named + "（" + config.source().string() + "）；此加载器支持 " +
                   joined(supported));
}

void require_folder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw FileNotFoundError("模型目录不存在：" + folder.string());
}

std::shared_ptr<detail::ModelInfo> start_info(const fs::path& folder, const LoadOptions& options,
                                              const std::vector<std::string>& supported,
                                              const std::vector<std::pair<std::string, std::string>>& by_type) {
  require_folder(folder);
  auto info = std::make_shared<detail::ModelInfo>();
  info->folder = folder;
  info->config = ModelConfig::load(folder);
  info->architecture = pick_architecture(info->config, supported, by_type);
  info->generation = GenerationConfig::load(folder, info->config);
  const at::Device device = detail::device_for(options);
  info->device = device.is_cuda() ? Device::Cuda : Device::Cpu;
  detail::scalar_type(options, device);  // refuses a precision the device cannot run
  info->precision = options.precision;
  if (options.threads) set_num_threads(*options.threads);
  return info;
}

template <class F>
auto inference(F&& f) -> decltype(f()) {
  c10::InferenceMode guard;
  return detail::guarded(std::forward<F>(f));
}

std::vector<float> host_values(const at::Tensor& t) {
  at::Tensor all = t.to(at::kCPU, at::kFloat).contiguous();
  const float* data = all.data_ptr<float>();
  return std::vector<float>(data, data + all.numel());
}

}  // namespace

const std::vector<std::string>& causal_architectures() {
  static const std::vector<std::string> names = {"Qwen3ForCausalLM"};
  return names;
}

const std::vector<std::string>& seq2seq_architectures() {
  static const std::vector<std::string> names = {"MarianMTModel"};
  return names;
}

namespace {

// The language half's ids of a configuration whose decoder is a Qwen3Config named `text`.
template <class Config>
detail::VisionTextIds qwen_text_ids(const ModelConfig& config) {
  const Config c = Config::from(config);
  return {c.text.vocab_size, c.text.pad_token_id, c.text.eos_token_ids};
}

// Every vision-language architecture, one row each.
const std::vector<detail::VisionArchitecture>& vision_table() {
  static const std::vector<detail::VisionArchitecture> table = {
      {"Qwen3VLForConditionalGeneration", "qwen3_vl", detail::make_qwen3_vl, qwen_text_ids<Qwen3VLConfig>},
      {"Qwen3_5ForConditionalGeneration", "qwen3_5", detail::make_qwen3_5, qwen_text_ids<Qwen3_5Config>},
      {"PaddleOCRVLForConditionalGeneration", "paddleocr_vl", detail::make_paddle_ocr_vl,
       qwen_text_ids<PaddleOCRVLConfig>},
  };
  return table;
}

}  // namespace

const std::vector<std::string>& vision_architectures() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& row : vision_table()) out.push_back(row.name);
    return out;
  }();
  return names;
}

// ---------------------------------------------------------------------------------------------

CausalLM CausalLM::load(const fs::path& folder, const LoadOptions& options) {
  auto info = start_info(folder, options, causal_architectures(), {{"qwen3", "Qwen3ForCausalLM"}});
  const Qwen3Config c = Qwen3Config::from(info->config);
  const WeightSet weights = WeightSet::open_folder(folder);
  CausalLM model;
  model.core_ = inference([&] { return detail::make_qwen3(info->config, weights, options, info->report); });
  info->vocab_size = c.vocab_size;
  info->pad_token_id = info->generation.pad_token_id ? info->generation.pad_token_id : c.pad_token_id;
  if (info->generation.eos_token_ids.empty()) info->generation.eos_token_ids = c.eos_token_ids;
  model.info_ = std::move(info);
  return model;
}

GenerationResult CausalLM::generate(const TokenRows& prompts, const GenerationOptions& options) const {
  return inference([&] {
    if (prompts.empty()) throw ValueError("生成需要至少一个提示");
    const std::int64_t beams = detail::resolve_num_beams(options, info_->generation);
    TokenRows rows;
    std::vector<std::size_t> starts;
    for (const auto& p : prompts)
      for (std::int64_t j = 0; j < beams; ++j) {
        rows.push_back(p);
        starts.push_back(p.size());
      }
    std::int64_t longest = 0;
    for (const auto& p : prompts) longest = std::max<std::int64_t>(longest, static_cast<std::int64_t>(p.size()));
    const std::int64_t max_new = detail::resolve_max_new_tokens(options, info_->generation, longest);
    auto session = core_->session(rows, max_new, options.use_cache);
    detail::GenerationSetup setup{info_->generation, info_->vocab_size, info_->pad_token_id, false};
    return detail::run_generation(*session, rows, std::move(starts), static_cast<std::int64_t>(prompts.size()), setup,
                                  options);
  });
}

std::vector<float> CausalLM::logits(std::span<const std::int64_t> ids) const {
  return inference([&] { return host_values(core_->full_logits({ids.begin(), ids.end()})); });
}

const ModelConfig& CausalLM::config() const { return info_->config; }
const GenerationConfig& CausalLM::generation_config() const { return info_->generation; }
const LoadingReport& CausalLM::loading_report() const { return info_->report; }
const std::string& CausalLM::architecture() const { return info_->architecture; }
std::int64_t CausalLM::vocab_size() const { return info_->vocab_size; }
Device CausalLM::device() const { return info_->device; }
Precision CausalLM::precision() const { return info_->precision; }

// ---------------------------------------------------------------------------------------------

VisionLM VisionLM::load(const fs::path& folder, const LoadOptions& options) {
  std::vector<std::pair<std::string, std::string>> by_type;
  for (const auto& row : vision_table()) by_type.emplace_back(row.model_type, row.name);
  auto info = start_info(folder, options, vision_architectures(), by_type);
  const auto row = std::find_if(vision_table().begin(), vision_table().end(),
                                [&](const detail::VisionArchitecture& r) { return r.name == info->architecture; });
  const detail::VisionTextIds ids = row->text_ids(info->config);
  const WeightSet weights = WeightSet::open_folder(folder);
  VisionLM model;
  model.core_ = inference([&] { return row->make(info->config, weights, options, info->report); });
  info->vocab_size = ids.vocab_size;
  info->pad_token_id = info->generation.pad_token_id ? info->generation.pad_token_id : ids.pad_token_id;
  if (info->generation.eos_token_ids.empty()) info->generation.eos_token_ids = ids.eos_token_ids;
  model.info_ = std::move(info);
  return model;
}

GenerationResult VisionLM::generate(const VisionInputs& inputs, const GenerationOptions& options) const {
  return inference([&] {
    const std::int64_t beams = detail::resolve_num_beams(options, info_->generation);
    const auto length = static_cast<std::int64_t>(inputs.input_ids.size());
    const std::int64_t max_new = detail::resolve_max_new_tokens(options, info_->generation, length);
    auto session = core_->session(inputs, beams, max_new, options.use_cache);
    const TokenRows rows(static_cast<std::size_t>(beams), inputs.input_ids);
    detail::GenerationSetup setup{info_->generation, info_->vocab_size, info_->pad_token_id, false};
    return detail::run_generation(*session, rows, std::vector<std::size_t>(rows.size(), inputs.input_ids.size()), 1,
                                  setup, options);
  });
}

std::vector<float> VisionLM::logits(const VisionInputs& inputs) const {
  return inference([&] { return host_values(core_->full_logits(inputs)); });
}

const ModelConfig& VisionLM::config() const { return info_->config; }
const GenerationConfig& VisionLM::generation_config() const { return info_->generation; }
const LoadingReport& VisionLM::loading_report() const { return info_->report; }
const std::string& VisionLM::architecture() const { return info_->architecture; }
std::int64_t VisionLM::vocab_size() const { return info_->vocab_size; }
Device VisionLM::device() const { return info_->device; }
Precision VisionLM::precision() const { return info_->precision; }

// ---------------------------------------------------------------------------------------------

Seq2SeqLM Seq2SeqLM::load(const fs::path& folder, const LoadOptions& options) {
  auto info = start_info(folder, options, seq2seq_architectures(), {{"marian", "MarianMTModel"}});
  const MarianConfig c = MarianConfig::from(info->config);
  const WeightSet weights = WeightSet::open_folder(folder);
  Seq2SeqLM model;
  model.core_ = inference([&] { return detail::make_marian(info->config, weights, options, info->report); });
  info->vocab_size = c.decoder_vocab_size;
  info->pad_token_id = info->generation.pad_token_id.value_or(c.pad_token_id);
  info->decoder_start_token_id = info->generation.decoder_start_token_id.value_or(c.decoder_start_token_id);
  info->max_positions = c.max_position_embeddings;
  if (info->generation.eos_token_ids.empty()) info->generation.eos_token_ids = {c.eos_token_id};
  model.info_ = std::move(info);
  return model;
}

GenerationResult Seq2SeqLM::generate(const TokenRows& sources, const GenerationOptions& options) const {
  return inference([&] {
    if (sources.empty()) throw ValueError("翻译需要至少一个输入");
    const std::int64_t beams = detail::resolve_num_beams(options, info_->generation);
    const std::int64_t max_new = detail::resolve_max_new_tokens(options, info_->generation, 1);
    const std::int64_t start = info_->decoder_start_token_id;
    auto session = core_->session(sources, beams, start, max_new, options.use_cache);
    const std::size_t rows = sources.size() * static_cast<std::size_t>(beams);
    TokenRows starts(rows, std::vector<std::int64_t>{start});
    detail::GenerationSetup setup{info_->generation, info_->vocab_size, info_->pad_token_id, true};
    return detail::run_generation(*session, starts, std::vector<std::size_t>(rows, 1),
                                  static_cast<std::int64_t>(sources.size()), setup, options);
  });
}

std::vector<float> Seq2SeqLM::logits(std::span<const std::int64_t> source,
                                     std::span<const std::int64_t> decoder_ids) const {
  return inference([&] {
    return host_values(core_->full_logits({source.begin(), source.end()}, {decoder_ids.begin(), decoder_ids.end()}));
  });
}

const ModelConfig& Seq2SeqLM::config() const { return info_->config; }
const GenerationConfig& Seq2SeqLM::generation_config() const { return info_->generation; }
const LoadingReport& Seq2SeqLM::loading_report() const { return info_->report; }
const std::string& Seq2SeqLM::architecture() const { return info_->architecture; }
std::int64_t Seq2SeqLM::vocab_size() const { return info_->vocab_size; }
std::int64_t Seq2SeqLM::decoder_start_token_id() const { return info_->decoder_start_token_id; }
std::optional<std::int64_t> Seq2SeqLM::pad_token_id() const { return info_->pad_token_id; }
std::int64_t Seq2SeqLM::max_position_embeddings() const { return info_->max_positions; }
Device Seq2SeqLM::device() const { return info_->device; }
Precision Seq2SeqLM::precision() const { return info_->precision; }

}  // namespace rovuqx::transformers
