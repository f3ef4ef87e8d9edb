// Qwen3-VL: a vision encoder whose merged patch features replace the image pad tokens of a Qwen3
// decoder, with multimodal rotary positions and deepstack features.
//
// Vision encoder: a linear patch embedding (the checkpoint's 3-D convolution, whose stride equals
// its kernel), learned positions bilinearly interpolated from a square grid to each image's
// patch grid, pre-norm blocks (LayerNorm, attention with 2-D rotary positions over the patches
// of one image, GELU feed-forward), and a merger that normalises each patch, joins each
// merge-size square of patches and projects it to the decoder's width. The outputs of chosen
// blocks pass through mergers of their own (normalised after joining) and are added to the
// hidden states at the image positions after the decoder's first layers.
//
// Decoder positions: text tokens count up on all three axes; an image's tokens take the
// position after the preceding text plus (0, row, column) of its merged grid, and the text after
// it continues from the largest of them plus one. Attention over the patches runs in blocks of
// query rows of one head at a time, so a 1,254,400-pixel image (4,900 patches) never holds every
// head's score matrix at once.
#include <algorithm>
#include <cmath>

#include "platform/transformers/torch_runtime/kernels_internal.h"
#include "platform/transformers/torch_runtime/qwen3_internal.h"
#include "platform/transformers/torch_runtime/vision_encoder_internal.h"
#include "platform/transformers/torch_runtime/vision_session_internal.h"

namespace rovuqx::transformers::detail {

namespace {

constexpr double kVisionNormEps = 1e-6;
constexpr double kVisionRopeTheta = 10000.0;
// Attention scores of one head held at once, in values (128 MiB of float32): every query row of
// a 1,254,400-pixel image.
constexpr std::int64_t kScoreBudget = std::int64_t{1} << 25;

struct VisionBlock {
  at::Tensor norm1_weight, norm1_bias, norm2_weight, norm2_bias;
  Linear qkv, proj, fc1, fc2;
};

struct PatchMerger {
  at::Tensor norm_weight, norm_bias;
  Linear fc1, fc2;
  bool after_join = false;  // normalise the joined patches instead of each patch
};

class Qwen3VLVision final : public VisionEncoder {
 public:
  Qwen3VLVision(const Qwen3VLVisionConfig& c, WeightLoader& w, at::Device device, at::ScalarType dtype)
      : c_(c), device_(device), dtype_(dtype) {
    const std::int64_t hidden = c.hidden_size, joined = hidden * c.spatial_merge_size * c.spatial_merge_size;
    const std::string v = "model.visual.";
    at::Tensor conv = w.take(v + "patch_embed.proj.weight",
                             {hidden, c.in_channels, c.temporal_patch_size, c.patch_size, c.patch_size});
    if (conv.defined()) patch_.weight = conv.reshape({hidden, c.patch_values()});
    patch_.bias = w.take(v + "patch_embed.proj.bias", {hidden});
    pos_embed_ = w.take(v + "pos_embed.weight", {c.num_position_embeddings, hidden});
    auto linear = [&](const std::string& name, std::int64_t out, std::int64_t in) {
      Linear l;
      l.weight = w.take(name + ".weight", {out, in});
      l.bias = w.take(name + ".bias", {out});
      return l;
    };
    for (std::int64_t i = 0; i < c.depth; ++i) {
      const std::string p = v + "blocks." + std::to_string(i) + ".";
      VisionBlock b;
      b.norm1_weight = w.take(p + "norm1.weight", {hidden});
      b.norm1_bias = w.take(p + "norm1.bias", {hidden});
      b.norm2_weight = w.take(p + "norm2.weight", {hidden});
      b.norm2_bias = w.take(p + "norm2.bias", {hidden});
      b.qkv = linear(p + "attn.qkv", 3 * hidden, hidden);
      b.proj = linear(p + "attn.proj", hidden, hidden);
      b.fc1 = linear(p + "mlp.linear_fc1", c.intermediate_size, hidden);
      b.fc2 = linear(p + "mlp.linear_fc2", hidden, c.intermediate_size);
      blocks_.push_back(std::move(b));
    }
    auto merger = [&](const std::string& p, bool after_join) {
      PatchMerger m;
      m.after_join = after_join;
      const std::int64_t norm = after_join ? joined : hidden;
      m.norm_weight = w.take(p + "norm.weight", {norm});
      m.norm_bias = w.take(p + "norm.bias", {norm});
      m.fc1 = linear(p + "linear_fc1", joined, joined);
      m.fc2 = linear(p + "linear_fc2", c.out_hidden_size, joined);
      return m;
    };
    merger_ = merger(v + "merger.", false);
    for (std::size_t j = 0; j < c.deepstack_visual_indexes.size(); ++j)
      deepstack_.push_back(merger(v + "deepstack_merger_list." + std::to_string(j) + ".", true));
  }

  // After the loader's finish(): small tensors in the activations' dtype, the rotary table.
  void prepare() override {
    auto small = [&](at::Tensor& t) { t = t.to(dtype_); };
    small(patch_.bias);
    small(pos_embed_);
    for (auto& b : blocks_)
      for (at::Tensor* t : {&b.norm1_weight, &b.norm1_bias, &b.norm2_weight, &b.norm2_bias, &b.qkv.bias, &b.proj.bias,
                            &b.fc1.bias, &b.fc2.bias})
        small(*t);
    for (PatchMerger* m : all_mergers())
      for (at::Tensor* t : {&m->norm_weight, &m->norm_bias, &m->fc1.bias, &m->fc2.bias}) small(*t);
    multiply_in_bfloat16({&patch_});
    for (auto& b : blocks_) multiply_in_bfloat16({&b.qkv, &b.proj, &b.fc1, &b.fc2});
    for (PatchMerger* m : all_mergers()) multiply_in_bfloat16({&m->fc1, &m->fc2});
    // Rotary frequencies over half a head: a row half and a column half.
    inv_freq_ = rotary_inv_freq(c_.head_dim() / 2, kVisionRopeTheta, device_);
  }

  VisionFeatures encode(const std::vector<ProcessedImage>& images) const override {
    std::vector<at::Tensor> pixels, pos, rope;
    std::vector<std::int64_t> lengths;
    for (const auto& image : images) {
      if (image.patch_values != c_.patch_values())
        throw ValueError("图像块的数值个数为 " + std::to_string(image.patch_values) + "，视觉编码器需要 " +
                         std::to_string(c_.patch_values()) + "（图像预处理配置与模型配置不符）");
      const GridThw& g = image.grid;
      const std::int64_t m = c_.spatial_merge_size;
      if (g.t <= 0 || g.h <= 0 || g.w <= 0 || g.h % m != 0 || g.w % m != 0 ||
          static_cast<std::int64_t>(image.pixel_values.size()) != g.patches() * image.patch_values)
        throw ValueError("图像块网格 " + std::to_string(g.t) + "×" + std::to_string(g.h) + "×" + std::to_string(g.w) +
                         " 与图像数据不符，或不能按合并尺寸 " + std::to_string(m) + " 合并");
      pixels.push_back(
          at::from_blob(const_cast<float*>(image.pixel_values.data()), {g.patches(), image.patch_values}, at::kFloat));
      pos.push_back(position_embeddings(g));
      rope.push_back(rotary_angles(g));
      lengths.push_back(g.patches());
    }
    at::Tensor x = patch_(at::cat(pixels).to(device_, dtype_));
    x.add_(at::cat(pos));
    at::Tensor angles = at::cat(rope);                            // [N, head_dim / 2]
    at::Tensor emb = at::cat({angles, angles}, -1).unsqueeze(1);  // [N, 1, head_dim]
    const at::Tensor cos = emb.cos().to(dtype_), sin = emb.sin().to(dtype_);

    VisionFeatures out;
    at::Tensor scores, probs;
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      const VisionBlock& b = blocks_[i];
      x.add_(
          attention(b, layer_norm(x, b.norm1_weight, b.norm1_bias, kVisionNormEps), cos, sin, lengths, scores, probs));
      at::Tensor h = b.fc1(layer_norm(x, b.norm2_weight, b.norm2_bias, kVisionNormEps));
      h = c_.tanh_gelu ? at::gelu(h, "tanh") : at::gelu(h);
      x.add_(b.fc2(h));
      const auto& indexes = c_.deepstack_visual_indexes;
      const auto it = std::find(indexes.begin(), indexes.end(), static_cast<std::int64_t>(i));
      if (it != indexes.end())
        out.deepstack.push_back(merge(deepstack_[static_cast<std::size_t>(it - indexes.begin())], x));
    }
    out.merged = merge(merger_, x);
    return out;
  }

 private:
  std::vector<PatchMerger*> all_mergers() {
    std::vector<PatchMerger*> out = {&merger_};
    for (auto& m : deepstack_) out.push_back(&m);
    return out;
  }

  at::Tensor merge(const PatchMerger& m, const at::Tensor& x) const {
    const std::int64_t joined = m.fc1.weight.size(1);
    at::Tensor h = m.after_join ? layer_norm(x.reshape({-1, joined}), m.norm_weight, m.norm_bias, kVisionNormEps)
                                : layer_norm(x, m.norm_weight, m.norm_bias, kVisionNormEps).reshape({-1, joined});
    return m.fc2(at::gelu(m.fc1(h)));
  }

  // Bilinear interpolation of the square position grid at each patch, in merge-block order.
  at::Tensor position_embeddings(const GridThw& g) const {
    const std::int64_t side =
        static_cast<std::int64_t>(std::llround(std::sqrt(static_cast<double>(c_.num_position_embeddings))));
    auto axis = [&](std::int64_t n) {
      at::Tensor at_ = at::linspace(0, static_cast<double>(side - 1), n, at::kFloat);
      at::Tensor floor = at_.to(at::kInt).to(at::kLong);
      at::Tensor ceil = (floor + 1).clamp_max(side - 1);
      return std::tuple{floor, ceil, at_ - floor.to(at::kFloat)};
    };
    const auto [h0, h1, dh] = axis(g.h);
    const auto [w0, w1, dw] = axis(g.w);
    auto corner = [&](const at::Tensor& hi, const at::Tensor& wi, const at::Tensor& hw, const at::Tensor& ww) {
      at::Tensor index = (hi * side).unsqueeze(1) + wi.unsqueeze(0);  // [h, w]
      at::Tensor weight = (hw.unsqueeze(1) * ww.unsqueeze(0)).to(dtype_);
      return at::embedding(pos_embed_, index.flatten().to(device_)) * weight.flatten().unsqueeze(1).to(device_);
    };
    at::Tensor e = corner(h0, w0, 1 - dh, 1 - dw) + corner(h0, w1, 1 - dh, dw);
    e = e + corner(h1, w0, dh, 1 - dw);
    e = e + corner(h1, w1, dh, dw);
    const std::int64_t m = c_.spatial_merge_size;
    e = e.repeat({g.t, 1}).view({g.t, g.h / m, m, g.w / m, m, -1}).permute({0, 1, 3, 2, 4, 5});
    return e.reshape({g.patches(), -1});
  }

  // Rotary angles [patches, head_dim / 2]: the row frequencies, then the column frequencies.
  at::Tensor rotary_angles(const GridThw& g) const {
    const std::int64_t m = c_.spatial_merge_size;
    std::vector<std::int64_t> rows, cols;
    rows.reserve(static_cast<std::size_t>(g.patches()));
    cols.reserve(static_cast<std::size_t>(g.patches()));
    for (std::int64_t t = 0; t < g.t; ++t)
      for (std::int64_t bh = 0; bh < g.h / m; ++bh)
        for (std::int64_t bw = 0; bw < g.w / m; ++bw)
          for (std::int64_t i = 0; i < m; ++i)
            for (std::int64_t j = 0; j < m; ++j) {
              rows.push_back(bh * m + i);
              cols.push_back(bw * m + j);
            }
    const std::int64_t longest = std::max(g.h, g.w);
    at::Tensor table = at::arange(longest, at::kFloat).to(device_).unsqueeze(1) * inv_freq_;  // [longest, dim/4]
    at::Tensor r = table.index_select(0, at::tensor(rows, at::kLong).to(device_));
    at::Tensor c = table.index_select(0, at::tensor(cols, at::kLong).to(device_));
    return at::cat({r, c}, -1);
  }

  // Non-causal attention within each image's patches, one head and one block of query rows at a
  // time into score buffers reused across heads and blocks: a product per head keeps the BLAS
  // threads busy, and reusing the buffers spares the page faults of fresh ones.
  at::Tensor attention(const VisionBlock& b, const at::Tensor& h, const at::Tensor& cos, const at::Tensor& sin,
                       const std::vector<std::int64_t>& lengths, at::Tensor& scores, at::Tensor& probs) const {
    const std::int64_t n = h.size(0), heads = c_.num_heads, dim = c_.head_dim();
    at::Tensor qkv = b.qkv(h).view({n, 3, heads, dim});
    at::Tensor q = qkv.select(1, 0), k = qkv.select(1, 1), v = qkv.select(1, 2);
    q = q * cos + rotate_half(q) * sin;
    k = k * cos + rotate_half(k) * sin;
    q = (q * (1.0 / std::sqrt(static_cast<double>(dim)))).transpose(0, 1).contiguous();  // [heads, n, dim]
    k = k.transpose(0, 1);
    v = v.transpose(0, 1);
    at::Tensor out = at::empty({heads, n, dim}, h.options());
    std::int64_t start = 0;
    for (std::int64_t len : lengths) {
      const at::Tensor keys_t = k.narrow(1, start, len).transpose(1, 2).contiguous();  // [heads, dim, len]
      const at::Tensor values = v.narrow(1, start, len).contiguous();
      const std::int64_t block = std::min(len, std::max<std::int64_t>(1, kScoreBudget / len));
      if (!scores.defined() || scores.numel() < block * len) {
        scores = at::empty({block * len}, h.options());
        probs = at::empty({block * len}, h.options());
      }
      for (std::int64_t head = 0; head < heads; ++head)
        for (std::int64_t from = 0; from < len; from += block) {
          const std::int64_t rows = std::min(block, len - from);
          at::Tensor s = scores.narrow(0, 0, rows * len).view({rows, len});
          at::Tensor p = probs.narrow(0, 0, rows * len).view({rows, len});
          at::mm_out(s, q[head].narrow(0, start + from, rows), keys_t[head]);
          at::_softmax_out(p, s, -1, false);
          at::Tensor o = out[head].narrow(0, start + from, rows);
          at::mm_out(o, p, values[head]);
        }
      start += len;
    }
    return b.proj(out.transpose(0, 1).reshape({n, heads * dim}));
  }

  Qwen3VLVisionConfig c_;
  at::Device device_;
  at::ScalarType dtype_;
  Linear patch_;
  at::Tensor pos_embed_;
  std::vector<VisionBlock> blocks_;
  PatchMerger merger_;
  std::vector<PatchMerger> deepstack_;
  at::Tensor inv_freq_;  // float32 [head_dim / 4]
};

class Qwen3VL final : public VisionCore {
 public:
  Qwen3VL(const Qwen3VLConfig& c, const WeightSet& weights, const LoadOptions& options, LoadingReport& report)
      : c_(c),
        text_(c.text, options, Qwen3Layout{"model.language_model.", c.mrope_section}),
        vision_(init(weights, report)) {}

  std::unique_ptr<DecodeSession> session(const VisionInputs& inputs, std::int64_t rows, std::int64_t max_new_tokens,
                                         bool use_cache) const override;
  at::Tensor full_logits(const VisionInputs& inputs) const override;
  std::int64_t vocab_size() const override { return c_.text.vocab_size; }

  const Qwen3& text() const { return text_; }
  const Qwen3VLConfig& config() const { return c_; }

  // Checks the prompt against its images and computes their features (none without images).
  VisionFeatures features(const VisionInputs& inputs, std::vector<std::int64_t>& image_positions) const {
    image_positions = image_pad_positions(inputs, c_.text.vocab_size, c_.image_token_id, c_.vision.spatial_merge_size);
    if (inputs.images.empty()) return {};
    return vision_->encode(inputs.images);
  }

  // Multimodal positions [3, length] of an unpadded prompt, and the position after it.
  std::pair<at::Tensor, std::int64_t> rope_positions(const VisionInputs& inputs) const;

 private:
  std::unique_ptr<Qwen3VLVision> init(const WeightSet& weights, LoadingReport& report) {
    WeightLoader w(weights, text_.weight_dtype(), text_.device());
    text_.take_weights(w);
    auto vision = std::make_unique<Qwen3VLVision>(c_.vision, w, text_.device(), text_.dtype());
    w.finish(report);
    text_.prepare();
    vision->prepare();
    return vision;
  }

  Qwen3VLConfig c_;
  Qwen3 text_;
  std::unique_ptr<Qwen3VLVision> vision_;
};

std::pair<at::Tensor, std::int64_t> Qwen3VL::rope_positions(const VisionInputs& inputs) const {
  const auto& ids = inputs.input_ids;
  const std::int64_t length = static_cast<std::int64_t>(ids.size());
  const std::int64_t m = c_.vision.spatial_merge_size;
  std::vector<std::int64_t> axes[3];
  for (auto& a : axes) a.reserve(ids.size());
  auto text = [&](std::int64_t count, std::int64_t from) {
    for (std::int64_t i = 0; i < count; ++i)
      for (auto& a : axes) a.push_back(from + i);
  };
  // Images are the runs that a vision-start token announces.
  std::int64_t images = 0;
  for (std::int64_t i = 0; i + 1 < length; ++i)
    if (ids[static_cast<std::size_t>(i)] == c_.vision_start_token_id &&
        ids[static_cast<std::size_t>(i + 1)] == c_.image_token_id)
      ++images;
  images = std::min<std::int64_t>(images, static_cast<std::int64_t>(inputs.images.size()));
  std::int64_t st = 0, next = 0;
  for (std::int64_t n = 0; n < images; ++n) {
    std::int64_t ed = st;
    while (ed < length && ids[static_cast<std::size_t>(ed)] != c_.image_token_id) ++ed;
    const GridThw& g = inputs.images[static_cast<std::size_t>(n)].grid;
    const std::int64_t gh = g.h / m, gw = g.w / m;
    text(ed - st, next);
    const std::int64_t base = next + (ed - st);
    std::int64_t top = base - 1;
    for (std::int64_t t = 0; t < g.t; ++t)
      for (std::int64_t y = 0; y < gh; ++y)
        for (std::int64_t x = 0; x < gw; ++x) {
          axes[0].push_back(base + t);
          axes[1].push_back(base + y);
          axes[2].push_back(base + x);
          top = std::max({top, base + t, base + y, base + x});
        }
    next = top + 1;
    st = ed + g.t * gh * gw;
  }
  if (st < length) {
    text(length - st, next);
    next += length - st;
  }
  at::Tensor out = at::empty({3, length}, at::kLong);
  for (int a = 0; a < 3; ++a) {
    if (static_cast<std::int64_t>(axes[a].size()) != length)
      throw ValueError("图像占位词元与图像块网格不符，无法计算多模态位置");
    std::copy(axes[a].begin(), axes[a].end(), out[a].data_ptr<std::int64_t>());
  }
  return {out, next};
}

// One generation: `rows` copies of the prompt (beams), the image features computed once, and the
// cache.
class Qwen3VLSession final : public VisionSession<KVCache> {
 public:
  Qwen3VLSession(const Qwen3VL& model, const VisionInputs& inputs, std::int64_t rows, std::int64_t max_new_tokens,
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
    const Qwen3& text = model_.text();
    const at::Device dev = text.device();
    at::Tensor x = text.embed(columns_.ids(columns_.columns() - 1, 1, dev));
    at::Tensor positions = at::full({columns_.rows(), 1}, columns_.last_position(), at::kLong).to(dev);
    return text.forward_embeddings(x, positions, {}, &cache_, false);
  }

  // Embeddings with the image features in place, deepstack features added after the first layers.
  at::Tensor forward_all(KVCache* cache, bool all_positions) override {
    if (cache) *cache = KVCache{};
    const Qwen3& text = model_.text();
    const at::Device dev = text.device();
    at::Tensor x = text.embed(columns_.ids(0, columns_.columns(), dev));
    const bool images = features_.merged.defined();
    if (images) place_image_features(x, image_positions_, features_.merged);
    Qwen3::LayerHook hook;
    if (images && !features_.deepstack.empty())
      hook = [&](std::size_t layer, at::Tensor& h) {
        if (layer >= features_.deepstack.size()) return;
        h.index_add_(1, image_positions_,
                     features_.deepstack[layer].unsqueeze(0).expand({columns_.rows(), -1, -1}).to(h.dtype()));
      };
    return text.forward_embeddings(x, columns_.positions(dev), {}, cache, all_positions, hook);
  }

  const Qwen3VL& model_;
  VisionFeatures features_;
  at::Tensor image_positions_;  // [image tokens] int64, on the device
};

std::unique_ptr<DecodeSession> Qwen3VL::session(const VisionInputs& inputs, std::int64_t rows,
                                                std::int64_t max_new_tokens, bool use_cache) const {
  return std::make_unique<Qwen3VLSession>(*this, inputs, rows, max_new_tokens, use_cache);
}

at::Tensor Qwen3VL::full_logits(const VisionInputs& inputs) const {
  return session_full_logits<Qwen3VLSession>(*this, inputs);
}

}  // namespace

std::unique_ptr<VisionEncoder> make_qwen3_vl_vision(const Qwen3VLVisionConfig& c, WeightLoader& w, at::Device device,
                                                    at::ScalarType dtype) {
  return std::make_unique<Qwen3VLVision>(c, w, device, dtype);
}

std::shared_ptr<const VisionCore> make_qwen3_vl(const ModelConfig& config, const WeightSet& weights,
                                                const LoadOptions& options, LoadingReport& report) {
  const Qwen3VLConfig c = Qwen3VLConfig::from(config);
  c.check_weights(config, weights);
  return guarded([&] { return std::make_shared<const Qwen3VL>(c, weights, options, report); });
}

}  // namespace rovuqx::transformers::detail
