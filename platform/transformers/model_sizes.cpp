// Configuration sizes against the weights that must back them.
//
// config.json is only text: a loader that trusted it would loop over ten million layers or
// allocate a position table of a billion rows before any shape check could object. Every size
// a loader allocates by is compared here with the tensor shapes in the safetensors headers,
// which are already mapped and checked, so an absurd size is refused before anything is built.
#include <charconv>
#include <set>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/transformers/model_config.h"
#include "platform/safetensors/safetensors.h"

namespace rovuqx::transformers {

namespace {

// Compares the sizes parsed from config.json with the tensor shapes and names in a WeightSet, and
// throws ValueError at the first mismatch. Each model family's check_weights wraps its
// configuration, or a section of it, in a SizeCheck and passes field names, values and candidate
// tensor names through it. Layer counts are compared first, since later steps may scan layers by
// index. Sizes that serve as divisors are generally compared before the counts derived from them.
// An absent tensor passes a shape comparison silently, while absent layers are refused by their
// count.
class SizeCheck {
 public:
  SizeCheck(const ModelConfig& config, const WeightSet& weights) : config_(config), weights_(weights) {}

  // `value` of `field` must equal axis `axis` of the first of `names` present, divided by
  // `unit` (a count of heads of `unit` values each). Nothing to compare: the loader reports the
  // missing tensor.
  void dim(std::string_view field, std::int64_t value, const std::vector<std::string>& names, std::size_t axis,
           std::int64_t unit = 1) const {
    // Only the first name present is judged, and later names are not consulted even when it is
    // misshapen. A caller therefore lists tensors that carry the size on the same axis.
    for (const auto& name : names) {
      const auto view = weights_.find(name);
      if (!view) continue;
      const auto& shape = view->info->shape;
      if (axis >= shape.size()) return;  // a misshapen tensor: the loader names it
      // The remainder test stops a rounded quotient from matching. With unit 128, 4096 rows give
      // 32 heads, while 4100 rows leave 4 over and are refused although 4100 / 128 also rounds to
      // 32. The unit is a divisor, so it must not be zero.
      if (shape[axis] % unit == 0 && shape[axis] / unit == value) return;
      refuse(field, value,
             "与权重文件 " + files::utf8(*view->file) + " 不符：" + name + " 的形状为 " + shape_text(shape));
    }
  }

  // The weights must hold layers 0 .. value - 1 under `prefix` ("model.layers."): at least
  // `value` distinct layer numbers.
  void layers(std::string_view field, std::int64_t value, std::string_view prefix) const {
    // A layer owns several tensors, so its number turns up many times; the set counts it once.
    std::set<std::int64_t> seen;
    for (const auto& name : weights_.names()) {
      if (!text::starts_with(name, prefix)) continue;
      const char* begin = name.data() + prefix.size();
      const char* end = name.data() + name.size();
      std::int64_t index = 0;
      // from_chars reports a number too large for int64 through its error code instead of
      // throwing, so such a name is just not counted. It leaves `at` on the first character after
      // the digits.
      const auto [at, error] = std::from_chars(begin, end, index);
      // The end test must come before `*at` is read. The dot ensures that the whole path component
      // is a number: under "model.layers.", the name "model.layers.12.mlp.up_proj.weight" counts
      // as layer 12, and "model.layers.12x.weight" is skipped.
      if (error == std::errc() && at != begin && at != end && *at == '.') seen.insert(index);
    }
    const auto held = static_cast<std::int64_t>(seen.size());
    // Holding more layers than configured is accepted. A value of 0 passes with no matching names,
    // which is what an empty deepstack list relies on.
    if (value > held) refuse(field, value, "但权重文件 " + files() + " 中只有 " + std::to_string(held) + " 层");
  }

  // Tells "no such tensor" apart from "the shape agrees", which dim does not: it returns quietly
  // in both cases.
  bool has_any(const std::vector<std::string>& names) const {
    for (const auto& name : names)
      if (weights_.find(name)) return true;
    return false;
  }

  [[noreturn]] void refuse(std::string_view field, std::int64_t value, const std::string& why) const {
    // field() adds the section's prefix, so a decoder size in a multimodal file is reported as
    // `text_config.hidden_size`.
    throw ValueError("模型配置字段 " + config_.field(field) + " 为 " + std::to_string(value) + "，" + why + "（" +
                     files::utf8(config_.source()) + "）");
  }

  // The weight files as messages name them.
  std::string files() const {
    // A single file is named by its path. Several are summed up as the directory of the first one
    // and the number of shards, which keeps the message short.
    const auto& list = weights_.files();
    if (list.size() == 1) return files::utf8(list.front().path());
    if (list.empty()) return "（无）";
    return files::utf8(list.front().path().parent_path()) + " 中的 " + std::to_string(list.size()) + " 个分片";
  }

 private:
  // Both are held by reference, so they must outlive the check. Callers that need a section store
  // it in a local variable first; a temporary passed to the constructor would be gone by the first
  // comparison.
  const ModelConfig& config_;
  const WeightSet& weights_;
};

}  // namespace

void Qwen3Config::check_weights(const ModelConfig& config, const WeightSet& weights, std::string_view prefix) const {
  const SizeCheck check(config, weights);
  const std::string model(prefix);
  check.layers("num_hidden_layers", num_hidden_layers, model + "layers.");
  // Both tensors are laid out as vocabulary by hidden size, so the output projection can stand in
  // on the same axes when the embedding is absent.
  const std::vector<std::string> embedding = {model + "embed_tokens.weight", "lm_head.weight"};
  check.dim("vocab_size", vocab_size, embedding, 0);
  check.dim("hidden_size", hidden_size, embedding, 1);
  const std::string first = model + "layers.0.";
  // Comes before the head counts because they divide by head_dim; a wrong width is then reported
  // under its own field and not as a wrong number of heads. Layer 0 stands for the rest, whose
  // shapes are not compared here.
  check.dim("head_dim", head_dim, {first + "self_attn.q_norm.weight", first + "self_attn.k_norm.weight"}, 0);
  // Compared as whole heads, so that no product of two configured sizes can overflow.
  check.dim("num_attention_heads", num_attention_heads, {first + "self_attn.q_proj.weight"}, 0, head_dim);
  // Key and value projections share one width, so either will do. With head_dim 128, 1024 rows
  // mean 8 key-value heads.
  check.dim("num_key_value_heads", num_key_value_heads,
            {first + "self_attn.k_proj.weight", first + "self_attn.v_proj.weight"}, 0, head_dim);
  check.dim("intermediate_size", intermediate_size, {first + "mlp.gate_proj.weight", first + "mlp.up_proj.weight"},
            0);
}

void Qwen3VLConfig::check_weights(const ModelConfig& config, const WeightSet& weights) const {
  // The temporary section lives until the end of this statement, which covers the whole nested
  // call.
  text.check_weights(config.section("text_config"), weights, "model.language_model.");
  vision.check_weights(config.section("vision_config"), weights);
}

void Qwen3VLVisionConfig::check_weights(const ModelConfig& section, const WeightSet& weights) const {
  const SizeCheck check(section, weights);
  const Qwen3VLVisionConfig& v = *this;
  check.layers("depth", v.depth, "model.visual.blocks.");
  // Compares how many mergers are stored with the length of the list; the block indexes themselves
  // are not looked at.
  check.layers("deepstack_visual_indexes", static_cast<std::int64_t>(v.deepstack_visual_indexes.size()),
               "model.visual.deepstack_merger_list.");
  // One patch projection carries four sizes: axis 0 is the encoder width, then input channels,
  // frames per patch and the patch side.
  const std::vector<std::string> patch = {"model.visual.patch_embed.proj.weight"};
  check.dim("hidden_size", v.hidden_size, patch, 0);
  check.dim("in_channels", v.in_channels, patch, 1);
  check.dim("temporal_patch_size", v.temporal_patch_size, patch, 2);
  check.dim("patch_size", v.patch_size, patch, 3);
  check.dim("num_position_embeddings", v.num_position_embeddings, {"model.visual.pos_embed.weight"}, 0);
  check.dim("intermediate_size", v.intermediate_size, {"model.visual.blocks.0.mlp.linear_fc1.weight"}, 0);
  check.dim("out_hidden_size", v.out_hidden_size, {"model.visual.merger.linear_fc2.weight"}, 0);
  // The merger's input is the hidden size times the merged patches (spatial_merge_size squared).
  if (const auto merger = weights.find("model.visual.merger.linear_fc1.weight");
      merger && merger->info->shape.size() == 2) {
    const std::int64_t width = merger->info->shape[1];
    // A width that is not a whole number of hidden sizes becomes -1, which a positive merge size
    // exceeds and so is refused. With hidden size 1024 and width 4096, merged is 4 and only a
    // merge size of 2 fits.
    const std::int64_t merged = width % v.hidden_size == 0 ? width / v.hidden_size : -1;
    // The first test keeps a huge configured value from being squared: 5000000000 squared would
    // overflow int64, but it already exceeds merged.
    if (v.spatial_merge_size > merged || v.spatial_merge_size * v.spatial_merge_size != merged)
      check.refuse("spatial_merge_size", v.spatial_merge_size,
                   "与权重文件 " + files::utf8(*merger->file) + " 不符：model.visual.merger.linear_fc1.weight 的形状为 " +
                       shape_text(merger->info->shape));
  }
}

void Qwen3_5Config::check_weights(const ModelConfig& config, const WeightSet& weights) const {
  const ModelConfig section = config.section("text_config");
  const SizeCheck check(section, weights);
  const std::string model = "model.language_model.";
  // Must precede the scan in `first`, which loops up to this count; an absurd number is refused
  // here instead of being walked through.
  check.layers("num_hidden_layers", text.num_hidden_layers, model + "layers.");
  const std::vector<std::string> embedding = {model + "embed_tokens.weight", "lm_head.weight"};
  check.dim("vocab_size", text.vocab_size, embedding, 0);
  check.dim("hidden_size", text.hidden_size, embedding, 1);
  // Layer 0 serves whatever its kind, because the feed-forward name is the same for both.
  check.dim("intermediate_size", text.intermediate_size, {model + "layers.0.mlp.gate_proj.weight"}, 0);
  // The first layer of a kind (the layers are known to be there by now).
  const auto first = [&](bool full) {
    // With the interval rule at 4, the first linear layer is 0 and the first full-attention layer
    // is 3, as (3 + 1) % 4 is 0.
    for (std::int64_t i = 0; i < text.num_hidden_layers; ++i)
      if (full_attention(i) == full) return model + "layers." + std::to_string(i) + ".";
    // No layer of that kind, for example full attention in a model of 3 layers at interval 4. The
    // caller then skips that kind's comparisons.
    return std::string();
  };
  if (const std::string p = first(true); !p.empty()) {
    check.dim("head_dim", text.head_dim, {p + "self_attn.q_norm.weight", p + "self_attn.k_norm.weight"}, 0);
    // The query projection carries a gate of the same width after each head's queries.
    check.dim("num_attention_heads", text.num_attention_heads, {p + "self_attn.q_proj.weight"}, 0, 2 * text.head_dim);
    // Keys carry no gate, so the unit is a single head width here. With head_dim 256, 4096 query
    // rows make 8 heads of 512, while 512 key rows make 2 heads of 256.
    check.dim("num_key_value_heads", text.num_key_value_heads,
              {p + "self_attn.k_proj.weight", p + "self_attn.v_proj.weight"}, 0, text.head_dim);
  }
  if (const std::string p = first(false); !p.empty()) {
    // The value head width and count are compared before the convolution below, which multiplies
    // them.
    check.dim("linear_value_head_dim", linear_value_head_dim, {p + "linear_attn.norm.weight"}, 0);
    // These three tensors have one entry per value head on axis 0, so the count is read without a
    // unit.
    check.dim("linear_num_value_heads", linear_num_value_heads,
              {p + "linear_attn.in_proj_b.weight", p + "linear_attn.in_proj_a.weight", p + "linear_attn.A_log"}, 0);
    check.dim("linear_conv_kernel_dim", linear_conv_kernel_dim, {p + "linear_attn.conv1d.weight"}, 2);
    // The convolution runs over the queries, keys and values: two key widths and a value width.
    const std::string name = p + "linear_attn.conv1d.weight";
    if (const auto conv = weights.find(name); conv && !conv->info->shape.empty()) {
      // Solves conv_dim() backwards for the key part. With 8192 channels and 32 value heads of
      // 128, 8192 - 4096 leaves 4096 for two key widths; key heads of 128 give a unit of 256, and
      // 4096 / 256 is 16 key heads.
      const std::int64_t keys = conv->info->shape[0] - linear_num_value_heads * linear_value_head_dim;
      const std::int64_t unit = 2 * linear_key_head_dim;
      // A result of zero or less means the value heads alone fill or exceed the channels.
      if (keys <= 0 || keys % unit != 0 || keys / unit != linear_num_key_heads)
        check.refuse("linear_key_head_dim", linear_key_head_dim,
                     "与 linear_num_key_heads 和值头的宽度合起来与权重文件 " + files::utf8(*conv->file) + " 不符：" + name +
                         " 的形状为 " + shape_text(conv->info->shape));
    }
  }
  vision.check_weights(config.section("vision_config"), weights);
}

PaddleOCRVLWeightNames PaddleOCRVLWeightNames::of(const WeightSet& weights) {
  // The decoder's embedding alone decides the layout for all three parts.
  if (weights.find("model.language_model.embed_tokens.weight"))
    return {"model.language_model.", "model.visual.vision_model.", "model.projector."};
  // Also the answer when neither layout is there. The layer count then finds no matching names and
  // refuses a positive num_hidden_layers.
  return {"model.", "visual.vision_model.", "mlp_AR."};
}

void PaddleOCRVLConfig::check_weights(const ModelConfig& config, const WeightSet& weights) const {
  const PaddleOCRVLWeightNames names = PaddleOCRVLWeightNames::of(weights);
  {
    // The block gives the decoder its own section and check, so messages name the right field
    // whether or not `text_config` exists; the vision encoder gets another pair below.
    const ModelConfig section = text_fields(config);
    const SizeCheck check(section, weights);
    const std::string model = names.text, first = model + "layers.0.";
    check.layers("num_hidden_layers", text.num_hidden_layers, model + "layers.");
    const std::vector<std::string> embedding = {model + "embed_tokens.weight", "lm_head.weight"};
    check.dim("vocab_size", text.vocab_size, embedding, 0);
    check.dim("hidden_size", text.hidden_size, embedding, 1);
    // No per-head norms: the output projection's input carries the head width.
    check.dim("head_dim", text.head_dim, {first + "self_attn.o_proj.weight"}, 1, text.num_attention_heads);
    // Looks at the same product from the query side: 16 heads of 64 need 1024 input columns in
    // o_proj and 1024 rows in q_proj.
    check.dim("num_attention_heads", text.num_attention_heads, {first + "self_attn.q_proj.weight"}, 0, text.head_dim);
    check.dim("num_key_value_heads", text.num_key_value_heads,
              {first + "self_attn.k_proj.weight", first + "self_attn.v_proj.weight"}, 0, text.head_dim);
    check.dim("intermediate_size", text.intermediate_size,
              {first + "mlp.gate_proj.weight", first + "mlp.up_proj.weight"}, 0);
  }
  const ModelConfig vision_section = config.section("vision_config");
  const SizeCheck check(vision_section, weights);
  const std::string v = names.vision;
  check.layers("num_hidden_layers", vision.num_hidden_layers, v + "encoder.layers.");
  const std::vector<std::string> patch = {v + "embeddings.patch_embedding.weight"};
  check.dim("hidden_size", vision.hidden_size, patch, 0);
  check.dim("num_channels", vision.num_channels, patch, 1);
  // Single-frame patches have no temporal axis, so the patch side is on axis 2, not 3 as in
  // Qwen3-VL.
  check.dim("patch_size", vision.patch_size, patch, 2);
  // The position table is a square of image_size / patch_size per side.
  if (const auto table = weights.find(v + "embeddings.position_embedding.weight");
      table && !table->info->shape.empty()) {
    const std::int64_t side = vision.position_side();
    // Dividing the row count avoids squaring a configured size. For 384 / 14 the side is 27, and
    // 729 rows pass because 729 / 27 is 27 with nothing left over. The side is a divisor, so
    // image_size must be at least patch_size.
    if (table->info->shape[0] % side != 0 || table->info->shape[0] / side != side)
      check.refuse("image_size", vision.image_size,
                   "与 patch_size 之商的平方与权重文件 " + files::utf8(*table->file) + " 不符：" + v +
                       "embeddings.position_embedding.weight 的形状为 " + shape_text(table->info->shape));
  }
  check.dim("intermediate_size", vision.intermediate_size, {v + "encoder.layers.0.mlp.fc1.weight"}, 0);
  // The projector joins spatial_merge_size squared patches of the encoder's width.
  const std::string joined = names.projector + "linear_1.weight";
  if (const auto linear = weights.find(joined); linear && linear->info->shape.size() == 2) {
    const std::int64_t width = linear->info->shape[1];
    const std::int64_t merged = width % vision.hidden_size == 0 ? width / vision.hidden_size : -1;
    const std::int64_t m = vision.spatial_merge_size;
    // Same order as for the Qwen3-VL merger: the bound comes first, then the square. With hidden
    // size 1152 and width 4608, merged is 4 and m must be 2.
    if (m > merged || m * m != merged)
      check.refuse("spatial_merge_size", m,
                   "与权重文件 " + files::utf8(*linear->file) + " 不符：" + joined + " 的形状为 " +
                       shape_text(linear->info->shape));
  }
}

void MarianConfig::check_weights(const ModelConfig& config, const WeightSet& weights) const {
  const SizeCheck check(config, weights);
  check.layers("encoder_layers", encoder_layers, "model.encoder.layers.");
  check.layers("decoder_layers", decoder_layers, "model.decoder.layers.");
  const std::vector<std::string> source = {"model.shared.weight", "model.encoder.embed_tokens.weight"};
  check.dim("vocab_size", vocab_size, source, 0);
  check.dim("d_model", d_model, source, 1);
  // The bias keeps the vocabulary on axis 1, unlike the embeddings, so it needs a call of its own.
  // When both kinds of tensor are stored, both must agree with the field.
  check.dim("decoder_vocab_size", decoder_vocab_size, {"final_logits_bias"}, 1);
  check.dim("decoder_vocab_size", decoder_vocab_size, {"model.decoder.embed_tokens.weight", "lm_head.weight"}, 0);
  check.dim("encoder_ffn_dim", encoder_ffn_dim, {"model.encoder.layers.0.fc1.weight"}, 0);
  check.dim("decoder_ffn_dim", decoder_ffn_dim, {"model.decoder.layers.0.fc1.weight"}, 0);
  const std::vector<std::string> tables = {"model.encoder.embed_positions.weight",
                                           "model.decoder.embed_positions.weight"};
  // A missing table needs its own branch because dim would let any value through, and here the
  // loader computes the table instead of reporting it missing. A stored table must match exactly,
  // and the encoder's is taken before the decoder's.
  if (check.has_any(tables)) {
    check.dim("max_position_embeddings", max_position_embeddings, tables, 0);
  } else if (max_position_embeddings > kMaxComputedPositions) {
    // The limit itself is allowed: 8192 passes and 8193 is refused.
    check.refuse("max_position_embeddings", max_position_embeddings,
                 "超过无位置编码表时的上限 " + std::to_string(kMaxComputedPositions) + "，而权重文件 " +
                     check.files() + " 中没有位置编码表");
  }
}

}  // namespace rovuqx::transformers
