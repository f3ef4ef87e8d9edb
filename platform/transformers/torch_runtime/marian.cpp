// Marian encoder-decoder translation model: sinusoidal positions, scaled embeddings, post-norm
// layers, cross-attention, and the final logits bias.
//
// The decoder's cross-attention keys and values are computed once per source. Decoder rows come
// in groups (the beams of one source) that share them: the group's queries are stacked as extra
// query rows, so the encoder output is never copied per beam and beam reordering, which stays
// inside a group, never touches it.
#include <algorithm>
#include <cmath>

#include "platform/transformers/torch_runtime/kernels_internal.h"
#include "platform/transformers/torch_runtime/torch_internal.h"

namespace rovuqx::transformers::detail {

namespace {

// One layer normalisation's parameters, each [d_model]; norm() applies them with a fixed epsilon.
struct Norm {
  at::Tensor weight;
  at::Tensor bias;
};

// Post-norm layer: each sublayer's output is added to its input and the sum is normalised. qkv is
// three projections stacked by merge(), so its output is 3 * d_model wide and encode_rows() cuts
// it at 0, d and 2d.
struct EncoderLayer {
  Linear qkv;
  Linear out;
  Norm self_norm;
  Linear fc1;
  Linear fc2;
  Norm final_norm;
};

struct DecoderLayer {
  Linear self_qkv;
  Linear self_out;
  Norm self_norm;
  Linear cross_q;
  // Keys in the first d outputs, values in the next d. Applied to the encoder output in encode();
  // decode() applies only cross_q and reads the stored result.
  Linear cross_kv;
  Linear cross_out;
  Norm cross_norm;
  Linear fc1;
  Linear fc2;
  Norm final_norm;
};

// What one generation keeps: the encoder's keys and values per decoder layer and the decoder's
// own cache.
struct MarianState {
  // Number of sources. Decoder rows number batch * group, and row b * group + j is beam j of
  // source b; decode(), reorder() and keep_items() rely on that order.
  std::int64_t batch = 0;
  std::int64_t group = 1;
  std::vector<at::Tensor> cross_k;  // [batch, heads, source, head_dim]
  std::vector<at::Tensor> cross_v;
  at::Tensor source_bias;           // [batch, 1, 1, source] float32: 0 or masked
  std::vector<at::Tensor> self_k;   // [rows, heads, capacity, head_dim]
  std::vector<at::Tensor> self_v;
  // Decoder positions already held in self_k and self_v. It is also the position of the next token
  // to be decoded, and may be smaller than the caches' capacity.
  std::int64_t length = 0;
  at::Tensor logits;  // [rows, vocab] float32, reused by every step: a fresh one would be paged in anew
};

class Marian final : public Seq2SeqCore {
 public:
  Marian(const MarianConfig& c, const WeightSet& weights, const LoadOptions& options, LoadingReport& report);

  std::unique_ptr<DecodeSession> session(const TokenRows& sources, std::int64_t group, std::int64_t decoder_start,
                                         std::int64_t max_new_tokens, bool use_cache) const override;
  at::Tensor full_logits(const std::vector<std::int64_t>& source,
                         const std::vector<std::int64_t>& decoder_ids) const override;
  std::int64_t vocab_size() const override { return c_.decoder_vocab_size; }

  void encode(MarianState& state, const TokenRows& sources) const;
  // The encoder's output [rows, width, d_model] for `ids` [rows, width] under `bias` [rows, 1, 1, width].
  at::Tensor encode_rows(const at::Tensor& ids, const at::Tensor& bias) const;
  // Runs the decoder over `ids` [rows, L] (positions state.length ...); with `cache`, appends to
  // the state's self-attention cache. Logits of the last position, float32 [rows, vocab], or of
  // every position [rows, L, vocab] with `all_positions`.
  at::Tensor decode(MarianState& state, const at::Tensor& ids, bool cache, bool all_positions = false) const;
  at::Device device() const { return device_; }

 private:
  at::Tensor act(const at::Tensor& x) const;
  at::Tensor split_heads(const at::Tensor& x, std::int64_t heads) const;  // [n, L, D] -> [n, H, L, d]
  at::Tensor merge_heads(const at::Tensor& x) const;                       // [n, H, L, d] -> [n, L, D]
  at::Tensor norm(const Norm& n, const at::Tensor& x) const { return layer_norm(x, n.weight, n.bias, 1e-5); }

  MarianConfig c_;
  at::Device device_;
  at::ScalarType weight_dtype_;
  // May differ from weight_dtype_, which the weight matrices are loaded in. Attention scores are
  // brought to float32 for the softmax whatever this is.
  at::ScalarType dtype_;  // activations, biases, norms and caches
  double embed_scale_;
  at::Tensor encoder_embed_;
  at::Tensor decoder_embed_;
  at::Tensor positions_;  // [max_positions, d_model], model dtype
  std::vector<EncoderLayer> encoder_;
  std::vector<DecoderLayer> decoder_;
  Linear lm_head_;
  at::Tensor logits_bias_;  // [vocab]
};

Linear take_linear(WeightLoader& w, const std::string& prefix, std::int64_t out, std::int64_t in) {
  Linear l;
  l.weight = w.take(prefix + ".weight", {out, in});
  l.bias = w.take(prefix + ".bias", {out});
  return l;
}

// Concatenates projections along their outputs (weights and biases) into one product.
Linear merge(const std::vector<Linear>& parts) {
  Linear l;
  std::vector<at::Tensor> weights, biases;
  for (const auto& p : parts) {
    // A part that lacks a weight or a bias yields an empty Linear, because at::cat cannot join
    // undefined tensors. The constructor still goes on to the other layers and to finish().
    if (!p.weight.defined() || !p.bias.defined()) return l;
    weights.push_back(p.weight);
    biases.push_back(p.bias);
  }
  // Weights are [out, in], so joining along dimension 0 stacks outputs: three [d, d] matrices
  // become [3d, d], and one product gives the same numbers as three separate ones.
  l.weight = at::cat(weights, 0);
  l.bias = at::cat(biases, 0);
  pack_for_backend(l);
  return l;
}

Norm take_norm(WeightLoader& w, const std::string& prefix, std::int64_t d) {
  return Norm{w.take(prefix + ".weight", {d}), w.take(prefix + ".bias", {d})};
}

// The fixed table: sines in the first half of the features, cosines in the second.
at::Tensor sinusoids(std::int64_t positions, std::int64_t dim) {
  at::Tensor table = at::empty({positions, dim}, at::kDouble);
  auto a = table.accessor<double, 2>();
  // Column where the cosines start. An odd dim has one more sine than cosines: dim 5 gives 3, with
  // sines in columns 0 to 2 and cosines in 3 and 4; dim 4 gives 2.
  const std::int64_t sentinel = dim % 2 == 0 ? dim / 2 : dim / 2 + 1;
  for (std::int64_t pos = 0; pos < positions; ++pos) {
    for (std::int64_t j = 0; j < dim; ++j) {
      // j / 2 is an integer division, so the sine and cosine of a pair share one angle. With dim
      // 4, j = 2 and j = 3 both use pos / 10000^(2 * 1 / 4) = pos / 100.
      const double angle = static_cast<double>(pos) / std::pow(10000.0, 2.0 * static_cast<double>(j / 2) / dim);
      if (j % 2 == 0)
        a[pos][j / 2] = std::sin(angle);
      else
        a[pos][sentinel + j / 2] = std::cos(angle);
    }
  }
  return table.to(at::kFloat);
}

// Loads in a fixed order: all weights are taken, finish() closes the loading, and only then are
// the small tensors converted. device_ is declared before the two dtypes because their
// initialisers read it.
Marian::Marian(const MarianConfig& c, const WeightSet& weights, const LoadOptions& options, LoadingReport& report)
    : c_(c),
      device_(device_for(options)),
      weight_dtype_(scalar_type(options, device_)),
      dtype_(activation_type(options, device_)) {
  WeightLoader w(weights, weight_dtype_, device_);
  const std::int64_t d = c.d_model;
  // Applied to token embeddings before the positions are added, in the encoder and the decoder
  // alike; d_model 512 gives about 22.6. The output projection does not use it, even when it
  // shares the embedding matrix.
  embed_scale_ = c.scale_embedding ? std::sqrt(static_cast<double>(d)) : 1.0;

  // Tied embeddings may be stored under any of their names; copies must match in shape.
  if (c.share_encoder_decoder_embeddings) {
    std::vector<std::string> names = {"model.shared.weight", "model.encoder.embed_tokens.weight",
                                      "model.decoder.embed_tokens.weight"};
    if (c.tie_word_embeddings) names.push_back("lm_head.weight");
    encoder_embed_ = w.take_any(names, {c.vocab_size, d});
    for (const auto& name : names) w.accept(name, {c.vocab_size, d});
    // A tensor handle, not a copy: both embeddings then share one storage.
    decoder_embed_ = encoder_embed_;
  } else {
    encoder_embed_ = w.take_any({"model.encoder.embed_tokens.weight", "model.shared.weight"}, {c.vocab_size, d});
    w.accept("model.shared.weight", {c.vocab_size, d});
    decoder_embed_ = w.take("model.decoder.embed_tokens.weight", {c.decoder_vocab_size, d});
    if (c.tie_word_embeddings) w.accept("lm_head.weight", {c.decoder_vocab_size, d});
  }
  lm_head_.weight = c.tie_word_embeddings ? decoder_embed_ : w.take("lm_head.weight", {c.decoder_vocab_size, d});
  // The values stored for positions are not used; positions_ is computed by sinusoids() below.
  w.accept("model.encoder.embed_positions.weight", {c.max_position_embeddings, d});
  w.accept("model.decoder.embed_positions.weight", {c.max_position_embeddings, d});
  at::Tensor bias = w.take("final_logits_bias", {1, c.decoder_vocab_size});
  // Flattened from [1, vocab] so that it broadcasts over [rows, vocab] as well as [rows, L,
  // vocab]. It stays undefined if the tensor was not loaded, and decode() then leaves the bias
  // out.
  if (bias.defined()) logits_bias_ = bias.view({c.decoder_vocab_size});

  for (std::int64_t i = 0; i < c.encoder_layers; ++i) {
    const std::string p = "model.encoder.layers." + std::to_string(i) + ".";
    EncoderLayer layer;
    layer.qkv = merge({take_linear(w, p + "self_attn.q_proj", d, d), take_linear(w, p + "self_attn.k_proj", d, d),
                       take_linear(w, p + "self_attn.v_proj", d, d)});
    layer.out = take_linear(w, p + "self_attn.out_proj", d, d);
    layer.self_norm = take_norm(w, p + "self_attn_layer_norm", d);
    layer.fc1 = take_linear(w, p + "fc1", c.encoder_ffn_dim, d);
    layer.fc2 = take_linear(w, p + "fc2", d, c.encoder_ffn_dim);
    layer.final_norm = take_norm(w, p + "final_layer_norm", d);
    // qkv is absent from this list because merge() has already packed it; the same holds for
    // self_qkv and cross_kv in the decoder.
    for (Linear* l : {&layer.out, &layer.fc1, &layer.fc2}) pack_for_backend(*l);
    encoder_.push_back(std::move(layer));
  }
  for (std::int64_t i = 0; i < c.decoder_layers; ++i) {
    const std::string p = "model.decoder.layers." + std::to_string(i) + ".";
    DecoderLayer layer;
    layer.self_qkv = merge({take_linear(w, p + "self_attn.q_proj", d, d), take_linear(w, p + "self_attn.k_proj", d, d),
                            take_linear(w, p + "self_attn.v_proj", d, d)});
    layer.self_out = take_linear(w, p + "self_attn.out_proj", d, d);
    layer.self_norm = take_norm(w, p + "self_attn_layer_norm", d);
    layer.cross_q = take_linear(w, p + "encoder_attn.q_proj", d, d);
    layer.cross_kv = merge({take_linear(w, p + "encoder_attn.k_proj", d, d), take_linear(w, p + "encoder_attn.v_proj", d, d)});
    layer.cross_out = take_linear(w, p + "encoder_attn.out_proj", d, d);
    layer.cross_norm = take_norm(w, p + "encoder_attn_layer_norm", d);
    layer.fc1 = take_linear(w, p + "fc1", c.decoder_ffn_dim, d);
    layer.fc2 = take_linear(w, p + "fc2", d, c.decoder_ffn_dim);
    layer.final_norm = take_norm(w, p + "final_layer_norm", d);
    for (Linear* l : {&layer.self_out, &layer.cross_q, &layer.cross_out, &layer.fc1, &layer.fc2}) pack_for_backend(*l);
    decoder_.push_back(std::move(layer));
  }
  w.finish(report);
  pack_for_backend(lm_head_);
  // Beam search multiplies many rows by the output projection at every step; BLAS runs that
  // product faster with the matrix laid out [d_model, vocab].
  if (device_.is_cpu() && weight_dtype_ == at::kFloat && !lm_head_.packed.defined())
    lm_head_.transposed = lm_head_.weight.t().contiguous();
  positions_ = sinusoids(c.max_position_embeddings, d).to(device_, dtype_);
  // Biases and norms are small: keep them in the activations' dtype.
  auto small = [&](at::Tensor& t) {
    // The reference lets this replace the layer's own tensor. Undefined ones are skipped, since
    // converting them would throw.
    if (t.defined()) t = t.to(dtype_);
  };
  for (auto& layer : encoder_) {
    for (Linear* l : {&layer.qkv, &layer.out, &layer.fc1, &layer.fc2}) small(l->bias);
    for (Norm* n : {&layer.self_norm, &layer.final_norm}) small(n->weight), small(n->bias);
  }
  for (auto& layer : decoder_) {
    for (Linear* l : {&layer.self_qkv, &layer.self_out, &layer.cross_q, &layer.cross_kv, &layer.cross_out, &layer.fc1,
                      &layer.fc2})
      small(l->bias);
    for (Norm* n : {&layer.self_norm, &layer.cross_norm, &layer.final_norm}) small(n->weight), small(n->bias);
  }
  small(logits_bias_);
}

at::Tensor Marian::act(const at::Tensor& x) const {
  if (c_.activation_function == "gelu") return at::gelu(x);
  if (c_.activation_function == "relu") return at::relu(x);
  // Any name other than the two above ends up here, so a further activation function needs its own
  // test before this line.
  return at::silu(x);
}

// The view needs dim to be a multiple of heads: [2, 5, 512] with 8 heads becomes [2, 8, 5, 64]. No
// data is copied, so the result is not contiguous in memory, and callers that need a plain layout
// must ask for it.
at::Tensor Marian::split_heads(const at::Tensor& x, std::int64_t heads) const {
  const std::int64_t n = x.size(0), len = x.size(1), dim = x.size(2) / heads;
  return x.view({n, len, heads, dim}).transpose(1, 2);
}

at::Tensor Marian::merge_heads(const at::Tensor& x) const {
  const std::int64_t n = x.size(0), heads = x.size(1), len = x.size(2), dim = x.size(3);
  // reshape rather than view, because after the transpose a head's values no longer lie next to
  // those of its neighbour and joining them takes a copy.
  return x.transpose(1, 2).reshape({n, len, heads * dim});
}

namespace {

// Scaled dot-product attention without the scaling: callers must pass queries already multiplied
// by 1 / sqrt(head_dim). The bias is added to the scores, so 0 leaves a column visible and kMasked
// pushes its probability to zero; an undefined bias means that every column is visible.
at::Tensor attend(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v, const at::Tensor& bias,
                  at::ScalarType dtype) {
  at::Tensor scores = at::matmul(q, k.transpose(-1, -2));
  // The bias and the softmax work in float32 even when the products are in a narrower type; the
  // probabilities go back to dtype for the product with v.
  if (scores.scalar_type() != at::kFloat) scores = scores.to(at::kFloat);
  if (bias.defined()) scores = scores + bias;
  at::Tensor probs = at::softmax(scores, -1);
  if (probs.scalar_type() != dtype) probs = probs.to(dtype);
  return at::matmul(probs, v);
}

// The rows of `sources` in groups of similar length, shortest first, each group in the order
// of the rows: the partition of the rows sorted by length that costs the fewest encoded positions,
// every group counted as kGroupCost positions more for its own pass through the layers.
std::vector<std::vector<std::int64_t>> length_groups(const TokenRows& sources) {
  constexpr std::int64_t kGroupCost = 32;
  const std::size_t n = sources.size();
  std::vector<std::int64_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::int64_t>(i);
  const auto length = [&](std::int64_t r) {
    return static_cast<std::int64_t>(sources[static_cast<std::size_t>(r)].size());
  };
  // Once sorted, the last row of any consecutive run is its longest, so the cost of a run can be
  // read from that row alone.
  std::stable_sort(order.begin(), order.end(), [&](std::int64_t a, std::int64_t b) { return length(a) < length(b); });
  // best[j]: the cost of the first j sorted rows; cut[j]: where their last group starts.
  std::vector<std::int64_t> best(n + 1, 0);
  std::vector<std::size_t> cut(n + 1, 0);
  for (std::size_t j = 1; j <= n; ++j) {
    // -1 marks that no split has been tried yet; real costs are never negative.
    best[j] = -1;
    for (std::size_t i = 0; i < j; ++i) {
      // Cost of ending with rows i to j - 1 as one group. For lengths 5, 6 and 40, best[1] = 37
      // and best[2] = min(2 * 6 + 32, 37 + 6 + 32) = 44. For j = 3 the choices are 152, 149 and 44
      // + 40 + 32 = 116, so the groups are {5, 6} and {40}.
      const std::int64_t cost = best[i] + static_cast<std::int64_t>(j - i) * length(order[j - 1]) + kGroupCost;
      // The strict comparison keeps the smallest i on a tie, which means fewer groups: lengths 10
      // and 42 cost 116 either way and stay together.
      if (best[j] < 0 || cost < best[j]) best[j] = cost, cut[j] = i;
    }
  }
  std::vector<std::vector<std::int64_t>> groups;
  // Follows the cuts back from the end. cut[j] is below j, so the loop ends, and the groups come
  // out longest first, which the reverse below undoes.
  for (std::size_t j = n; j > 0; j = cut[j]) {
    std::vector<std::int64_t> rows(order.begin() + static_cast<std::ptrdiff_t>(cut[j]),
                                   order.begin() + static_cast<std::ptrdiff_t>(j));
    std::sort(rows.begin(), rows.end());
    groups.push_back(std::move(rows));
  }
  std::reverse(groups.begin(), groups.end());
  return groups;
}

}  // namespace

// Fills the state with everything decode() needs from the sources. All checks on lengths and ids
// come before the first encoder pass, and must, as the position table and the embedding have no
// rows beyond those limits.
void Marian::encode(MarianState& state, const TokenRows& sources) const {
  const std::int64_t batch = static_cast<std::int64_t>(sources.size());
  std::int64_t width = 0;
  for (const auto& s : sources) {
    if (s.empty()) throw ValueError("翻译输入不能为空（至少需要结束词元）");
    width = std::max<std::int64_t>(width, static_cast<std::int64_t>(s.size()));
  }
  if (width > c_.max_position_embeddings)
    throw ValueError("输入长度 " + std::to_string(width) + " 超过模型的位置上限 " +
                     std::to_string(c_.max_position_embeddings));
  // Padding goes on the right, so token j sits at position j whatever width its row is padded to.
  // Both tables are filled through accessors, which need CPU memory, and are moved to the device
  // afterwards.
  at::Tensor ids = at::full({batch, width}, c_.pad_token_id, at::kLong);
  at::Tensor bias = at::zeros({batch, width}, at::kFloat);
  auto a = ids.accessor<std::int64_t, 2>();
  auto b = bias.accessor<float, 2>();
  for (std::int64_t r = 0; r < batch; ++r) {
    const auto& s = sources[static_cast<std::size_t>(r)];
    for (std::int64_t j = 0; j < width; ++j) {
      if (j < static_cast<std::int64_t>(s.size())) {
        const auto id = s[static_cast<std::size_t>(j)];
        if (id < 0 || id >= c_.vocab_size) throw ValueError("输入中的词元 id " + std::to_string(id) + " 超出词表范围");
        a[r][j] = id;
      } else {
        b[r][j] = static_cast<float>(kMasked);
      }
    }
  }
  // The two dimensions of size 1 broadcast over heads and query rows, so one bias per source
  // serves all beams and decoder positions.
  state.source_bias = bias.to(device_).view({batch, 1, 1, width});
  state.batch = batch;

  // Sources of very different lengths are encoded in groups of similar length, each at its own
  // width: a short source padded to the longest would cost as much as the longest. A row's
  // positions past its group's width stay zero in the cross-attention caches and masked.
  const std::int64_t d = c_.d_model, dh = c_.decoder_attention_heads;
  state.cross_k.assign(decoder_.size(), at::Tensor());
  state.cross_v.assign(decoder_.size(), at::Tensor());
  const std::vector<std::vector<std::int64_t>> groups = length_groups(sources);
  // A single group holds every row at full width, so ids and source_bias can be used as they are
  // and the caches need no scattering.
  const bool whole = groups.size() == 1;
  for (const std::vector<std::int64_t>& rows : groups) {
    std::int64_t own = 0;
    for (std::int64_t r : rows)
      own = std::max<std::int64_t>(own, static_cast<std::int64_t>(sources[static_cast<std::size_t>(r)].size()));
    // Two copies of the index: ids and bias are selected on the CPU, while the caches are written
    // on the model's device.
    const at::Tensor index = at::tensor(rows, at::kLong);
    const at::Tensor at_rows = index.to(device_);
    at::Tensor x = encode_rows((whole ? ids : ids.index_select(0, index).narrow(1, 0, own)).to(device_),
                               whole ? state.source_bias
                                     : bias.index_select(0, index).narrow(1, 0, own).to(device_).view({-1, 1, 1, own}));
    for (std::size_t i = 0; i < decoder_.size(); ++i) {
      at::Tensor kv = decoder_[i].cross_kv(x);
      at::Tensor k = split_heads(kv.narrow(-1, 0, d), dh);
      at::Tensor v = split_heads(kv.narrow(-1, d, d), dh);
      if (whole) {
        // split_heads() returns a transposed view that also keeps the whole kv tensor alive; this
        // gives the cache a plain layout of its own, which every decode step reads.
        state.cross_k[i] = k.contiguous();
        state.cross_v[i] = v.contiguous();
        continue;
      }
      if (!state.cross_k[i].defined()) {
        // Zeros rather than uninitialised memory: a stray NaN in a padded column would survive the
        // added mask and spoil the row. With lengths 5, 6 and 40, rows 0 and 1 fill columns 0 to 5
        // and keep zeros in 6 to 39.
        state.cross_k[i] = at::zeros({batch, dh, width, d / dh}, x.options());
        state.cross_v[i] = at::zeros({batch, dh, width, d / dh}, x.options());
      }
      // narrow() is a view, so the copy lands in the cache itself; at_rows sends the group's
      // results back to the rows of their sources.
      state.cross_k[i].narrow(2, 0, own).index_copy_(0, at_rows, k);
      state.cross_v[i].narrow(2, 0, own).index_copy_(0, at_rows, v);
    }
  }
}

at::Tensor Marian::encode_rows(const at::Tensor& ids, const at::Tensor& bias) const {
  const std::int64_t heads = c_.encoder_attention_heads, d = c_.d_model;
  // Multiplying the queries by this equals dividing the scores by sqrt(head_dim): 512 / 8 = 64 per
  // head gives 1 / 8.
  const double scaling = 1.0 / std::sqrt(static_cast<double>(d / heads));
  at::Tensor x = at::embedding(encoder_embed_, ids).to(dtype_) * embed_scale_ + positions_.narrow(0, 0, ids.size(1));
  for (const auto& layer : encoder_) {
    at::Tensor qkv = layer.qkv(x);
    at::Tensor q = split_heads(qkv.narrow(-1, 0, d) * scaling, heads);
    at::Tensor k = split_heads(qkv.narrow(-1, d, d), heads);
    at::Tensor v = split_heads(qkv.narrow(-1, 2 * d, d), heads);
    at::Tensor h = layer.out(merge_heads(attend(q, k, v, bias, dtype_)));
    // The residual is added before the normalisation. Swapping the two would give a pre-norm
    // layer, which these weights do not fit.
    x = norm(layer.self_norm, x + h);
    h = layer.fc2(act(layer.fc1(x)));
    x = norm(layer.final_norm, x + h);
  }
  return x;
}

at::Tensor Marian::decode(MarianState& state, const at::Tensor& ids, bool cache, bool all_positions) const {
  const std::int64_t rows = ids.size(0), len = ids.size(1);
  // Without the cache the ids must start at position 0, as nothing earlier is remembered. With it
  // they continue after the stored columns, so the caller passes only the new ones.
  const std::int64_t start = cache ? state.length : 0;
  const std::int64_t total = start + len;
  if (total > c_.max_position_embeddings)
    throw ValueError("译文长度超过模型的位置上限 " + std::to_string(c_.max_position_embeddings));
  const std::int64_t heads = c_.decoder_attention_heads, d = c_.d_model, dim = d / heads;
  const std::int64_t batch = state.batch, group = state.group;
  const double scaling = 1.0 / std::sqrt(static_cast<double>(dim));
  auto options = at::TensorOptions().dtype(dtype_).device(device_);

  if (cache) {
    const std::int64_t capacity = state.self_k.empty() ? 0 : state.self_k.front().size(2);
    if (total > capacity) {
      // Doubling keeps regrowth rare: capacity starts at 16 or more, and the 17th position raises
      // it to 32.
      const std::int64_t grown = std::max<std::int64_t>({total, capacity * 2, 16});
      state.self_k.resize(decoder_.size());
      state.self_v.resize(decoder_.size());
      for (std::size_t i = 0; i < decoder_.size(); ++i)
        for (auto* t : {&state.self_k[i], &state.self_v[i]}) {
          at::Tensor bigger = at::empty({rows, heads, grown, dim}, options);
          // Only the filled columns are carried over; the rest stay uninitialised, so nothing may
          // read the caches beyond the current total.
          if (t->defined() && state.length > 0) bigger.narrow(2, 0, state.length).copy_(t->narrow(2, 0, state.length));
          *t = bigger;
        }
    }
  }

  at::Tensor x = at::embedding(decoder_embed_, ids).to(dtype_) * embed_scale_ + positions_.narrow(0, start, len);
  at::Tensor causal;
  // A single new position may see every column up to its own, so it needs no mask.
  if (len > 1) {
    // Column numbers are compared with each new row's own position. With start 3 and len 2, total
    // is 5: the row for position 3 has column 4 masked, and the row for position 4 has nothing
    // masked.
    at::Tensor cols = at::arange(total, at::TensorOptions().dtype(at::kLong).device(device_));
    at::Tensor own = at::arange(start, total, at::TensorOptions().dtype(at::kLong).device(device_));
    causal = at::zeros({len, total}, at::TensorOptions().dtype(at::kFloat).device(device_))
                 .masked_fill_(cols.unsqueeze(0).gt(own.unsqueeze(1)), kMasked);
  }
  // One new position per row, float32 on the CPU: the decode step, through the kernels.
  const bool step = cache && len == 1 && device_.is_cpu() && dtype_ == at::kFloat;
  // The padded width shared by all sources, not the length of any one; source_bias hides the
  // difference.
  const std::int64_t source = state.cross_k.empty() ? 0 : state.cross_k.front().size(2);
  for (std::size_t i = 0; i < decoder_.size(); ++i) {
    const DecoderLayer& layer = decoder_[i];
    at::Tensor qkv = layer.self_qkv(x);
    at::Tensor q = split_heads(qkv.narrow(-1, 0, d) * scaling, heads);
    at::Tensor k = split_heads(qkv.narrow(-1, d, d), heads);
    at::Tensor v = split_heads(qkv.narrow(-1, 2 * d, d), heads);
    if (cache) {
      // Every layer writes at the same start, which is why state.length moves on only after the
      // loop. The views taken next cover old and new columns together.
      state.self_k[i].narrow(2, start, len).copy_(k);
      state.self_v[i].narrow(2, start, len).copy_(v);
      k = state.self_k[i].narrow(2, 0, total);
      v = state.self_v[i].narrow(2, 0, total);
    }
    // The kernel gets the caches at full capacity, with total as the number of columns in use. It
    // needs no causal bias, since there is only the newest position.
    at::Tensor h = step ? kernels::attend_one(q.contiguous(), state.self_k[i], state.self_v[i], total, {})
                              .view({rows, 1, d})
                        : merge_heads(attend(q, k, v, causal, dtype_));
    x = norm(layer.self_norm, x + layer.self_out(h));

    // Cross-attention: the group's rows become query rows of their source.
    at::Tensor cq = layer.cross_q(x) * scaling;  // [rows, len, d]
    // With 2 sources, 4 beams, 8 heads and one position, [8, 1, 512] becomes [2, 8, 4, 64]: four
    // query rows per source against one set of keys. This is right only while rows of a source are
    // adjacent and every source has exactly group rows.
    cq = cq.view({batch, group, len, heads, dim}).permute({0, 3, 1, 2, 4}).reshape({batch, heads, group * len, dim});
    at::Tensor co;
    if (step) {
      co = kernels::attend_one(cq.contiguous(), state.cross_k[i], state.cross_v[i], source,
                               state.source_bias.view({batch, source}))
               .view({batch, heads, group, dim});
    } else {
      co = attend(cq, state.cross_k[i], state.cross_v[i], state.source_bias, dtype_)  // [batch, H, g*len, dim]
               .view({batch, heads, group, len, dim});
    }
    // Undoes the regrouping: heads move next to their dim and are joined, and batch and group fold
    // back into rows in the order they came from.
    co = (step ? co.permute({0, 2, 1, 3}) : co.permute({0, 2, 3, 1, 4})).reshape({rows, len, d});
    x = norm(layer.cross_norm, x + layer.cross_out(co));

    h = layer.fc2(act(layer.fc1(x)));
    x = norm(layer.final_norm, x + h);
  }
  if (cache) state.length = total;
  if (all_positions) {
    at::Tensor logits = lm_head_(x);
    if (logits_bias_.defined()) logits = logits + logits_bias_;
    return logits.scalar_type() == at::kFloat ? logits : logits.to(at::kFloat);
  }
  // Generation needs only the newest position, so the large vocabulary product is done for one
  // position per row.
  at::Tensor last = x.narrow(1, len - 1, 1).reshape({rows, d});
  if (rows > 1 && dtype_ == at::kFloat && lm_head_.weight.scalar_type() == at::kFloat && !lm_head_.packed.defined()) {
    // Rows only become fewer within a generation (sources that ended leave it): the buffer's
    // first rows serve.
    if (!state.logits.defined() || state.logits.size(0) < rows)
      state.logits = at::empty({rows, c_.decoder_vocab_size}, at::TensorOptions().dtype(at::kFloat).device(device_));
    // The returned tensor is a view of the shared buffer, so the next call on this state
    // overwrites it; a caller must finish with the logits, or copy them, before decoding again.
    at::Tensor out = state.logits.narrow(0, 0, rows);
    // Both forms are [d_model, vocab]: the rearranged copy when the constructor made one,
    // otherwise a transposed view.
    const at::Tensor& w = lm_head_.transposed.defined() ? lm_head_.transposed : lm_head_.weight.t();
    // addmm adds the bias within the product itself, broadcast over the rows, so no second [rows,
    // vocab] tensor is allocated.
    if (logits_bias_.defined())
      at::addmm_out(out, logits_bias_, last, w);
    else
      at::mm_out(out, last, w);
    return out;
  }
  at::Tensor logits = lm_head_(last);
  if (logits_bias_.defined()) logits = logits + logits_bias_;
  return logits.scalar_type() == at::kFloat ? logits : logits.to(at::kFloat);
}

// One generation over a fixed set of sources. first() decodes the start token; each next() appends
// one token per row and decodes again, with reorder() or keep_items() in between to rearrange or
// drop rows. The ids are kept in full, so the same code runs with and without the cache.
class MarianSession final : public DecodeSession {
 public:
  MarianSession(const Marian& model, const TokenRows& sources, std::int64_t group, std::int64_t start,
                std::int64_t max_new_tokens, bool use_cache)
      : model_(model), use_cache_(use_cache) {
    if (sources.empty()) throw ValueError("翻译需要至少一个输入");
    if (start < 0 || start >= model.vocab_size()) throw ValueError("解码起始词元 id 超出词表范围");
    model.encode(state_, sources);
    // encode() sets batch but not group, and decode() needs both to match the number of id rows.
    state_.group = group;
    const std::int64_t rows = state_.batch * group;
    // Every column is filled with the start token, but only the first counts; columns_ marks how
    // many are valid, and next() overwrites the others one at a time.
    ids_ = at::full({rows, 1 + max_new_tokens}, start, at::kLong);
    columns_ = 1;
  }

  at::Tensor first() override { return run(); }

  at::Tensor next(const at::Tensor& tokens) override {
    // Doubles the width when the caller goes past max_new_tokens; the added columns are written
    // before they are read.
    if (columns_ >= ids_.size(1)) ids_ = at::cat({ids_, at::zeros({ids_.size(0), ids_.size(1)}, at::kLong)}, 1);
    ids_.select(1, columns_).copy_(tokens.to(at::kCPU));
    ++columns_;
    return run();
  }

  // Row i takes over the history of row rows[i]. The cross-attention caches stay put, so rows[i]
  // must belong to the same source as i. Without the cache the two lists are empty and only the
  // ids move.
  void reorder(const std::vector<std::int64_t>& rows) override {
    ids_ = ids_.index_select(0, at::tensor(rows, at::kLong));
    for (auto* list : {&state_.self_k, &state_.self_v})
      for (auto& t : *list) kernels::reorder_rows_(t, rows, state_.length);
  }

  bool keep_items(const std::vector<std::int64_t>& items, std::int64_t group) override {
    // A different group size is refused before anything changes, so the session remains usable as
    // it was.
    if (group != state_.group) return false;
    std::vector<std::int64_t> rows;
    // Expands sources to their decoder rows: with group 3, items 0 and 2 give rows 0, 1, 2, 6, 7
    // and 8.
    for (std::int64_t b : items)
      for (std::int64_t j = 0; j < group; ++j) rows.push_back(b * group + j);
    const at::Tensor item_index = at::tensor(items, at::kLong).to(model_.device());
    const at::Tensor row_index = at::tensor(rows, at::kLong).to(model_.device());
    // Cross-attention tensors have one entry per source and use item_index; the self-attention
    // caches and the ids have one per beam and use row_index. Mixing them up would pair beams with
    // the wrong source.
    for (auto* list : {&state_.cross_k, &state_.cross_v})
      for (auto& t : *list) t = t.index_select(0, item_index);
    state_.source_bias = state_.source_bias.index_select(0, item_index);
    for (auto* list : {&state_.self_k, &state_.self_v})
      for (auto& t : *list) t = t.index_select(0, row_index);
    ids_ = ids_.index_select(0, at::tensor(rows, at::kLong));
    state_.batch = static_cast<std::int64_t>(items.size());
    return true;
  }

  at::Device device() const override { return model_.device(); }

 private:
  at::Tensor run() {
    if (!use_cache_) {
      state_.length = 0;
      return model_.decode(state_, ids_.narrow(1, 0, columns_).to(model_.device()), false);
    }
    // Feeds the columns that the cache does not hold yet: column 0 on the first call, then the
    // single one added by next().
    const std::int64_t from = state_.length;
    return model_.decode(state_, ids_.narrow(1, from, columns_ - from).to(model_.device()), true);
  }

  // Held by reference, so the model must outlive the session.
  const Marian& model_;
  bool use_cache_;
  MarianState state_;
  at::Tensor ids_;  // [rows, capacity] decoder ids, CPU
  std::int64_t columns_ = 0;
};

// Scores a given decoder sequence in one pass, without the cache and with the causal mask. The
// state's default group of 1 fits the single row, and dropping that row leaves [L, vocab].
at::Tensor Marian::full_logits(const std::vector<std::int64_t>& source,
                               const std::vector<std::int64_t>& decoder_ids) const {
  if (decoder_ids.empty()) throw ValueError("需要至少一个解码器词元");
  for (auto id : decoder_ids)
    if (id < 0 || id >= c_.decoder_vocab_size) throw ValueError("解码器词元 id " + std::to_string(id) + " 超出词表范围");
  MarianState state;
  encode(state, {source});
  at::Tensor ids = at::tensor(decoder_ids, at::kLong).unsqueeze(0).to(device_);
  return decode(state, ids, false, true).squeeze(0);
}

std::unique_ptr<DecodeSession> Marian::session(const TokenRows& sources, std::int64_t group, std::int64_t decoder_start,
                                               std::int64_t max_new_tokens, bool use_cache) const {
  return std::make_unique<MarianSession>(*this, sources, group, decoder_start, max_new_tokens, use_cache);
}

}  // namespace

std::shared_ptr<const Seq2SeqCore> make_marian(const ModelConfig& config, const WeightSet& weights,
                                               const LoadOptions& options, LoadingReport& report) {
  // The configuration is read and checked against the weights first, so a mismatch found there
  // stops the load before any tensor is taken.
  const MarianConfig c = MarianConfig::from(config);
  c.check_weights(config, weights);
  return guarded([&] { return std::make_shared<const Marian>(c, weights, options, report); });
}

}  // namespace rovuqx::transformers::detail
