// Plain-loop reference forward passes of Qwen3 and Marian, to check the runtime's logits against.
//
// They share no layer code with the runtime and use no tensor library: the weights the test wrote
// are read by name from the safetensors file into float vectors, and every product, norm, rotation
// and softmax is an explicit loop (sums in double), written from the models' published
// definitions. A Fault makes the reference commit a chosen mistake, so that a test can show the
// comparison would catch that mistake in the runtime.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "platform/safetensors/safetensors.h"

namespace rovuqx::transformers::testing::reference {

namespace fs = std::filesystem;

enum class Fault {
  None,
  // Qwen3: rotary pairs (2i, 2i + 1) instead of Hugging Face's rotate-half (i, i + dim / 2).
  // Marian: sines and cosines interleaved instead of Marian's sines-then-cosines halves.
  InterleavedHalves,
  // Marian: every attention q_proj applied transposed (they are square, so this loads).
  TransposedProjection,
};

// Row-major rows x cols.
struct Matrix {
  std::int64_t rows = 0;
  std::int64_t cols = 0;
  std::vector<float> v;

  Matrix() = default;
  Matrix(std::int64_t r, std::int64_t c) : rows(r), cols(c), v(static_cast<std::size_t>(r * c), 0.0f) {}
  float* row(std::int64_t r) { return v.data() + r * cols; }
  const float* row(std::int64_t r) const { return v.data() + r * cols; }
};

// The float32 tensors of one safetensors file, by name and exact shape.
class Tensors {
 public:
  explicit Tensors(const fs::path& file) : file_(SafetensorsFile::open(file)) {}

  std::vector<float> values(const std::string& name, const std::vector<std::int64_t>& shape) const {
    const TensorInfo* info = file_.find(name);
    if (!info) throw std::runtime_error("reference: no tensor " + name);
    if (info->dtype != DType::F32 || info->shape != shape)
      throw std::runtime_error("reference: " + name + " is " + shape_text(info->shape) + ", expected " +
                               shape_text(shape));
    const auto bytes = file_.bytes(*info);
    std::vector<float> out(bytes.size() / sizeof(float));
    std::memcpy(out.data(), bytes.data(), bytes.size());
    return out;
  }
  // A [out, in] weight as PyTorch's linear layers store it.
  Matrix matrix(const std::string& name, std::int64_t rows, std::int64_t cols) const {
    Matrix m;
    m.rows = rows;
    m.cols = cols;
    m.v = values(name, {rows, cols});
    return m;
  }

 private:
  SafetensorsFile file_;
};

inline Matrix transposed(const Matrix& m) {
  Matrix t(m.cols, m.rows);
  for (std::int64_t r = 0; r < m.rows; ++r)
    for (std::int64_t c = 0; c < m.cols; ++c) t.row(c)[r] = m.row(r)[c];
  return t;
}

// y[t][o] = sum_i x[t][i] * w[o][i] + bias[o], for w [out, in].
inline Matrix linear(const Matrix& x, const Matrix& w, const std::vector<float>& bias = {}) {
  if (x.cols != w.cols) throw std::runtime_error("reference: linear of mismatched sizes");
  Matrix y(x.rows, w.rows);
  for (std::int64_t t = 0; t < x.rows; ++t)
    for (std::int64_t o = 0; o < w.rows; ++o) {
      double sum = bias.empty() ? 0.0 : bias[static_cast<std::size_t>(o)];
      for (std::int64_t i = 0; i < x.cols; ++i) sum += static_cast<double>(x.row(t)[i]) * w.row(o)[i];
      y.row(t)[o] = static_cast<float>(sum);
    }
  return y;
}

inline void add(Matrix& x, const Matrix& y) {
  for (std::size_t i = 0; i < x.v.size(); ++i) x.v[i] += y.v[i];
}

inline float silu(float z) { return static_cast<float>(z / (1.0 + std::exp(-static_cast<double>(z)))); }

// x / sqrt(mean(x^2) + eps) * weight over each run of `width` values.
inline void rms_norm(float* x, std::int64_t width, const std::vector<float>& weight, double eps) {
  double squares = 0;
  for (std::int64_t i = 0; i < width; ++i) squares += static_cast<double>(x[i]) * x[i];
  const double inv = 1.0 / std::sqrt(squares / static_cast<double>(width) + eps);
  for (std::int64_t i = 0; i < width; ++i) x[i] = static_cast<float>(x[i] * inv * weight[static_cast<std::size_t>(i)]);
}

inline Matrix rms_norm(Matrix x, const std::vector<float>& weight, double eps) {
  for (std::int64_t t = 0; t < x.rows; ++t) rms_norm(x.row(t), x.cols, weight, eps);
  return x;
}

inline Matrix layer_norm(Matrix x, const std::vector<float>& weight, const std::vector<float>& bias,
                         double eps = 1e-5) {
  for (std::int64_t t = 0; t < x.rows; ++t) {
    float* r = x.row(t);
    double mean = 0, var = 0;
    for (std::int64_t i = 0; i < x.cols; ++i) mean += r[i];
    mean /= static_cast<double>(x.cols);
    for (std::int64_t i = 0; i < x.cols; ++i) var += (r[i] - mean) * (r[i] - mean);
    var /= static_cast<double>(x.cols);
    const double inv = 1.0 / std::sqrt(var + eps);
    for (std::int64_t i = 0; i < x.cols; ++i)
      r[i] = static_cast<float>((r[i] - mean) * inv * weight[static_cast<std::size_t>(i)] + bias[static_cast<std::size_t>(i)]);
  }
  return x;
}

// Softmax attention. q [Tq, heads * dim], k and v [Tk, kv_heads * dim]; query head h reads key
// head h / (heads / kv_heads). Causal: query t sees keys 0 .. t.
inline Matrix attend(const Matrix& q, const Matrix& k, const Matrix& v, std::int64_t heads, std::int64_t kv_heads,
                     std::int64_t dim, bool causal) {
  const double scale = 1.0 / std::sqrt(static_cast<double>(dim));
  Matrix out(q.rows, heads * dim);
  std::vector<double> p(static_cast<std::size_t>(k.rows));
  for (std::int64_t h = 0; h < heads; ++h) {
    const std::int64_t g = h / (heads / kv_heads);
    for (std::int64_t t = 0; t < q.rows; ++t) {
      const std::int64_t seen = causal ? t + 1 : k.rows;
      double top = -INFINITY;
      for (std::int64_t j = 0; j < seen; ++j) {
        double s = 0;
        for (std::int64_t i = 0; i < dim; ++i) s += static_cast<double>(q.row(t)[h * dim + i]) * k.row(j)[g * dim + i];
        p[static_cast<std::size_t>(j)] = s * scale;
        top = std::max(top, p[static_cast<std::size_t>(j)]);
      }
      double total = 0;
      for (std::int64_t j = 0; j < seen; ++j) total += p[static_cast<std::size_t>(j)] = std::exp(p[static_cast<std::size_t>(j)] - top);
      for (std::int64_t i = 0; i < dim; ++i) {
        double sum = 0;
        for (std::int64_t j = 0; j < seen; ++j) sum += p[static_cast<std::size_t>(j)] * v.row(j)[g * dim + i];
        out.row(t)[h * dim + i] = static_cast<float>(sum / total);
      }
    }
  }
  return out;
}

// ---- Qwen3 ----------------------------------------------------------------------------------

// Rotary positions on each head of `dim` values, at position t for row t: frequency i of
// theta^(-2i / dim) turns the pair (i, i + dim / 2) (Hugging Face's rotate-half layout).
inline void rotate(Matrix& x, std::int64_t heads, std::int64_t dim, double theta, Fault fault) {
  const std::int64_t half = dim / 2;
  std::vector<float> a(static_cast<std::size_t>(dim));
  for (std::int64_t t = 0; t < x.rows; ++t)
    for (std::int64_t h = 0; h < heads; ++h) {
      float* v = x.row(t) + h * dim;
      std::copy(v, v + dim, a.begin());
      for (std::int64_t i = 0; i < half; ++i) {
        const double angle = static_cast<double>(t) / std::pow(theta, 2.0 * static_cast<double>(i) / dim);
        const double c = std::cos(angle), s = std::sin(angle);
        const bool interleaved = fault == Fault::InterleavedHalves;
        const std::size_t lo = static_cast<std::size_t>(interleaved ? 2 * i : i);
        const std::size_t hi = static_cast<std::size_t>(interleaved ? 2 * i + 1 : i + half);
        v[lo] = static_cast<float>(a[lo] * c - a[hi] * s);
        v[hi] = static_cast<float>(a[hi] * c + a[lo] * s);
      }
    }
}

// Logits [ids, vocab] of the Qwen3 folder at every position of `ids`.
inline Matrix qwen3_logits(const fs::path& folder, const std::vector<std::int64_t>& ids, Fault fault = Fault::None) {
  const Json c = files::read_json(folder / "config.json", json::Bom::Optional);
  const std::int64_t vocab = c["vocab_size"], hidden = c["hidden_size"], inter = c["intermediate_size"];
  const std::int64_t layers = c["num_hidden_layers"], heads = c["num_attention_heads"];
  const std::int64_t kv = c["num_key_value_heads"], dim = c["head_dim"];
  const double eps = c["rms_norm_eps"], theta = c["rope_theta"];
  const Tensors w(folder / "model.safetensors");

  const Matrix embed = w.matrix("model.embed_tokens.weight", vocab, hidden);
  Matrix x(static_cast<std::int64_t>(ids.size()), hidden);
  for (std::int64_t t = 0; t < x.rows; ++t)
    std::copy(embed.row(ids[static_cast<std::size_t>(t)]), embed.row(ids[static_cast<std::size_t>(t)]) + hidden, x.row(t));
  for (std::int64_t l = 0; l < layers; ++l) {
    const std::string p = "model.layers." + std::to_string(l) + ".";
    const Matrix h = rms_norm(x, w.values(p + "input_layernorm.weight", {hidden}), eps);
    Matrix q = linear(h, w.matrix(p + "self_attn.q_proj.weight", heads * dim, hidden));
    Matrix k = linear(h, w.matrix(p + "self_attn.k_proj.weight", kv * dim, hidden));
    const Matrix v = linear(h, w.matrix(p + "self_attn.v_proj.weight", kv * dim, hidden));
    const auto q_norm = w.values(p + "self_attn.q_norm.weight", {dim});
    const auto k_norm = w.values(p + "self_attn.k_norm.weight", {dim});
    for (std::int64_t t = 0; t < x.rows; ++t) {
      for (std::int64_t n = 0; n < heads; ++n) rms_norm(q.row(t) + n * dim, dim, q_norm, eps);
      for (std::int64_t n = 0; n < kv; ++n) rms_norm(k.row(t) + n * dim, dim, k_norm, eps);
    }
    rotate(q, heads, dim, theta, fault);
    rotate(k, kv, dim, theta, fault);
    add(x, linear(attend(q, k, v, heads, kv, dim, true), w.matrix(p + "self_attn.o_proj.weight", hidden, heads * dim)));

    const Matrix h2 = rms_norm(x, w.values(p + "post_attention_layernorm.weight", {hidden}), eps);
    Matrix gate = linear(h2, w.matrix(p + "mlp.gate_proj.weight", inter, hidden));
    const Matrix up = linear(h2, w.matrix(p + "mlp.up_proj.weight", inter, hidden));
    for (std::size_t i = 0; i < gate.v.size(); ++i) gate.v[i] = silu(gate.v[i]) * up.v[i];
    add(x, linear(gate, w.matrix(p + "mlp.down_proj.weight", hidden, inter)));
  }
  x = rms_norm(x, w.values("model.norm.weight", {hidden}), eps);
  const bool tied = c.value("tie_word_embeddings", false);
  return linear(x, tied ? embed : w.matrix("lm_head.weight", vocab, hidden));
}

// ---- Marian ---------------------------------------------------------------------------------

// Marian's fixed position table: for frequency i of 10000^(-2i / d), the sine in column i and
// the cosine in column d / 2 + i (d even).
inline float marian_position(std::int64_t pos, std::int64_t column, std::int64_t d, Fault fault) {
  const bool interleaved = fault == Fault::InterleavedHalves;
  const std::int64_t half = d / 2;
  const std::int64_t i = interleaved ? column / 2 : column % half;
  const bool sine = interleaved ? column % 2 == 0 : column < half;
  const double angle = static_cast<double>(pos) / std::pow(10000.0, 2.0 * static_cast<double>(i) / d);
  return static_cast<float>(sine ? std::sin(angle) : std::cos(angle));
}

// Logits [decoder ids, vocab] of the Marian folder for one source at every decoder position.
inline Matrix marian_logits(const fs::path& folder, const std::vector<std::int64_t>& source,
                            const std::vector<std::int64_t>& decoder, Fault fault = Fault::None) {
  const Json c = files::read_json(folder / "config.json", json::Bom::Optional);
  const std::int64_t vocab = c["vocab_size"], d = c["d_model"];
  if (c["activation_function"] != "swish" || d % 2 != 0) throw std::runtime_error("reference: unsupported Marian");
  const Tensors w(folder / "model.safetensors");
  const Matrix shared = w.matrix("model.shared.weight", vocab, d);
  const double scale = c.value("scale_embedding", true) ? std::sqrt(static_cast<double>(d)) : 1.0;

  auto embed = [&](const std::vector<std::int64_t>& ids) {
    Matrix x(static_cast<std::int64_t>(ids.size()), d);
    for (std::int64_t t = 0; t < x.rows; ++t)
      for (std::int64_t j = 0; j < d; ++j)
        x.row(t)[j] = static_cast<float>(shared.row(ids[static_cast<std::size_t>(t)])[j] * scale) +
                      marian_position(t, j, d, fault);
    return x;
  };
  auto projection = [&](const std::string& name) {
    return std::pair{w.matrix(name + ".weight", d, d), w.values(name + ".bias", {d})};
  };
  auto attention = [&](const std::string& p, const Matrix& queries, const Matrix& memory, std::int64_t heads,
                       bool causal) {
    auto [wq, bq] = projection(p + "q_proj");
    if (fault == Fault::TransposedProjection) wq = transposed(wq);
    const auto [wk, bk] = projection(p + "k_proj");
    const auto [wv, bv] = projection(p + "v_proj");
    const auto [wo, bo] = projection(p + "out_proj");
    const Matrix a = attend(linear(queries, wq, bq), linear(memory, wk, bk), linear(memory, wv, bv), heads, heads,
                            d / heads, causal);
    return linear(a, wo, bo);
  };
  auto feed_forward = [&](const std::string& p, const Matrix& x, std::int64_t ffn) {
    Matrix h = linear(x, w.matrix(p + "fc1.weight", ffn, d), w.values(p + "fc1.bias", {ffn}));
    for (auto& value : h.v) value = silu(value);
    return linear(h, w.matrix(p + "fc2.weight", d, ffn), w.values(p + "fc2.bias", {d}));
  };
  // Post-norm: the sublayer's output is added to its input, then normalised.
  auto residual = [&](Matrix x, const Matrix& sublayer, const std::string& norm) {
    add(x, sublayer);
    return layer_norm(std::move(x), w.values(norm + ".weight", {d}), w.values(norm + ".bias", {d}));
  };

  Matrix e = embed(source);
  for (std::int64_t l = 0; l < c["encoder_layers"].get<std::int64_t>(); ++l) {
    const std::string p = "model.encoder.layers." + std::to_string(l) + ".";
    e = residual(e, attention(p + "self_attn.", e, e, c["encoder_attention_heads"], false), p + "self_attn_layer_norm");
    e = residual(e, feed_forward(p, e, c["encoder_ffn_dim"]), p + "final_layer_norm");
  }
  Matrix y = embed(decoder);
  const std::int64_t heads = c["decoder_attention_heads"];
  for (std::int64_t l = 0; l < c["decoder_layers"].get<std::int64_t>(); ++l) {
    const std::string p = "model.decoder.layers." + std::to_string(l) + ".";
    y = residual(y, attention(p + "self_attn.", y, y, heads, true), p + "self_attn_layer_norm");
    y = residual(y, attention(p + "encoder_attn.", y, e, heads, false), p + "encoder_attn_layer_norm");
    y = residual(y, feed_forward(p, y, c["decoder_ffn_dim"]), p + "final_layer_norm");
  }
  const bool tied = c.value("tie_word_embeddings", true);
  return linear(y, tied ? shared : w.matrix("lm_head.weight", vocab, d), w.values("final_logits_bias", {1, vocab}));
}

// ---- comparison -----------------------------------------------------------------------------

// The largest absolute difference at each position between the runtime's row-major logits and
// the reference's.
inline std::vector<double> differences(const std::vector<float>& got, const Matrix& want) {
  if (got.size() != want.v.size()) throw std::runtime_error("reference: logits of different sizes");
  std::vector<double> out(static_cast<std::size_t>(want.rows), 0.0);
  for (std::int64_t t = 0; t < want.rows; ++t)
    for (std::int64_t j = 0; j < want.cols; ++j)
      out[static_cast<std::size_t>(t)] =
          std::max(out[static_cast<std::size_t>(t)],
                   std::abs(static_cast<double>(got[static_cast<std::size_t>(t * want.cols + j)]) - want.row(t)[j]));
  return out;
}

inline double worst(const std::vector<double>& differences) {
  double out = 0;
  for (double d : differences) out = std::max(out, d);
  return out;
}

}  // namespace rovuqx::transformers::testing::reference
