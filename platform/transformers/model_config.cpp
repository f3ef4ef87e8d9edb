/*
 * Reads a model folder's JSON settings and turns them into typed configurations, throwing an error
 * that names the field and the file as soon as a value can't be used. ModelConfig holds the raw
 * JSON object with its source path and key prefix, and its typed getters do the first checks. The
 * architecture builders run on top of it: they read the text part first, because the vision and
 * special-token checks need its hidden and vocabulary sizes. Rotary settings are resolved
 * separately, since they may sit in several places. Generation settings come from their own file,
 * or from the model configuration when that file doesn't exist.
 */
#include "platform/transformers/model_config.h"

#include <algorithm>
#include <system_error>

#include "base/errors.h"
#include "base/files.h"

namespace rovuqx::transformers {

ModelConfig ModelConfig::load(const fs::path& folder) {
  const fs::path path = folder / "config.json";
  std::error_code ec;
  // The error_code overload makes a failed status query return false instead of throwing, so an
  // unreadable path is reported as a missing file too.
  if (!fs::is_regular_file(path, ec)) throw FileNotFoundError("模型配置文件不存在：" + files::utf8(path));
  Json raw;
  try {
    raw = files::read_json(path, json::Bom::Optional);
  } catch (const FileNotFoundError&) {
    // The file can disappear between the check above and the read, so this case gets the same
    // message.
    throw FileNotFoundError("模型配置文件不存在：" + files::utf8(path));
  } catch (const ValueError& e) {
    // The parser's message is wrapped because the caller needs to know which file was bad.
    throw ValueError("模型配置文件无效：" + files::utf8(path) + "（" + e.what() + "）");
  }
  return from_json(std::move(raw), path);
}

// Each ModelConfig built here holds a JSON object, which is what lets find() search raw_ by key
// without checking its type again. The source path is kept only for error messages, and it must be
// moved after the check that prints it.
ModelConfig ModelConfig::from_json(Json raw, fs::path source) {
  if (!raw.is_object()) throw ValueError("模型配置必须是 JSON 对象：" + files::utf8(source));
  ModelConfig config;
  config.raw_ = std::move(raw);
  config.source_ = std::move(source);
  return config;
}

// Returns a nested object as a ModelConfig of its own. The JSON is copied, so the result doesn't
// depend on the parent staying alive. The prefix grows with each level: after
// section("text_config"), field("head_dim") gives "text_config.head_dim", so errors show the full
// path of the key.
ModelConfig ModelConfig::section(std::string_view key) const {
  const Json* value = find(key);
  if (!value) throw ValueError("模型配置缺少字段 " + field(key) + "（" + files::utf8(source_) + "）");
  if (!value->is_object()) invalid(key, "应为 JSON 对象");
  ModelConfig nested = from_json(*value, source_);
  nested.prefix_ = field(key) + ".";
  return nested;
}

std::string ModelConfig::field(std::string_view key) const { return prefix_ + std::string(key); }

// An explicit null counts as absent, so the optional getters use their fallback and the required
// ones report a missing field. The pointer refers into raw_ and is valid only while this object
// lives unchanged.
const Json* ModelConfig::find(std::string_view key) const {
  auto it = raw_.find(key);
  if (it == raw_.end() || it->is_null()) return nullptr;
  return &*it;
}

// Never returns. Callers depend on this: they dereference or convert the value right after the
// check without an else branch.
void ModelConfig::invalid(std::string_view key, std::string_view why) const {
  throw ValueError("模型配置字段 " + field(key) + " 无效：" + std::string(why) + "（" + files::utf8(source_) + "）");
}

std::string ModelConfig::model_type() const { return optional_string("model_type", ""); }

// An absent field gives an empty list, but a single string is an error and is not wrapped into a
// list.
std::vector<std::string> ModelConfig::architectures() const {
  std::vector<std::string> out;
  const Json* value = find("architectures");
  if (!value) return out;
  if (!value->is_array()) invalid("architectures", "应为文本列表");
  for (const auto& item : *value) {
    if (!item.is_string()) invalid("architectures", "应为文本列表");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::int64_t ModelConfig::required_int(std::string_view key) const {
  const Json* value = find(key);
  if (!value)
    throw ValueError("模型配置缺少字段 " + field(key) + "（" + files::utf8(source_) + "）");
  // A number written as 4096.0 is parsed as floating point and fails this test, even though its
  // value is whole.
  if (!value->is_number_integer()) invalid(key, "应为整数，实际为 " + value->dump());
  return value->get<std::int64_t>();
}

// The fallback covers only an absent or null key. A value of the wrong type still throws, so a
// typing mistake can't silently turn into a default.
std::int64_t ModelConfig::optional_int(std::string_view key, std::int64_t fallback) const {
  const Json* value = find(key);
  if (!value) return fallback;
  if (!value->is_number_integer()) invalid(key, "应为整数，实际为 " + value->dump());
  return value->get<std::int64_t>();
}

double ModelConfig::optional_double(std::string_view key, double fallback) const {
  const Json* value = find(key);
  if (!value) return fallback;
  // Integers pass as well, so 1 is read as 1.0.
  if (!value->is_number()) invalid(key, "应为数字，实际为 " + value->dump());
  return value->get<double>();
}

bool ModelConfig::optional_bool(std::string_view key, bool fallback) const {
  const Json* value = find(key);
  if (!value) return fallback;
  // The numbers 0 and 1 are not taken as booleans.
  if (!value->is_boolean()) invalid(key, "应为 true 或 false，实际为 " + value->dump());
  return value->get<bool>();
}

std::string ModelConfig::optional_string(std::string_view key, std::string_view fallback) const {
  const Json* value = find(key);
  if (!value) return std::string(fallback);
  if (!value->is_string()) invalid(key, "应为文本，实际为 " + value->dump());
  return value->get<std::string>();
}

// Accepts one id or a list: 5 gives {5}, and [5, 7] gives {5, 7} in file order with duplicates
// kept. Absent, null and [] all give an empty result, so callers can't tell them apart.
std::vector<std::int64_t> ModelConfig::token_ids(std::string_view key) const {
  std::vector<std::int64_t> out;
  const Json* value = find(key);
  if (!value) return out;
  auto take = [&](const Json& item) {
    // The type test must come first, because get() on a string or an object would throw the JSON
    // library's own error without the field name.
    if (!item.is_number_integer() || item.get<std::int64_t>() < 0) invalid(key, "应为非负整数或其列表");
    out.push_back(item.get<std::int64_t>());
  };
  if (value->is_array()) {
    for (const auto& item : *value) take(item);
  } else {
    take(*value);
  }
  return out;
}

namespace {

// Later code divides by many of these values, so ruling out zero here is what makes the modulo
// checks in the builders valid.
std::int64_t positive(const ModelConfig& config, std::string_view key, std::int64_t value) {
  if (value <= 0) config.invalid(key, "应为正整数，实际为 " + std::to_string(value));
  return value;
}

std::int64_t required_positive(const ModelConfig& config, std::string_view key) {
  return positive(config, key, config.required_int(key));
}

// The fallback goes through the same test as a value from the file, so a default of zero or less
// would be reported under this key.
std::int64_t optional_positive(const ModelConfig& config, std::string_view key, std::int64_t fallback) {
  return positive(config, key, config.optional_int(key, fallback));
}

// Builds on token_ids(), so a list of one is as good as a plain number: [5] gives 5, [] gives no
// id, and [5, 6] is rejected.
std::optional<std::int64_t> single_id(const ModelConfig& config, std::string_view key) {
  auto ids = config.token_ids(key);
  if (ids.empty()) return std::nullopt;
  if (ids.size() > 1) config.invalid(key, "应为单个整数");
  return ids.front();
}

// The rotary frequencies of the temporal, height and width positions must fill `half` (`what`
// names that sum).
void check_mrope_sum(const ModelConfig& text, const RotarySettings& rope, std::int64_t half, const char* what) {
  // Needs exactly three entries, so call it only with settings built from defaults that have an
  // mrope_section; without one, RotarySettings::from returns before filling the vector.
  const auto& m = rope.mrope_section;
  if (m[0] + m[1] + m[2] != half)
    text.invalid(rope.mrope_field, std::string("mrope_section 之和应为") + what + "（" + std::to_string(half) + "）");
}

// A special token id of a vision-language configuration, inside the vocabulary.
std::int64_t vision_token(const ModelConfig& config, const char* key, std::int64_t fallback, std::int64_t vocab) {
  // The fallback is checked too. With a vocabulary of 100000 and no image_token_id in the file, a
  // default of 151655 is rejected here, not left to index past the embedding table.
  const std::int64_t id = config.optional_int(key, fallback);
  if (id < 0 || id >= vocab) config.invalid(key, "超出词表范围");
  return id;
}

}  // namespace


// Published defaults (the configuration classes Qwen3Config, Qwen3VLTextConfig, Qwen3_5TextConfig
// and PaddleOCR-VL's text configuration).
const DecoderDefaults kQwen3Defaults{};
// Members not named keep the initial values of DecoderDefaults. The section sums to 24 + 20 + 20 =
// 64, so it fits a head_dim of 128; a file with another head_dim must give its own section.
const DecoderDefaults kQwen3VLDefaults{.max_position_embeddings = 128000,
                                       .rope_theta = 5000000.0,
                                       .mrope_section = {24, 20, 20}};
// Only a quarter of each head rotates: 256 * 0.25 = 64 dimensions, or 32 frequencies, which
// matches 11 + 11 + 10.
const DecoderDefaults kQwen3_5Defaults{.head_dim = 256,
                                       .partial_rotary_factor = 0.25,
                                       .mrope_section = {11, 11, 10}};
// The sum 16 + 24 + 24 = 64 again fits a head_dim of 128. With mrope_interleaved false, a file
// that sets the flag to true is refused.
const DecoderDefaults kPaddleOCRVLDefaults{.max_position_embeddings = 131072,
                                           .rms_norm_eps = 1e-5,
                                           .rope_theta = 500000.0,
                                           .mrope_section = {16, 24, 24},
                                           .mrope_interleaved = false,
                                           .tie_word_embeddings = true};

// Looks for each setting in rope_parameters, then rope_scaling, then the top level, and takes the
// default if none has it. The defaults also say what the architecture supports, so they decide
// which file values are errors.
RotarySettings RotarySettings::from(const ModelConfig& text, const DecoderDefaults& defaults) {
  const Json& raw = text.raw();
  // The returned pointers refer into the JSON owned by `text`, so they must not outlive this
  // call's argument.
  auto object = [&](const char* key) -> const Json* {
    auto it = raw.find(key);
    if (it == raw.end() || it->is_null()) return nullptr;
    if (!it->is_object()) text.invalid(key, "应为 JSON 对象，实际为 " + it->dump());
    return &*it;
  };
  // Newest layout first: where both carry a setting, `rope_parameters` holds the current one.
  const std::pair<const char*, const Json*> layouts[] = {{"rope_parameters", object("rope_parameters")},
                                                         {"rope_scaling", object("rope_scaling")}};
  // Returns the dotted name of the place where the value was found, so an error points at the
  // entry that was used. If nothing is found, the name is the bare key and the pointer is null.
  auto lookup = [&](const char* name) -> std::pair<std::string, const Json*> {
    // contains() has to come before operator[], which on a const object requires the key to exist.
    for (const auto& [key, fields] : layouts)
      if (fields && fields->contains(name) && !(*fields)[name].is_null())
        return {std::string(key) + "." + name, &(*fields)[name]};
    if (raw.contains(name) && !raw[name].is_null()) return {name, &raw[name]};
    return {name, nullptr};
  };
  for (const auto& [key, fields] : layouts) {
    if (!fields) continue;
    // Both spellings are checked in both objects, unlike lookup(), which stops at the first hit.
    // An unsupported type in the older object is therefore refused even when the newer one says
    // "default". A type that isn't a string compares unequal and is refused as well.
    for (const char* name : {"rope_type", "type"}) {
      if (!fields->contains(name) || (*fields)[name].is_null()) continue;
      const Json& type = (*fields)[name];
      // "mrope" is the older name of the default rotation with multimodal positions.
      if (type != "default" && type != "mrope")
        text.invalid(std::string(key) + "." + name, "不支持的 RoPE 方式 " + type.dump() + "（只支持 default）");
    }
  }
  auto number = [&](const char* name, double fallback) {
    const auto [field, value] = lookup(name);
    if (!value) return fallback;
    // Written as a negated comparison so that NaN would fail it too.
    if (!value->is_number() || !(value->get<double>() > 0)) text.invalid(field, "应为正数，实际为 " + value->dump());
    return value->get<double>();
  };
  RotarySettings r;
  r.rope_theta = number("rope_theta", defaults.rope_theta);
  r.partial_rotary_factor = number("partial_rotary_factor", defaults.partial_rotary_factor);
  // A default of exactly 1 marks an architecture that rotates whole heads, where any other factor
  // is an error. Where the default is below 1, the file may choose its own factor, and the caller
  // checks it against head_dim.
  if (defaults.partial_rotary_factor == 1.0 && r.partial_rotary_factor != 1.0)
    text.invalid(lookup("partial_rotary_factor").first, "此架构旋转整个注意力头，只支持 1");
  // Text-only architectures stop here, so any mrope keys in their files are not examined beyond
  // the type check above.
  if (defaults.mrope_section.empty()) return r;

  const auto [field, section] = lookup("mrope_section");
  r.mrope_section = defaults.mrope_section;
  // Messages name the object that holds the section (`rope_scaling` when the file has neither).
  r.mrope_field = section ? field.substr(0, field.find('.')) : (layouts[0].second ? "rope_parameters" : "rope_scaling");
  if (section) {
    if (!section->is_array() || section->size() != 3) text.invalid(r.mrope_field, "mrope_section 应为三个整数");
    // The vector already holds the defaults; without clearing it, the file's values would be
    // appended and give six entries.
    r.mrope_section.clear();
    for (const auto& n : *section) {
      if (!n.is_number_integer() || n.get<std::int64_t>() < 0)
        text.invalid(r.mrope_field, "mrope_section 应为三个非负整数");
      r.mrope_section.push_back(n.get<std::int64_t>());
    }
  }
  // The flag is checked but not stored, since each architecture supports one arrangement. A file
  // without the flag is taken to use that arrangement.
  if (const auto [key, value] = lookup("mrope_interleaved"); value) {
    if (!value->is_boolean()) text.invalid(key, "应为 true 或 false，实际为 " + value->dump());
    if (value->get<bool>() != defaults.mrope_interleaved)
      text.invalid(key, defaults.mrope_interleaved ? "只支持交错排列的多模态旋转位置（mrope_interleaved 为 true）"
                                                   : "只支持分段排列的多模态旋转位置（mrope_interleaved 为 false）");
  }
  return r;
}

// Reads the decoder fields shared by the text models in this code. The vision-language builders
// call it with their own defaults and afterwards replace the fields that their files keep
// elsewhere.
Qwen3Config Qwen3Config::from(const ModelConfig& config, const DecoderDefaults& defaults) {
  Qwen3Config c;
  c.vocab_size = required_positive(config, "vocab_size");
  c.hidden_size = required_positive(config, "hidden_size");
  c.intermediate_size = required_positive(config, "intermediate_size");
  c.num_hidden_layers = required_positive(config, "num_hidden_layers");
  c.num_attention_heads = required_positive(config, "num_attention_heads");
  // Without the field, every attention head has its own key and value head. Otherwise each
  // key/value head serves an equal group: 32 heads with 8 key/value heads gives groups of 4, while
  // 12 would leave a remainder and is rejected.
  c.num_key_value_heads = optional_positive(config, "num_key_value_heads", c.num_attention_heads);
  if (c.num_attention_heads % c.num_key_value_heads != 0)
    config.invalid("num_key_value_heads", "不能整除 num_attention_heads");
  // The fallback is the architecture's fixed default and is not worked out from hidden_size /
  // num_attention_heads.
  c.head_dim = optional_positive(config, "head_dim", defaults.head_dim);
  // Rotary encoding turns dimensions in pairs. Callers also depend on this when they halve
  // head_dim, which is then exact.
  if (c.head_dim % 2 != 0) config.invalid("head_dim", "旋转位置编码需要偶数维度");
  c.max_position_embeddings = config.optional_int("max_position_embeddings", defaults.max_position_embeddings);
  c.rms_norm_eps = config.optional_double("rms_norm_eps", defaults.rms_norm_eps);
  if (!(c.rms_norm_eps > 0)) config.invalid("rms_norm_eps", "应为正数");
  // Only the base frequency is kept, but the call checks all the rotary settings. Builders that
  // need the section or the partial factor call RotarySettings::from again with the same defaults.
  c.rope_theta = RotarySettings::from(config, defaults).rope_theta;
  c.tie_word_embeddings = config.optional_bool("tie_word_embeddings", defaults.tie_word_embeddings);
  c.attention_bias = config.optional_bool("attention_bias", false);
  const std::string act = config.optional_string("hidden_act", "silu");
  if (act != "silu") config.invalid("hidden_act", "不支持的激活函数 " + act);
  if (config.optional_bool("use_sliding_window", false))
    config.invalid("use_sliding_window", "不支持滑动窗口注意力");
  // Generation may stop at several end tokens, so this one is a list, while the two below accept
  // at most one id.
  c.eos_token_ids = config.token_ids("eos_token_id");
  c.bos_token_id = single_id(config, "bos_token_id");
  c.pad_token_id = single_id(config, "pad_token_id");
  return c;
}

// `text_hidden` is the decoder width that the vision output must match, and `deepstack` is the
// layer list to use when the file gives none.
Qwen3VLVisionConfig Qwen3VLVisionConfig::from(const ModelConfig& vision, std::int64_t text_hidden,
                                              std::vector<std::int64_t> deepstack) {
  Qwen3VLVisionConfig v;
  v.depth = required_positive(vision, "depth");
  v.hidden_size = required_positive(vision, "hidden_size");
  v.intermediate_size = required_positive(vision, "intermediate_size");
  v.num_heads = required_positive(vision, "num_heads");
  if (v.hidden_size % v.num_heads != 0) vision.invalid("num_heads", "不能整除 hidden_size");
  // Height and width each take half of the head, and each half needs sine and cosine pairs: 64
  // works, 66 does not.
  if (v.head_dim() % 4 != 0) vision.invalid("num_heads", "二维旋转位置编码需要能被 4 整除的头维度");
  v.in_channels = optional_positive(vision, "in_channels", 3);
  v.patch_size = optional_positive(vision, "patch_size", 16);
  v.temporal_patch_size = optional_positive(vision, "temporal_patch_size", 2);
  v.spatial_merge_size = optional_positive(vision, "spatial_merge_size", 2);
  v.out_hidden_size = required_positive(vision, "out_hidden_size");
  // Image features take the place of token embeddings in the decoder's input, so the widths must
  // be equal.
  if (v.out_hidden_size != text_hidden)
    vision.invalid("out_hidden_size", "应等于 text_config.hidden_size（" + std::to_string(text_hidden) + "）");
  v.num_position_embeddings =
      optional_positive(vision, "num_position_embeddings", 2304);
  // Finds the side of the square position grid with integers, which avoids rounding in a
  // floating-point root. For 2304 the loop stops at 48 and 48 * 48 matches; for 2300 it also stops
  // at 48, but 2304 differs and the value is rejected.
  std::int64_t side = 1;
  while (side * side < v.num_position_embeddings) ++side;
  if (side * side != v.num_position_embeddings) vision.invalid("num_position_embeddings", "应为完全平方数");
  const std::string act = vision.optional_string("hidden_act", "gelu_pytorch_tanh");
  if (act != "gelu_pytorch_tanh" && act != "gelu") vision.invalid("hidden_act", "不支持的激活函数 " + act);
  v.tanh_gelu = act == "gelu_pytorch_tanh";
  // The fallback list becomes JSON so that it passes the same checks as a list from the file. With
  // {8, 16, 24} and a depth of 24, for example, layer 24 is out of range and the file must name
  // its own layers. An explicit [] is respected and means no such layers.
  Json list = Json(deepstack);
  if (const Json& raw = vision.raw(); raw.contains("deepstack_visual_indexes") && !raw["deepstack_visual_indexes"].is_null())
    list = raw["deepstack_visual_indexes"];
  {
    if (!list.is_array()) vision.invalid("deepstack_visual_indexes", "应为整数列表");
    for (const auto& n : list) {
      if (!n.is_number_integer()) vision.invalid("deepstack_visual_indexes", "应为整数列表");
      const std::int64_t index = n.get<std::int64_t>();
      if (index < 0 || index >= v.depth)
        vision.invalid("deepstack_visual_indexes", "层号 " + std::to_string(index) + " 超出 depth");
      // The order of the file is kept, so duplicates are found by searching what has been accepted
      // so far.
      if (std::find(v.deepstack_visual_indexes.begin(), v.deepstack_visual_indexes.end(), index) !=
          v.deepstack_visual_indexes.end())
        vision.invalid("deepstack_visual_indexes", "层号 " + std::to_string(index) + " 重复");
      v.deepstack_visual_indexes.push_back(index);
    }
  }
  return v;
}

// The token ids and the tie flag are read from the top level, the rest from the two nested
// sections.
Qwen3VLConfig Qwen3VLConfig::from(const ModelConfig& config) {
  Qwen3VLConfig c;
  const ModelConfig text = config.section("text_config");
  c.text = Qwen3Config::from(text, kQwen3VLDefaults);
  // The output projection's tie is a field of the whole model.
  c.text.tie_word_embeddings = config.optional_bool("tie_word_embeddings", c.text.tie_word_embeddings);
  // Read a second time because Qwen3Config keeps only rope_theta from these settings.
  const RotarySettings rope = RotarySettings::from(text, kQwen3VLDefaults);
  check_mrope_sum(text, rope, c.text.head_dim / 2, " head_dim 的一半");
  c.mrope_section = rope.mrope_section;
  c.vision = Qwen3VLVisionConfig::from(config.section("vision_config"), c.text.hidden_size, {8, 16, 24});

  c.image_token_id = vision_token(config, "image_token_id", 151655, c.text.vocab_size);
  c.video_token_id = vision_token(config, "video_token_id", 151656, c.text.vocab_size);
  c.vision_start_token_id = vision_token(config, "vision_start_token_id", 151652, c.text.vocab_size);
  c.vision_end_token_id = vision_token(config, "vision_end_token_id", 151653, c.text.vocab_size);
  return c;
}

// Follows the same path as Qwen3VLConfig, then adds partial rotation, the linear attention sizes
// and the kind of each layer.
Qwen3_5Config Qwen3_5Config::from(const ModelConfig& config) {
  Qwen3_5Config c;
  const ModelConfig text = config.section("text_config");
  c.text = Qwen3Config::from(text, kQwen3_5Defaults);
  c.text.tie_word_embeddings = config.optional_bool("tie_word_embeddings", c.text.tie_word_embeddings);
  if (!text.optional_bool("attn_output_gate", true))
    text.invalid("attn_output_gate", "此架构的全注意力层总带输出门控，不支持 false");

  const RotarySettings rope = RotarySettings::from(text, kQwen3_5Defaults);
  // With the defaults this is 256 * 0.25 = 64. The cast drops any fraction, so a head_dim of 2
  // gives 0.5 and then 0, which is why zero is tested although both factors are positive. A factor
  // above 1 would rotate more dimensions than the head has.
  const double dims = static_cast<double>(c.text.head_dim) * rope.partial_rotary_factor;
  c.rotary_dim = static_cast<std::int64_t>(dims);
  if (!(rope.partial_rotary_factor <= 1) || c.rotary_dim % 2 != 0 || c.rotary_dim == 0)
    text.invalid("partial_rotary_factor", "与 head_dim 之积应为正偶数且不超过 head_dim");
  // Compares with half the rotated dimensions, not half of head_dim, since the rest of the head
  // carries no position.
  check_mrope_sum(text, rope, c.rotary_dim / 2, "旋转维数的一半");
  c.mrope_section = rope.mrope_section;

  c.linear_conv_kernel_dim = optional_positive(text, "linear_conv_kernel_dim", 4);
  c.linear_key_head_dim = optional_positive(text, "linear_key_head_dim", 128);
  c.linear_value_head_dim = optional_positive(text, "linear_value_head_dim", 128);
  c.linear_num_key_heads = optional_positive(text, "linear_num_key_heads", 16);
  c.linear_num_value_heads =
      optional_positive(text, "linear_num_value_heads", 32);
  // Each key head serves a whole number of value heads; the defaults give 32 / 16 = 2.
  if (c.linear_num_value_heads % c.linear_num_key_heads != 0)
    text.invalid("linear_num_value_heads", "应为 linear_num_key_heads 的整数倍");

  // The layer pattern comes from an explicit list or from an interval, never both. When the list
  // is present, full_attention_interval is not read. A valid list has at least one entry, because
  // num_hidden_layers is positive.
  const std::int64_t layers = c.text.num_hidden_layers;
  if (auto it = text.raw().find("layer_types"); it != text.raw().end() && !it->is_null()) {
    if (!it->is_array() || static_cast<std::int64_t>(it->size()) != layers)
      text.invalid("layer_types", "应为 " + std::to_string(layers) + " 个层类型的列表（与 num_hidden_layers 相同）");
    for (const auto& kind : *it) {
      if (kind == "full_attention") {
        c.layer_types_full.push_back(true);
      } else if (kind == "linear_attention") {
        c.layer_types_full.push_back(false);
      } else {
        text.invalid("layer_types", "不支持的层类型 " + kind.dump() + "（应为 full_attention 或 linear_attention）");
      }
    }
  } else {
    c.full_attention_interval =
        optional_positive(text, "full_attention_interval", 4);
  }

  const ModelConfig vision = config.section("vision_config");
  // The empty fallback means a file without the field passes the check below, as does one with [];
  // only a list that names layers is refused.
  c.vision = Qwen3VLVisionConfig::from(vision, c.text.hidden_size, {});
  if (!c.vision.deepstack_visual_indexes.empty())
    vision.invalid("deepstack_visual_indexes", "此架构的视觉编码器没有 deepstack 特征，应为空列表");
  c.image_token_id = vision_token(config, "image_token_id", 248056, c.text.vocab_size);
  c.video_token_id = vision_token(config, "video_token_id", 248057, c.text.vocab_size);
  c.vision_start_token_id = vision_token(config, "vision_start_token_id", 248053, c.text.vocab_size);
  c.vision_end_token_id = vision_token(config, "vision_end_token_id", 248054, c.text.vocab_size);
  return c;
}

// When nothing is nested, the configuration itself is returned with its prefix unchanged, so error
// messages follow whichever layout the file uses.
ModelConfig PaddleOCRVLConfig::text_fields(const ModelConfig& config) {
  // The published files keep the decoder's fields at the top level; converted ones nest them.
  const Json& top = config.raw();
  return top.contains("text_config") && !top["text_config"].is_null() ? config.section("text_config") : config;
}

PaddleOCRVLConfig PaddleOCRVLConfig::from(const ModelConfig& config) {
  PaddleOCRVLConfig c;
  const ModelConfig text = text_fields(config);
  c.text = Qwen3Config::from(text, kPaddleOCRVLDefaults);
  // This family names the flag use_bias, so the value that Qwen3Config took from attention_bias is
  // replaced, even when use_bias is absent.
  c.text.attention_bias = text.optional_bool("use_bias", false);
  // With nested text fields the top-level flag wins and the nested one is the fallback. With a
  // flat file both reads see the same key.
  c.text.tie_word_embeddings = config.optional_bool("tie_word_embeddings", c.text.tie_word_embeddings);
  const RotarySettings rope = RotarySettings::from(text, kPaddleOCRVLDefaults);
  check_mrope_sum(text, rope, c.text.head_dim / 2, " head_dim 的一半");
  c.mrope_section = rope.mrope_section;

  const ModelConfig vision = config.section("vision_config");
  PaddleOCRVisionConfig& v = c.vision;
  v.num_hidden_layers = required_positive(vision, "num_hidden_layers");
  v.hidden_size = required_positive(vision, "hidden_size");
  v.intermediate_size = required_positive(vision, "intermediate_size");
  v.num_attention_heads = required_positive(vision, "num_attention_heads");
  if (v.hidden_size % v.num_attention_heads != 0) vision.invalid("num_attention_heads", "不能整除 hidden_size");
  // The same limit as in the other vision encoder: two axes, each with sine and cosine pairs.
  if (v.head_dim() % 4 != 0) vision.invalid("num_attention_heads", "二维旋转位置编码需要能被 4 整除的头维度");
  v.num_channels = optional_positive(vision, "num_channels", 3);
  v.patch_size = optional_positive(vision, "patch_size", 14);
  v.image_size = optional_positive(vision, "image_size", 384);
  v.spatial_merge_size = optional_positive(vision, "spatial_merge_size", 2);
  v.layer_norm_eps = vision.optional_double("layer_norm_eps", 1e-6);
  if (!(v.layer_norm_eps > 0)) vision.invalid("layer_norm_eps", "应为正数");
  const std::string act = vision.optional_string("hidden_act", "gelu_pytorch_tanh");
  if (act != "gelu_pytorch_tanh" && act != "gelu") vision.invalid("hidden_act", "不支持的激活函数 " + act);
  v.tanh_gelu = act == "gelu_pytorch_tanh";

  // If the file names none of these ids, the vocabulary must have at least 101307 entries, because
  // the largest default is 101306 and ids start at zero.
  c.image_token_id = vision_token(config, "image_token_id", 100295, c.text.vocab_size);
  c.video_token_id = vision_token(config, "video_token_id", 100296, c.text.vocab_size);
  c.vision_start_token_id = vision_token(config, "vision_start_token_id", 101305, c.text.vocab_size);
  c.vision_end_token_id = vision_token(config, "vision_end_token_id", 101306, c.text.vocab_size);
  return c;
}

// Describes an encoder-decoder model, so the two sides have separate layer, head and feed-forward
// sizes but share the width d_model.
MarianConfig MarianConfig::from(const ModelConfig& config) {
  MarianConfig c;
  c.vocab_size = required_positive(config, "vocab_size");
  c.share_encoder_decoder_embeddings = config.optional_bool("share_encoder_decoder_embeddings", true);
  c.decoder_vocab_size = optional_positive(config, "decoder_vocab_size", c.vocab_size);
  // One embedding table serves both sides when it is shared, so it can't have two different sizes.
  if (c.share_encoder_decoder_embeddings && c.decoder_vocab_size != c.vocab_size)
    config.invalid("decoder_vocab_size", "共享词嵌入时必须等于 vocab_size");
  c.d_model = required_positive(config, "d_model");
  c.encoder_layers = required_positive(config, "encoder_layers");
  c.decoder_layers = required_positive(config, "decoder_layers");
  c.encoder_attention_heads = required_positive(config, "encoder_attention_heads");
  c.decoder_attention_heads = required_positive(config, "decoder_attention_heads");
  if (c.d_model % c.encoder_attention_heads != 0) config.invalid("encoder_attention_heads", "不能整除 d_model");
  if (c.d_model % c.decoder_attention_heads != 0) config.invalid("decoder_attention_heads", "不能整除 d_model");
  c.encoder_ffn_dim = required_positive(config, "encoder_ffn_dim");
  c.decoder_ffn_dim = required_positive(config, "decoder_ffn_dim");
  c.max_position_embeddings =
      optional_positive(config, "max_position_embeddings", 1024);
  // Required, unlike in the decoder-only models, because decoding starts from this id when
  // decoder_start_token_id is absent.
  c.pad_token_id = config.required_int("pad_token_id");
  c.eos_token_id = config.required_int("eos_token_id");
  c.decoder_start_token_id = config.optional_int("decoder_start_token_id", c.pad_token_id);
  // Checked only once all three are known, so a bad pad id that was also taken as the start id is
  // reported under pad_token_id, which comes first. The limit is the decoder's vocabulary, which
  // may differ from vocab_size when embeddings are separate.
  for (auto [key, id] : {std::pair{"pad_token_id", c.pad_token_id}, std::pair{"eos_token_id", c.eos_token_id},
                         std::pair{"decoder_start_token_id", c.decoder_start_token_id}})
    if (id < 0 || id >= c.decoder_vocab_size) config.invalid(key, "超出词表范围");
  c.scale_embedding = config.optional_bool("scale_embedding", false);
  c.tie_word_embeddings = config.optional_bool("tie_word_embeddings", true);
  c.activation_function = config.optional_string("activation_function", "gelu");
  // The name is stored as written, so code that uses it must treat "swish" and "silu" as the same
  // function.
  if (c.activation_function != "swish" && c.activation_function != "silu" && c.activation_function != "gelu" &&
      c.activation_function != "relu")
    config.invalid("activation_function", "不支持的激活函数 " + c.activation_function);
  // Absent flags pass: the supported layout normalizes after each sublayer and has no final
  // normalization.
  if (config.optional_bool("normalize_before", false)) config.invalid("normalize_before", "不支持前置层归一化");
  if (config.optional_bool("add_final_layer_norm", false))
    config.invalid("add_final_layer_norm", "不支持最终层归一化");
  return c;
}

GenerationConfig GenerationConfig::from(const ModelConfig& f) {
  GenerationConfig g;
  g.eos_token_ids = f.token_ids("eos_token_id");
  g.bos_token_id = single_id(f, "bos_token_id");
  g.pad_token_id = single_id(f, "pad_token_id");
  g.decoder_start_token_id = single_id(f, "decoder_start_token_id");
  g.forced_eos_token_id = single_id(f, "forced_eos_token_id");
  const Json& raw = f.raw();
  // Fields that are absent or null leave the member at its initial value. Since each read below is
  // guarded by this test, the fallbacks passed there are never used and the getters serve only to
  // check the type.
  auto has = [&](const char* key) { return raw.contains(key) && !raw[key].is_null(); };
  if (has("max_length")) g.max_length = f.required_int("max_length");
  if (has("max_new_tokens")) g.max_new_tokens = f.required_int("max_new_tokens");
  if (has("do_sample")) g.do_sample = f.optional_bool("do_sample", false);
  if (has("temperature")) g.temperature = f.optional_double("temperature", 1.0);
  if (has("top_k")) g.top_k = f.required_int("top_k");
  if (has("top_p")) g.top_p = f.optional_double("top_p", 1.0);
  if (has("num_beams")) g.num_beams = f.required_int("num_beams");
  if (has("length_penalty")) g.length_penalty = f.optional_double("length_penalty", 1.0);
  if (has("early_stopping")) {
    // "never" is a third value of this field; it behaves as false for the stopping test here.
    if (raw["early_stopping"].is_string()) {
      if (raw["early_stopping"] != "never") f.invalid("early_stopping", "应为 true、false 或 \"never\"");
      g.early_stopping = false;
    } else {
      g.early_stopping = f.optional_bool("early_stopping", false);
    }
  }
  if (has("no_repeat_ngram_size")) g.no_repeat_ngram_size = f.required_int("no_repeat_ngram_size");
  if (has("repetition_penalty")) g.repetition_penalty = f.optional_double("repetition_penalty", 1.0);
  if (has("renormalize_logits")) g.renormalize_logits = f.optional_bool("renormalize_logits", false);
  if (has("bad_words_ids")) {
    const Json& bad = raw["bad_words_ids"];
    if (!bad.is_array()) f.invalid("bad_words_ids", "应为整数列表的列表");
    for (const auto& seq : bad) {
      // Each inner list is one banned sequence: [[5], [7, 8]] bans token 5 and the pair 7, 8. An
      // empty sequence has no token to ban and is rejected.
      if (!seq.is_array() || seq.empty()) f.invalid("bad_words_ids", "应为整数列表的列表");
      std::vector<std::int64_t> ids;
      for (const auto& id : seq) {
        if (!id.is_number_integer() || id.get<std::int64_t>() < 0) f.invalid("bad_words_ids", "应为非负整数");
        ids.push_back(id.get<std::int64_t>());
      }
      g.bad_words_ids.push_back(std::move(ids));
    }
  }
  return g;
}

// The two sources are not merged. If generation_config.json exists, the generation fields in
// `config` are ignored, even those that the file leaves out.
GenerationConfig GenerationConfig::load(const fs::path& folder, const ModelConfig& config) {
  const fs::path path = folder / "generation_config.json";
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return from(config);
  Json raw;
  try {
    raw = files::read_json(path, json::Bom::Optional);
  } catch (const ValueError& e) {
    throw ValueError("生成配置文件无效：" + files::utf8(path) + "（" + e.what() + "）");
  }
  // from_json would also reject this, but its message speaks of the model configuration, so the
  // check is made here first.
  if (!raw.is_object()) throw ValueError("生成配置必须是 JSON 对象：" + files::utf8(path));
  return from(ModelConfig::from_json(std::move(raw), path));
}

}  // namespace rovuqx::transformers
