// CPU kernels of the decode step. AVX2 paths are chosen at run time; the portable loops give the
// same sums in the same order of partial sums. Products and sums stay separate operations (no
// fused multiply-add), as everywhere in this project.
#include "platform/transformers/torch_runtime/kernels_internal.h"

#include <ATen/Parallel.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace rovuqx::transformers::detail::kernels {

namespace {

// Evaluated once during static initialisation. The AVX2 functions carry their own target
// attribute, so they compile without a global flag but must be reached only when this is true;
// elsewhere they would raise an illegal instruction.
const bool kAvx2 = __builtin_cpu_supports("avx2");

// A bfloat16 is the upper half of a float32, so shifting by 16 restores the value exactly: 0x3F80
// becomes 0x3F800000, which is 1.0. memcpy reinterprets the bits without breaking the aliasing
// rules.
inline float bf16_to_float(std::uint16_t v) {
  std::uint32_t bits = static_cast<std::uint32_t>(v) << 16;
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

// ---- dot products ----------------------------------------------------------------------------

float dot_plain(const float* a, const float* b, std::int64_t n) {
  // Eight separate partial sums give the compiler independent lanes to work with. The result
  // depends on this grouping, because float addition is not associative.
  float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int j = 0; j < 8; ++j) s[j] += a[i + j] * b[i + j];
  float total = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
  // The remainder is added one by one: for n = 19, 16 products go through the lanes and 3 through
  // this loop.
  for (; i < n; ++i) total += a[i] * b[i];
  return total;
}

// Same scheme as dot_plain, widening each bfloat16 as it is read, so no float32 copy of the
// weights is needed.
float dot_bf16_plain(const std::uint16_t* a, const float* b, std::int64_t n) {
  float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int j = 0; j < 8; ++j) s[j] += bf16_to_float(a[i + j]) * b[i + j];
  float total = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
  for (; i < n; ++i) total += bf16_to_float(a[i]) * b[i];
  return total;
}

// Adds the upper four lanes to the lower four, then folds four to two and two to one. Changing the
// fold order can change the last bits of the results built on it.
__attribute__((target("avx2"))) inline float hsum(__m256 v) {
  __m128 lo = _mm256_castps256_ps128(v), hi = _mm256_extractf128_ps(v, 1);
  __m128 s = _mm_add_ps(lo, hi);
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

// Four accumulators let additions overlap instead of each waiting for the one before. For n = 75
// there are two rounds of 32, one of 8 and three single products. The loads are unaligned, so the
// pointers need no special alignment.
__attribute__((target("avx2"))) float dot_avx2(const float* a, const float* b, std::int64_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  std::int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
    s1 = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8)));
    s2 = _mm256_add_ps(s2, _mm256_mul_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16)));
    s3 = _mm256_add_ps(s3, _mm256_mul_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24)));
  }
  for (; i + 8 <= n; i += 8) s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i)));
  float total = hsum(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  for (; i < n; ++i) total += a[i] * b[i];
  return total;
}

// Zero-extends eight 16-bit values to 32 bits and shifts them into the upper half, the vector form
// of bf16_to_float. It reads 16 bytes, so at least eight elements must remain.
__attribute__((target("avx2"))) inline __m256 load_bf16(const std::uint16_t* p) {
  __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}

// Mirrors dot_avx2 step by step, differing only in how `a` is loaded; a change to the blocking
// there belongs here as well.
__attribute__((target("avx2"))) float dot_bf16_avx2(const std::uint16_t* a, const float* b, std::int64_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
  std::int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    s0 = _mm256_add_ps(s0, _mm256_mul_ps(load_bf16(a + i), _mm256_loadu_ps(b + i)));
    s1 = _mm256_add_ps(s1, _mm256_mul_ps(load_bf16(a + i + 8), _mm256_loadu_ps(b + i + 8)));
    s2 = _mm256_add_ps(s2, _mm256_mul_ps(load_bf16(a + i + 16), _mm256_loadu_ps(b + i + 16)));
    s3 = _mm256_add_ps(s3, _mm256_mul_ps(load_bf16(a + i + 24), _mm256_loadu_ps(b + i + 24)));
  }
  for (; i + 8 <= n; i += 8) s0 = _mm256_add_ps(s0, _mm256_mul_ps(load_bf16(a + i), _mm256_loadu_ps(b + i)));
  float total = hsum(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
  for (; i < n; ++i) total += bf16_to_float(a[i]) * b[i];
  return total;
}

// out += p * v
__attribute__((target("avx2"))) void axpy_avx2(float* out, float p, const float* v, std::int64_t n) {
  // One factor is broadcast to all eight lanes. `out` is read and written back block by block, so
  // it must not partly overlap `v`.
  const __m256 pp = _mm256_set1_ps(p);
  std::int64_t i = 0;
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(out + i, _mm256_add_ps(_mm256_loadu_ps(out + i), _mm256_mul_ps(pp, _mm256_loadu_ps(v + i))));
  for (; i < n; ++i) out[i] += p * v[i];
}

void axpy_plain(float* out, float p, const float* v, std::int64_t n) {
  for (std::int64_t i = 0; i < n; ++i) out[i] += p * v[i];
}

// exp(x) for x <= 0 (scores minus their maximum), 8 at a time: Cephes' single-precision
// polynomial, within a few ulp; inputs below -88 give (nearly) 0.
__attribute__((target("avx2"))) inline __m256 exp_avx2(__m256 x) {
  // The clamp keeps the exponent built at the end from going negative, which would give
  // meaningless bits. At -88 the rounded power is -127, the biased exponent is 0 and the result is
  // exactly 0, so scores of minus infinity add nothing to a sum.
  x = _mm256_max_ps(x, _mm256_set1_ps(-88.0f));
  // Splits x into n * ln 2 + r with n the nearest integer, so the polynomial sees only a small r.
  // For x = -1, n is -1 and r about -0.307; exp(r) is about 0.736, and halving it gives 0.368.
  const __m256 fx = _mm256_floor_ps(_mm256_add_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                                  _mm256_set1_ps(0.5f)));
  // ln 2 is subtracted in two parts. The first has few significant bits, so its product with n is
  // exact; the second supplies the rest. A single rounded constant would lose accuracy in r.
  x = _mm256_sub_ps(x, _mm256_mul_ps(fx, _mm256_set1_ps(0.693359375f)));
  x = _mm256_sub_ps(x, _mm256_mul_ps(fx, _mm256_set1_ps(-2.12194440e-4f)));
  const __m256 z = _mm256_mul_ps(x, x);
  __m256 y = _mm256_set1_ps(1.9875691500E-4f);
  y = _mm256_add_ps(_mm256_mul_ps(y, x), _mm256_set1_ps(1.3981999507E-3f));
  y = _mm256_add_ps(_mm256_mul_ps(y, x), _mm256_set1_ps(8.3334519073E-3f));
  y = _mm256_add_ps(_mm256_mul_ps(y, x), _mm256_set1_ps(4.1665795894E-2f));
  y = _mm256_add_ps(_mm256_mul_ps(y, x), _mm256_set1_ps(1.6666665459E-1f));
  y = _mm256_add_ps(_mm256_mul_ps(y, x), _mm256_set1_ps(5.0000001201E-1f));
  y = _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(y, z), x), _mm256_set1_ps(1.0f));
  // Writes n + 127 into the exponent field of a float, which is 2^n without calling a power
  // function.
  const __m256i n = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvttps_epi32(fx), _mm256_set1_epi32(127)), 23);
  return _mm256_mul_ps(y, _mm256_castsi256_ps(n));
}

// Sum of exp(v[i] - top).
__attribute__((target("avx2"))) float sum_exp_avx2(const float* v, std::int64_t n, float top) {
  // `top` must be the maximum of the row, since exp_avx2 expects arguments of at most 0. The term
  // of the maximum itself is then 1, so the sum neither overflows nor reaches 0 before its
  // logarithm is taken.
  const __m256 t = _mm256_set1_ps(top);
  __m256 s0 = _mm256_setzero_ps(), s1 = s0;
  std::int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 = _mm256_add_ps(s0, exp_avx2(_mm256_sub_ps(_mm256_loadu_ps(v + i), t)));
    s1 = _mm256_add_ps(s1, exp_avx2(_mm256_sub_ps(_mm256_loadu_ps(v + i + 8), t)));
  }
  float total = hsum(_mm256_add_ps(s0, s1));
  // Up to 15 trailing values go through std::exp, so their last bits may differ from what the
  // vector polynomial would give.
  for (; i < n; ++i) total += std::exp(v[i] - top);
  return total;
}

float sum_exp_plain(const float* v, std::int64_t n, float top) {
  float total = 0;
  for (std::int64_t i = 0; i < n; ++i) total += std::exp(v[i] - top);
  return total;
}

inline float dot(const float* a, const float* b, std::int64_t n) { return kAvx2 ? dot_avx2(a, b, n) : dot_plain(a, b, n); }
inline void axpy(float* out, float p, const float* v, std::int64_t n) {
  kAvx2 ? axpy_avx2(out, p, v, n) : axpy_plain(out, p, v, n);
}

}  // namespace

// Tells whether a tensor can be walked by raw float pointer, as the kernels below do without
// checking. `defined()` comes first because the other queries need an actual tensor.
bool plain_f32(const at::Tensor& t) {
  return t.defined() && t.device().is_cpu() && t.scalar_type() == at::kFloat && t.is_contiguous();
}

// Matrix-vector product, one dot product per weight row. The weight must be contiguous [n, k], in
// bfloat16 or float32, as rows are found at r * k; x must be float32 and is copied only if its
// layout requires it.
at::Tensor gemv(const at::Tensor& weight, const at::Tensor& x) {
  const std::int64_t n = weight.size(0), k = weight.size(1);
  at::Tensor xs = x.is_contiguous() ? x : x.contiguous();
  at::Tensor y = at::empty({n}, at::kFloat);
  const float* xp = xs.data_ptr<float>();
  float* yp = y.data_ptr<float>();
  if (weight.scalar_type() == at::kBFloat16) {
    const auto* w = reinterpret_cast<const std::uint16_t*>(weight.data_ptr<at::BFloat16>());
    // Each thread writes its own range of y, so no locking is needed, and the split does not
    // affect the values because a row is not divided.
    at::parallel_for(0, n, 16, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t r = begin; r < end; ++r)
        yp[r] = kAvx2 ? dot_bf16_avx2(w + r * k, xp, k) : dot_bf16_plain(w + r * k, xp, k);
    });
  } else {
    const float* w = weight.data_ptr<float>();
    at::parallel_for(0, n, 16, [&](std::int64_t begin, std::int64_t end) {
      for (std::int64_t r = begin; r < end; ++r) yp[r] = dot(w + r * k, xp, k);
    });
  }
  return y;
}

// Scales each row along the last dimension to unit root mean square, then by the learned weight.
// For the row (3, 4) the mean square is 12.5, the factor about 0.283 and the result about (0.85,
// 1.13) before weighting. Input and weight must be contiguous float32.
at::Tensor rms_norm(const at::Tensor& x, const at::Tensor& weight, double eps) {
  const std::int64_t dim = x.size(-1), rows = x.numel() / dim;
  at::Tensor out = at::empty_like(x);
  const float* xp = x.data_ptr<float>();
  const float* wp = weight.data_ptr<float>();
  float* op = out.data_ptr<float>();
  at::parallel_for(0, rows, 16, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      const float* in = xp + r * dim;
      const float mean = dot(in, in, dim) / static_cast<float>(dim);
      // A positive eps inside the root keeps a row of zeros from dividing by zero.
      const float inv = 1.0f / std::sqrt(mean + static_cast<float>(eps));
      float* o = op + r * dim;
      for (std::int64_t i = 0; i < dim; ++i) o[i] = in[i] * inv * wp[i];
    }
  });
  return out;
}

// Normalises each head and rotates it by its row's position, in place. Heads lie next to each
// other, `dim` floats apart, while rows are `stride` floats apart. `dim` must be even, since the
// first half is paired with the second.
void norm_rope_heads(float* x, std::int64_t rows, std::int64_t stride, std::int64_t heads, std::int64_t dim,
                     const float* norm_weight, double eps, const float* inv_freq, const std::int64_t* positions) {
  const std::int64_t half = dim / 2;
  std::vector<float> cos(half), sin(half), tmp(dim);
  for (std::int64_t r = 0; r < rows; ++r) {
    // The angles depend on the position alone, so sines and cosines are computed once per row and
    // shared by its heads.
    const float pos = static_cast<float>(positions[r]);
    for (std::int64_t i = 0; i < half; ++i) {
      const float angle = pos * inv_freq[i];
      cos[i] = std::cos(angle);
      sin[i] = std::sin(angle);
    }
    for (std::int64_t h = 0; h < heads; ++h) {
      float* v = x + r * stride + h * dim;
      const float mean = dot(v, v, dim) / static_cast<float>(dim);
      const float inv = 1.0f / std::sqrt(mean + static_cast<float>(eps));
      // The normalised head goes to a scratch buffer because the rotation reads both members of a
      // pair after the first has been overwritten in `v`.
      for (std::int64_t i = 0; i < dim; ++i) tmp[i] = v[i] * inv * norm_weight[i];
      for (std::int64_t i = 0; i < half; ++i) {
        // Element i and element i + half turn together as a 2-D point. Position 0 gives angle 0
        // and leaves the normalised values as they are.
        v[i] = tmp[i] * cos[i] - tmp[i + half] * sin[i];
        v[i + half] = tmp[i + half] * cos[i] + tmp[i] * sin[i];
      }
    }
  }
}

// Attention for one new position per row. Queries are [rows, kv, group, dim], and a group shares
// one key/value head. Caches are [rows, kv, capacity, dim], of which the first `length` entries
// count. No scaling is applied to the dot products here.
at::Tensor attend_one(const at::Tensor& q, const at::Tensor& keys, const at::Tensor& values, std::int64_t length,
                      const at::Tensor& key_bias) {
  const std::int64_t rows = q.size(0), kv = q.size(1), group = q.size(2), dim = q.size(3);
  const std::int64_t capacity = keys.size(2);
  // Zeros, not uninitialised memory: the weighted values are accumulated into it.
  at::Tensor out = at::zeros({rows, kv * group * dim}, at::kFloat);
  const float* qp = q.data_ptr<float>();
  const float* kp = keys.data_ptr<float>();
  const float* vp = values.data_ptr<float>();
  const float* bias = key_bias.defined() ? key_bias.data_ptr<float>() : nullptr;
  // The bias has one line per row and one value per cached position, shared by the row's heads.
  // Its stride is its own width, which may differ from `length`.
  const std::int64_t bias_stride = key_bias.defined() ? key_bias.size(1) : 0;
  float* op = out.data_ptr<float>();
  // Row and head are folded into one index so that even a single row spreads over threads: with kv
  // = 4, item 7 is row 1, head 3.
  at::parallel_for(0, rows * kv, 1, [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> scores(static_cast<std::size_t>(group * length));
    for (std::int64_t item = begin; item < end; ++item) {
      const std::int64_t r = item / kv, h = item % kv;
      // Heads are `capacity` entries apart, not `length`; the unused tail of the cache has to be
      // stepped over.
      const float* K = kp + (r * kv + h) * capacity * dim;
      const float* V = vp + (r * kv + h) * capacity * dim;
      const float* queries = qp + (r * kv + h) * group * dim;
      // Every key and value row is read once for all the queries of the group.
      for (std::int64_t t = 0; t < length; ++t) {
        const float b = bias ? bias[r * bias_stride + t] : 0.0f;
        for (std::int64_t g = 0; g < group; ++g) scores[g * length + t] = dot(queries + g * dim, K + t * dim, dim) + b;
      }
      for (std::int64_t g = 0; g < group; ++g) {
        float* s = scores.data() + g * length;
        // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and, given
        // one finite score, the sum is at least 1.
        float top = -std::numeric_limits<float>::infinity();
        for (std::int64_t t = 0; t < length; ++t) top = std::max(top, s[t]);
        float sum = 0;
        for (std::int64_t t = 0; t < length; ++t) {
          s[t] = std::exp(s[t] - top);
          sum += s[t];
        }
        const float inv = 1.0f / sum;
        for (std::int64_t t = 0; t < length; ++t) s[t] *= inv;
      }
      float* o = op + (r * kv + h) * group * dim;
      for (std::int64_t t = 0; t < length; ++t)
        for (std::int64_t g = 0; g < group; ++g) axpy(o + g * dim, scores[g * length + t], V + t * dim, dim);
    }
  });
  return out;
}

// The last dimension holds `inter` gate values followed by `inter` values to be gated, and the
// result keeps `inter` of them. The input must be contiguous float32.
at::Tensor silu_mul(const at::Tensor& gate_up, std::int64_t inter) {
  const std::int64_t rows = gate_up.numel() / (2 * inter);
  auto shape = gate_up.sizes().vec();
  shape.back() = inter;
  at::Tensor out = at::empty(shape, at::kFloat);
  const float* in = gate_up.data_ptr<float>();
  float* op = out.data_ptr<float>();
  // The work is split by element rather than by row, so a single long row can still use several
  // threads.
  at::parallel_for(0, rows * inter, 2048, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t i = begin; i < end; ++i) {
      const std::int64_t r = i / inter, j = i % inter;
      const float g = in[r * 2 * inter + j];
      // g / (1 + exp(-g)) is g times its sigmoid. With inter = 3, output 4 is row 1, column 1 and
      // reads inputs 7 and 10.
      op[i] = g / (1.0f + std::exp(-g)) * in[r * 2 * inter + inter + j];
    }
  });
  return out;
}

// Subtracts log(sum(exp(row))) in place and, if row_add is given, adds that row's value in the
// same pass. A row (0, 0) becomes (-0.693, -0.693), or (-1.693, -1.693) with an addend of -1.
void log_softmax_rows_(at::Tensor& scores, const at::Tensor& row_add) {
  const std::int64_t rows = scores.size(0), vocab = scores.size(1);
  float* data = scores.data_ptr<float>();
  const float* add = row_add.defined() ? row_add.data_ptr<float>() : nullptr;
  at::parallel_for(0, rows, 1, [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t r = begin; r < end; ++r) {
      float* v = data + r * vocab;
      float top = -std::numeric_limits<float>::infinity();
      for (std::int64_t i = 0; i < vocab; ++i) top = std::max(top, v[i]);
      // A fully masked row is left alone, as subtracting minus infinity from itself would give
      // NaN. Skipping the finite addend changes nothing there.
      if (top == -std::numeric_limits<float>::infinity()) continue;
      const float sum = kAvx2 ? sum_exp_avx2(v, vocab, top) : sum_exp_plain(v, vocab, top);
      const float shift = top + std::log(sum) - (add ? add[r] : 0.0f);
      // Masked entries stay at minus infinity under this finite shift.
      for (std::int64_t i = 0; i < vocab; ++i) v[i] -= shift;
    }
  });
}

// Keeps a descending list of the k best per row by insertion. Once the list is full most values
// usually cost one comparison, which suits a small k over a long row. Ties keep the lower index
// first.
std::pair<at::Tensor, at::Tensor> topk_rows(const at::Tensor& scores, std::int64_t k) {
  const std::int64_t rows = scores.size(0), n = scores.size(1);
  // The result may therefore have fewer columns than asked for; beam_search reads the actual
  // width.
  k = std::min(k, n);
  at::Tensor values = at::empty({rows, k}, at::kFloat);
  at::Tensor indexes = at::empty({rows, k}, at::kLong);
  const float* data = scores.data_ptr<float>();
  float* vp = values.data_ptr<float>();
  std::int64_t* ip = indexes.data_ptr<std::int64_t>();
  at::parallel_for(0, rows, 1, [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> best(static_cast<std::size_t>(k));
    std::vector<std::int64_t> where(static_cast<std::size_t>(k));
    for (std::int64_t r = begin; r < end; ++r) {
      const float* v = data + r * n;
      std::int64_t filled = 0;
      for (std::int64_t i = 0; i < n; ++i) {
        const float x = v[i];
        // NaN never enters; a value enters when it beats the current k-th.
        if (filled == k && !(x > best[k - 1])) continue;
        if (x != x) continue;
        // The list grows while it has room; afterwards the new value takes the last slot and moves
        // up past smaller ones. For k = 2 and the row 1, 5, 3 it goes 1, then 5 1, then 5 3, with
        // indexes 1 and 2.
        std::int64_t j = filled < k ? filled++ : k - 1;
        while (j > 0 && x > best[j - 1]) {
          best[j] = best[j - 1];
          where[j] = where[j - 1];
          --j;
        }
        best[j] = x;
        where[j] = i;
      }
      // If NaNs leave fewer than k values, the rest is filled with minus infinity and index 0, so
      // callers still read a valid index.
      for (std::int64_t j = 0; j < k; ++j) {
        vp[r * k + j] = j < filled ? best[j] : -std::numeric_limits<float>::infinity();
        ip[r * k + j] = j < filled ? where[j] : 0;
      }
    }
  });
  return {values, indexes};
}

// Makes row i a copy of row from[i], in place, touching only rows that change. For {0, 0, 2} just
// row 1 is written, from row 0.
void reorder_rows_(at::Tensor& cache, const std::vector<std::int64_t>& from, std::int64_t length) {
  std::vector<std::int64_t> dst, src;
  for (std::size_t i = 0; i < from.size(); ++i)
    if (from[i] != static_cast<std::int64_t>(i)) {
      dst.push_back(static_cast<std::int64_t>(i));
      src.push_back(from[i]);
    }
  if (dst.empty() || length == 0) return;
  const auto device = cache.device();
  // Dimension 2 is the position axis; entries past `length` are not copied. The slice is a view,
  // so writing to it updates the cache.
  at::Tensor valid = cache.narrow(2, 0, length);
  // The source rows are copied out before any write. Without that a swap such as {1, 0} could read
  // a row that was already overwritten.
  at::Tensor moved = valid.index_select(0, at::tensor(src, at::kLong).to(device));
  valid.index_copy_(0, at::tensor(dst, at::kLong).to(device), moved);
}

// Items per thread so that a task holds at least the work LibTorch deems worth a thread (its
// element-wise grain, 32,768 values): small problems then run on the calling thread.
std::int64_t grain_for(std::int64_t work_per_item) {
  // Work of 1,000 per item gives 32 items per task, and 100,000 gives 1. The inner maximum
  // prevents a division by zero for empty shapes.
  return std::max<std::int64_t>(1, 32768 / std::max<std::int64_t>(1, work_per_item));
}

// Solves lower * X = b for each matrix of the batch and leaves X in b. The diagonal is taken as 1
// and, like the part above it, is not read.
void solve_unit_lower_(const at::Tensor& lower, at::Tensor& b) {
  const std::int64_t n = lower.size(-1), m = b.size(-1);
  const std::int64_t batch = lower.numel() / std::max<std::int64_t>(1, n * n);
  const float* L = lower.data_ptr<float>();
  float* X = b.data_ptr<float>();
  at::parallel_for(0, batch, grain_for(n * n * m / 2), [&](std::int64_t begin, std::int64_t end) {
    for (std::int64_t item = begin; item < end; ++item) {
      const float* l = L + item * n * n;
      float* x = X + item * n * m;
      // Row 0 is already its own solution. Rows must go in ascending order, since row i subtracts
      // multiples of solved rows: with a factor of 0.5 and b = (2, 3), x is (2, 2).
      for (std::int64_t i = 1; i < n; ++i)
        for (std::int64_t j = 0; j < i; ++j) axpy(x + i * m, -l[i * n + j], x + j * m, m);
    }
  });
}

// One recurrent step per item on a [dk, dv] state: decay it, move what it returns for the key
// towards `v` by a fraction beta, then read it with the query. With scalars S = 2, g = 0, k = 1, v
// = 5, beta = 0.5 and q = 2, delta is 1.5, S becomes 3.5 and the output 7.
at::Tensor delta_rule_step_(at::Tensor& state, const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                            const at::Tensor& g, const at::Tensor& beta) {
  const std::int64_t items = state.size(0) * state.size(1), dk = state.size(2), dv = state.size(3);
  at::Tensor out = at::empty({state.size(0), state.size(1), dv}, state.options());
  float* S = state.data_ptr<float>();
  const float *qp = q.data_ptr<float>(), *kp = k.data_ptr<float>(), *vp = v.data_ptr<float>();
  const float *gp = g.data_ptr<float>(), *bp = beta.data_ptr<float>();
  float* op = out.data_ptr<float>();
  // The factor 4 matches the four passes over the state: decay, key read, update and query read.
  at::parallel_for(0, items, grain_for(4 * dk * dv), [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> delta(static_cast<std::size_t>(dv));
    for (std::int64_t item = begin; item < end; ++item) {
      float* s = S + item * dk * dv;
      const float* key = kp + item * dk;
      // `g` holds the logarithm of the decay, so 0 keeps the state in full.
      const float decay = std::exp(gp[item]);
      std::fill(delta.begin(), delta.end(), 0.0f);
      for (std::int64_t i = 0; i < dk; ++i) {
        float* row = s + i * dv;
        // Decay comes before the read, so the correction is measured against the decayed state.
        for (std::int64_t j = 0; j < dv; ++j) row[j] *= decay;
        axpy(delta.data(), key[i], row, dv);  // S^T k
      }
      const float* value = vp + item * dv;
      for (std::int64_t j = 0; j < dv; ++j) delta[static_cast<std::size_t>(j)] = (value[j] - delta[static_cast<std::size_t>(j)]) * bp[item];
      float* o = op + item * dv;
      std::fill(o, o + dv, 0.0f);
      const float* query = qp + item * dk;
      // Each state row is updated just before the query reads it, so the output already reflects
      // this step's value.
      for (std::int64_t i = 0; i < dk; ++i) {
        float* row = s + i * dv;
        axpy(row, key[i], delta.data(), dv);
        axpy(o, query[i], row, dv);
      }
    }
  });
  return out;
}

// Advances each state through its chunks of C positions using precomputed coefficients. With
// scalars S = 2, u = 5, w = 1, qd = 1, inner = 0.5, kd = 1 and decay = 0.9, `fresh` is 3, the
// output 3.5 and the new state 4.8.
at::Tensor delta_chunk_scan_(at::Tensor& state, const at::Tensor& u, const at::Tensor& w, const at::Tensor& qd,
                             const at::Tensor& inner, const at::Tensor& kd, const at::Tensor& decay) {
  const std::int64_t items = state.size(0), dk = state.size(1), dv = state.size(2);
  const std::int64_t chunks = u.size(1), C = u.size(2);
  at::Tensor out = at::empty({items, chunks, C, dv}, state.options());
  float* S = state.data_ptr<float>();
  const float *up = u.data_ptr<float>(), *wp = w.data_ptr<float>(), *qp = qd.data_ptr<float>();
  const float *ip = inner.data_ptr<float>(), *kp = kd.data_ptr<float>(), *dp = decay.data_ptr<float>();
  float* op = out.data_ptr<float>();
  at::parallel_for(0, items, grain_for(4 * chunks * C * dk * dv), [&](std::int64_t begin, std::int64_t end) {
    std::vector<float> fresh(static_cast<std::size_t>(C * dv));
    for (std::int64_t item = begin; item < end; ++item) {
      float* s = S + item * dk * dv;
      // Chunks run strictly in order because each reads the state left by the one before; only
      // separate items run in parallel.
      for (std::int64_t i = 0; i < chunks; ++i) {
        const std::int64_t at = item * chunks + i;
        const float* ui = up + at * C * dv;
        const float* wi = wp + at * C * dk;
        const float* qi = qp + at * C * dk;
        const float* ii = ip + at * C * C;
        const float* ki = kp + at * C * dk;
        float* oi = op + at * C * dv;
        // Both `fresh` and the first part of the output read the state as it was before the chunk,
        // so the state must not change until this loop has covered all C positions.
        for (std::int64_t c = 0; c < C; ++c) {
          float* f = fresh.data() + c * dv;
          std::copy(ui + c * dv, ui + (c + 1) * dv, f);
          float* o = oi + c * dv;
          std::fill(o, o + dv, 0.0f);
          for (std::int64_t a = 0; a < dk; ++a) {
            axpy(f, -wi[c * dk + a], s + a * dv, dv);
            axpy(o, qi[c * dk + a], s + a * dv, dv);
          }
        }
        // Only the lower triangle of `inner` is used: position c receives contributions from
        // itself and earlier positions in the chunk, never from later ones.
        for (std::int64_t c = 0; c < C; ++c)
          for (std::int64_t b = 0; b <= c; ++b) axpy(oi + c * dv, ii[c * C + b], fresh.data() + b * dv, dv);
        // Applied as a plain factor, with no exponential taken, unlike the `g` of
        // delta_rule_step_.
        const float keep = dp[at];
        for (std::int64_t a = 0; a < dk; ++a) {
          float* row = s + a * dv;
          for (std::int64_t j = 0; j < dv; ++j) row[j] *= keep;
          // The chunk's contributions are added after the decay, so the factor applies to the old
          // state alone.
          for (std::int64_t c = 0; c < C; ++c) axpy(row, ki[c * dk + a], fresh.data() + c * dv, dv);
        }
      }
    }
  });
  return out;
}

}  // namespace rovuqx::transformers::detail::kernels
