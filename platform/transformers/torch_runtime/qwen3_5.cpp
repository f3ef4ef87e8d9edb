// Qwen3.5: the Qwen3-VL vision encoder (no deepstack features) in front of a hybrid decoder.
//
// Decoder layers follow `layer_types`. A linear-attention layer projects the hidden states to
// queries, keys and values, runs them through a short causal depthwise convolution with SiLU,
// normalises queries and keys to unit length and updates, per value head, a key-by-value state
// by the gated delta rule: S <- S exp(g); S <- S + k (beta (v - S^T k))^T; out = S^T q, with the
// decay g = -exp(A_log) softplus(a + dt_bias) and the step beta = sigmoid(b). Its output is
// RMS-normalised per head, gated by SiLU(z) and projected back. A full-attention layer is the
// Qwen3 attention whose query projection also yields a sigmoid output gate per head, with rotary
// positions on the leading `partial_rotary_factor` part of each head only (interleaved multimodal
// sections). The RMS norms of the layers, of q/k and the final norm scale by (1 + weight).
//
// A prompt runs the delta rule in chunks of 64 positions (a triangular solve inside each chunk,
// a state carried between chunks); a decode step runs the recurrence for one position. The caches
// hold the keys and values of the full-attention layers, and the convolution window and the
// recurrent state of the linear-attention layers; beam search reorders all of them by row.
#include "platform/transformers/qwen3_5.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "platform/transformers/torch_runtime/kernels_internal.h"
#include "platform/transformers/torch_runtime/qwen3_internal.h"
#include "platform/transformers/torch_runtime/vision_encoder_internal.h"
#include "platform/transformers/torch_runtime/vision_session_internal.h"

namespace rovuqx::transformers::detail {

namespace {

constexpr std::int64_t kChunk = 64;
constexpr double kL2Eps = 1e-6;

struct HybridLayer {
  bool full = false;
  at::Tensor input_norm, post_norm;  // 1 + weight
  // Full attention: q_proj (queries and gates, interleaved per head), k_proj and v_proj merged.
  at::Tensor q_norm, k_norm;  // 1 + weight
  Linear qkv, o;
  // Linear attention: in_proj_qkv, in_proj_z, in_proj_b and in_proj_a merged.
  Linear in;
  at::Tensor conv;     // [conv channels, kernel]
  at::Tensor dt_bias;  // [value heads]
  at::Tensor decay;    // -exp(A_log) [value heads], float32
  at::Tensor norm;     // [value head dim]
  Linear out;
  Linear gate_up, down;
};

// The state of every layer for the columns seen so far.
struct HybridCache {
  std::vector<at::Tensor> k, v;    // per full-attention layer: [rows, kv_heads, capacity, head_dim]
  std::vector<at::Tensor> window;  // per linear-attention layer: [rows, conv channels, kernel - 1]
  std::vector<at::Tensor> state;   // per linear-attention layer: [rows, value heads, key dim, value dim], float32
  std::int64_t length = 0;
};

at::Tensor one_plus(const at::Tensor& w) { return w.defined() ? w.to(at::kFloat) + 1.0 : w; }

at::Tensor l2_normalised(const at::Tensor& x) {
  return x * at::rsqrt((x * x).sum(-1, true).add_(kL2Eps));
}

class Qwen3_5Text {
 public:
  Qwen3_5Text(const Qwen3_5Config& c, const LoadOptions& options)
      : c_(c),
        device_(device_for(options)),
        weight_dtype_(scalar_type(options, device_)),
        dtype_(activation_type(options, device_)) {}

  void take_weights(WeightLoader& w, const WeightSet& weights) {
    const Qwen3Config& t = c_.text;
    const std::string model = "model.language_model.";
    const std::int64_t hidden = t.hidden_size, dim = t.head_dim;
    const std::int64_t q_out = t.num_attention_heads * dim, kv_out = t.num_key_value_heads * dim;
    auto merged = [&](std::initializer_list<at::Tensor> parts) {
      for (const auto& p : parts)
        if (!p.defined()) return at::Tensor();
      return guarded([&] { return at::cat(parts, 0); });
    };
    embed_ = w.take(model + "embed_tokens.weight", {t.vocab_size, hidden});
    for (std::int64_t i = 0; i < t.num_hidden_layers; ++i) {
      const std::string p = model + "layers." + std::to_string(i) + ".";
      HybridLayer l;
      l.full = c_.full_attention(i);
      l.input_norm = w.take(p + "input_layernorm.weight", {hidden});
      l.post_norm = w.take(p + "post_attention_layernorm.weight", {hidden});
      if (l.full) {
        const std::string a = p + "self_attn.";
        l.q_norm = w.take(a + "q_norm.weight", {dim});
        l.k_norm = w.take(a + "k_norm.weight", {dim});
        l.qkv.weight = merged({w.take(a + "q_proj.weight", {2 * q_out, hidden}), w.take(a + "k_proj.weight", {kv_out, hidden}),
                               w.take(a + "v_proj.weight", {kv_out, hidden})});
        l.o.weight = w.take(a + "o_proj.weight", {hidden, q_out});
        if (t.attention_bias) {
          l.qkv.bias = merged({w.take(a + "q_proj.bias", {2 * q_out}), w.take(a + "k_proj.bias", {kv_out}),
                               w.take(a + "v_proj.bias", {kv_out})});
          l.o.bias = w.take(a + "o_proj.bias", {hidden});
        }
      } else {
        const std::string a = p + "linear_attn.";
        const std::int64_t heads = c_.linear_num_value_heads;
        l.in.weight = merged({w.take(a + "in_proj_qkv.weight", {c_.conv_dim(), hidden}),
                              w.take(a + "in_proj_z.weight", {c_.value_dim(), hidden}),
                              w.take(a + "in_proj_b.weight", {heads, hidden}), w.take(a + "in_proj_a.weight", {heads, hidden})});
        at::Tensor conv = w.take(a + "conv1d.weight", {c_.conv_dim(), 1, c_.linear_conv_kernel_dim});
        if (conv.defined()) l.conv = conv.squeeze(1);
        l.dt_bias = w.take(a + "dt_bias", {heads});
        l.decay = w.take(a + "A_log", {heads});
        l.norm = w.take(a + "norm.weight", {c_.linear_value_head_dim});
        l.out.weight = w.take(a + "out_proj.weight", {hidden, c_.value_dim()});
      }
      l.gate_up.weight = merged({w.take(p + "mlp.gate_proj.weight", {t.intermediate_size, hidden}),
                                 w.take(p + "mlp.up_proj.weight", {t.intermediate_size, hidden})});
      l.down.weight = w.take(p + "mlp.down_proj.weight", {hidden, t.intermediate_size});
      for (Linear* x : {&l.qkv, &l.o, &l.in, &l.out, &l.gate_up, &l.down})
        if (x->weight.defined()) pack_for_backend(*x);
      layers_.push_back(std::move(l));
    }
    final_norm_ = w.take(model + "norm.weight", {hidden});
    if (t.tie_word_embeddings) {
      w.accept("lm_head.weight", {t.vocab_size, hidden});
      lm_head_.weight = embed_;
    } else {
      lm_head_.weight = w.take("lm_head.weight", {t.vocab_size, hidden});
    }
    // The multi-token prediction head serves speculative decoding only; generation here does not
    // use it.
    for (const auto& name : weights.names())
      if (text::starts_with(name, "mtp.")) w.accept(name, weights.find(name)->info->shape);
  }

  void prepare() {
    pack_for_backend(lm_head_);
    final_norm_ = one_plus(final_norm_).to(dtype_);
    for (auto& l : layers_) {
      for (at::Tensor* n : {&l.input_norm, &l.post_norm, &l.q_norm, &l.k_norm})
        if (n->defined()) *n = one_plus(*n).to(dtype_);
      if (l.full) {
        if (l.qkv.bias.defined()) l.qkv.bias = l.qkv.bias.to(dtype_);
        if (l.o.bias.defined()) l.o.bias = l.o.bias.to(dtype_);
        continue;
      }
      l.conv = l.conv.to(dtype_);
      l.dt_bias = l.dt_bias.to(at::kFloat);
      l.decay = l.decay.to(at::kFloat).exp().neg();
      l.norm = l.norm.to(at::kFloat);
    }
    inv_freq_ = rotary_inv_freq(c_.rotary_dim, c_.text.rope_theta, device_);
    mrope_axis_ = interleaved_mrope_axes(c_.rotary_dim / 2, c_.mrope_section, device_);
  }

  at::Tensor embed(const at::Tensor& ids) const {
    at::Tensor x = at::embedding(embed_, ids);
    return x.scalar_type() == dtype_ ? x : x.to(dtype_);
  }

  // Runs embeddings `x` [rows, L, hidden] at multimodal positions [3, rows, L]. With a cache the
  // new columns follow the cached ones. Float32 logits of the last position [rows, vocab], or of
  // every position [rows, L, vocab].
  at::Tensor forward(at::Tensor x, const at::Tensor& positions, HybridCache* cache, bool all_positions) const {
    const std::int64_t rows = x.size(0), len = x.size(1);
    if (cache) reserve(*cache, rows, cache->length + len);
    const auto [cos, sin] = rotary_cos_sin(positions, inv_freq_, mrope_axis_, dtype_);
    std::size_t full = 0, linear = 0;
    const double eps = c_.text.rms_norm_eps;
    for (const HybridLayer& l : layers_) {
      at::Tensor h = rms_norm(x, l.input_norm, eps);
      x.add_(l.full ? attention(l, full++, h, cos, sin, cache) : linear_attention(l, linear++, h, cache));
      x.add_(mlp(l, rms_norm(x, l.post_norm, eps)));
    }
    if (cache) cache->length += len;
    if (!all_positions) x = x.narrow(1, len - 1, 1).contiguous();
    at::Tensor logits = lm_head_(rms_norm(x, final_norm_, eps));
    if (logits.scalar_type() != at::kFloat) logits = logits.to(at::kFloat);
    return all_positions ? logits : logits.squeeze(1);
  }

  at::Device device() const { return device_; }
  at::ScalarType weight_dtype() const { return weight_dtype_; }
  at::ScalarType dtype() const { return dtype_; }

 private:
  // cos and sin [rows, L, 1, rotary_dim] in the activations' dtype.

  at::Tensor rotate(const at::Tensor& x, const at::Tensor& cos, const at::Tensor& sin) const {
    const std::int64_t r = c_.rotary_dim, dim = x.size(-1);
    at::Tensor head = x.narrow(-1, 0, r);
    head = head * cos + rotate_half(head) * sin;
    return r == dim ? head : at::cat({head, x.narrow(-1, r, dim - r)}, -1);
  }

  void reserve(HybridCache& cache, std::int64_t rows, std::int64_t columns) const {
    const auto options = at::TensorOptions().dtype(dtype_).device(device_);
    if (cache.window.empty() && cache.k.empty()) {
      for (const auto& l : layers_) {
        if (l.full) {
          cache.k.emplace_back();
          cache.v.emplace_back();
        } else {
          cache.window.push_back(at::zeros({rows, c_.conv_dim(), c_.linear_conv_kernel_dim - 1}, options));
          cache.state.push_back(at::zeros(
              {rows, c_.linear_num_value_heads, c_.linear_key_head_dim, c_.linear_value_head_dim}, options.dtype(at::kFloat)));
        }
      }
    }
    const std::int64_t capacity = cache.k.empty() || !cache.k.front().defined() ? 0 : cache.k.front().size(2);
    if (columns <= capacity) return;
    const std::int64_t grown = std::max<std::int64_t>({columns, capacity * 2, 16});
    for (auto* list : {&cache.k, &cache.v})
      for (auto& t : *list) {
        at::Tensor bigger = at::empty({rows, c_.text.num_key_value_heads, grown, c_.text.head_dim}, options);
        if (t.defined() && cache.length > 0) bigger.narrow(2, 0, cache.length).copy_(t.narrow(2, 0, cache.length));
        t = bigger;
      }
  }

  at::Tensor attention(const HybridLayer& l, std::size_t index, const at::Tensor& h, const at::Tensor& cos,
                       const at::Tensor& sin, HybridCache* cache) const {
    const Qwen3Config& t = c_.text;
    const std::int64_t rows = h.size(0), len = h.size(1);
    const std::int64_t heads = t.num_attention_heads, kv_heads = t.num_key_value_heads, dim = t.head_dim;
    const std::int64_t group = heads / kv_heads;
    at::Tensor qkv = l.qkv(h);
    at::Tensor qg = qkv.narrow(-1, 0, 2 * heads * dim).view({rows, len, heads, 2 * dim});
    at::Tensor gate = qg.narrow(-1, dim, dim).reshape({rows, len, heads * dim});
    at::Tensor q = rms_norm(qg.narrow(-1, 0, dim).contiguous(), l.q_norm, t.rms_norm_eps);
    at::Tensor k = qkv.narrow(-1, 2 * heads * dim, kv_heads * dim).view({rows, len, kv_heads, dim});
    at::Tensor v = qkv.narrow(-1, (2 * heads + kv_heads) * dim, kv_heads * dim).view({rows, len, kv_heads, dim});
    k = rms_norm(k.contiguous(), l.k_norm, t.rms_norm_eps);
    q = rotate(q, cos, sin);
    k = rotate(k, cos, sin);

    at::Tensor keys = k.transpose(1, 2), values = v.transpose(1, 2);
    std::int64_t total = len;
    if (cache) {
      const std::int64_t start = cache->length;
      total = start + len;
      cache->k[index].narrow(2, start, len).copy_(keys);
      cache->v[index].narrow(2, start, len).copy_(values);
      keys = cache->k[index].narrow(2, 0, total);
      values = cache->v[index].narrow(2, 0, total);
    }
    // Query heads kv * group + g share key head kv: [rows, kv_heads, group * len, dim].
    at::Tensor queries = (q * (1.0 / std::sqrt(static_cast<double>(dim))))
                             .permute({0, 2, 1, 3})
                             .reshape({rows, kv_heads, group * len, dim})
                             .contiguous();
    at::Tensor out;
    if (cache && len == 1 && kernels::plain_f32(queries) && kernels::plain_f32(cache->k[index])) {
      out = kernels::attend_one(queries.view({rows, kv_heads, group, dim}), cache->k[index], cache->v[index], total, {})
                .view({rows, len, heads * dim});
    } else {
      at::Tensor scores = at::matmul(queries, keys.transpose(-1, -2));  // [rows, kv, group * len, total]
      if (scores.scalar_type() != at::kFloat) scores = scores.to(at::kFloat);
      if (len > 1) {
        const auto longs = at::TensorOptions().dtype(at::kLong).device(device_);
        at::Tensor future = at::arange(total, longs).unsqueeze(0).gt(at::arange(total - len, total, longs).unsqueeze(1));
        scores.view({rows, kv_heads, group, len, total}).masked_fill_(future, kMasked);
      }
      at::Tensor probs = at::softmax(scores, -1);
      if (probs.scalar_type() != dtype_) probs = probs.to(dtype_);
      out = at::matmul(probs, values).view({rows, heads, len, dim}).permute({0, 2, 1, 3}).reshape({rows, len, heads * dim});
    }
    return l.o(out * at::sigmoid(gate));
  }

  at::Tensor linear_attention(const HybridLayer& l, std::size_t index, const at::Tensor& h, HybridCache* cache) const {
    const std::int64_t rows = h.size(0), len = h.size(1);
    const std::int64_t nk = c_.linear_num_key_heads, nv = c_.linear_num_value_heads;
    const std::int64_t dk = c_.linear_key_head_dim, dv = c_.linear_value_head_dim;
    const std::int64_t channels = c_.conv_dim(), window = c_.linear_conv_kernel_dim - 1;
    at::Tensor proj = l.in(h);
    at::Tensor mixed = proj.narrow(-1, 0, channels).transpose(1, 2);  // [rows, channels, L]
    at::Tensor z = proj.narrow(-1, channels, c_.value_dim());
    at::Tensor b = proj.narrow(-1, channels + c_.value_dim(), nv);
    at::Tensor a = proj.narrow(-1, channels + c_.value_dim() + nv, nv);

    // The causal convolution sees the last `window` inputs before this call: zeros at the start.
    at::Tensor before = cache ? cache->window[index] : at::zeros({rows, channels, window}, mixed.options());
    at::Tensor joined = at::cat({before, mixed}, 2);
    if (cache) cache->window[index].copy_(joined.narrow(2, len, window));
    // Depthwise: each channel's kernel over its own last inputs, as K shifted products (a grouped
    // convolution call would run one product per channel).
    const std::int64_t kernel = window + 1;
    at::Tensor conv = joined.narrow(2, 0, len) * l.conv.narrow(1, 0, 1).unsqueeze(0);
    for (std::int64_t j = 1; j < kernel; ++j) conv.add_(joined.narrow(2, j, len) * l.conv.narrow(1, j, 1).unsqueeze(0));
    conv = at::silu(conv);
    conv = conv.transpose(1, 2).to(at::kFloat);  // [rows, L, channels]

    at::Tensor q = l2_normalised(conv.narrow(-1, 0, nk * dk).reshape({rows, len, nk, dk}));
    at::Tensor k = l2_normalised(conv.narrow(-1, nk * dk, nk * dk).reshape({rows, len, nk, dk}));
    at::Tensor v = conv.narrow(-1, 2 * nk * dk, nv * dv).reshape({rows, len, nv, dv});
    if (nv != nk) {
      // Each query/key head serves nv / nk consecutive value heads.
      q = q.repeat_interleave(nv / nk, 2);
      k = k.repeat_interleave(nv / nk, 2);
    }
    q = q * (1.0 / std::sqrt(static_cast<double>(dk)));
    at::Tensor beta = at::sigmoid(b.to(at::kFloat));
    at::Tensor g = l.decay * at::softplus(a.to(at::kFloat) + l.dt_bias);  // [rows, L, nv]

    at::Tensor state = cache ? cache->state[index] : at::zeros({rows, nv, dk, dv}, conv.options());
    // [rows, nv, L, d]
    q = q.transpose(1, 2).contiguous();
    k = k.transpose(1, 2).contiguous();
    v = v.transpose(1, 2).contiguous();
    beta = beta.transpose(1, 2).contiguous();
    g = g.transpose(1, 2).contiguous();
    at::Tensor core = len == 1 ? delta_step(q, k, v, g, beta, state) : delta_chunks(q, k, v, g, beta, state);
    if (cache) cache->state[index].copy_(state);

    // Per-head RMS norm (plain weight) gated by SiLU(z).
    at::Tensor o = core.transpose(1, 2);  // [rows, L, nv, dv]
    o = o * at::rsqrt(o.pow(2).mean(-1, true).add_(c_.text.rms_norm_eps)) * l.norm;
    o = o * at::silu(z.to(at::kFloat).reshape({rows, len, nv, dv}));
    return l.out(o.reshape({rows, len, nv * dv}).to(dtype_));
  }

  // One position: the recurrence itself. Tensors [rows, nv, 1, d]; `state` is updated in place.
  static at::Tensor delta_step(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& g,
                               const at::Tensor& beta, at::Tensor& state) {
    if (kernels::plain_f32(state) && kernels::plain_f32(q))
      return kernels::delta_rule_step_(state, q.squeeze(2), k.squeeze(2), v.squeeze(2), g.squeeze(2), beta.squeeze(2))
          .unsqueeze(2);
    state.mul_(g.exp().unsqueeze(-1));                        // [rows, nv, dk, dv] * [rows, nv, 1, 1]
    at::Tensor remembered = at::matmul(k, state);             // [rows, nv, 1, dv]
    at::Tensor delta = (v - remembered) * beta.unsqueeze(-1);
    state.add_(at::matmul(k.transpose(-1, -2), delta));      // k delta^T
    return at::matmul(q, state);                              // [rows, nv, 1, dv]
  }

  // Many positions in chunks: inside a chunk the updates are solved at once by a unit lower
  // triangular system, and the state passes from chunk to chunk. `state` holds the final state.
  static at::Tensor delta_chunks(at::Tensor q, at::Tensor k, at::Tensor v, at::Tensor g, at::Tensor beta,
                                 at::Tensor& state) {
    const std::int64_t rows = q.size(0), heads = q.size(1), len = q.size(2), dv = v.size(3);
    const std::int64_t pad = (kChunk - len % kChunk) % kChunk, chunks = (len + pad) / kChunk;
    if (pad > 0) {
      // Padded positions carry no key, value or step and no decay: they leave the state alone.
      q = at::constant_pad_nd(q, {0, 0, 0, pad});
      k = at::constant_pad_nd(k, {0, 0, 0, pad});
      v = at::constant_pad_nd(v, {0, 0, 0, pad});
      beta = at::constant_pad_nd(beta, {0, pad});
      g = at::constant_pad_nd(g, {0, pad});
    }
    auto chunked = [&](const at::Tensor& x) { return x.reshape({rows, heads, chunks, kChunk, x.size(-1)}); };
    at::Tensor k_beta = chunked(k * beta.unsqueeze(-1));
    at::Tensor v_beta = chunked(v * beta.unsqueeze(-1));
    q = chunked(q);
    k = chunked(k);
    at::Tensor cum = g.reshape({rows, heads, chunks, kChunk}).cumsum(-1);
    const auto bools = at::TensorOptions().dtype(at::kBool).device(q.device());
    at::Tensor upper = at::ones({kChunk, kChunk}, bools).triu(1);
    // decay[i][j] = exp(cum_i - cum_j) for j <= i, 0 above the diagonal.
    at::Tensor decay = (cum.unsqueeze(-1) - cum.unsqueeze(-2)).masked_fill(upper, -INFINITY).exp();
    at::Tensor system = at::matmul(k_beta, k.transpose(-1, -2)) * decay;
    at::Tensor values = v_beta.contiguous(), keys_decayed = (k_beta * cum.exp().unsqueeze(-1)).contiguous();
    if (kernels::plain_f32(system.contiguous()) && values.device().is_cpu()) {
      const at::Tensor lower = system.contiguous();
      kernels::solve_unit_lower_(lower, values);
      kernels::solve_unit_lower_(lower, keys_decayed);
    } else {
      values = at::linalg_solve_triangular(system, values, false, true, true);
      keys_decayed = at::linalg_solve_triangular(system, keys_decayed, false, true, true);
    }
    at::Tensor inner = at::matmul(q, k.transpose(-1, -2)) * decay;
    at::Tensor q_decayed = q * cum.exp().unsqueeze(-1);
    at::Tensor last = cum.narrow(-1, kChunk - 1, 1);  // [rows, heads, chunks, 1]
    at::Tensor k_decayed = k * (last - cum).exp().unsqueeze(-1);
    at::Tensor chunk_decay = last.exp().unsqueeze(-1);  // [rows, heads, chunks, 1, 1]
    if (kernels::plain_f32(state) && q.device().is_cpu()) {
      const std::int64_t items = rows * heads;
      auto flat = [&](const at::Tensor& x) { return x.contiguous().view({items, chunks, kChunk, x.size(-1)}); };
      at::Tensor s = state.view({items, state.size(2), dv});
      at::Tensor out = kernels::delta_chunk_scan_(s, flat(values), flat(keys_decayed), flat(q_decayed), flat(inner),
                                                  flat(k_decayed), chunk_decay.reshape({items, chunks}).contiguous());
      return out.view({rows, heads, chunks * kChunk, dv}).narrow(2, 0, len);
    }
    at::Tensor out = at::empty({rows, heads, chunks, kChunk, dv}, q.options());
    for (std::int64_t i = 0; i < chunks; ++i) {
      at::Tensor fresh = values.select(2, i) - at::matmul(keys_decayed.select(2, i), state);
      out.select(2, i).copy_(at::matmul(q_decayed.select(2, i), state) + at::matmul(inner.select(2, i), fresh));
      state = state * chunk_decay.select(2, i) + at::matmul(k_decayed.select(2, i).transpose(-1, -2), fresh);
    }
    return out.reshape({rows, heads, chunks * kChunk, dv}).narrow(2, 0, len);
  }

  at::Tensor mlp(const HybridLayer& l, const at::Tensor& h) const {
    at::Tensor gu = l.gate_up(h);
    const std::int64_t inter = c_.text.intermediate_size;
    at::Tensor act = kernels::plain_f32(gu) ? kernels::silu_mul(gu, inter)
                                            : at::silu(gu.narrow(-1, 0, inter)) * gu.narrow(-1, inter, inter);
    return l.down(act);
  }

  Qwen3_5Config c_;
  at::Device device_;
  at::ScalarType weight_dtype_;
  at::ScalarType dtype_;
  at::Tensor embed_;
  std::vector<HybridLayer> layers_;
  at::Tensor final_norm_;
  Linear lm_head_;
  at::Tensor inv_freq_;    // float32 [rotary_dim / 2]
  at::Tensor mrope_axis_;  // int64 [rotary_dim / 2]
};

class Qwen3_5 final : public VisionCore {
 public:
  Qwen3_5(const Qwen3_5Config& c, const WeightSet& weights, const LoadOptions& options, LoadingReport& report)
      : c_(c), text_(c, options) {
    WeightLoader w(weights, text_.weight_dtype(), text_.device());
    text_.take_weights(w, weights);
    vision_ = make_qwen3_vl_vision(c_.vision, w, text_.device(), text_.dtype());
    w.finish(report);
    text_.prepare();
    vision_->prepare();
  }

  std::unique_ptr<DecodeSession> session(const VisionInputs& inputs, std::int64_t rows, std::int64_t max_new_tokens,
                                         bool use_cache) const override;
  at::Tensor full_logits(const VisionInputs& inputs) const override;
  std::int64_t vocab_size() const override { return c_.text.vocab_size; }

  const Qwen3_5Text& text() const { return text_; }

  // The prompt's embeddings [1, L, hidden] with the image features at the image pad tokens.
  at::Tensor prompt_embeddings(const VisionInputs& inputs) const {
    const std::vector<std::int64_t> pads =
        image_pad_positions(inputs, c_.text.vocab_size, c_.image_token_id, c_.vision.spatial_merge_size);
    const at::Device dev = text_.device();
    at::Tensor x = text_.embed(at::tensor(inputs.input_ids, at::kLong).unsqueeze(0).to(dev));
    if (!inputs.images.empty()) {
      const VisionFeatures f = vision_->encode(inputs.images);
      place_image_features(x, at::tensor(pads, at::kLong).to(dev), f.merged);
    }
    return x;
  }

  // Positions [3, L] of the prompt, and the position after it: text counts up on all three axes;
  // each run of image pad tokens takes the next image, at the running position plus (0, row,
  // column) of its merged grid, and the text after it continues from the running position plus
  // the longer side of that grid.
  std::pair<at::Tensor, std::int64_t> rope_positions(const VisionInputs& inputs) const {
    const auto& ids = inputs.input_ids;
    const std::int64_t length = static_cast<std::int64_t>(ids.size()), m = c_.vision.spatial_merge_size;
    at::Tensor out = at::empty({3, length}, at::kLong);
    auto axes = out.accessor<std::int64_t, 2>();
    std::int64_t at = 0, position = 0;
    std::size_t image = 0;
    while (at < length) {
      if (ids[static_cast<std::size_t>(at)] != c_.image_token_id) {
        for (int a = 0; a < 3; ++a) axes[a][at] = position;
        ++at;
        ++position;
        continue;
      }
      if (image >= inputs.images.size()) throw ValueError("图像占位词元多于图像，无法计算多模态位置");
      const GridThw& g = inputs.images[image++].grid;
      const std::int64_t gh = g.h / m, gw = g.w / m;
      for (std::int64_t t = 0; t < g.t; ++t)
        for (std::int64_t y = 0; y < gh; ++y)
          for (std::int64_t x = 0; x < gw; ++x, ++at) {
            if (at >= length || ids[static_cast<std::size_t>(at)] != c_.image_token_id)
              throw ValueError("图像占位词元与图像块网格不符，无法计算多模态位置");
            axes[0][at] = position + t;
            axes[1][at] = position + y;
            axes[2][at] = position + x;
          }
      position += std::max(gh, gw);
    }
    return {out, position};
  }

 private:
  Qwen3_5Config c_;
  Qwen3_5Text text_;
  std::unique_ptr<VisionEncoder> vision_;
};

// One generation: `rows` copies of the prompt (beams), its embeddings with the image features
// computed once, and the caches.
class Qwen3_5Session final : public VisionSession<HybridCache> {
 public:
  Qwen3_5Session(const Qwen3_5& model, const VisionInputs& inputs, std::int64_t rows, std::int64_t max_new_tokens,
                 bool use_cache)
      : VisionSession(use_cache), model_(model) {
    prompt_embeddings_ = model.prompt_embeddings(inputs);
    columns_ = SessionColumns(inputs, model.rope_positions(inputs), rows, max_new_tokens);
  }

  void reorder(const std::vector<std::int64_t>& rows) override {
    VisionSession::reorder(rows);
    for (auto* list : {&cache_.window, &cache_.state})
      for (auto& t : *list) kernels::reorder_rows_(t, rows, t.size(2));
  }

  at::Device device() const override { return model_.text().device(); }

  // Runs the prompt into the cache one position at a time; returns the last position's logits.
  at::Tensor prompt_token_by_token() {
    cache_ = HybridCache{};
    const std::int64_t rows = columns_.rows();
    at::Tensor logits;
    for (std::int64_t i = 0; i < columns_.prompt(); ++i)
      logits = model_.text().forward(prompt_embeddings_.narrow(1, i, 1).expand({rows, 1, -1}).clone(at::MemoryFormat::Contiguous),
                                     columns_.prompt_positions().narrow(1, i, 1).unsqueeze(1).expand({3, rows, 1}).contiguous()
                                         .to(model_.text().device()),
                                     &cache_, false);
    return logits;
  }

  const HybridCache& cache() const { return cache_; }

 private:
  at::Tensor step() override {
    const Qwen3_5Text& text = model_.text();
    const at::Device dev = text.device();
    at::Tensor x = text.embed(columns_.ids(columns_.columns() - 1, 1, dev));
    at::Tensor positions = at::full({3, columns_.rows(), 1}, columns_.last_position(), at::kLong).to(dev);
    return text.forward(x, positions, &cache_, false);
  }

  at::Tensor forward_all(HybridCache* cache, bool all_positions) override {
    if (cache) *cache = HybridCache{};
    const Qwen3_5Text& text = model_.text();
    const at::Device dev = text.device();
    const std::int64_t prompt = columns_.prompt(), columns = columns_.columns();
    // A fresh tensor: the layers update it in place.
    at::Tensor x = prompt_embeddings_.expand({columns_.rows(), prompt, -1}).clone(at::MemoryFormat::Contiguous);
    if (columns > prompt) x = at::cat({x, text.embed(columns_.ids(prompt, columns - prompt, dev))}, 1);
    return text.forward(x, columns_.positions(dev), cache, all_positions);
  }

  const Qwen3_5& model_;
  at::Tensor prompt_embeddings_;  // [1, prompt, hidden], on the device
};

std::unique_ptr<DecodeSession> Qwen3_5::session(const VisionInputs& inputs, std::int64_t rows,
                                                std::int64_t max_new_tokens, bool use_cache) const {
  return std::make_unique<Qwen3_5Session>(*this, inputs, rows, max_new_tokens, use_cache);
}

at::Tensor Qwen3_5::full_logits(const VisionInputs& inputs) const {
  return session_full_logits<Qwen3_5Session>(*this, inputs);
}

std::vector<float> values_of(const at::Tensor& t) {
  at::Tensor all = t.to(at::kCPU, at::kFloat).contiguous();
  return {all.data_ptr<float>(), all.data_ptr<float>() + all.numel()};
}

}  // namespace

std::shared_ptr<const VisionCore> make_qwen3_5(const ModelConfig& config, const WeightSet& weights,
                                               const LoadOptions& options, LoadingReport& report) {
  const Qwen3_5Config c = Qwen3_5Config::from(config);
  c.check_weights(config, weights);
  return guarded([&] { return std::make_shared<const Qwen3_5>(c, weights, options, report); });
}

Qwen3_5States qwen3_5_states(const fs::path& folder, const VisionInputs& inputs, bool token_by_token) {
  const ModelConfig config = ModelConfig::load(folder);
  const WeightSet weights = WeightSet::open_folder(folder);
  LoadingReport report;
  c10::InferenceMode guard;
  return guarded([&] {
    const auto model = std::static_pointer_cast<const Qwen3_5>(make_qwen3_5(config, weights, {}, report));
    Qwen3_5Session session(*model, inputs, 1, 0, true);
    Qwen3_5States out;
    out.last_logits = values_of(token_by_token ? session.prompt_token_by_token() : session.first());
    for (const auto& t : session.cache().window) out.conv.push_back(values_of(t));
    for (const auto& t : session.cache().state) out.recurrent.push_back(values_of(t));
    return out;
  });
}

}  // namespace rovuqx::transformers::detail
