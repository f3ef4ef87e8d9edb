// Image decoding (stb), the Qwen3-VL and PaddleOCR-VL image processors and the multimodal prompt
// processor.
//
// Resampling reproduces the Python Imaging Library's separable filters on 8-bit images exactly:
// coefficients in double normalised per output pixel, converted to 22-bit fixed point, the
// horizontal pass first over the source rows the vertical pass needs, each pass rounded and
// clipped to 8 bits. The processor's pixel values then equal the reference processor's to the
// last bit, which a looser resampler would miss by whole 8-bit steps.
#include "platform/transformers/image_processor.h"

#include <stb/stb_image.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/errors.h"
#include "base/files.h"
#include "base/py.h"

namespace rovuqx::transformers {

namespace {

// The size is compared first, so memcmp never reads past the end of a short or empty input; such
// input simply does not match.
bool starts_with_bytes(std::span<const std::byte> bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

// One channel of a pixel with opacity `alpha` laid over opaque white, rounded as PIL's
// alpha_composite rounds (7 fractional bits, division by 255 by shifts), which the published
// processors use to turn an image with transparency into RGB.
std::uint8_t over_white(std::uint32_t value, std::uint32_t alpha) {
  // The two shifted additions stand in for a division by 255. For value 0 and alpha 128, mixed is
  // 32385 << 7 = 4145280, rounded is 4161664, and the last line gives 127. The largest product,
  // 65025 << 7, fits easily in 32 bits.
  constexpr std::uint32_t kBits = 7;
  const std::uint32_t mixed = (value * alpha + 255 * (255 - alpha)) << kBits;
  const std::uint32_t rounded = mixed + (0x80u << kBits);
  return static_cast<std::uint8_t>((((rounded >> 8) + rounded) >> 8) >> kBits);
}

}  // namespace

Image decode_image(std::span<const std::byte> bytes, const std::string& origin) {
  // stb recognises further formats by itself, so the leading bytes are checked here to keep the
  // accepted set to these two. Empty input is refused here as well.
  if (!starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n") && !starts_with_bytes(bytes, "\xFF\xD8\xFF"))
    throw ValueError("不支持的图像格式（仅支持 PNG 和 JPEG）：" + origin);
  // stb takes the length as an int; without this limit the cast in the call below would change the
  // value.
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()))
    throw ValueError("图像文件过大：" + origin);
  int width = 0, height = 0, channels = 0;
  // Four channels whatever the file holds: transparency (an alpha channel or a PNG's tRNS) is
  // composited onto white, as the published processors convert to RGB.
  stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()),
                                          static_cast<int>(bytes.size()), &width, &height, &channels, 4);
  // On failure stb returns null and leaves nothing to free. Its reason may be null too, hence the
  // fallback text.
  if (!pixels) {
    const char* reason = stbi_failure_reason();
    throw ValueError("无法解码图像文件 " + origin + "（" + (reason ? reason : "未知原因") + "）");
  }
  Image image;
  image.width = width;
  image.height = height;
  // The pixel buffer belongs to stb's C allocator and has no owner object, so it must be freed by
  // hand if resizing the vector throws.
  try {
    const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    image.rgb.resize(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
      const stbi_uc* px = pixels + i * 4;
      std::uint8_t* out = image.rgb.data() + i * 3;
      // Opaque and fully transparent pixels skip the blending: the first are copied, the second
      // become white whatever colour they store.
      for (int c = 0; c < 3; ++c) out[c] = px[3] == 255 ? px[c] : px[3] == 0 ? 255 : over_white(px[c], px[3]);
    }
  } catch (...) {
    stbi_image_free(pixels);
    throw;
  }
  stbi_image_free(pixels);
  return image;
}

// The path goes along as the origin, so decoding errors name the file.
Image read_image(const fs::path& path) {
  const std::string bytes = files::read_bytes(path);
  return decode_image(std::as_bytes(std::span<const char>(bytes.data(), bytes.size())), files::utf8(path));
}

// Rounds both sides to multiples of factor, then rescales them by a common ratio if the rounded
// area leaves the pixel bounds. The result is {height, width}, in that order. The ratio comes from
// the original sides, not the rounded ones, so the first rounding does not distort the
// proportions.
std::pair<std::int64_t, std::int64_t> smart_resize(std::int64_t height, std::int64_t width, std::int64_t factor,
                                                   std::int64_t min_pixels, std::int64_t max_pixels) {
  if (height <= 0 || width <= 0)
    throw ValueError("图像尺寸无效：" + std::to_string(width) + "×" + std::to_string(height));
  const double h = static_cast<double>(height), w = static_cast<double>(width), f = static_cast<double>(factor);
  // A ratio of exactly 200 still passes. The test uses the sides as given, before any rounding.
  if (std::max(h, w) / std::min(h, w) > 200)
    throw ValueError("图像宽高比不能超过 200：" + std::to_string(width) + "×" + std::to_string(height));
  std::int64_t h_bar = py::round_to_int(h / f) * factor;
  std::int64_t w_bar = py::round_to_int(w / f) * factor;
  // The areas are compared in double, which avoids overflowing the integer product for huge sides.
  if (static_cast<double>(h_bar) * static_cast<double>(w_bar) > static_cast<double>(max_pixels)) {
    // For 1080 high, 1920 wide, factor 32 and max_pixels 1000000, the rounded 1088×1920 is too
    // large. Beta is 1.44, the sides shrink to 750 and 1333.3, and flooring to multiples of 32
    // gives 736×1312, which is 965632 pixels.
    const double beta = std::sqrt(h * w / static_cast<double>(max_pixels));
    // Flooring keeps the area under the bound, but could take a thin side to 0, so each side keeps
    // at least one factor.
    h_bar = std::max(factor, static_cast<std::int64_t>(std::floor(h / beta / f)) * factor);
    w_bar = std::max(factor, static_cast<std::int64_t>(std::floor(w / beta / f)) * factor);
  } else if (static_cast<double>(h_bar) * static_cast<double>(w_bar) < static_cast<double>(min_pixels)) {
    // A side that rounded to 0 makes the area 0 and lands here too; ceil then gives it at least
    // one factor. For 10×10, factor 32 and min_pixels 10000, beta is 10 and both sides become
    // ceil(100 / 32) * 32 = 128.
    const double beta = std::sqrt(static_cast<double>(min_pixels) / (h * w));
    h_bar = static_cast<std::int64_t>(std::ceil(h * beta / f)) * factor;
    w_bar = static_cast<std::int64_t>(std::ceil(w * beta / f)) * factor;
  }
  return {h_bar, w_bar};
}

// ---- resampling ------------------------------------------------------------------------------

namespace {

// Weights are scaled by 2^22. Of the 32 bits, 8 are left for the sample and 2 for the sign and for
// sums that overshoot 255, which negative bicubic weights can cause.
constexpr int kPrecisionBits = 32 - 8 - 2;

// `support` is the filter's half-width in source pixels when not shrinking. A null `weight` marks
// an unsupported filter.
struct Filter {
  double (*weight)(double);
  double support;
};

// The cubic convolution kernel in nested form. It is 1 at 0, 0 at 1 and 2, and negative between
// them: at 1.5 it gives -0.0625. Those negative lobes are why sums can fall outside 0 to 255.
double bicubic(double x) {
  constexpr double a = -0.5;
  if (x < 0.0) x = -x;
  if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1;
  if (x < 2.0) return (((x - 5) * x + 8) * x - 4) * a;
  return 0.0;
}

double bilinear(double x) {
  if (x < 0.0) x = -x;
  if (x < 1.0) return 1.0 - x;
  return 0.0;
}

// For each output pixel along one axis: the first input pixel, the count, and the fixed-point
// weights (ksize per output pixel).
struct Coefficients {
  // The stride of `k`: output pixel i owns the weights from i * ksize on, of which the first
  // count[i] are used and the rest stay 0.
  int ksize = 0;
  std::vector<int> first;
  std::vector<int> count;
  std::vector<std::int32_t> k;
};

// Builds the weight table for one axis; both passes use it. Shrinking 4 pixels to 2 with the
// bilinear filter gives scale 2, support 2 and ksize 5. Output 0 has its centre at 1.0 and reads
// pixels 0 to 2 with raw weights 0.75, 0.75 and 0.25.
Coefficients coefficients(int in_size, int out_size, const Filter& filter) {
  const double scale = static_cast<double>(in_size) / out_size;
  // When shrinking, the filter is stretched by the scale so that source pixels between the output
  // centres still contribute. When enlarging it keeps its own width.
  const double filterscale = std::max(scale, 1.0);
  const double support = filter.support * filterscale;
  Coefficients c;
  c.ksize = static_cast<int>(std::ceil(support)) * 2 + 1;
  c.first.resize(static_cast<std::size_t>(out_size));
  c.count.resize(static_cast<std::size_t>(out_size));
  c.k.assign(static_cast<std::size_t>(out_size) * static_cast<std::size_t>(c.ksize), 0);
  std::vector<double> w(static_cast<std::size_t>(c.ksize));
  for (int xx = 0; xx < out_size; ++xx) {
    // Positions are measured from the image edge, so source pixel i has its centre at i + 0.5. The
    // same half pixel returns in the weight's argument below.
    const double center = (xx + 0.5) * scale;
    const double ss = 1.0 / filterscale;
    // Truncation, as the reference's int casts do.
    const int xmin = std::max(static_cast<int>(center - support + 0.5), 0);
    // Despite its name this is a count, not an end index: the end is clipped to the image and xmin
    // is then subtracted.
    const int xmax = std::min(static_cast<int>(center + support + 0.5), in_size) - xmin;
    double total = 0.0;
    for (int x = 0; x < xmax; ++x) {
      w[static_cast<std::size_t>(x)] = filter.weight((x + xmin - center + 0.5) * ss);
      total += w[static_cast<std::size_t>(x)];
    }
    std::int32_t* k = c.k.data() + static_cast<std::size_t>(xx) * static_cast<std::size_t>(c.ksize);
    for (int x = 0; x < xmax; ++x) {
      // Dividing by the sum makes the weights add up to 1 even where the window is cut at the
      // border, so flat areas keep their value. In the 4 to 2 example the sum is 1.75 and the
      // weights become 3/7, 3/7 and 1/7.
      const double v = total != 0.0 ? w[static_cast<std::size_t>(x)] / total : w[static_cast<std::size_t>(x)];
      // The cast truncates towards zero, so half is added with the sign of the weight to round to
      // nearest. 3/7 becomes 1797559 and 1/7 becomes 599186.
      k[x] = static_cast<std::int32_t>(v < 0 ? -0.5 + v * (1 << kPrecisionBits) : 0.5 + v * (1 << kPrecisionBits));
    }
    c.first[static_cast<std::size_t>(xx)] = xmin;
    c.count[static_cast<std::size_t>(xx)] = xmax;
  }
  return c;
}

// Drops the fraction bits of a sum. The shift keeps the sign, so a negative sum clamps to 0 and an
// overshoot to 255. The sum must already include the rounding half.
std::uint8_t clip8(std::int32_t v) { return static_cast<std::uint8_t>(std::clamp(v >> kPrecisionBits, 0, 255)); }

// Rows [row0, row0 + rows) of `in`, resampled along x to `out_width`.
Image horizontal(const Image& in, std::int64_t row0, std::int64_t rows, std::int64_t out_width, const Filter& filter) {
  const Coefficients c = coefficients(static_cast<int>(in.width), static_cast<int>(out_width), filter);
  Image out;
  out.width = out_width;
  out.height = rows;
  out.rgb.resize(static_cast<std::size_t>(out_width * rows * 3));
  for (std::int64_t y = 0; y < rows; ++y) {
    // Output row 0 is source row row0, so a caller indexing the result by source row has to
    // subtract row0.
    const std::uint8_t* src = in.pixel(0, row0 + y);
    std::uint8_t* dst = out.rgb.data() + y * out_width * 3;
    for (std::int64_t xx = 0; xx < out_width; ++xx) {
      const std::int32_t* k = c.k.data() + xx * c.ksize;
      const int first = c.first[static_cast<std::size_t>(xx)], count = c.count[static_cast<std::size_t>(xx)];
      // Starting at half of 2^22 turns the truncating shift in clip8 into rounding. With the
      // weights above, samples 10, 20 and 40 sum to 77894210, which alone would shift to 18; with
      // the half added they give 19, the nearest to 18.57.
      std::int32_t s0 = 1 << (kPrecisionBits - 1), s1 = s0, s2 = s0;
      for (int x = 0; x < count; ++x) {
        const std::uint8_t* p = src + (first + x) * 3;
        s0 += p[0] * k[x];
        s1 += p[1] * k[x];
        s2 += p[2] * k[x];
      }
      dst[xx * 3 + 0] = clip8(s0);
      dst[xx * 3 + 1] = clip8(s1);
      dst[xx * 3 + 2] = clip8(s2);
    }
  }
  return out;
}

// `in` resampled along y to `out_height`; `c` was computed for the full source height and its
// first rows are shifted by `row0` (the rows the horizontal pass kept).
Image vertical(const Image& in, const Coefficients& c, std::int64_t row0, std::int64_t out_height) {
  Image out;
  out.width = in.width;
  out.height = out_height;
  out.rgb.resize(static_cast<std::size_t>(in.width * out_height * 3));
  const std::int64_t stride = in.width * 3;
  for (std::int64_t yy = 0; yy < out_height; ++yy) {
    const std::int32_t* k = c.k.data() + yy * c.ksize;
    // The table counts rows of the full source, while `in` starts at source row row0.
    const std::int64_t first = c.first[static_cast<std::size_t>(yy)] - row0;
    const int count = c.count[static_cast<std::size_t>(yy)];
    std::uint8_t* dst = out.rgb.data() + yy * stride;
    // Channels need no separate handling here: byte i of a row is combined with byte i of the
    // other rows, which is the same column and channel.
    for (std::int64_t i = 0; i < stride; ++i) {
      std::int32_t s = 1 << (kPrecisionBits - 1);
      for (int y = 0; y < count; ++y) s += in.rgb[static_cast<std::size_t>((first + y) * stride + i)] * k[y];
      dst[i] = clip8(s);
    }
  }
  return out;
}

Image resample(const Image& in, std::int64_t width, std::int64_t height, const Filter& filter) {
  // An unchanged size returns a copy of the pixels without filtering, which is also the path taken
  // when resizing is turned off.
  if (width == in.width && height == in.height) return in;
  // The vertical table is computed before the horizontal pass runs, because its windows tell which
  // source rows are needed.
  const Coefficients v = coefficients(static_cast<int>(in.height), static_cast<int>(height), filter);
  if (width == in.width) return vertical(in, v, 0, height);
  // Only the source rows that some output row reads go through the horizontal pass.
  const std::int64_t first = v.first.front();
  // Window starts and ends do not decrease from one output row to the next, so the first and last
  // entries bound the whole range.
  const std::int64_t last = v.first.back() + v.count.back();
  Image wide = horizontal(in, first, last - first, width, filter);
  // With the height unchanged the scale is 1 and the windows cover the source from row 0 to its
  // last row, so `wide` already has the full height.
  if (height == in.height) return wide;
  return vertical(wide, v, first, height);
}

// Serves both as the lookup and as the list of supported codes: from_config refuses a code for
// which the weight is null, so resample never calls a null function.
Filter filter_for(int resample) {
  switch (resample) {
    case 2:
      return {bilinear, 1.0};
    case 3:
      return {bicubic, 2.0};
  }
  return {nullptr, 0.0};
}

}  // namespace

// ---- the image processor ---------------------------------------------------------------------

namespace {

// Being noreturn, it lets callers use a value right after the check that guards it.
[[noreturn]] void bad_setting(const std::string& origin, const std::string& key, const std::string& why) {
  throw ValueError("图像预处理配置字段 " + key + " 无效：" + why + "（" + origin + "）");
}

// A JSON null counts as absent, here and in the two helpers below. The fallback is the value held
// so far, which lets load() layer several sources by calling this repeatedly.
std::int64_t int_field(const Json& raw, const std::string& key, std::int64_t fallback, const std::string& origin) {
  auto it = raw.find(key);
  if (it == raw.end() || it->is_null()) return fallback;
  if (!it->is_number_integer()) bad_setting(origin, key, "应为整数，实际为 " + it->dump());
  return it->get<std::int64_t>();
}

bool bool_field(const Json& raw, const std::string& key, bool fallback, const std::string& origin) {
  auto it = raw.find(key);
  if (it == raw.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) bad_setting(origin, key, "应为 true 或 false，实际为 " + it->dump());
  return it->get<bool>();
}

// A single number stands for all three channels; an array must hold exactly three numbers.
std::array<float, 3> triple(const Json& raw, const std::string& key, std::array<float, 3> fallback,
                            const std::string& origin) {
  auto it = raw.find(key);
  if (it == raw.end() || it->is_null()) return fallback;
  std::array<float, 3> out{};
  if (it->is_number()) {
    out.fill(it->get<float>());
    return out;
  }
  if (!it->is_array() || it->size() != 3) bad_setting(origin, key, "应为三个数");
  for (std::size_t i = 0; i < 3; ++i) {
    if (!(*it)[i].is_number()) bad_setting(origin, key, "应为三个数");
    out[i] = (*it)[i].get<float>();
  }
  return out;
}

}  // namespace

// The one place where settings are validated, whether they come from a file or from a caller. The
// later steps divide by patch_size, merge_size and image_std without checking them again.
ImageProcessor ImageProcessor::from_config(const ImageProcessorConfig& config, const std::string& origin) {
  auto positive = [&](const char* key, std::int64_t value) {
    if (value <= 0) bad_setting(origin, key, "应为正整数，实际为 " + std::to_string(value));
  };
  positive("patch_size", config.patch_size);
  positive("temporal_patch_size", config.temporal_patch_size);
  positive("merge_size", config.merge_size);
  positive("min_pixels", config.min_pixels);
  positive("max_pixels", config.max_pixels);
  if (config.min_pixels > config.max_pixels) bad_setting(origin, "min_pixels", "大于 max_pixels");
  if (!filter_for(config.resample).weight)
    bad_setting(origin, "resample",
                "不支持的缩放滤波器 " + std::to_string(config.resample) + "（支持 2 双线性、3 双三次）");
  // Written as a negated comparison so that NaN is refused along with zero and negative values.
  if (!(config.rescale_factor > 0)) bad_setting(origin, "rescale_factor", "应为正数");
  for (float s : config.image_std)
    if (!(s != 0)) bad_setting(origin, "image_std", "不能为 0");
  if (config.kind == ImageProcessorKind::PaddleOCRVL && config.temporal_patch_size != 1)
    bad_setting(origin, "temporal_patch_size",
                "PaddleOCRVLImageProcessor 只支持 1，实际为 " + std::to_string(config.temporal_patch_size));
  // The configuration is stored only after the checks above have passed.
  ImageProcessor p;
  p.config_ = config;
  return p;
}

// Layers the settings from weakest to strongest: defaults of the processor kind, the `size`
// object, the top-level pixel bounds, then the caller's options. A shortest_edge of 1000, a
// min_pixels of 2000 and an option of 3000 therefore end as 3000.
ImageProcessor ImageProcessor::load(const fs::path& folder, const ImageProcessorOptions& options) {
  const fs::path path = folder / "preprocessor_config.json";
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw FileNotFoundError("缺少图像预处理配置文件：" + files::utf8(path));
  Json raw;
  try {
    raw = files::read_json(path, json::Bom::Optional);
  } catch (const ValueError& e) {
    throw ValueError("图像预处理配置文件无效：" + files::utf8(path) + "（" + e.what() + "）");
  }
  const std::string origin = files::utf8(path);
  if (!raw.is_object()) throw ValueError("图像预处理配置必须是 JSON 对象：" + origin);
  ImageProcessorConfig c;
  // Matches by prefix, so a class name with a suffix after it is accepted as well. A missing or
  // non-string value does not match.
  const auto named = [&](const char* key, const char* prefix) {
    auto it = raw.find(key);
    return it != raw.end() && it->is_string() && it->get<std::string>().rfind(prefix, 0) == 0;
  };
  if (named("image_processor_type", "PaddleOCRVLImageProcessor") ||
      (!raw.contains("image_processor_type") && named("processor_class", "PaddleOCRVLProcessor"))) {
    // These kind-specific defaults must be set before the fields are read, since each read falls
    // back to the current value.
    c.kind = ImageProcessorKind::PaddleOCRVL;
    c.temporal_patch_size = 1;
    c.min_pixels = 384 * 384;
    c.max_pixels = 1536 * 1536;
  }
  c.patch_size = int_field(raw, "patch_size", c.patch_size, origin);
  c.temporal_patch_size = int_field(raw, "temporal_patch_size", c.temporal_patch_size, origin);
  c.merge_size = int_field(raw, "merge_size", c.merge_size, origin);
  // The bounds: `size` {shortest_edge, longest_edge}, which `min_pixels` / `max_pixels` replace.
  if (auto it = raw.find("size"); it != raw.end() && !it->is_null()) {
    if (!it->is_object()) bad_setting(origin, "size", "应为 JSON 对象");
    c.min_pixels = int_field(*it, "shortest_edge", c.min_pixels, origin);
    c.max_pixels = int_field(*it, "longest_edge", c.max_pixels, origin);
  }
  c.min_pixels = int_field(raw, "min_pixels", c.min_pixels, origin);
  c.max_pixels = int_field(raw, "max_pixels", c.max_pixels, origin);
  // The caller's bounds still pass through from_config, so an option that puts the minimum above
  // the file's maximum is refused.
  if (options.min_pixels) c.min_pixels = *options.min_pixels;
  if (options.max_pixels) c.max_pixels = *options.max_pixels;
  c.do_resize = bool_field(raw, "do_resize", c.do_resize, origin);
  c.do_rescale = bool_field(raw, "do_rescale", c.do_rescale, origin);
  c.do_normalize = bool_field(raw, "do_normalize", c.do_normalize, origin);
  if (auto it = raw.find("rescale_factor"); it != raw.end() && !it->is_null()) {
    if (!it->is_number()) bad_setting(origin, "rescale_factor", "应为数字");
    c.rescale_factor = it->get<double>();
  }
  c.image_mean = triple(raw, "image_mean", c.image_mean, origin);
  c.image_std = triple(raw, "image_std", c.image_std, origin);
  c.resample = static_cast<int>(int_field(raw, "resample", c.resample, origin));
  return from_config(c, origin);
}

// Gives the {height, width} that resize() will produce. Without do_resize the size is returned as
// it is, and process() then checks that it can be cut into patches.
std::pair<std::int64_t, std::int64_t> ImageProcessor::resized_size(std::int64_t height, std::int64_t width) const {
  if (!config_.do_resize) return {height, width};
  const std::int64_t factor = config_.patch_size * config_.merge_size;
  // Non-positive sides skip the scaling, which divides by them, and are left for smart_resize to
  // refuse.
  if (config_.kind == ImageProcessorKind::PaddleOCRVL && height > 0 && width > 0) {
    // A side shorter than one merged patch becomes one, the other side scaled in proportion.
    if (height < factor) {
      width = py::round_to_int(static_cast<double>(width * factor) / static_cast<double>(height));
      height = factor;
    }
    // Tests the width as the step above left it. With factor 28, a height of 10 and a width of 5
    // first become 28 and 14, then 56 and 28.
    if (width < factor) {
      height = py::round_to_int(static_cast<double>(height * factor) / static_cast<double>(width));
      width = factor;
    }
  }
  return smart_resize(height, width, factor, config_.min_pixels, config_.max_pixels);
}

Image ImageProcessor::resize(const Image& image) const {
  const auto [height, width] = resized_size(image.height, image.width);
  return resample(image, width, height, filter_for(config_.resample));
}

// Resizes the image, maps its bytes to floats through a table and writes them patch by patch into
// one flat buffer. The order of the patches depends on the processor kind.
ProcessedImage ImageProcessor::process(const Image& image) const {
  const Image resized = resize(image);
  const ImageProcessorConfig& c = config_;
  const std::int64_t p = c.patch_size, m = c.merge_size, tp = c.temporal_patch_size;
  // Sizes from smart_resize are multiples of this product, so the check can fail only when
  // do_resize is off.
  if (resized.height % (p * m) != 0 || resized.width % (p * m) != 0)
    throw ValueError("图像尺寸 " + std::to_string(resized.width) + "×" + std::to_string(resized.height) + " 不是 " +
                     std::to_string(p * m) + " 的倍数，无法切分为图像块");
  // Rescaled in double and stored as float32, then normalised in float32, as the reference does.
  std::array<float, 256 * 3> value{};
  for (int v = 0; v < 256; ++v)
    for (int ch = 0; ch < 3; ++ch) {
      // Each byte value is converted once per channel, and pixels then only look it up. With a
      // factor of 1/255 and mean and std of 0.5, byte 255 becomes 1 and byte 0 becomes -1.
      float x = c.do_rescale ? static_cast<float>(v * c.rescale_factor) : static_cast<float>(v);
      if (c.do_normalize)
        x = (x - c.image_mean[static_cast<std::size_t>(ch)]) / c.image_std[static_cast<std::size_t>(ch)];
      value[static_cast<std::size_t>(v * 3 + ch)] = x;
    }

  ProcessedImage out;
  out.grid = {1, resized.height / p, resized.width / p};
  out.resized_height = resized.height;
  out.resized_width = resized.width;
  // The floats in one patch: with patch_size 16 and temporal_patch_size 2 that is 3 * 2 * 16 * 16
  // = 1536.
  out.patch_values = 3 * tp * p * p;
  out.pixel_values.resize(static_cast<std::size_t>(out.grid.patches() * out.patch_values));
  // Each call of `patch` advances this one pointer, so the order of the calls is the layout of the
  // output, and together they must fill the buffer exactly.
  float* dst = out.pixel_values.data();
  // One frame, repeated over the temporal patch.
  const auto patch = [&](std::int64_t row, std::int64_t column) {
    // Within a patch the values run by channel, then frame, then row, then column. The source is
    // interleaved, hence the start at `+ ch` and the step of 3.
    const std::int64_t y0 = row * p, x0 = column * p;
    for (std::int64_t ch = 0; ch < 3; ++ch)
      for (std::int64_t t = 0; t < tp; ++t)
        for (std::int64_t y = 0; y < p; ++y) {
          const std::uint8_t* src = resized.pixel(x0, y0 + y) + ch;
          for (std::int64_t x = 0; x < p; ++x) *dst++ = value[static_cast<std::size_t>(src[x * 3] * 3 + ch)];
        }
  };
  // This kind takes the patches in plain reading order, row by row.
  if (c.kind == ImageProcessorKind::PaddleOCRVL) {
    for (std::int64_t row = 0; row < out.grid.h; ++row)
      for (std::int64_t column = 0; column < out.grid.w; ++column) patch(row, column);
    return out;
  }
  // Patches that will be merged are written next to each other. With merge_size 2 the (row,
  // column) order starts (0,0), (0,1), (1,0), (1,1), (0,2). The size check above makes both
  // divisions exact.
  for (std::int64_t bh = 0; bh < out.grid.h / m; ++bh)
    for (std::int64_t bw = 0; bw < out.grid.w / m; ++bw)
      for (std::int64_t mh = 0; mh < m; ++mh)
        for (std::int64_t mw = 0; mw < m; ++mw) patch(bh * m + mh, bw * m + mw);
  return out;
}

// ---- the multimodal processor ----------------------------------------------------------------

namespace {

// Picks the template by precedence: chat_template.json counts only when there is no
// chat_template.jinja, and otherwise the tokenizer's own template is used, which raises ValueError
// if it has none.
ChatTemplate processor_template(const fs::path& folder, const BpeTokenizer& tokenizer) {
  std::error_code ec;
  // chat_template.jinja is already the tokenizer's template when it exists.
  const fs::path json_file = folder / "chat_template.json";
  if (!fs::is_regular_file(folder / "chat_template.jinja", ec) && fs::is_regular_file(json_file, ec)) {
    Json raw;
    try {
      raw = files::read_json(json_file, json::Bom::Optional);
    } catch (const ValueError& e) {
      throw ValueError("对话模板文件无效：" + files::utf8(json_file) + "（" + e.what() + "）");
    }
    if (!raw.is_object() || !raw.contains("chat_template") || !raw["chat_template"].is_string())
      throw ValueError("对话模板文件无效：" + files::utf8(json_file) + "（缺少文本字段 chat_template）");
    return ChatTemplate(raw["chat_template"].get<std::string>());
  }
  return tokenizer.chat_template();
}

}  // namespace

VisionProcessor::VisionProcessor(BpeTokenizer tokenizer, ImageProcessor images, ChatTemplate chat_template)
    : tokenizer_(std::move(tokenizer)), images_(std::move(images)), template_(std::move(chat_template)) {}

// A folder whose tokenizer lacks the placeholder fails here at load, because encode() finds the
// image positions by comparing ids with it.
VisionProcessor VisionProcessor::load(const fs::path& folder, const ImageProcessorOptions& options) {
  ImageProcessor images = ImageProcessor::load(folder, options);
  BpeTokenizer tokenizer = BpeTokenizer::load(folder);
  const std::string_view token = image_token(images.config().kind);
  const auto pad = tokenizer.token_to_id(token);
  if (!pad)
    throw ValueError("分词器缺少图像占位词元 " + std::string(token) + "（" + files::utf8(folder) + "）");
  // Must come before the tokenizer is moved into the processor, since the template may be taken
  // from it.
  ChatTemplate chat = processor_template(folder, tokenizer);
  VisionProcessor p(std::move(tokenizer), std::move(images), std::move(chat));
  p.image_token_id_ = *pad;
  return p;
}

// The views point at string literals, so they stay valid without an owner.
std::string_view VisionProcessor::image_token(ImageProcessorKind kind) {
  return kind == ImageProcessorKind::PaddleOCRVL ? "<|IMAGE_PLACEHOLDER|>" : "<|image_pad|>";
}

// Renders with template_ rather than the tokenizer's apply_chat_template, so that a template from
// chat_template.json takes effect.
std::string VisionProcessor::render(const Json& messages, const ChatOptions& options) const {
  return template_.render(chat_context(messages, options, tokenizer_.special_tokens()));
}

// Matches placeholders and images by position: the n-th placeholder token in the prompt is
// replaced by as many copies of itself as the n-th image has merged patches. Too many or too few
// images raise ValueError.
VisionInputs VisionProcessor::encode(std::string_view prompt, std::span<const Image> images) const {
  VisionInputs out;
  for (const Image& image : images) out.images.push_back(images_.process(image));
  // One token stands for merge_size * merge_size patches. A 736×1312 image with patch_size 16 and
  // merge_size 2 has a grid of 46×82 = 3772 patches and takes 943 tokens.
  const std::int64_t merged = images_.config().merge_size * images_.config().merge_size;
  std::size_t next = 0;
  // Passing false means the tokenizer adds no special tokens beyond those written in the prompt.
  for (TokenId id : tokenizer_.encode(prompt, false)) {
    if (id != image_token_id_) {
      out.input_ids.push_back(id);
      continue;
    }
    // Checked before out.images is indexed; the opposite mismatch, images left over, shows only
    // after the loop.
    if (next >= out.images.size())
      throw ValueError("提示中的图像占位符多于图像（图像 " + std::to_string(out.images.size()) + " 张）");
    out.input_ids.insert(out.input_ids.end(), static_cast<std::size_t>(out.images[next].grid.patches() / merged), id);
    ++next;
  }
  if (next != out.images.size())
    throw ValueError("提示中的图像占位符（" + std::to_string(next) + " 个）少于图像（" +
                     std::to_string(out.images.size()) + " 张）");
  return out;
}

// Takes the images either from the caller or from the file paths in the messages, never from both.
// When images are given, the paths are not read and the image items are only counted.
VisionInputs VisionProcessor::apply_chat_template(const Json& messages, const ChatOptions& options,
                                                  std::span<const Image> images) const {
  if (!messages.is_array()) throw ValueError("对话消息应为列表");
  std::vector<Image> read;
  std::size_t items = 0;
  for (const auto& message : messages) {
    // Messages whose content is plain text, or that have none, hold no image items and are passed
    // over here; they are still rendered.
    if (!message.is_object() || !message.contains("content") || !message["content"].is_array()) continue;
    for (const auto& item : message["content"]) {
      if (!item.is_object() || !item.contains("type") || item["type"] != "image") continue;
      ++items;
      if (!images.empty()) continue;
      if (!item.contains("image") || !item["image"].is_string())
        throw ValueError("对话消息的图像项缺少图像文件路径（image）");
      // Files are read in message order, the order in which encode() assigns images to
      // placeholders.
      read.push_back(read_image(files::path_from_utf8(item["image"].get<std::string>())));
    }
  }
  // Without given images each counted item has added one to `read`, so the numbers need comparing
  // only when the caller supplied them.
  if (!images.empty() && items != images.size())
    throw ValueError("对话消息中的图像项（" + std::to_string(items) + " 个）与给出的图像（" +
                     std::to_string(images.size()) + " 张）数目不符");
  // The span over `read` is valid because the vector lives until encode() has returned.
  return encode(render(messages, options), images.empty() ? std::span<const Image>(read) : images);
}

}  // namespace rovuqx::transformers
