// Images for vision-language models: decoding, the Qwen3-VL and PaddleOCR-VL image processors and
// the processor that turns chat messages with images into model inputs.
//
// read_image() decodes a PNG or JPEG file to 8-bit RGB (grey is replicated, transparent pixels are
// composited onto white as the published processors do).
// ImageProcessor reads a folder's `preprocessor_config.json` and prepares one image as the
// model's processor does: smart_resize() to multiples of patch_size x merge_size within the pixel
// bounds (PaddleOCR-VL's first raises a side shorter than that multiple to it, in proportion),
// the configured resampling filter (bicubic or bilinear, computed as the Python Imaging
// Library computes it, 8-bit intermediate rounding included), rescaling and normalisation in
// float32, and patches laid out as the vision encoder reads them. VisionProcessor adds the
// tokenizer and the chat template: image items of the messages become the template's image
// placeholder, expanded to one pad token per merged patch.
//
// All objects are immutable after loading and safe to share between threads. Errors (Chinese
// messages naming the file or value): FileNotFoundError for a missing file; ValueError for an
// undecodable image, a malformed `preprocessor_config.json`, an image whose aspect ratio exceeds
// 200, messages whose images do not match, a tokenizer without the image tokens.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/transformers/bpe_tokenizer.h"

namespace rovuqx::transformers {

namespace fs = std::filesystem;

// An 8-bit RGB image, rows top to bottom, three bytes per pixel.
struct Image {
  std::int64_t width = 0;
  std::int64_t height = 0;
  std::vector<std::uint8_t> rgb;  // width * height * 3

  const std::uint8_t* pixel(std::int64_t x, std::int64_t y) const { return rgb.data() + (y * width + x) * 3; }
};

// Decodes a PNG or JPEG file (the format is taken from its bytes, not its name).
Image read_image(const fs::path& path);
// The same from bytes in memory; `origin` names them in messages.
Image decode_image(std::span<const std::byte> bytes, const std::string& origin);

// (height, width) of the image the processor resizes a height x width image to: the nearest
// multiples of `factor`, scaled down or up in proportion when their product leaves
// [min_pixels, max_pixels]. ValueError when the longer side is more than 200 times the shorter.
std::pair<std::int64_t, std::int64_t> smart_resize(std::int64_t height, std::int64_t width, std::int64_t factor,
                                                   std::int64_t min_pixels, std::int64_t max_pixels);

// Temporal, height and width patch counts of one image.
struct GridThw {
  std::int64_t t = 0;
  std::int64_t h = 0;
  std::int64_t w = 0;

  std::int64_t patches() const { return t * h * w; }
  bool operator==(const GridThw&) const = default;
};

// One image as the vision encoder takes it: `grid.patches()` rows of `patch_values` float32
// values, row-major. Qwen2-VL's rows run over the merge blocks in raster order and over the
// patches of a block in raster order inside it; PaddleOCR-VL's over the patches in raster order.
// A row holds channel, then time, then the patch's pixel rows.
struct ProcessedImage {
  std::vector<float> pixel_values;
  std::int64_t patch_values = 0;
  GridThw grid;
  std::int64_t resized_height = 0;
  std::int64_t resized_width = 0;
};

// The image processor class of a folder: `image_processor_type`, else `processor_class`.
enum class ImageProcessorKind {
  Qwen2VL,      // Qwen2-VL's processor, which Qwen3-VL and other classes share
  PaddleOCRVL,  // PaddleOCRVLImageProcessor: one frame, raster patch order
};

// Settings of a folder's `preprocessor_config.json`; a key the file lacks keeps the processor
// class's default given here (Qwen3-VL's files set patch_size 16 and the means and deviations 0.5;
// PaddleOCR-VL's defaults are temporal_patch_size 1 and the bounds 147,456 and 2,359,296).
struct ImageProcessorConfig {
  ImageProcessorKind kind = ImageProcessorKind::Qwen2VL;
  std::int64_t patch_size = 14;
  std::int64_t temporal_patch_size = 2;
  std::int64_t merge_size = 2;
  std::int64_t min_pixels = 56 * 56;         // `size.shortest_edge` (or `min_pixels`)
  std::int64_t max_pixels = 28 * 28 * 1280;  // `size.longest_edge` (or `max_pixels`)
  bool do_resize = true;
  bool do_rescale = true;
  bool do_normalize = true;
  double rescale_factor = 1.0 / 255.0;
  std::array<float, 3> image_mean = {0.48145466f, 0.4578275f, 0.40821073f};
  std::array<float, 3> image_std = {0.26862954f, 0.26130258f, 0.27577711f};
  int resample = 3;  // the Python Imaging Library's filter numbers: 2 bilinear, 3 bicubic
};

// Pixel bounds given when a processor is loaded; they replace the file's.
struct ImageProcessorOptions {
  std::optional<std::int64_t> min_pixels;
  std::optional<std::int64_t> max_pixels;
};

class ImageProcessor {
 public:
  // Reads `folder/preprocessor_config.json`.
  static ImageProcessor load(const fs::path& folder, const ImageProcessorOptions& options = {});
  // From settings checked here (`origin` names them in messages).
  static ImageProcessor from_config(const ImageProcessorConfig& config, const std::string& origin);

  ProcessedImage process(const Image& image) const;
  // The image resized as process() resizes it, before rescaling (8-bit RGB).
  Image resize(const Image& image) const;
  // The resized (height, width) for an image of that size.
  std::pair<std::int64_t, std::int64_t> resized_size(std::int64_t height, std::int64_t width) const;

  const ImageProcessorConfig& config() const { return config_; }

 private:
  ImageProcessorConfig config_;
};

// A prompt with its images, ready for a vision-language model.
struct VisionInputs {
  std::vector<std::int64_t> input_ids;  // one pad token per merged patch of each image, in order
  std::vector<ProcessedImage> images;
};

class VisionProcessor {
 public:
  // The image processor (with `options`), the tokenizer and the chat template of a model folder:
  // `chat_template.jinja`, else `chat_template.json`, else the tokenizer's template.
  static VisionProcessor load(const fs::path& folder, const ImageProcessorOptions& options = {});

  // Renders `messages` (content lists with {"type": "image"} and {"type": "text", "text": ...}
  // items, or plain texts) with the chat template and tokenises the prompt. The image items take
  // `images` in order; when none are given, each image item's `image` must be the path of an
  // image file, which is read. ValueError when the counts differ.
  VisionInputs apply_chat_template(const Json& messages, const ChatOptions& options = {},
                                   std::span<const Image> images = {}) const;
  // The image placeholder of the processor class ("<|image_pad|>", "<|IMAGE_PLACEHOLDER|>").
  static std::string_view image_token(ImageProcessorKind kind);
  // Tokenises a prompt text that already holds one image placeholder per image.
  VisionInputs encode(std::string_view prompt, std::span<const Image> images) const;
  // The rendered prompt text, before tokenisation.
  std::string render(const Json& messages, const ChatOptions& options = {}) const;

  const BpeTokenizer& tokenizer() const { return tokenizer_; }
  const ImageProcessor& image_processor() const { return images_; }
  std::int64_t image_token_id() const { return image_token_id_; }

 private:
  VisionProcessor(BpeTokenizer tokenizer, ImageProcessor images, ChatTemplate chat_template);
  BpeTokenizer tokenizer_;
  ImageProcessor images_;
  ChatTemplate template_;
  std::int64_t image_token_id_ = 0;
};

}  // namespace rovuqx::transformers
