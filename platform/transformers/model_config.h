// Model folder configuration: `config.json` and `generation_config.json`.
//
// ModelConfig keeps the parsed `config.json` and answers typed questions about it; the per-family
// structs (Qwen3Config, MarianConfig) check every size they need once, so a model class never
// meets a missing or nonsensical value. GenerationConfig holds the generation defaults of a
// folder: `generation_config.json` when present, else the generation fields of `config.json`.
// Files are UTF-8 JSON with an optional byte-order mark. Plain values, copyable, thread-safe to
// read. Failures raise FileNotFoundError (missing `config.json`) or ValueError (malformed file,
// missing or invalid field), with Chinese messages naming the file and the field.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace rovuqx::transformers {

namespace fs = std::filesystem;

class WeightSet;

class ModelConfig {
 public:
  // Reads `folder/config.json`.
  static ModelConfig load(const fs::path& folder);
  // A configuration given as JSON (`source` names it in messages).
  static ModelConfig from_json(Json raw, fs::path source);
  // The nested object `key` (a multimodal model's `text_config`, `vision_config`) as a
  // configuration of its own; its messages name the field as `key.field`. ValueError when the
  // key is missing or not an object.
  ModelConfig section(std::string_view key) const;

  const Json& raw() const { return raw_; }
  const fs::path& source() const { return source_; }
  std::string model_type() const;
  std::vector<std::string> architectures() const;

  // Typed fields. `required_*` raise when the key is missing or of the wrong kind; `optional_*`
  // return the fallback when the key is missing or null and raise when it has the wrong kind.
  std::int64_t required_int(std::string_view key) const;
  std::int64_t optional_int(std::string_view key, std::int64_t fallback) const;
  double optional_double(std::string_view key, double fallback) const;
  bool optional_bool(std::string_view key, bool fallback) const;
  std::string optional_string(std::string_view key, std::string_view fallback) const;
  // A token id given as a number or a list of numbers (eos_token_id may be either).
  std::vector<std::int64_t> token_ids(std::string_view key) const;

  // The error for a field whose value cannot be used.
  [[noreturn]] void invalid(std::string_view key, std::string_view why) const;
  // The key as messages name it: `text_config.hidden_size` in a section.
  std::string field(std::string_view key) const;

 private:
  const Json* find(std::string_view key) const;
  Json raw_;
  fs::path source_;
  std::string prefix_;  // "text_config." for a section
};

// What a decoder's published configuration class assumes for a field the file leaves out.
struct DecoderDefaults {
  std::int64_t head_dim = 128;
  std::int64_t max_position_embeddings = 32768;
  double rms_norm_eps = 1e-6;
  double rope_theta = 10000.0;
  double partial_rotary_factor = 1.0;       // only Qwen3.5 rotates part of each head
  std::vector<std::int64_t> mrope_section;  // empty: positions are one-dimensional
  bool mrope_interleaved = true;            // the layout of mrope_section this architecture runs
  bool tie_word_embeddings = false;
};
extern const DecoderDefaults kQwen3Defaults;
extern const DecoderDefaults kQwen3VLDefaults;
extern const DecoderDefaults kQwen3_5Defaults;
extern const DecoderDefaults kPaddleOCRVLDefaults;

// The rotary settings of a decoder from either layout of config.json: `rope_parameters` (the
// current one: rope_type, rope_theta, partial_rotary_factor, mrope_section, mrope_interleaved) or
// the older top-level `rope_theta` and `partial_rotary_factor` beside `rope_scaling`. A value in
// `rope_parameters` wins. Any setting this runtime cannot apply (a rope_type other than default,
// a partial rotation or mrope layout the architecture does not have) is refused, naming its field.
struct RotarySettings {
  double rope_theta = 10000.0;
  double partial_rotary_factor = 1.0;
  std::vector<std::int64_t> mrope_section;  // only when the defaults have one
  std::string mrope_field;                  // the key it came from, for messages

  static RotarySettings from(const ModelConfig& text, const DecoderDefaults& defaults);
};

struct Qwen3Config {
  std::int64_t vocab_size = 0;
  std::int64_t hidden_size = 0;
  std::int64_t intermediate_size = 0;
  std::int64_t num_hidden_layers = 0;
  std::int64_t num_attention_heads = 0;
  std::int64_t num_key_value_heads = 0;
  std::int64_t head_dim = 0;                 // `head_dim`, else hidden_size / num_attention_heads
  std::int64_t max_position_embeddings = 0;  // informational: positions beyond it still run
  double rms_norm_eps = 1e-6;
  double rope_theta = 10000.0;
  bool tie_word_embeddings = false;
  bool attention_bias = false;
  std::vector<std::int64_t> eos_token_ids;
  std::optional<std::int64_t> bos_token_id;
  std::optional<std::int64_t> pad_token_id;

  // Checks the sizes (positive, heads dividing evenly, no rope scaling the model cannot apply).
  // Absent fields take `defaults`, those of the architecture's published configuration class.
  static Qwen3Config from(const ModelConfig& config, const DecoderDefaults& defaults = kQwen3Defaults);
  // Refuses, before anything is allocated, a size the weight files cannot back: the vocabulary,
  // hidden, head and feed-forward sizes must be those of the tensors that carry them, and the
  // files must hold as many layers as configured. A size whose tensor is missing is left to the
  // loader's report. ValueError naming the field, the weight file and the configuration file.
  // `prefix` is where the decoder's weights live ("model.language_model." in a multimodal model).
  void check_weights(const ModelConfig& config, const WeightSet& weights, std::string_view prefix = "model.") const;
};

// The vision encoder of a Qwen3-VL model (`vision_config`).
struct Qwen3VLVisionConfig {
  std::int64_t depth = 0;
  std::int64_t hidden_size = 0;
  std::int64_t intermediate_size = 0;
  std::int64_t num_heads = 0;
  std::int64_t in_channels = 3;
  std::int64_t patch_size = 0;
  std::int64_t temporal_patch_size = 0;
  std::int64_t spatial_merge_size = 0;
  std::int64_t out_hidden_size = 0;          // the language model's hidden size
  std::int64_t num_position_embeddings = 0;  // a square grid of learned positions
  std::vector<std::int64_t> deepstack_visual_indexes;  // blocks whose output feeds the decoder
  bool tanh_gelu = true;  // `hidden_act` "gelu_pytorch_tanh" (true) or "gelu" (false)

  std::int64_t head_dim() const { return hidden_size / num_heads; }
  std::int64_t patch_values() const { return in_channels * temporal_patch_size * patch_size * patch_size; }

  // `vision` is the `vision_config` section; the merger's output must be `text_hidden` wide.
  // `deepstack` is the architecture's published default of deepstack_visual_indexes.
  static Qwen3VLVisionConfig from(const ModelConfig& vision, std::int64_t text_hidden,
                                  std::vector<std::int64_t> deepstack);
  // The encoder's weights under "model.visual.": depth, sizes, position grid, deepstack mergers.
  void check_weights(const ModelConfig& vision, const WeightSet& weights) const;
};

// Qwen3VLForConditionalGeneration: a Qwen3 decoder (`text_config`) with multimodal rotary
// positions, a vision encoder (`vision_config`) and the ids of its image tokens.
struct Qwen3VLConfig {
  Qwen3Config text;
  // `text_config.rope_scaling.mrope_section`: how many rotary frequencies follow the temporal,
  // height and width positions; they sum to head_dim / 2.
  std::vector<std::int64_t> mrope_section;
  Qwen3VLVisionConfig vision;
  std::int64_t image_token_id = 0;
  std::int64_t video_token_id = 0;
  std::int64_t vision_start_token_id = 0;
  std::int64_t vision_end_token_id = 0;

  static Qwen3VLConfig from(const ModelConfig& config);
  // As Qwen3Config::check_weights, for the decoder under "model.language_model." and the vision
  // encoder under "model.visual.": depth, sizes, position grid and deepstack mergers.
  void check_weights(const ModelConfig& config, const WeightSet& weights) const;
};

// Qwen3_5ForConditionalGeneration: a hybrid decoder (`text_config`) whose layers are either gated
// delta-rule linear attention or gated full attention with partial multimodal rotary positions,
// and the vision encoder of Qwen3-VL without deepstack features (`vision_config`).
struct Qwen3_5Config {
  // vocab_size, hidden_size, intermediate_size, the full-attention heads, head_dim, rms_norm_eps,
  // rope_theta (from `rope_parameters`), tie_word_embeddings and the special tokens.
  Qwen3Config text;
  // Layer kinds: `layer_types` when the file gives them (true for "full_attention"), else every
  // `full_attention_interval`-th layer is full attention (kept as a rule, not a list, so that an
  // absurd layer count allocates nothing before the weights refuse it).
  std::vector<bool> layer_types_full;
  std::int64_t full_attention_interval = 4;
  bool full_attention(std::int64_t layer) const {
    return layer_types_full.empty() ? (layer + 1) % full_attention_interval == 0
                                    : layer_types_full[static_cast<std::size_t>(layer)];
  }
  std::int64_t rotary_dim = 0;       // head_dim * `partial_rotary_factor`: the rotated leading values
  std::vector<std::int64_t> mrope_section;  // sums to rotary_dim / 2
  std::int64_t linear_conv_kernel_dim = 4;
  std::int64_t linear_key_head_dim = 128;
  std::int64_t linear_value_head_dim = 128;
  std::int64_t linear_num_key_heads = 16;
  std::int64_t linear_num_value_heads = 32;  // a multiple of linear_num_key_heads
  Qwen3VLVisionConfig vision;
  std::int64_t image_token_id = 0;
  std::int64_t video_token_id = 0;
  std::int64_t vision_start_token_id = 0;
  std::int64_t vision_end_token_id = 0;

  std::int64_t key_dim() const { return linear_num_key_heads * linear_key_head_dim; }
  std::int64_t value_dim() const { return linear_num_value_heads * linear_value_head_dim; }
  std::int64_t conv_dim() const { return 2 * key_dim() + value_dim(); }

  static Qwen3_5Config from(const ModelConfig& config);
  // As Qwen3Config::check_weights, for the decoder under "model.language_model." (the first layer
  // of each kind) and the vision encoder under "model.visual.".
  void check_weights(const ModelConfig& config, const WeightSet& weights) const;
};

// The vision encoder of PaddleOCR-VL (`vision_config`): a SigLIP-style encoder over single-frame
// patches with learned positions on a square grid of image_size / patch_size (rounded down) per
// side: 384 / 14 gives 27.
struct PaddleOCRVisionConfig {
  std::int64_t num_hidden_layers = 0;
  std::int64_t hidden_size = 0;
  std::int64_t intermediate_size = 0;
  std::int64_t num_attention_heads = 0;
  std::int64_t num_channels = 3;
  std::int64_t image_size = 0;
  std::int64_t patch_size = 0;
  std::int64_t spatial_merge_size = 0;
  double layer_norm_eps = 1e-6;
  bool tanh_gelu = true;  // `hidden_act` "gelu_pytorch_tanh" (true) or "gelu" (false)

  std::int64_t head_dim() const { return hidden_size / num_attention_heads; }
  std::int64_t patch_values() const { return num_channels * patch_size * patch_size; }
  std::int64_t position_side() const { return image_size / patch_size; }
};

// Where a PaddleOCR-VL checkpoint keeps its parts: the published files use "model." for the
// decoder, "visual." and "mlp_AR."; converted ones "model.language_model.", "model.visual." and
// "model.projector.".
struct PaddleOCRVLWeightNames {
  std::string text;       // embed_tokens, layers.N, norm
  std::string vision;     // embeddings, encoder.layers.N, post_layernorm
  std::string projector;  // pre_norm, linear_1, linear_2

  static PaddleOCRVLWeightNames of(const WeightSet& weights);
};

// PaddleOCRVLForConditionalGeneration: an ERNIE-4.5 decoder (its fields at the top level of
// config.json, or in `text_config`) with multimodal rotary positions in consecutive sections, the
// vision encoder (`vision_config`), a projector that joins each merge-size square of patches, and
// the ids of its image tokens.
struct PaddleOCRVLConfig {
  // The decoder's sizes as a Qwen3 decoder has them; attention_bias is `use_bias`, which also
  // puts biases on the feed-forward projections.
  Qwen3Config text;
  // `rope_scaling.mrope_section` (or `rope_parameters.mrope_section`): the temporal, height and
  // width counts of rotary frequencies, consecutive and summing to head_dim / 2.
  std::vector<std::int64_t> mrope_section;
  PaddleOCRVisionConfig vision;
  std::int64_t image_token_id = 0;
  std::int64_t video_token_id = 0;
  std::int64_t vision_start_token_id = 0;
  std::int64_t vision_end_token_id = 0;

  static PaddleOCRVLConfig from(const ModelConfig& config);
  // The decoder's fields: `text_config` when the file has one, else the whole configuration.
  static ModelConfig text_fields(const ModelConfig& config);
  // As Qwen3Config::check_weights, for the decoder, the vision encoder (layers, sizes, patch
  // and position table) and the projector, under either layout of PaddleOCRVLWeightNames.
  void check_weights(const ModelConfig& config, const WeightSet& weights) const;
};

struct MarianConfig {
  std::int64_t vocab_size = 0;
  std::int64_t decoder_vocab_size = 0;  // = vocab_size unless the vocabularies are separate
  std::int64_t d_model = 0;
  std::int64_t encoder_layers = 0;
  std::int64_t decoder_layers = 0;
  std::int64_t encoder_attention_heads = 0;
  std::int64_t decoder_attention_heads = 0;
  std::int64_t encoder_ffn_dim = 0;
  std::int64_t decoder_ffn_dim = 0;
  std::int64_t max_position_embeddings = 0;
  std::int64_t pad_token_id = 0;
  std::int64_t eos_token_id = 0;
  std::int64_t decoder_start_token_id = 0;  // the pad token unless configured otherwise
  bool scale_embedding = false;
  bool share_encoder_decoder_embeddings = true;
  bool tie_word_embeddings = true;  // the output projection is the decoder's embedding
  std::string activation_function = "gelu";  // "swish"/"silu", "gelu", "relu"

  // Positions the loader computes a sinusoidal table for when the weights hold none: well above
  // the 512 of released Marian models, small enough that the table never strains memory.
  static constexpr std::int64_t kMaxComputedPositions = 8192;

  static MarianConfig from(const ModelConfig& config);
  // As Qwen3Config::check_weights, for the vocabularies, d_model, the feed-forward sizes and
  // both layer counts; max_position_embeddings must be the rows of a stored position table, or
  // at most kMaxComputedPositions when there is none.
  void check_weights(const ModelConfig& config, const WeightSet& weights) const;
};

// Generation defaults of a model folder. Unset values fall back to the library's defaults.
struct GenerationConfig {
  std::vector<std::int64_t> eos_token_ids;
  std::optional<std::int64_t> bos_token_id;
  std::optional<std::int64_t> pad_token_id;
  std::optional<std::int64_t> decoder_start_token_id;
  std::optional<std::int64_t> forced_eos_token_id;
  std::optional<std::int64_t> max_length;
  std::optional<std::int64_t> max_new_tokens;
  std::optional<bool> do_sample;
  std::optional<double> temperature;
  std::optional<std::int64_t> top_k;
  std::optional<double> top_p;
  std::optional<std::int64_t> num_beams;
  std::optional<double> length_penalty;
  std::optional<bool> early_stopping;
  std::optional<std::int64_t> no_repeat_ngram_size;
  std::optional<double> repetition_penalty;
  std::optional<bool> renormalize_logits;
  std::vector<std::vector<std::int64_t>> bad_words_ids;

  // `folder/generation_config.json` when it exists, else the same fields of `config`.
  static GenerationConfig load(const fs::path& folder, const ModelConfig& config);
  static GenerationConfig from(const ModelConfig& fields);
};

}  // namespace rovuqx::transformers
