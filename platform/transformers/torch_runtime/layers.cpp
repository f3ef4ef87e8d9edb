// The building blocks shared by the model classes: weight products, norms, placement and the
// weight loader.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/transformers/torch_runtime/kernels_internal.h"
#include "platform/transformers/torch_runtime/torch_internal.h"

namespace rovuqx::transformers {

namespace detail {

// The choice is made once, on the first call, and kept for the life of the process, so changing
// ROVUQX_MATMUL later has no effect. An unset or unrecognised value gives Native.
MatmulBackend matmul_backend() {
  // ROVUQX_MATMUL selects the kernels for measurements; the default is the faster one here.
  static const MatmulBackend backend = [] {
    const char* env = std::getenv("ROVUQX_MATMUL");
    if (env && std::strcmp(env, "onednn") == 0) return MatmulBackend::OneDnn;
    if (env && std::strcmp(env, "blas") == 0) return MatmulBackend::Blas;
    return MatmulBackend::Native;
  }();
  return backend;
}

// Fills `packed` only for float32 CPU weights under the OneDnn backend. In the other cases it
// leaves the field alone, and operator() picks its path by whether `packed` is defined. The plain
// weight is kept beside the packed one.
void pack_for_backend(Linear& linear) {
  if (matmul_backend() != MatmulBackend::OneDnn || !linear.weight.device().is_cpu()) return;
  if (linear.weight.scalar_type() != at::kFloat) return;
  linear.packed = guarded([&] { return linear.weight.to_mkldnn(); });
}

namespace {

// AVX-512 BF16: oneDNN then multiplies bfloat16 in hardware; without it, widening is faster.
bool cpu_multiplies_bfloat16() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bf16") != 0;
  }();
  return has;
}

}  // namespace

// The flag is an opt-in per layer; the weight's type and place and the processor must agree as
// well. Setting it on a float32 layer therefore changes nothing.
bool Linear::multiplies_bfloat16() const {
  return native_bfloat16 && weight.device().is_cpu() && weight.scalar_type() == at::kBFloat16 &&
         cpu_multiplies_bfloat16();
}

// The pointers must not be null. The flag matters only for products of several rows, since a
// single row goes to gemv before it is consulted.
void multiply_in_bfloat16(std::initializer_list<Linear*> linears) {
  for (Linear* l : linears) l->native_bfloat16 = true;
}

// Leading axes are folded into rows, multiplied once and unfolded at the end: x [2, 3, 8] with a
// weight [16, 8] becomes flat [6, 8], then y [6, 16], then a result [2, 3, 16].
at::Tensor Linear::operator()(const at::Tensor& x) const {
  const std::int64_t in = x.size(-1);
  // The lower bound of 1 avoids an integer division by zero when the last axis is empty.
  const std::int64_t rows = x.numel() / std::max<std::int64_t>(in, 1);
  auto shape = x.sizes().vec();
  shape.back() = weight.size(0);
  at::Tensor flat = x.reshape({rows, in});
  const bool cpu = weight.device().is_cpu();
  // Float32 activations meeting bfloat16 weights. LibTorch's matrix products want one type on both
  // sides, so each branch below that can see this case has to reconcile the types itself.
  const bool mixed = cpu && weight.scalar_type() == at::kBFloat16 && flat.scalar_type() == at::kFloat;
  at::Tensor y;
  if (packed.defined() && !mixed) {
    y = at::mkldnn_linear(flat.contiguous().to_mkldnn(), packed,
                          bias.defined() ? c10::optional<at::Tensor>(bias) : c10::nullopt)
            .to_dense();
  } else if (rows == 1) {
    // A mixed product takes gemv whatever the backend, because at::mv would refuse the two types.
    // The backend choice counts only when both sides are float32.
    const bool native = cpu && flat.scalar_type() == at::kFloat && (mixed || matmul_backend() == MatmulBackend::Native);
    y = (native ? kernels::gemv(weight, flat[0]) : at::mv(weight, flat[0])).unsqueeze(0);
    if (bias.defined()) y.add_(bias);
  } else if (mixed && multiplies_bfloat16()) {
    // The activations are rounded to bfloat16 for the product, and the result is widened before
    // the bias is added, so that addition runs in float32.
    y = at::linear(flat.to(at::kBFloat16), weight).to(at::kFloat);
    if (bias.defined()) y.add_(bias);
  } else {
    // Several rows are compute-bound: bfloat16 weights are widened for the float32 product.
    const at::Tensor w = mixed ? weight.to(at::kFloat).t() : transposed.defined() ? transposed : weight.t();
    // addmm adds the bias within the product but needs matching types; a bias of another type goes
    // through add_, which converts it to the type of y.
    if (bias.defined() && bias.scalar_type() == flat.scalar_type()) {
      y = at::addmm(bias, flat, w);
    } else {
      y = at::mm(flat, w);
      if (bias.defined()) y.add_(bias);
    }
  }
  return y.view(shape);
}

// Divides each row by the root of its mean square, then scales by `weight`. Ignoring eps, the row
// [3, 4] has mean square 12.5 and becomes about [0.849, 1.131]. With a positive eps, a row of
// zeros stays finite.
at::Tensor rms_norm(const at::Tensor& x, const at::Tensor& weight, double eps) {
  if (kernels::plain_f32(x) && kernels::plain_f32(weight)) return kernels::rms_norm(x, weight, eps);
  if (x.scalar_type() == at::kFloat) {
    at::Tensor inv = at::rsqrt(x.pow(2).mean(-1, true).add_(eps));
    return (x * inv).mul_(weight);
  }
  // Squares are taken in float32 because float16 overflows early: 300 squared is 90000, beyond its
  // maximum of 65504. Only the normalised values return to the input type.
  at::Tensor xf = x.to(at::kFloat);
  at::Tensor inv = at::rsqrt(xf.pow(2).mean(-1, true).add_(eps));
  return weight * (xf * inv).to(x.scalar_type());
}

at::Tensor layer_norm(const at::Tensor& x, const at::Tensor& weight, const at::Tensor& bias, double eps) {
  return at::layer_norm(x, {x.size(-1)}, weight, bias, eps);
}

at::Device device_for(const LoadOptions& options) {
  switch (options.device) {
    case Device::Cpu:
      return at::Device(at::kCPU);
    case Device::Cuda:
      // An explicit request for the GPU fails when there is none; Auto falls back to the CPU
      // instead.
      if (!at::hasCUDA()) throw ValueError("当前 LibTorch 不支持 CUDA，无法把模型放到 GPU 上");
      return at::Device(at::kCUDA, 0);
    case Device::Auto:
      return at::hasCUDA() ? at::Device(at::kCUDA, 0) : at::Device(at::kCPU);
  }
  return at::Device(at::kCPU);
}

at::ScalarType scalar_type(const LoadOptions& options, const at::Device& device) {
  switch (options.precision) {
    case Precision::Float32:
      return at::kFloat;
    case Precision::BFloat16:
      return at::kBFloat16;
    case Precision::Float16:
      if (device.is_cpu()) throw ValueError("CPU 上不支持 float16 计算精度，请使用 float32 或 bfloat16");
      return at::kHalf;
  }
  return at::kFloat;
}

// Activations stay float32 on the CPU even when weights are bfloat16, which is how the mixed case
// in Linear arises.
at::ScalarType activation_type(const LoadOptions& options, const at::Device& device) {
  return device.is_cpu() ? at::kFloat : scalar_type(options, device);
}

namespace {

at::ScalarType torch_dtype(DType dtype) {
  switch (dtype) {
    case DType::F64: return at::kDouble;
    case DType::F32: return at::kFloat;
    case DType::F16: return at::kHalf;
    case DType::BF16: return at::kBFloat16;
    case DType::I64: return at::kLong;
    case DType::I32: return at::kInt;
    case DType::I16: return at::kShort;
    case DType::I8: return at::kChar;
    case DType::U8: return at::kByte;
    case DType::Bool: return at::kBool;
  }
  return at::kFloat;
}

std::string shape_of(const std::vector<std::int64_t>& shape) { return shape_text(shape); }

}  // namespace

WeightLoader::WeightLoader(const WeightSet& weights, at::ScalarType dtype, at::Device device)
    : weights_(weights), dtype_(dtype), device_(device) {}

bool WeightLoader::has(const std::string& name) const { return weights_.find(name).has_value(); }

at::Tensor WeightLoader::convert(const WeightView& view) const {
  const TensorInfo& info = *view.info;
  if (!is_floating(info.dtype))
    throw ValueError("权重 " + info.name + " 的数据类型为 " + std::string(dtype_name(info.dtype)) +
                     "，模型需要浮点权重（" + view.file->string() + "）");
  return guarded([&] {
    const auto source = at::TensorOptions().dtype(torch_dtype(info.dtype));
    at::Tensor raw;
    if (reinterpret_cast<std::uintptr_t>(view.bytes.data()) % dtype_size(info.dtype) == 0) {
      // from_blob borrows the mapped bytes without owning them. The const_cast is harmless because
      // `raw` is only read, by the copy below.
      raw = at::from_blob(const_cast<std::byte*>(view.bytes.data()), info.shape, source);
    } else {
      // The format does not promise alignment: an unaligned tensor is copied out first.
      raw = at::empty(info.shape, source);
      std::memcpy(raw.data_ptr(), view.bytes.data(), view.bytes.size());
    }
    // Always a copy: the model never depends on the mapping after loading.
    return raw.to(device_, dtype_, /*non_blocking=*/false, /*copy=*/true).contiguous();
  });
}

// Problems with names and shapes are recorded, not thrown, so that finish() can report them
// together. Until then the caller may hold an undefined tensor.
at::Tensor WeightLoader::take(const std::string& name, const std::vector<std::int64_t>& shape) {
  auto view = weights_.find(name);
  if (!view) {
    missing_.push_back(name);
    return {};
  }
  // Recorded before the shape check, so a tensor of the wrong shape is listed as mismatched and
  // not also as unexpected.
  taken_.push_back(name);
  if (view->info->shape != shape) {
    mismatched_.push_back(name + "：文件中为 " + shape_of(view->info->shape) + "，配置要求 " + shape_of(shape));
    return {};
  }
  return convert(*view);
}

// The first name present decides, even if its shape is wrong; later names are not tried. If none
// is present, only the first is reported missing, so `names` must not be empty.
at::Tensor WeightLoader::take_any(const std::vector<std::string>& names, const std::vector<std::int64_t>& shape) {
  for (const auto& name : names)
    if (has(name)) return take(name, shape);
  missing_.push_back(names.front());
  return {};
}

// For a tensor that may be present but is not loaded: its absence is no error, while its presence
// is checked for shape and keeps it out of the unexpected keys.
void WeightLoader::accept(const std::string& name, const std::vector<std::int64_t>& shape) {
  auto view = weights_.find(name);
  if (!view) return;
  taken_.push_back(name);
  if (view->info->shape != shape)
    mismatched_.push_back(name + "：文件中为 " + shape_of(view->info->shape) + "，配置要求 " + shape_of(shape));
}

// Call it after the last take() or accept(), since names not yet taken count as unexpected.
// Unexpected keys alone only fill the report; missing or mismatched ones throw.
void WeightLoader::finish(LoadingReport& report) {
  std::vector<std::string> taken = taken_;
  std::sort(taken.begin(), taken.end());
  for (const auto& name : weights_.names())
    if (!std::binary_search(taken.begin(), taken.end(), name)) report.unexpected_keys.push_back(name);
  report.missing_keys = missing_;
  // Entries start with the tensor name followed by "：", so cutting at the first one leaves the
  // bare name for the report.
  for (const auto& entry : mismatched_) report.mismatched_keys.push_back(entry.substr(0, entry.find("：")));
  if (missing_.empty() && mismatched_.empty()) return;
  std::string message = "模型权重与配置不一致";
  if (!weights_.files().empty()) message += "（" + weights_.files().front().path().parent_path().string() + "）";
  message += "：";
  auto list = [](const std::vector<std::string>& items) {
    std::string out;
    // At most five entries are spelled out: with seven, five are joined and " 等" follows, while
    // the count in the message still says seven.
    for (std::size_t i = 0; i < items.size() && i < 5; ++i) out += (i ? "；" : "") + items[i];
    if (items.size() > 5) out += " 等";
    return out;
  };
  if (!mismatched_.empty()) message += "形状不符 " + std::to_string(mismatched_.size()) + " 个（" + list(mismatched_) + "）";
  if (!missing_.empty()) {
    if (!mismatched_.empty()) message += "，";
    message += "缺少 " + std::to_string(missing_.size()) + " 个（" + list(missing_) + "）";
  }
  throw ValueError(message, 0, report.to_json());
}

}  // namespace detail
}  // namespace rovuqx::transformers
