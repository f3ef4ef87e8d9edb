// Internal: CPU kernels for the decode step, where one token's work is too small for LibTorch's
// per-operation cost and its bfloat16 products have no fast path without AVX-512. Nothing outside
// platform/transformers includes this header.
#pragma once

#include <ATen/ATen.h>

#include <cstdint>
#include <utility>
#include <vector>

namespace rovuqx::transformers::detail {

// A large finite negative for masked attention scores: fully masked rows (left padding) stay finite.
inline constexpr double kMasked = -1e30;

}  // namespace rovuqx::transformers::detail

namespace rovuqx::transformers::detail::kernels {

// True for a contiguous float32 tensor on the CPU: the kernels below apply.
bool plain_f32(const at::Tensor& t);

// y = W x for one vector: W [n, k] float32 or bfloat16 (contiguous, CPU), x float32 [k];
// returns float32 [n]. Rows are split over the intra-op threads; sums accumulate in float32.
at::Tensor gemv(const at::Tensor& weight, const at::Tensor& x);

// Root-mean-square normalisation of the rows of a float32 tensor, times `weight` (float32).
at::Tensor rms_norm(const at::Tensor& x, const at::Tensor& weight, double eps);

// In place, for one position per row: per-head RMSNorm then rotary embedding of `heads` heads of
// `dim` values starting at `x` (row stride `stride`), at `positions[row]`.
void norm_rope_heads(float* x, std::int64_t rows, std::int64_t stride, std::int64_t heads, std::int64_t dim,
                     const float* norm_weight, double eps, const float* inv_freq, const std::int64_t* positions);

// Attention of one new query position per row over `length` cached keys:
// q [rows, kv_heads, group, dim] (already scaled), caches [rows, kv_heads, capacity, dim],
// key_bias [rows, >= length] float32 or undefined. Returns [rows, kv_heads * group * dim].
at::Tensor attend_one(const at::Tensor& q, const at::Tensor& keys, const at::Tensor& values, std::int64_t length,
                      const at::Tensor& key_bias);

// silu(gate) * up for gate_up [rows, 2 * inter] (gate first), float32.
at::Tensor silu_mul(const at::Tensor& gate_up, std::int64_t inter);

// In place on float32 scores [rows, vocab]: each row becomes its log-softmax, plus `row_add[row]`
// when given (float32 [rows]). A row of only minus infinity is left as it is.
void log_softmax_rows_(at::Tensor& scores, const at::Tensor& row_add = {});

// The k largest values of each row of float32 scores [rows, n] and their indexes, largest first
// (equal values: the lower index first).
std::pair<at::Tensor, at::Tensor> topk_rows(const at::Tensor& scores, std::int64_t k);

// Beam reordering of a cache [rows, ...] in place: row i takes the contents of row from[i],
// over the first `length` entries of axis 2. Only rows that change are copied.
void reorder_rows_(at::Tensor& cache, const std::vector<std::int64_t>& from, std::int64_t length);

// Solves L X = B in place of `b` for unit lower triangular matrices: `lower` [batch..., n, n]
// (its diagonal and upper triangle are not read), `b` [batch..., n, m], both contiguous float32
// on the CPU. Batch items are split over the intra-op threads; each is a forward substitution,
// so small systems do not pay a LAPACK call and its threads each.
void solve_unit_lower_(const at::Tensor& lower, at::Tensor& b);

// One position of the gated delta rule per row and head, in place on `state` [rows, heads, dk,
// dv]: S <- S exp(g); S <- S + k (beta (v - S^T k))^T. Returns S^T q [rows, heads, dv].
// q, k [rows, heads, dk], v [rows, heads, dv], g and beta [rows, heads]: contiguous float32.
at::Tensor delta_rule_step_(at::Tensor& state, const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                            const at::Tensor& g, const at::Tensor& beta);

// The scan over chunks of the chunked gated delta rule, per row and head in place on `state`
// [items, dk, dv] (items = rows x heads): for each chunk i, fresh = u_i - w_i S;
// out_i = qd_i S + inner_i fresh; S <- S decay_i + kd_i^T fresh. u [items, chunks, C, dv];
// w, qd, kd [items, chunks, C, dk]; inner [items, chunks, C, C]; decay [items, chunks]; all
// contiguous float32. Returns out [items, chunks, C, dv]. One item's chunks run in order on one
// thread: a product per chunk and head would cost a BLAS call each.
at::Tensor delta_chunk_scan_(at::Tensor& state, const at::Tensor& u, const at::Tensor& w, const at::Tensor& qd,
                             const at::Tensor& inner, const at::Tensor& kd, const at::Tensor& decay);

}  // namespace rovuqx::transformers::detail::kernels
