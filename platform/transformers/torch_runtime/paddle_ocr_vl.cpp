// PaddleOCR-VL: a SigLIP-style vision encoder whose patches a projector joins into the image pad
// tokens of an ERNIE-4.5 decoder with multimodal rotary positions.
//
// Vision encoder: a linear patch embedding (the checkpoint's 2-D convolution, whose stride equals
// its kernel) over patches in raster order, learned positions on a square grid resized bilinearly
// (half-pixel centres) to each image's patch grid, pre-norm layers (LayerNorm, attention with 2-D
// rotary positions over the patches of one image, GELU feed-forward) and a final LayerNorm. The
// projector normalises each patch, joins each merge-size square and maps it through a two-layer
// GELU network to the decoder's width.
//
// Decoder: RMSNorm, grouped-query attention without per-head norms, SwiGLU, optional biases on
// every projection. Its rotary frequencies follow the temporal, height and width positions in
// three consecutive sections; text tokens count up on all three axes, an image's tokens take the
// position after the preceding text plus (0, row, column) of its merged grid, and the text after
// it continues from the largest of them plus one.
#include <algorithm>
#include <cmath>

#include "platform/transformers/torch_runtime/kernels_internal.h"
#include "platform/transformers/torch_runtime/paddle_ocr_vl_internal.h"
#include "platform/transformers/torch_runtime/qwen3_internal.h"
#include "platform/transformers/torch_runtime/vision_session_internal.h"

namespace rovuqx::transformers::detail {

namespace {

constexpr double kVisionRopeTheta = 10000.0;
constexpr double kProjectorNormEps = 1e-5;
// Attention scores held at once, in values (128 MiB of float32): every head's rows of a block.
constexpr std::int64_t kScoreBudget = std::int64_t{1} << 25;

Linear linear(WeightLoader& w, const std::string& name, std::int64_t out, std::int64_t in, bool bias = true) {
  Linear l;
  l.weight = w.take(name + ".weight", {out, in});
  if (bias) l.bias = w.take(name + ".bias", {out});
  return l;
}

// q, k and v stored apart become one product.
Linear fused(WeightLoader& w, const std::vector<std::string>& names, const std::vector<std::int64_t>& outs,
             std::int64_t in, bool bias) {
  std::vector<at::Tensor> weights, biases;
  for (std::size_t i = 0; i < names.size(); ++i) {
    weights.push_back(w.take(names[i] + ".weight", {outs[i], in}));
    if (bias) biases.push_back(w.take(names[i] + ".bias", {outs[i]}));
  }
  auto all = [](const std::vector<at::Tensor>& ts) {
    return std::all_of(ts.begin(), ts.end(), [](const at::Tensor& t) { return t.defined(); });
  };
  Linear l;
  if (all(weights)) l.weight = guarded([&] { return at::cat(weights, 0); });
  if (bias && all(biases)) l.bias = at::cat(biases, 0);
  pack_for_backend(l);
  return l;
}

void to_dtype(std::initializer_list<at::Tensor*> tensors, at::ScalarType dtype) {
  for (at::Tensor* t : tensors)
    if (t->defined()) *t = t->to(dtype);
}

// ---- vision encoder and projector --------------------------------------------------------------

struct EncoderLayer {
  at::Tensor norm1_weight, norm1_bias, norm2_weight, norm2_bias;
  Linear qkv, out, fc1, fc2;
};

class PaddleVision {
 public:
  PaddleVision(const PaddleOCRVLConfig& config, const PaddleOCRVLWeightNames& names, WeightLoader& w, at::Device device,
               at::ScalarType dtype)
      : c_(config.vision), device_(device), dtype_(dtype) {
    const std::int64_t hidden = c_.hidden_size, side = c_.position_side();
    const std::string v = names.vision;
    at::Tensor conv =
        w.take(v + "embeddings.patch_embedding.weight", {hidden, c_.num_channels, c_.patch_size, c_.patch_size});
    if (conv.defined()) patch_.weight = conv.reshape({hidden, c_.patch_values()});
    patch_.bias = w.take(v + "embeddings.patch_embedding.bias", {hidden});
    positions_ = w.take(v + "embeddings.position_embedding.weight", {side * side, hidden});
    for (std::int64_t i = 0; i < c_.num_hidden_layers; ++i) {
      const std::string p = v + "encoder.layers." + std::to_string(i) + ".";
      EncoderLayer l;
      l.norm1_weight = w.take(p + "layer_norm1.weight", {hidden});
      l.norm1_bias = w.take(p + "layer_norm1.bias", {hidden});
      l.norm2_weight = w.take(p + "layer_norm2.weight", {hidden});
      l.norm2_bias = w.take(p + "layer_norm2.bias", {hidden});
      const std::string a = p + "self_attn.";
      l.qkv = fused(w, {a + "q_proj", a + "k_proj", a + "v_proj"}, {hidden, hidden, hidden}, hidden, true);
      l.out = linear(w, a + "out_proj", hidden, hidden);
      l.fc1 = linear(w, p + "mlp.fc1", c_.intermediate_size, hidden);
      l.fc2 = linear(w, p + "mlp.fc2", hidden, c_.intermediate_size);
      layers_.push_back(std::move(l));
    }
    post_weight_ = w.take(v + "post_layernorm.weight", {hidden});
    post_bias_ = w.take(v + "post_layernorm.bias", {hidden});
    const std::int64_t joined = hidden * c_.spatial_merge_size * c_.spatial_merge_size;
    const std::string j = names.projector;
    pre_weight_ = w.take(j + "pre_norm.weight", {hidden});
    pre_bias_ = w.take(j + "pre_norm.bias", {hidden});
    linear_1_ = linear(w, j + "linear_1", joined, joined);
    linear_2_ = linear(w, j + "linear_2", config.text.hidden_size, joined);
  }

  // After the loader's finish(): small tensors in the activations' dtype, the rotary table.
  void prepare() {
    to_dtype({&patch_.bias, &positions_, &post_weight_, &post_bias_, &pre_weight_, &pre_bias_, &linear_1_.bias,
              &linear_2_.bias},
             dtype_);
    for (auto& l : layers_)
      to_dtype({&l.norm1_weight, &l.norm1_bias, &l.norm2_weight, &l.norm2_bias, &l.qkv.bias, &l.out.bias, &l.fc1.bias,
                &l.fc2.bias},
               dtype_);
    multiply_in_bfloat16({&patch_, &linear_1_, &linear_2_});
    for (auto& l : layers_) multiply_in_bfloat16({&l.qkv, &l.out, &l.fc1, &l.fc2});
    // The position grid as an image of `hidden` channels, ready for resizing.
    const std::int64_t side = c_.position_side();
    position_grid_ = positions_.view({side, side, c_.hidden_size}).permute({2, 0, 1}).unsqueeze(0).contiguous();
    positions_ = at::Tensor();
    // Rotary frequencies over half a head: a row half and a column half.
    inv_freq_ = rotary_inv_freq(c_.head_dim() / 2, kVisionRopeTheta, device_);
  }

  // One row per merged patch of every image, in order, `text hidden` wide.
  at::Tensor encode(const std::vector<ProcessedImage>& images) const {
    const std::int64_t m = c_.spatial_merge_size;
    std::vector<at::Tensor> pixels, rope;
    std::vector<std::int64_t> lengths;
    for (const auto& image : images) {
      if (image.patch_values != c_.patch_values())
        throw ValueError("图像块的数值个数为 " + std::to_string(image.patch_values) + "，视觉编码器需要 " +
                         std::to_string(c_.patch_values()) + "（图像预处理配置与模型配置不符）");
      const GridThw& g = image.grid;
      if (g.t <= 0 || g.h <= 0 || g.w <= 0 || g.h % m != 0 || g.w % m != 0 ||
          static_cast<std::int64_t>(image.pixel_values.size()) != g.patches() * image.patch_values)
        throw ValueError("图像块网格 " + std::to_string(g.t) + "×" + std::to_string(g.h) + "×" + std::to_string(g.w) +
                         " 与图像数据不符，或不能按合并尺寸 " + std::to_string(m) + " 合并");
      pixels.push_back(
          at::from_blob(const_cast<float*>(image.pixel_values.data()), {g.patches(), image.patch_values}, at::kFloat));
      rope.push_back(rotary_angles(g));
      lengths.push_back(g.patches());
    }
    at::Tensor x = patch_(at::cat(pixels).to(device_, dtype_));
    std::int64_t start = 0;
    for (const auto& image : images) {
      x.narrow(0, start, image.grid.patches()).add_(position_embeddings(image.grid));
      start += image.grid.patches();
    }
    at::Tensor angles = at::cat(rope);                            // [N, head_dim / 2]
    at::Tensor emb = at::cat({angles, angles}, -1).unsqueeze(1);  // [N, 1, head_dim]
    const at::Tensor cos = emb.cos().to(dtype_), sin = emb.sin().to(dtype_);
    at::Tensor scores;
    for (const EncoderLayer& l : layers_) {
      x.add_(attention(l, layer_norm(x, l.norm1_weight, l.norm1_bias, c_.layer_norm_eps), cos, sin, lengths, scores));
      at::Tensor h = l.fc1(layer_norm(x, l.norm2_weight, l.norm2_bias, c_.layer_norm_eps));
      h = c_.tanh_gelu ? at::gelu(h, "tanh") : at::gelu(h);
      x.add_(l.fc2(h));
    }
    x = layer_norm(x, post_weight_, post_bias_, c_.layer_norm_eps);
    return project(x, images);
  }

 private:
  // Each merge-size square of an image's patches, joined in raster order of the squares.
  at::Tensor project(const at::Tensor& x, const std::vector<ProcessedImage>& images) const {
    const std::int64_t m = c_.spatial_merge_size, d = c_.hidden_size;
    at::Tensor h = layer_norm(x, pre_weight_, pre_bias_, kProjectorNormEps);
    std::vector<at::Tensor> joined;
    std::int64_t start = 0;
    for (const auto& image : images) {
      const GridThw& g = image.grid;
      joined.push_back(h.narrow(0, start, g.patches())
                           .view({g.t, g.h / m, m, g.w / m, m, d})
                           .transpose(2, 3)
                           .reshape({-1, m * m * d}));
      start += g.patches();
    }
    return linear_2_(at::gelu(linear_1_(at::cat(joined))));
  }

  // The learned grid resized to the image's patch grid, once per frame: [patches, hidden].
  at::Tensor position_embeddings(const GridThw& g) const {
    at::Tensor e = at::upsample_bilinear2d(position_grid_, {g.h, g.w}, false);  // [1, hidden, h, w]
    return e.squeeze(0).flatten(1).transpose(0, 1).repeat({g.t, 1});
  }

  // Rotary angles [patches, head_dim / 2] in raster order: the row frequencies, then the column's.
  at::Tensor rotary_angles(const GridThw& g) const {
    const auto longs = at::TensorOptions().dtype(at::kLong).device(device_);
    at::Tensor index = at::arange(g.patches(), longs).remainder(g.h * g.w);
    at::Tensor table = at::arange(std::max(g.h, g.w), at::kFloat).to(device_).unsqueeze(1) * inv_freq_;
    return at::cat({table.index_select(0, index.div(g.w, "floor")), table.index_select(0, index.remainder(g.w))}, -1);
  }

  // Non-causal attention within each image's patches, in blocks of query rows (every head at
  // once) whose scores fit the budget, into a score buffer reused across layers.
  at::Tensor attention(const EncoderLayer& l, const at::Tensor& h, const at::Tensor& cos, const at::Tensor& sin,
                       const std::vector<std::int64_t>& lengths, at::Tensor& scores) const {
    const std::int64_t n = h.size(0), heads = c_.num_attention_heads, dim = c_.head_dim();
    at::Tensor qkv = l.qkv(h).view({n, 3, heads, dim});
    at::Tensor q = qkv.select(1, 0), k = qkv.select(1, 1), v = qkv.select(1, 2);
    q = q * cos + rotate_half(q) * sin;
    k = k * cos + rotate_half(k) * sin;
    // With bfloat16 products the scores and the weighted values are bfloat16 products too, the
    // softmax float32.
    const at::ScalarType products = l.qkv.multiplies_bfloat16() ? at::kBFloat16 : h.scalar_type();
    q = (q * (1.0 / std::sqrt(static_cast<double>(dim)))).transpose(0, 1).to(products).contiguous();  // [heads, n, dim]
    const at::Tensor keys_t = k.permute({1, 2, 0}).to(products).contiguous();  // [heads, dim, n]
    const at::Tensor values = v.transpose(0, 1).to(products).contiguous();     // [heads, n, dim]
    at::Tensor out = at::empty({heads, n, dim}, h.options());
    std::int64_t start = 0;
    for (std::int64_t len : lengths) {
      const std::int64_t block = std::clamp<std::int64_t>(kScoreBudget / (heads * len), 1, len);
      if (!scores.defined() || scores.numel() < heads * block * len || scores.scalar_type() != products)
        scores = at::empty({heads * block * len}, h.options().dtype(products));
      const at::Tensor keys = keys_t.narrow(2, start, len), vals = values.narrow(1, start, len);
      for (std::int64_t from = 0; from < len; from += block) {
        const std::int64_t rows = std::min(block, len - from);
        at::Tensor s = scores.narrow(0, 0, heads * rows * len).view({heads, rows, len});
        at::bmm_out(s, q.narrow(1, start + from, rows), keys);
        at::Tensor p = at::softmax(s, -1, at::kFloat).to(products);
        at::Tensor o = out.narrow(1, start + from, rows);
        o.copy_(at::bmm(p, vals));
      }
      start += len;
    }
    return l.out(out.transpose(0, 1).reshape({n, heads * dim}));
  }

  PaddleOCRVisionConfig c_;
  at::Device device_;
  at::ScalarType dtype_;
  Linear patch_;
  at::Tensor positions_;      // [side * side, hidden] as loaded; prepare() turns it into the grid
  at::Tensor position_grid_;  // [1, hidden, side, side]
  std::vector<EncoderLayer> layers_;
  at::Tensor post_weight_, post_bias_, pre_weight_, pre_bias_;
  Linear linear_1_, linear_2_;
  at::Tensor inv_freq_;  // float32 [head_dim / 4]
};

// ---- decoder ------------------------------------------------------------------------------------

struct DecoderLayer {
  at::Tensor input_norm, post_norm;
  Linear qkv, o, gate_up, down;
};

class ErnieDecoder {
 public:
  ErnieDecoder(const PaddleOCRVLConfig& c, const LoadOptions& options)
      : c_(c.text),
        section_(c.mrope_section),
        device_(device_for(options)),
        weight_dtype_(scalar_type(options, device_)),
        dtype_(activation_type(options, device_)) {}

  void take_weights(WeightLoader& w, const std::string& model) {
    const std::int64_t hidden = c_.hidden_size, q_out = c_.num_attention_heads * c_.head_dim,
                       kv_out = c_.num_key_value_heads * c_.head_dim, inter = c_.intermediate_size;
    const bool bias = c_.attention_bias;
    embed_ = w.take(model + "embed_tokens.weight", {c_.vocab_size, hidden});
    for (std::int64_t i = 0; i < c_.num_hidden_layers; ++i) {
      const std::string p = model + "layers." + std::to_string(i) + ".";
      DecoderLayer l;
      l.input_norm = w.take(p + "input_layernorm.weight", {hidden});
      l.post_norm = w.take(p + "post_attention_layernorm.weight", {hidden});
      const std::string a = p + "self_attn.";
      l.qkv = fused(w, {a + "q_proj", a + "k_proj", a + "v_proj"}, {q_out, kv_out, kv_out}, hidden, bias);
      l.o = linear(w, a + "o_proj", hidden, q_out, bias);
      l.gate_up = fused(w, {p + "mlp.gate_proj", p + "mlp.up_proj"}, {inter, inter}, hidden, bias);
      l.down = linear(w, p + "mlp.down_proj", hidden, inter, bias);
      for (Linear* x : {&l.o, &l.down}) pack_for_backend(*x);
      layers_.push_back(std::move(l));
    }
    norm_ = w.take(model + "norm.weight", {hidden});
    if (c_.tie_word_embeddings) {
      // A tied checkpoint may still carry the copy; it must then match.
      w.accept("lm_head.weight", {c_.vocab_size, hidden});
      lm_head_.weight = embed_;
    } else {
      lm_head_.weight = w.take("lm_head.weight", {c_.vocab_size, hidden});
    }
  }

  void prepare() {
    pack_for_backend(lm_head_);
    to_dtype({&norm_}, dtype_);
    for (auto& l : layers_)
      to_dtype({&l.input_norm, &l.post_norm, &l.qkv.bias, &l.o.bias, &l.gate_up.bias, &l.down.bias}, dtype_);
    const std::int64_t half = c_.head_dim / 2;
    inv_freq_ = rotary_inv_freq(c_.head_dim, c_.rope_theta, device_);
    // Consecutive sections: the first section[0] frequencies follow the temporal position, the
    // next section[1] the row, the rest the column.
    std::vector<std::int64_t> axis;
    for (std::int64_t a = 0; a < 3; ++a) axis.insert(axis.end(), static_cast<std::size_t>(section_[a]), a);
    axis.resize(static_cast<std::size_t>(half), 2);
    axis_ = at::tensor(axis, at::kLong).to(device_);
  }

  at::Tensor embed(const at::Tensor& ids) const {
    at::Tensor x = at::embedding(embed_, ids);
    return x.scalar_type() == dtype_ ? x : x.to(dtype_);
  }

  // Runs embeddings x [rows, L, hidden] at multimodal positions [3, rows, L]; with a cache the
  // new keys and values are appended and attention sees every cached column. Float32 logits of
  // the last position [rows, vocab], or of every position when `all_positions`.
  at::Tensor forward(at::Tensor x, const at::Tensor& positions, KVCache* cache, bool all_positions) const {
    const std::int64_t rows = x.size(0), len = x.size(1);
    if (cache) reserve(*cache, rows, cache->length + len);
    const auto [cos, sin] = rotary_cos_sin(positions, inv_freq_, axis_, dtype_);
    for (std::size_t i = 0; i < layers_.size(); ++i) {
      const DecoderLayer& l = layers_[i];
      x.add_(attention(l, i, rms_norm(x, l.input_norm, c_.rms_norm_eps), cos, sin, cache));
      at::Tensor gu = l.gate_up(rms_norm(x, l.post_norm, c_.rms_norm_eps));
      const std::int64_t inter = c_.intermediate_size;
      at::Tensor act = kernels::plain_f32(gu) ? kernels::silu_mul(gu, inter)
                                              : at::silu(gu.narrow(-1, 0, inter)) * gu.narrow(-1, inter, inter);
      x.add_(l.down(act));
    }
    if (cache) cache->length += len;
    if (!all_positions) x = x.narrow(1, len - 1, 1).contiguous();
    at::Tensor logits = lm_head_(rms_norm(x, norm_, c_.rms_norm_eps));
    if (logits.scalar_type() != at::kFloat) logits = logits.to(at::kFloat);
    return all_positions ? logits : logits.squeeze(1);
  }

  at::Device device() const { return device_; }
  at::ScalarType weight_dtype() const { return weight_dtype_; }
  at::ScalarType dtype() const { return dtype_; }

 private:
  void reserve(KVCache& cache, std::int64_t rows, std::int64_t columns) const {
    const std::int64_t capacity = cache.k.empty() ? 0 : cache.k.front().size(2);
    if (columns <= capacity) return;
    const std::int64_t grown = std::max<std::int64_t>({columns, capacity * 2, 16});
    if (cache.k.empty()) {
      cache.k.resize(layers_.size());
      cache.v.resize(layers_.size());
    }
    const auto options = at::TensorOptions().dtype(dtype_).device(device_);
    for (std::size_t i = 0; i < layers_.size(); ++i)
      for (at::Tensor* t : {&cache.k[i], &cache.v[i]}) {
        at::Tensor bigger = at::empty({rows, c_.num_key_value_heads, grown, c_.head_dim}, options);
        if (t->defined() && cache.length > 0) bigger.narrow(2, 0, cache.length).copy_(t->narrow(2, 0, cache.length));
        *t = bigger;
      }
  }

  at::Tensor attention(const DecoderLayer& l, std::size_t index, const at::Tensor& h, const at::Tensor& cos,
                       const at::Tensor& sin, KVCache* cache) const {
    const std::int64_t rows = h.size(0), len = h.size(1);
    const std::int64_t heads = c_.num_attention_heads, kv_heads = c_.num_key_value_heads, dim = c_.head_dim;
    at::Tensor qkv = l.qkv(h);
    at::Tensor q = qkv.narrow(-1, 0, heads * dim).view({rows, len, heads, dim});
    at::Tensor k = qkv.narrow(-1, heads * dim, kv_heads * dim).view({rows, len, kv_heads, dim});
    at::Tensor v = qkv.narrow(-1, (heads + kv_heads) * dim, kv_heads * dim).view({rows, len, kv_heads, dim});
    q = q * cos + rotate_half(q) * sin;
    k = k * cos + rotate_half(k) * sin;
    at::Tensor keys = k.transpose(1, 2), values = v.transpose(1, 2);  // [rows, kv, L, dim]
    std::int64_t total = len;
    if (cache) {
      const std::int64_t from = cache->length;
      total = from + len;
      cache->k[index].narrow(2, from, len).copy_(keys);
      cache->v[index].narrow(2, from, len).copy_(values);
      keys = cache->k[index].narrow(2, 0, total);
      values = cache->v[index].narrow(2, 0, total);
    }
    const std::int64_t group = heads / kv_heads;
    q = q * (1.0 / std::sqrt(static_cast<double>(dim)));
    if (cache && len == 1 && device_.is_cpu() && dtype_ == at::kFloat) {
      // The decode step: one query per row over the cached columns, without LibTorch's per-call cost.
      at::Tensor out = kernels::attend_one(q.contiguous().view({rows, kv_heads, group, dim}), cache->k[index],
                                           cache->v[index], total, {});
      return l.o(out.view({rows, 1, heads * dim}));
    }
    // The query heads that share a key head are extra query rows of it: [rows, kv, group * L, dim].
    at::Tensor queries = q.permute({0, 2, 1, 3}).reshape({rows, kv_heads, group * len, dim});
    at::Tensor scores = at::matmul(queries, keys.transpose(-1, -2));
    if (scores.scalar_type() != at::kFloat) scores = scores.to(at::kFloat);
    if (len > 1) {
      // Causal: new position i (column total - len + i) sees the columns up to its own.
      const auto longs = at::TensorOptions().dtype(at::kLong).device(device_);
      at::Tensor future = at::arange(total, longs).unsqueeze(0).gt(at::arange(total - len, total, longs).unsqueeze(1));
      scores.view({rows, kv_heads, group, len, total}).masked_fill_(future, kMasked);
    }
    at::Tensor probs = at::softmax(scores, -1);
    if (probs.scalar_type() != dtype_) probs = probs.to(dtype_);
    at::Tensor out = at::matmul(probs, values).view({rows, heads, len, dim}).permute({0, 2, 1, 3});
    return l.o(out.reshape({rows, len, heads * dim}));
  }

  Qwen3Config c_;
  std::vector<std::int64_t> section_;
  at::Device device_;
  at::ScalarType weight_dtype_;
  at::ScalarType dtype_;
  at::Tensor embed_;
  std::vector<DecoderLayer> layers_;
  at::Tensor norm_;
  Linear lm_head_;
  at::Tensor inv_freq_;  // float32 [head_dim / 2]
  at::Tensor axis_;      // int64 [head_dim / 2]: the position axis of each frequency
};

// ---- the model ----------------------------------------------------------------------------------

class PaddleOCRVL final : public VisionCore {
 public:
  PaddleOCRVL(const PaddleOCRVLConfig& c, const WeightSet& weights, const LoadOptions& options, LoadingReport& report)
      : c_(c), text_(c, options), vision_(init(weights, report)) {}

  std::unique_ptr<DecodeSession> session(const VisionInputs& inputs, std::int64_t rows, std::int64_t max_new_tokens,
                                         bool use_cache) const override;
  at::Tensor full_logits(const VisionInputs& inputs) const override;
  std::int64_t vocab_size() const override { return c_.text.vocab_size; }

  const ErnieDecoder& text() const { return text_; }

  // Checks the prompt against its images and computes their features (undefined without images).
  at::Tensor features(const VisionInputs& inputs, std::vector<std::int64_t>& image_positions) const {
    image_positions = image_pad_positions(inputs, c_.text.vocab_size, c_.image_token_id, c_.vision.spatial_merge_size);
    if (inputs.images.empty()) return {};
    return vision_->encode(inputs.images);
  }

  // Multimodal positions [3, length] of an unpadded prompt, and the position after it.
  std::pair<at::Tensor, std::int64_t> rope_positions(const VisionInputs& inputs) const;

 private:
  std::unique_ptr<PaddleVision> init(const WeightSet& weights, LoadingReport& report) {
    const PaddleOCRVLWeightNames names = PaddleOCRVLWeightNames::of(weights);
    WeightLoader w(weights, text_.weight_dtype(), text_.device());
    text_.take_weights(w, names.text);
    auto vision = std::make_unique<PaddleVision>(c_, names, w, text_.device(), text_.dtype());
    w.finish(report);
    text_.prepare();
    vision->prepare();
    return vision;
  }

  PaddleOCRVLConfig c_;
  ErnieDecoder text_;
  std::unique_ptr<PaddleVision> vision_;
};

std::pair<at::Tensor, std::int64_t> PaddleOCRVL::rope_positions(const VisionInputs& inputs) const {
  const auto& ids = inputs.input_ids;
  const auto length = static_cast<std::int64_t>(ids.size());
  const std::int64_t m = c_.vision.spatial_merge_size;
  at::Tensor out = at::empty({3, length}, at::kLong);
  auto axes = out.accessor<std::int64_t, 2>();
  std::int64_t column = 0, next = 0;
  auto put = [&](std::int64_t t, std::int64_t y, std::int64_t x) {
    if (column >= length) throw ValueError("图像占位词元与图像块网格不符，无法计算多模态位置");
    axes[0][column] = t;
    axes[1][column] = y;
    axes[2][column] = x;
    ++column;
  };
  // Images are the runs that a vision-start token directly before an image pad announces.
  std::int64_t images = 0;
  for (std::int64_t i = 0; i + 1 < length; ++i)
    images += ids[static_cast<std::size_t>(i)] == c_.vision_start_token_id &&
              ids[static_cast<std::size_t>(i + 1)] == c_.image_token_id;
  images = std::min<std::int64_t>(images, static_cast<std::int64_t>(inputs.images.size()));
  for (std::int64_t n = 0; n < images; ++n) {
    while (column < length && ids[static_cast<std::size_t>(column)] != c_.image_token_id) put(next, next, next), ++next;
    const GridThw& g = inputs.images[static_cast<std::size_t>(n)].grid;
    const std::int64_t base = next;
    for (std::int64_t t = 0; t < g.t; ++t)
      for (std::int64_t y = 0; y < g.h / m; ++y)
        for (std::int64_t x = 0; x < g.w / m; ++x) put(base + t, base + y, base + x);
    next = base + std::max({g.t, g.h / m, g.w / m});
  }
  while (column < length) put(next, next, next), ++next;
  return {out, next};
}

// One generation: `rows` copies of the prompt (beams), the image features computed once, and the
// cache.
class PaddleSession final : public VisionSession<KVCache> {
 public:
  PaddleSession(const PaddleOCRVL& model, const VisionInputs& inputs, std::int64_t rows, std::int64_t max_new_tokens,
                bool use_cache)
      : VisionSession(use_cache), model_(model) {
    std::vector<std::int64_t> positions;
    features_ = model.features(inputs, positions);
    image_positions_ = at::tensor(positions, at::kLong).to(model.text().device());
    columns_ = SessionColumns(inputs, model.rope_positions(inputs), rows, max_new_tokens);
  }

  at::Device device() const override { return model_.text().device(); }

 private:
  at::Tensor step() override {
    const ErnieDecoder& text = model_.text();
    const at::Device dev = text.device();
    at::Tensor x = text.embed(columns_.ids(columns_.columns() - 1, 1, dev));
    const at::Tensor positions =
        at::full({3, columns_.rows(), 1}, columns_.last_position(), at::TensorOptions().dtype(at::kLong).device(dev));
    return text.forward(x, positions, &cache_, false);
  }

  // Embeddings with the image features in place.
  at::Tensor forward_all(KVCache* cache, bool all_positions) override {
    if (cache) *cache = KVCache{};
    const ErnieDecoder& text = model_.text();
    const at::Device dev = text.device();
    at::Tensor x = text.embed(columns_.ids(0, columns_.columns(), dev));
    if (features_.defined()) place_image_features(x, image_positions_, features_);
    return text.forward(x, columns_.positions(dev), cache, all_positions);
  }

  const PaddleOCRVL& model_;
  at::Tensor features_;         // [image tokens, hidden], undefined without images
  at::Tensor image_positions_;  // [image tokens] int64, on the device
};

std::unique_ptr<DecodeSession> PaddleOCRVL::session(const VisionInputs& inputs, std::int64_t rows,
                                                    std::int64_t max_new_tokens, bool use_cache) const {
  return std::make_unique<PaddleSession>(*this, inputs, rows, max_new_tokens, use_cache);
}

at::Tensor PaddleOCRVL::full_logits(const VisionInputs& inputs) const {
  return session_full_logits<PaddleSession>(*this, inputs);
}

}  // namespace

std::shared_ptr<const VisionCore> make_paddle_ocr_vl(const ModelConfig& config, const WeightSet& weights,
                                                     const LoadOptions& options, LoadingReport& report) {
  const PaddleOCRVLConfig c = PaddleOCRVLConfig::from(config);
  c.check_weights(config, weights);
  return guarded([&] { return std::make_shared<const PaddleOCRVL>(c, weights, options, report); });
}

}  // namespace rovuqx::transformers::detail
