// Qwen3 causal language model: RMSNorm, grouped-query attention with per-head q/k norms, rotary
// positions, SwiGLU feed-forward, tied or separate output embedding.
//
// The q/k/v projections and the gate/up projections are each merged into one matrix at load time:
// a decode step then streams each layer's weights in four products instead of seven, which is
// what bounds its speed. Attention computes grouped heads without repeating the keys: the query
// heads that share one key head are laid out as extra query rows of that head.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include "platform/transformers/torch_runtime/kernels_internal.h"
#include "platform/transformers/torch_runtime/qwen3_internal.h"

namespace rovuqx::transformers::detail {

// Swaps the two halves of the last dimension and negates the one moved to the front: [a, b, c, d]
// becomes [-c, -d, a, b]. Combined as x * cos + rotate_half(x) * sin, this rotates entry i
// together with entry i + half. The last dimension must be even, or the result comes out one entry
// short.
at::Tensor rotate_half(const at::Tensor& x) {
  const std::int64_t half = x.size(-1) / 2;
  return at::cat({x.narrow(-1, half, half).neg(), x.narrow(-1, 0, half)}, -1);
}

Qwen3::Qwen3(const Qwen3Config& c, const WeightSet& weights, const LoadOptions& options, LoadingReport& report)
    : Qwen3(c, options, Qwen3Layout{}) {
  // The delegated constructor has already settled device and dtypes, which the loader needs here.
  // prepare() converts the tensors take_weights() stores, so it has to come after it.
  WeightLoader w(weights, weight_dtype_, device_);
  take_weights(w);
  w.finish(report);
  prepare();
}

// Loads nothing by itself: whoever uses this constructor must run take_weights() and then
// prepare() before any forward pass. Weights are held in weight_dtype_ while activations and the
// cache use dtype_, and the two may differ.
Qwen3::Qwen3(const Qwen3Config& c, const LoadOptions& options, Qwen3Layout layout)
    : c_(c),
      layout_(std::move(layout)),
      device_(device_for(options)),
      weight_dtype_(scalar_type(options, device_)),
      dtype_(activation_type(options, device_)) {}

void Qwen3::take_weights(WeightLoader& w) {
  const Qwen3Config& c = c_;
  const std::string& model = layout_.prefix;
  const std::int64_t hidden = c.hidden_size;
  const std::int64_t q_out = c.num_attention_heads * c.head_dim;
  const std::int64_t kv_out = c.num_key_value_heads * c.head_dim;

  embed_ = w.take(model + "embed_tokens.weight", {c.vocab_size, hidden});
  for (std::int64_t i = 0; i < c.num_hidden_layers; ++i) {
    const std::string p = model + "layers." + std::to_string(i) + ".";
    Qwen3Layer layer;
    layer.input_norm = w.take(p + "input_layernorm.weight", {hidden});
    layer.post_norm = w.take(p + "post_attention_layernorm.weight", {hidden});
    layer.q_norm = w.take(p + "self_attn.q_norm.weight", {c.head_dim});
    layer.k_norm = w.take(p + "self_attn.k_norm.weight", {c.head_dim});
    at::Tensor q = w.take(p + "self_attn.q_proj.weight", {q_out, hidden});
    at::Tensor k = w.take(p + "self_attn.k_proj.weight", {kv_out, hidden});
    at::Tensor v = w.take(p + "self_attn.v_proj.weight", {kv_out, hidden});
    // Weights are [out, in], so stacking on dimension 0 puts the q, k and v outputs side by side
    // in one product. attention() and attention_step() slice by this exact order. With 4 heads, 2
    // key heads and dim 8 the merged matrix has 32 + 16 + 16 = 64 rows. If one part is absent, the
    // merged weight stays undefined.
    if (q.defined() && k.defined() && v.defined()) layer.qkv.weight = guarded([&] { return at::cat({q, k, v}, 0); });
    if (c.attention_bias) {
      at::Tensor qb = w.take(p + "self_attn.q_proj.bias", {q_out});
      at::Tensor kb = w.take(p + "self_attn.k_proj.bias", {kv_out});
      at::Tensor vb = w.take(p + "self_attn.v_proj.bias", {kv_out});
      // The bias must be joined in the same order as the weight rows it belongs to.
      if (qb.defined() && kb.defined() && vb.defined()) layer.qkv.bias = at::cat({qb, kb, vb}, 0);
      layer.o.bias = w.take(p + "self_attn.o_proj.bias", {hidden});
    }
    layer.o.weight = w.take(p + "self_attn.o_proj.weight", {hidden, q_out});
    at::Tensor gate = w.take(p + "mlp.gate_proj.weight", {c.intermediate_size, hidden});
    at::Tensor up = w.take(p + "mlp.up_proj.weight", {c.intermediate_size, hidden});
    // Gate comes first: mlp() takes the first intermediate_size outputs as the gate and the rest
    // as the values it scales.
    if (gate.defined() && up.defined()) layer.gate_up.weight = guarded([&] { return at::cat({gate, up}, 0); });
    layer.down.weight = w.take(p + "mlp.down_proj.weight", {hidden, c.intermediate_size});
    // Packing waits until the merges above are done, so it works on the final matrices.
    for (Linear* l : {&layer.qkv, &layer.o, &layer.gate_up, &layer.down}) pack_for_backend(*l);
    layers_.push_back(std::move(layer));
  }
  final_norm_ = w.take(model + "norm.weight", {hidden});
  if (c.tie_word_embeddings) {
    // A tied checkpoint may still carry the copy; it must then match.
    w.accept("lm_head.weight", {c.vocab_size, hidden});
    // Both handles share one storage here, so tying costs no second vocabulary-sized matrix. Token
    // lookups keep going through embed_.
    lm_head_.weight = embed_;
  } else {
    lm_head_.weight = w.take("lm_head.weight", {c.vocab_size, hidden});
  }
}

// Finishes what take_weights() stored and derives the rotary tables. rotary() and attention_step()
// read inv_freq_, so no forward pass may run before this.
void Qwen3::prepare() {
  const Qwen3Config& c = c_;
  pack_for_backend(lm_head_);
  // Norm weights are tiny: keep them in the activations' dtype.
  final_norm_ = final_norm_.to(dtype_);
  // attention_step() reads q_norm and k_norm through raw float pointers. That holds because it
  // runs only when dtype_ is float and these tensors were converted to it here.
  for (auto& layer : layers_)
    for (auto* t : {&layer.input_norm, &layer.post_norm, &layer.q_norm, &layer.k_norm}) *t = t->to(dtype_);

  inv_freq_ = guarded([&] { return rotary_inv_freq(c.head_dim, c.rope_theta, device_); });
  // Without a section list the axis table stays undefined. rotary_cos_sin() reads it just for
  // three-dimensional positions, so such positions need a layout that has sections.
  if (!layout_.mrope_section.empty()) mrope_axis_ = interleaved_mrope_axes(c.head_dim / 2, layout_.mrope_section, device_);
}

// Returns dim / 2 frequencies, theta^(-2i / dim) for i from 0. For dim 4 and theta 10000 the
// exponents are 0 and 0.5, giving 1 and 0.01.
at::Tensor rotary_inv_freq(std::int64_t dim, double theta, at::Device device) {
  at::Tensor exponents =
      at::arange(0, dim, 2, at::TensorOptions().dtype(at::kLong)).to(at::kFloat) / static_cast<double>(dim);
  return (1.0 / at::pow(at::scalar_tensor(theta, at::kFloat), exponents)).to(device);
}

// Tells for each rotary frequency which of the three position axes drives it. Axes 1 and 2 take
// every third index from their own number up to 3 * section[a], and the rest stay on axis 0. With
// half 8 and section {4, 2, 2} the result is [0, 1, 2, 0, 1, 2, 0, 0]. section[0] is not read, but
// the list needs three entries.
at::Tensor interleaved_mrope_axes(std::int64_t half, const std::vector<std::int64_t>& section, at::Device device) {
  std::vector<std::int64_t> axis(static_cast<std::size_t>(half), 0);
  for (std::int64_t a = 1; a <= 2; ++a)
    for (std::int64_t i = a; i < std::min(half, 3 * section[static_cast<std::size_t>(a)]); i += 3)
      axis[static_cast<std::size_t>(i)] = a;
  return at::tensor(axis, at::kLong).to(device);
}

std::pair<at::Tensor, at::Tensor> rotary_cos_sin(const at::Tensor& positions, const at::Tensor& inv_freq,
                                                 const at::Tensor& axes, at::ScalarType dtype) {
  // Angles are computed in float whatever the target dtype is; the cast happens after cos and sin,
  // so large positions do not lose precision in a narrower type.
  at::Tensor freqs = positions.to(at::kFloat).unsqueeze(-1) * inv_freq;  // [(3,) rows, len, half]
  if (positions.dim() == 3) {
    const auto sizes = freqs.sizes();
    // The index has size 1 on dimension 0, so gather picks one axis for each frequency: entry f
    // comes from the angles of axis axes[f]. Squeezing leaves the same [rows, len, half] shape as
    // plain positions give.
    freqs = freqs.gather(0, axes.view({1, 1, 1, -1}).expand({1, sizes[1], sizes[2], sizes[3]})).squeeze(0);
  }
  // The angles are repeated because rotate_half() pairs entry i with entry i + half, and both need
  // the same angle. The added dimension broadcasts over the heads.
  at::Tensor emb = at::cat({freqs, freqs}, -1).unsqueeze(2);  // [rows, len, 1, 2 * half]
  return {emb.cos().to(dtype), emb.sin().to(dtype)};
}

std::pair<at::Tensor, at::Tensor> Qwen3::rotary(const at::Tensor& positions) const {
  return rotary_cos_sin(positions, inv_freq_, mrope_axis_, dtype_);
}

// Makes room for the given number of columns in every layer. Capacity at least doubles, with a
// floor of 16, so one-token steps rarely copy: a request for 10 columns allocates 16, and a later
// one for 17 allocates 32.
void Qwen3::reserve(KVCache& cache, std::int64_t rows, std::int64_t columns) const {
  const std::int64_t capacity = cache.k.empty() ? 0 : cache.k.front().size(2);
  if (columns <= capacity) return;
  std::int64_t grown = std::max<std::int64_t>(columns, capacity * 2);
  grown = std::max<std::int64_t>(grown, 16);
  auto options = at::TensorOptions().dtype(dtype_).device(device_);
  if (cache.k.empty()) {
    cache.k.resize(layers_.size());
    cache.v.resize(layers_.size());
  }
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    for (auto* t : {&cache.k[i], &cache.v[i]}) {
      // The new storage is uninitialised past cache.length. Readers must therefore limit
      // themselves to the filled columns, as both attention paths do.
      at::Tensor bigger = at::empty({rows, c_.num_key_value_heads, grown, c_.head_dim}, options);
      if (t->defined() && cache.length > 0)
        bigger.narrow(2, 0, cache.length).copy_(t->narrow(2, 0, cache.length));
      *t = bigger;
    }
  }
}

// General path for any length, device and dtype, with or without a cache. h is the normalised
// input [rows, len, hidden], and the result has the same shape.
at::Tensor Qwen3::attention(const Qwen3Layer& layer, std::size_t index, const at::Tensor& h, const at::Tensor& cos,
                            const at::Tensor& sin, const at::Tensor& bias, KVCache* cache) const {
  const std::int64_t rows = h.size(0), len = h.size(1);
  const std::int64_t heads = c_.num_attention_heads, kv_heads = c_.num_key_value_heads, dim = c_.head_dim;
  // The number of query heads per key head; the reshapes below need heads to be a multiple of
  // kv_heads.
  const std::int64_t group = heads / kv_heads;

  at::Tensor qkv = layer.qkv(h);  // [rows, len, (heads + 2 kv_heads) dim]
  at::Tensor q = qkv.narrow(-1, 0, heads * dim).view({rows, len, heads, dim});
  at::Tensor k = qkv.narrow(-1, heads * dim, kv_heads * dim).view({rows, len, kv_heads, dim});
  at::Tensor v = qkv.narrow(-1, (heads + kv_heads) * dim, kv_heads * dim).view({rows, len, kv_heads, dim});
  // Normalisation works on the last dimension, so each head is normalised separately with the one
  // head_dim-sized weight. It must come before the rotation.
  q = rms_norm(q.contiguous(), layer.q_norm, c_.rms_norm_eps);
  k = rms_norm(k.contiguous(), layer.k_norm, c_.rms_norm_eps);
  // cos/sin: [rows, len, 1, dim]
  q = q * cos + rotate_half(q) * sin;
  k = k * cos + rotate_half(k) * sin;

  at::Tensor keys, values;
  std::int64_t total = len;
  if (cache) {
    // Every layer writes at the same start, because the length is not advanced here.
    // forward_embeddings() does that once the last layer is done.
    const std::int64_t start = cache->length;
    total = start + len;
    // Keys are stored already rotated, so later steps rotate just the new columns. The transpose
    // gives the cache order [rows, kv_heads, columns, dim].
    cache->k[index].narrow(2, start, len).copy_(k.transpose(1, 2));
    cache->v[index].narrow(2, start, len).copy_(v.transpose(1, 2));
    keys = cache->k[index].narrow(2, 0, total);
    values = cache->v[index].narrow(2, 0, total);
  } else {
    keys = k.transpose(1, 2);
    values = v.transpose(1, 2);
  }

  // Query heads h = kv * group + g share key head kv: [rows, kv_heads, group * len, dim].
  at::Tensor queries = q.permute({0, 2, 1, 3}).reshape({rows, kv_heads, group * len, dim});
  // Scaling the queries gives the same scores as scaling the product afterwards; for dim 64 the
  // factor is 0.125.
  queries = queries * (1.0 / std::sqrt(static_cast<double>(dim)));
  at::Tensor scores = at::matmul(queries, keys.transpose(-1, -2));  // [rows, kv, group*len, total]
  // Masking and softmax run in float even when activations use a narrower type; the probabilities
  // are cast back before they meet the values.
  if (scores.scalar_type() != at::kFloat) scores = scores.to(at::kFloat);
  if (len > 1 || bias.defined()) {
    // This is a view of scores, so the in-place masking below changes what softmax reads. A copy
    // here would lose both masks.
    at::Tensor s = scores.view({rows, kv_heads, group, len, total});
    if (len > 1) {
      // Causal: the new position i (column total - len + i) sees columns up to its own.
      at::Tensor cols = at::arange(total, at::TensorOptions().dtype(at::kLong).device(device_));
      at::Tensor own = at::arange(total - len, total, at::TensorOptions().dtype(at::kLong).device(device_));
      // With len 2 and total 5 the new tokens own columns 3 and 4: the first row masks column 4
      // and the second masks nothing.
      at::Tensor future = cols.unsqueeze(0).gt(own.unsqueeze(1));  // [len, total]
      s.masked_fill_(future, kMasked);
    }
    // The bias holds one value per row and key column, and broadcasts over all heads and query
    // positions.
    if (bias.defined()) s.add_(bias.narrow(1, 0, total).view({rows, 1, 1, 1, total}));
  }
  at::Tensor probs = at::softmax(scores, -1);
  if (probs.scalar_type() != dtype_) probs = probs.to(dtype_);
  at::Tensor out = at::matmul(probs, values);  // [rows, kv, group*len, dim]
  // Rows of the grouped queries are ordered by key head, then group member, then position, so
  // viewing them as [rows, heads, len, dim] restores the original head order without moving data.
  out = out.view({rows, heads, len, dim}).permute({0, 2, 1, 3}).reshape({rows, len, heads * dim});
  return layer.o(out);
}

// Shortcut for one new token per row on the CPU in float, working in place on raw pointers.
// forward_embeddings() checks those conditions and reserves the column before calling it. No
// causal mask is needed, since a single new token may see every column up to its own.
at::Tensor Qwen3::attention_step(const Qwen3Layer& layer, std::size_t index, const at::Tensor& h,
                                 const at::Tensor& positions, const at::Tensor& bias, KVCache& cache) const {
  const std::int64_t rows = h.size(0);
  const std::int64_t heads = c_.num_attention_heads, kv_heads = c_.num_key_value_heads, dim = c_.head_dim;
  const std::int64_t width = (heads + 2 * kv_heads) * dim;
  at::Tensor qkv = layer.qkv(h).contiguous();  // [rows, 1, width]
  float* base = qkv.data_ptr<float>();
  at::Tensor pos = positions.contiguous();
  const std::int64_t* p = pos.data_ptr<std::int64_t>();
  const float* inv_freq = inv_freq_.data_ptr<float>();
  // Normalises and rotates the query heads in place, then the key heads that follow them in each
  // row. The values are left untouched.
  kernels::norm_rope_heads(base, rows, width, heads, dim, layer.q_norm.data_ptr<float>(), c_.rms_norm_eps, inv_freq, p);
  kernels::norm_rope_heads(base + heads * dim, rows, width, kv_heads, dim, layer.k_norm.data_ptr<float>(),
                           c_.rms_norm_eps, inv_freq, p);
  const std::int64_t at = cache.length, capacity = cache.k[index].size(2);
  float* kc = cache.k[index].data_ptr<float>();
  float* vc = cache.v[index].data_ptr<float>();
  for (std::int64_t r = 0; r < rows; ++r)
    for (std::int64_t kv = 0; kv < kv_heads; ++kv) {
      // Offset in floats into [rows, kv_heads, capacity, dim]. With 2 key heads, capacity 16 and
      // at = 5, row 1 and key head 0 give (2 * 16 + 5) * dim = 37 * dim. It uses capacity, not the
      // filled length, as the stride.
      const std::int64_t slot = ((r * kv_heads + kv) * capacity + at) * dim;
      std::memcpy(kc + slot, base + r * width + (heads + kv) * dim, dim * sizeof(float));
      std::memcpy(vc + slot, base + r * width + (heads + kv_heads + kv) * dim, dim * sizeof(float));
    }
  // Must follow norm_rope_heads, because it reads the queries that call rewrote in qkv.
  at::Tensor q = (qkv.narrow(-1, 0, heads * dim) * (1.0 / std::sqrt(static_cast<double>(dim))))
                     .contiguous()
                     .view({rows, kv_heads, heads / kv_heads, dim});
  // The count at + 1 includes the column just copied, so the token also attends to itself.
  at::Tensor out = kernels::attend_one(q, cache.k[index], cache.v[index], at + 1, bias);
  return layer.o(out.view({rows, 1, heads * dim}));
}

at::Tensor Qwen3::mlp(const Qwen3Layer& layer, const at::Tensor& h) const {
  at::Tensor gu = layer.gate_up(h);
  const std::int64_t inter = c_.intermediate_size;
  // The fallback spells out the layout: silu of the first half of the columns times the second
  // half.
  at::Tensor act = kernels::plain_f32(gu) ? kernels::silu_mul(gu, inter)
                                          : at::silu(gu.narrow(-1, 0, inter)) * gu.narrow(-1, inter, inter);
  return layer.down(act);
}

at::Tensor Qwen3::embed(const at::Tensor& ids) const {
  at::Tensor x = at::embedding(embed_, ids);  // [rows, len, hidden]
  // The layers add into this tensor in place, so it has to be in the activations' dtype. The
  // lookup yields a new tensor, which keeps those additions away from embed_.
  return x.scalar_type() == dtype_ ? x : x.to(dtype_);
}

at::Tensor Qwen3::forward(const at::Tensor& ids, const at::Tensor& positions, const at::Tensor& key_bias,
                          KVCache* cache, bool all_positions) const {
  return forward_embeddings(embed(ids), positions, key_bias, cache, all_positions);
}

// Overwrites the caller's x: passing a tensor by value still shares its storage, and the residual
// additions are in place. Returns float logits, [rows, len, vocab] for all positions or [rows,
// vocab] for the last one.
at::Tensor Qwen3::forward_embeddings(at::Tensor x, const at::Tensor& positions, const at::Tensor& key_bias,
                                     KVCache* cache, bool all_positions, const LayerHook& after_layer) const {
  const std::int64_t rows = x.size(0), len = x.size(1);
  if (cache) reserve(*cache, rows, cache->length + len);
  // The decode step's kernel rotates by one position per row: multimodal positions of a new token
  // are equal on all three axes, where the interleaved layout is the plain one.
  const bool step = cache && len == 1 && device_.is_cpu() && dtype_ == at::kFloat && positions.dim() == 2;

  at::Tensor cos, sin;
  // The step kernel computes its own rotation from the positions, so cos and sin stay undefined on
  // that path.
  if (!step) std::tie(cos, sin) = rotary(positions);
  for (std::size_t i = 0; i < layers_.size(); ++i) {
    const Qwen3Layer& layer = layers_[i];
    at::Tensor h = rms_norm(x, layer.input_norm, c_.rms_norm_eps);
    x.add_(step ? attention_step(layer, i, h, positions, key_bias, *cache)
                : attention(layer, i, h, cos, sin, key_bias, cache));
    x.add_(mlp(layer, rms_norm(x, layer.post_norm, c_.rms_norm_eps)));
    // The hook runs once both residual additions of layer i are in x, before the next layer reads
    // it.
    if (after_layer) after_layer(i, x);
  }
  // Advanced once, after the loop: doing it per layer would make later layers write to the wrong
  // column.
  if (cache) cache->length += len;
  // Dropping the earlier columns before the output product avoids projecting them onto the whole
  // vocabulary.
  if (!all_positions) x = x.narrow(1, len - 1, 1).contiguous();
  at::Tensor logits = lm_head_(rms_norm(x, final_norm_, c_.rms_norm_eps));
  if (logits.scalar_type() != at::kFloat) logits = logits.to(at::kFloat);
  return all_positions ? logits : logits.squeeze(1);
}

namespace {

// One generation: left-padded prompts, the cache, and every column's id for uncached steps.
class Qwen3Session final : public DecodeSession {
 public:
  // Right-aligns the prompts so that every row's last token sits in the same column. Prompts of 3
  // and 5 tokens give width 5; the first row gets offset 2 and fills columns 2 to 4.
  Qwen3Session(const Qwen3& model, const TokenRows& prompts, std::int64_t max_new_tokens, bool use_cache)
      : model_(model), use_cache_(use_cache) {
    const std::int64_t rows = static_cast<std::int64_t>(prompts.size());
    std::int64_t width = 0;
    for (const auto& p : prompts) width = std::max<std::int64_t>(width, static_cast<std::int64_t>(p.size()));
    if (rows == 0 || width == 0) throw ValueError("生成需要至少一个非空的提示");
    // An initial size rather than a limit, since next() enlarges the buffers when they are full.
    const std::int64_t capacity = width + max_new_tokens;
    ids_ = at::zeros({rows, capacity}, at::kLong);
    valid_ = at::zeros({rows, capacity}, at::kBool);
    pad_ = at::zeros({rows}, at::kLong);
    auto ids = ids_.accessor<std::int64_t, 2>();
    auto valid = valid_.accessor<bool, 2>();
    auto pad = pad_.accessor<std::int64_t, 1>();
    for (std::int64_t r = 0; r < rows; ++r) {
      const auto& p = prompts[static_cast<std::size_t>(r)];
      if (p.empty()) throw ValueError("生成需要非空的提示");
      const std::int64_t offset = width - static_cast<std::int64_t>(p.size());
      pad[r] = offset;
      for (std::size_t j = 0; j < p.size(); ++j) {
        if (p[j] < 0 || p[j] >= model.vocab_size())
          throw ValueError("提示中的词元 id " + std::to_string(p[j]) + " 超出词表范围");
        ids[r][offset + static_cast<std::int64_t>(j)] = p[j];
        valid[r][offset + static_cast<std::int64_t>(j)] = true;
      }
      // Stays false when all prompts have equal length, and run() then passes no bias at all.
      padded_ = padded_ || offset > 0;
    }
    columns_ = width;
  }

  at::Tensor first() override { return run(0, columns_); }

  // Appends one token per row and returns the logits that follow it. With the cache just the new
  // column is run, so first() must have filled the earlier ones.
  at::Tensor next(const at::Tensor& tokens) override {
    if (columns_ >= ids_.size(1)) grow();
    ids_.select(1, columns_).copy_(tokens.to(at::kCPU));
    valid_.select(1, columns_).fill_(true);
    ++columns_;
    // Without a cache nothing is kept between calls, so all columns are run again.
    if (!use_cache_) return run(0, columns_);
    return run(columns_ - 1, columns_);
  }

  // Row i takes over the state of old row rows[i], so {0, 0} continues row 0 twice. Tokens,
  // validity, padding and cache must all be reordered alike, or a row would continue with another
  // row's keys.
  void reorder(const std::vector<std::int64_t>& rows) override {
    at::Tensor order = at::tensor(rows, at::kLong);
    ids_ = ids_.index_select(0, order);
    valid_ = valid_.index_select(0, order);
    pad_ = pad_.index_select(0, order);
    for (auto* list : {&cache_.k, &cache_.v})
      for (auto& t : *list) kernels::reorder_rows_(t, rows, cache_.length);
  }

  at::Device device() const override { return model_.device(); }

 private:
  void grow() {
    // At least doubles the width, so repeated appends seldom copy. The new columns are marked
    // invalid until next() fills them.
    const std::int64_t extra = std::max<std::int64_t>(16, ids_.size(1));
    ids_ = at::cat({ids_, at::zeros({ids_.size(0), extra}, at::kLong)}, 1);
    valid_ = at::cat({valid_, at::zeros({valid_.size(0), extra}, at::kBool)}, 1);
  }

  // Runs columns [from, to) and returns the logits of column to - 1.
  at::Tensor run(std::int64_t from, std::int64_t to) {
    // Starting at column 0 discards the old cache, so its columns are not counted twice.
    if (from == 0) cache_ = KVCache{};
    const at::Device dev = model_.device();
    at::Tensor ids = ids_.narrow(1, from, to - from).to(dev);
    // Positions count real tokens only, so a padded row sees the same positions as unpadded.
    at::Tensor cols = at::arange(from, to, at::kLong).unsqueeze(0);
    // With padding 2, columns 0 to 4 get positions 0, 0, 0, 1, 2. The clamped padding columns are
    // hidden by the bias below.
    at::Tensor positions = (cols - pad_.unsqueeze(1)).clamp_min(0).to(dev);
    at::Tensor bias;
    if (padded_) {
      // Spans all columns up to `to`, not just the ones being run, because the new tokens also
      // attend to cached keys.
      bias = at::zeros({ids_.size(0), to}, at::kFloat);
      bias.masked_fill_(valid_.narrow(1, 0, to).logical_not(), kMasked);
      bias = bias.to(dev);
    }
    return model_.forward(ids, positions, bias, use_cache_ ? &cache_ : nullptr, false);
  }

  // Held by reference, so the model must outlive the session.
  const Qwen3& model_;
  bool use_cache_;
  bool padded_ = false;
  at::Tensor ids_;    // [rows, capacity] int64, CPU
  at::Tensor valid_;  // [rows, capacity] bool, CPU
  at::Tensor pad_;    // [rows] left padding per row
  std::int64_t columns_ = 0;
  KVCache cache_;
};

}  // namespace

std::unique_ptr<DecodeSession> Qwen3::session(const TokenRows& prompts, std::int64_t max_new_tokens,
                                              bool use_cache) const {
  return std::make_unique<Qwen3Session>(*this, prompts, max_new_tokens, use_cache);
}

// Scores every position of one sequence without a cache and returns [len, vocab]. Ids are checked
// first, as the embedding lookup needs them inside the vocabulary.
at::Tensor Qwen3::full_logits(const std::vector<std::int64_t>& ids) const {
  if (ids.empty()) throw ValueError("需要至少一个词元");
  for (auto id : ids)
    if (id < 0 || id >= c_.vocab_size) throw ValueError("词元 id " + std::to_string(id) + " 超出词表范围");
  at::Tensor t = at::tensor(ids, at::kLong).unsqueeze(0).to(device_);
  at::Tensor positions = at::arange(static_cast<std::int64_t>(ids.size()), at::kLong).unsqueeze(0).to(device_);
  // The empty bias is enough because a single row has no padding; attention() still applies the
  // causal mask.
  return forward(t, positions, {}, nullptr, true).squeeze(0);
}

std::shared_ptr<const CausalCore> make_qwen3(const ModelConfig& config, const WeightSet& weights,
                                             const LoadOptions& options, LoadingReport& report) {
  const Qwen3Config c = Qwen3Config::from(config);
  // The check against the config comes before the model is built, so no weights are merged or
  // converted for a config it rejects.
  c.check_weights(config, weights);
  return guarded([&] { return std::make_shared<const Qwen3>(c, weights, options, report); });
}

}  // namespace rovuqx::transformers::detail
