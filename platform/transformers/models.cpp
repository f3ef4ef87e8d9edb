// Loading by architecture and the public model classes. The configuration side is read here; the
// tensors are built and run by the tensor runtime (torch_runtime/torch_runtime.h).
#include <algorithm>
#include <system_error>

#include "base/errors.h"
#include "base/files.h"
#include "platform/transformers/torch_runtime/torch_runtime.h"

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
  throw ValueError("不支持的模型架构：" + named + "（" + files::utf8(config.source()) + "）；此加载器支持 " +
                   joined(supported));
}

void require_folder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw FileNotFoundError("模型目录不存在：" + files::utf8(folder));
}

// The folder's configuration, checked before the tensor runtime is opened, then the placement.
std::shared_ptr<detail::ModelInfo> start_info(const fs::path& folder, const LoadOptions& options,
                                              const std::vector<std::string>& supported,
                                              const std::vector<std::pair<std::string, std::string>>& by_type) {
  require_folder(folder);
  auto info = std::make_shared<detail::ModelInfo>();
  info->folder = folder;
  info->config = ModelConfig::load(folder);
  info->architecture = pick_architecture(info->config, supported, by_type);
  info->generation = GenerationConfig::load(folder, info->config);
  info->device = detail::torch_runtime().place(options);
  info->precision = options.precision;
  return info;
}

// The special tokens and vocabulary of a vision-language model's language half.
struct VisionTextIds {
  std::int64_t vocab_size = 0;
  std::optional<std::int64_t> pad_token_id;
  std::vector<std::int64_t> eos_token_ids;
};

// One vision-language architecture VisionLM::load accepts (the runtime builds it by name).
struct VisionArchitecture {
  std::string name;        // the `architectures` entry of config.json
  std::string model_type;  // recognises a config.json without `architectures`
  VisionTextIds (*text_ids)(const ModelConfig& config);
};

// The language half's ids of a configuration whose decoder is a Qwen3Config named `text`.
template <class Config>
VisionTextIds qwen_text_ids(const ModelConfig& config) {
  const Config c = Config::from(config);
  return {c.text.vocab_size, c.text.pad_token_id, c.text.eos_token_ids};
}

// Every vision-language architecture, one row each.
const std::vector<VisionArchitecture>& vision_table() {
  static const std::vector<VisionArchitecture> table = {
      {"Qwen3VLForConditionalGeneration", "qwen3_vl", qwen_text_ids<Qwen3VLConfig>},
      {"Qwen3_5ForConditionalGeneration", "qwen3_5", qwen_text_ids<Qwen3_5Config>},
      {"PaddleOCRVLForConditionalGeneration", "paddleocr_vl", qwen_text_ids<PaddleOCRVLConfig>},
  };
  return table;
}

}  // namespace

std::vector<std::int64_t> GenerationResult::output(std::size_t row) const {
  const auto& seq = sequences.at(row);
  const std::size_t start = std::min(output_start.at(row), seq.size());
  return {seq.begin() + static_cast<std::ptrdiff_t>(start), seq.end()};
}

const std::vector<std::string>& causal_architectures() {
  static const std::vector<std::string> names = {"Qwen3ForCausalLM"};
  return names;
}

const std::vector<std::string>& seq2seq_architectures() {
  static const std::vector<std::string> names = {"MarianMTModel"};
  return names;
}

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
  info->vocab_size = c.vocab_size;
  info->pad_token_id = info->generation.pad_token_id ? info->generation.pad_token_id : c.pad_token_id;
  if (info->generation.eos_token_ids.empty()) info->generation.eos_token_ids = c.eos_token_ids;
  CausalLM model;
  model.model_ = detail::torch_runtime().causal(info, weights, options);
  model.info_ = std::move(info);
  return model;
}

GenerationResult CausalLM::generate(const TokenRows& prompts, const GenerationOptions& options) const {
  return model_->generate(prompts, options);
}

std::vector<float> CausalLM::logits(std::span<const std::int64_t> ids) const { return model_->logits(ids); }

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
                                [&](const VisionArchitecture& r) { return r.name == info->architecture; });
  const VisionTextIds ids = row->text_ids(info->config);
  const WeightSet weights = WeightSet::open_folder(folder);
  info->vocab_size = ids.vocab_size;
  info->pad_token_id = info->generation.pad_token_id ? info->generation.pad_token_id : ids.pad_token_id;
  if (info->generation.eos_token_ids.empty()) info->generation.eos_token_ids = ids.eos_token_ids;
  VisionLM model;
  model.model_ = detail::torch_runtime().vision(info, weights, options);
  model.info_ = std::move(info);
  return model;
}

GenerationResult VisionLM::generate(const VisionInputs& inputs, const GenerationOptions& options) const {
  return model_->generate(inputs, options);
}

std::vector<float> VisionLM::logits(const VisionInputs& inputs) const { return model_->logits(inputs); }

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
  info->vocab_size = c.decoder_vocab_size;
  info->pad_token_id = info->generation.pad_token_id.value_or(c.pad_token_id);
  info->decoder_start_token_id = info->generation.decoder_start_token_id.value_or(c.decoder_start_token_id);
  info->max_positions = c.max_position_embeddings;
  if (info->generation.eos_token_ids.empty()) info->generation.eos_token_ids = {c.eos_token_id};
  Seq2SeqLM model;
  model.model_ = detail::torch_runtime().seq2seq(info, weights, options);
  model.info_ = std::move(info);
  return model;
}

GenerationResult Seq2SeqLM::generate(const TokenRows& sources, const GenerationOptions& options) const {
  return model_->generate(sources, options);
}

std::vector<float> Seq2SeqLM::logits(std::span<const std::int64_t> source,
                                     std::span<const std::int64_t> decoder_ids) const {
  return model_->logits(source, decoder_ids);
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

namespace detail {

Qwen3_5States qwen3_5_prompt_states(const fs::path& folder, const VisionInputs& inputs, bool token_by_token) {
  return torch_runtime().qwen3_5_prompt_states(folder, inputs, token_by_token);
}

}  // namespace detail
}  // namespace rovuqx::transformers
