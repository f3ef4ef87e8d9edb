// PNG encoding of rendered crops. MuPDF's own writer compresses at zlib's default level, which
// costs about as much as rendering itself; crops are mostly white, and zlib's fastest level (run
// lengths alone for grey, the Up filter for colour) keeps them small at a fraction of the time. Each thread keeps its compressor and
// buffers: making them anew for every crop costs more than compressing it (large allocations
// map and unmap memory, which stalls the other rendering threads).
#include <zlib.h>

#include <array>
#include <cstring>
#include <vector>

#include "base/errors.h"
#include "platform/pdf/pdf_internal.h"

namespace rovuqx::pdf::detail {

namespace {

void put_u32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void put_chunk(std::string& out, const char type[4], const unsigned char* data, std::size_t len) {
  put_u32(out, static_cast<std::uint32_t>(len));
  const std::size_t start = out.size();
  out.append(type, 4);
  out.append(reinterpret_cast<const char*>(data), len);
  const auto* typed = reinterpret_cast<const Bytef*>(out.data() + start);
  put_u32(out, static_cast<std::uint32_t>(crc32(0L, typed, static_cast<uInt>(len + 4))));
}

// A thread's compressor and buffers, reset for every image.
struct Encoder {
  z_stream z{};
  bool ready = false;
  int strategy = Z_DEFAULT_STRATEGY;
  std::string idat, filtered;
  ~Encoder() {
    if (ready) deflateEnd(&z);
  }
  z_stream& stream(int wanted) {
    if (!ready) {
      if (deflateInit(&z, Z_BEST_SPEED) != Z_OK) throw RuntimeError("无法编码 PNG：压缩器初始化失败（内存可能不足）。");
      ready = true;
    } else {
      deflateReset(&z);
    }
    if (wanted != strategy) {
      // Nothing was compressed since the reset: this only sets the strategy.
      if (deflateParams(&z, Z_BEST_SPEED, wanted) != Z_OK) throw RuntimeError("无法编码 PNG：压缩器设置失败。");
      strategy = wanted;
    }
    return z;
  }
};

// The image's grey channel when every pixel of the RGB image is grey, packed; else empty.
const std::vector<unsigned char>& grey_samples(int width, int height, const unsigned char* samples,
                                               std::ptrdiff_t stride) {
  thread_local std::vector<unsigned char> grey;
  grey.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
  unsigned char* to = grey.data();
  for (int y = 0; y < height; ++y) {
    const unsigned char* p = samples + static_cast<std::ptrdiff_t>(y) * stride;
    for (int x = 0; x < width; ++x, p += 3) {
      if (p[0] != p[1] || p[0] != p[2]) {
        grey.clear();
        return grey;
      }
      *to++ = p[0];
    }
  }
  return grey;
}

}  // namespace

std::string encode_png(int width, int height, int channels, const unsigned char* samples, std::ptrdiff_t stride,
                       bool fast) {
  if (width <= 0 || height <= 0 || (channels != 1 && channels != 3))
    throw ValueError("无法编码 PNG：图像尺寸或通道数无效（" + std::to_string(width) + " × " + std::to_string(height) +
                     "）。");
  if (fast && channels == 3) {
    if (const auto& grey = grey_samples(width, height, samples, stride); !grey.empty())
      return encode_png(width, height, 1, grey.data(), width, true);
  }
  const std::size_t row = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);

  // Grey crops are type on white: unfiltered rows in runs compress smaller, and quicker, than
  // rows filtered "Up" with zlib's usual matching; colour keeps the "Up" filter.
  const bool grey = channels == 1;
  thread_local Encoder encoder;
  z_stream& z = encoder.stream(grey ? Z_RLE : Z_DEFAULT_STRATEGY);
  std::string& idat = encoder.idat;
  idat.resize(deflateBound(&z, static_cast<uLong>((row + 1) * static_cast<std::size_t>(height))));
  z.next_out = reinterpret_cast<Bytef*>(idat.data());
  z.avail_out = static_cast<uInt>(idat.size());

  // A colour row is filtered with "Up" (the difference to the row above): blank runs and the
  // flat insides of glyphs become zeros.
  std::string& filtered = encoder.filtered;
  filtered.resize(row + 1);
  for (int y = 0; y < height; ++y) {
    const unsigned char* cur = samples + static_cast<std::ptrdiff_t>(y) * stride;
    auto* f = reinterpret_cast<unsigned char*>(filtered.data());
    if (y == 0 || grey) {
      f[0] = 0;
      std::memcpy(f + 1, cur, row);
    } else {
      const unsigned char* prev = cur - stride;
      f[0] = 2;
      for (std::size_t i = 0; i < row; ++i) f[i + 1] = static_cast<unsigned char>(cur[i] - prev[i]);
    }
    z.next_in = f;
    z.avail_in = static_cast<uInt>(row + 1);
    if (deflate(&z, y + 1 == height ? Z_FINISH : Z_NO_FLUSH) == Z_STREAM_ERROR)
      throw RuntimeError("无法编码 PNG：压缩失败。");
  }
  const std::size_t idat_len = idat.size() - z.avail_out;

  std::string out = "\x89PNG\r\n\x1a\n";
  out.reserve(8 + 25 + idat_len + 12 + 12);
  std::array<unsigned char, 13> ihdr{};
  for (int k = 0; k < 4; ++k) {
    ihdr[k] = static_cast<unsigned char>(static_cast<std::uint32_t>(width) >> (24 - 8 * k));
    ihdr[4 + k] = static_cast<unsigned char>(static_cast<std::uint32_t>(height) >> (24 - 8 * k));
  }
  ihdr[8] = 8;                      // bits per sample
  ihdr[9] = channels == 3 ? 2 : 0;  // truecolour or grey
  put_chunk(out, "IHDR", ihdr.data(), ihdr.size());
  put_chunk(out, "IDAT", reinterpret_cast<const unsigned char*>(idat.data()), idat_len);
  put_chunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace rovuqx::pdf::detail

namespace rovuqx::pdf {

std::string encode_png(const Raster& image) {
  return detail::encode_png(image.width, image.height, image.channels, image.samples.data(),
                            static_cast<std::ptrdiff_t>(image.width) * image.channels);
}

}  // namespace rovuqx::pdf
