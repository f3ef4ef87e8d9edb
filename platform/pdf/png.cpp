// PNG encoding of rendered crops and page images. MuPDF's own writer compresses at zlib's default
// level, which costs about as much as rendering itself. Here zlib's fastest level compresses the
// whole image in one call: grey images (type on white) unfiltered, by runs alone; colour ones
// filtered "Up". The stream's Adler-32 checksum and the chunks' CRCs come from libdeflate, whose
// vectorised sums take a fraction of zlib's time (zlib's Adler-32 was a seventh of the encoding).
// libdeflate's own compressor, measured on page images, was slower than zlib's runs for grey
// pages and than zlib's fastest level for colour ones, at the same sizes. Each thread keeps its
// compressor and buffers: making them anew for every crop costs more than compressing it (large
// allocations map and unmap memory, which stalls the other rendering threads).
#include <libdeflate.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "base/errors.h"
#include "platform/pdf/pdf_internal.h"

namespace rovuqx::pdf::detail {

namespace {

// Buffers larger than this (a very large render) are given back after the image.
constexpr std::size_t kKeptBufferBytes = std::size_t{64} << 20;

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
  put_u32(out, libdeflate_crc32(0, out.data() + start, len + 4));
}

// One encode's compressors and buffers, kept for the next: `filtered` holds the image's rows, each after its filter
// byte, `idat` the zlib stream of them.
struct Encoder {
  z_stream z{};
  bool z_ready = false;
  std::string filtered, idat;
  ~Encoder() {
    if (z_ready) deflateEnd(&z);
  }
  int strategy = Z_RLE;
  // Raw deflate at the fastest level (the zlib wrapper is written here).
  z_stream& raw(int wanted) {
    if (!z_ready) {
      if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, wanted) != Z_OK)
        throw RuntimeError("无法编码 PNG：压缩器初始化失败（内存可能不足）。");
      z_ready = true;
      strategy = wanted;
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
  void trim() {
    if (filtered.capacity() > kKeptBufferBytes) std::string().swap(filtered);
    if (idat.capacity() > kKeptBufferBytes) std::string().swap(idat);
  }
};

// Rows of the grey image into `to` (row + 1 bytes each, filter byte 0) when every pixel of the RGB
// image is grey; false (`to` partly written) at the first row that is not.
bool grey_rows(int width, int height, const unsigned char* samples, std::ptrdiff_t stride, unsigned char* to) {
  for (int y = 0; y < height; ++y) {
    const unsigned char* p = samples + static_cast<std::ptrdiff_t>(y) * stride;
    *to++ = 0;
    unsigned difference = 0;
    for (int x = 0; x < width; ++x, p += 3) {
      difference |= static_cast<unsigned>((p[0] ^ p[1]) | (p[0] ^ p[2]));
      to[x] = p[0];
    }
    if (difference != 0) return false;
    to += width;
  }
  return true;
}

// `rows` rows of `row` bytes: each after filter byte 0, or 2 ("Up": the difference to the row
// above, so blank runs and the flat insides of glyphs become zeros) below the first when `up`.
void filter_rows(std::size_t row, int height, const unsigned char* samples, std::ptrdiff_t stride, bool up,
                 unsigned char* to) {
  for (int y = 0; y < height; ++y, to += row + 1) {
    const unsigned char* cur = samples + static_cast<std::ptrdiff_t>(y) * stride;
    if (y == 0 || !up) {
      to[0] = 0;
      std::memcpy(to + 1, cur, row);
    } else {
      const unsigned char* prev = cur - stride;
      to[0] = 2;
      for (std::size_t i = 0; i < row; ++i) to[i + 1] = static_cast<unsigned char>(cur[i] - prev[i]);
    }
  }
}

// The zlib stream of the rows: zlib's raw deflate at its fastest level between the header and the
// checksum.
// Encoders waiting for the next encode, taken by any thread. Not a thread_local: with mingw-w64 a
// thread_local's storage may be gone when its destructor runs as the thread ends. At most one
// encoder per encode running at once is ever made; the pool lives as long as the process.
class EncoderPool {
 public:
  static EncoderPool& instance() {
    static EncoderPool* pool = new EncoderPool;
    return *pool;
  }
  std::unique_ptr<Encoder> take() {
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        std::unique_ptr<Encoder> out = std::move(free_.back());
        free_.pop_back();
        return out;
      }
    }
    return std::make_unique<Encoder>();
  }
  // Without the memory to keep it, the encoder is dropped.
  void give(std::unique_ptr<Encoder> encoder) noexcept {
    std::lock_guard lock(mutex_);
    try {
      free_.push_back(std::move(encoder));
    } catch (const std::bad_alloc&) {
    }
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Encoder>> free_;
};

// An encoder of the pool for one encode, given back when it ends.
struct EncoderLease {
  std::unique_ptr<Encoder> encoder = EncoderPool::instance().take();
  ~EncoderLease() { EncoderPool::instance().give(std::move(encoder)); }
};

std::size_t compress_rows(Encoder& encoder, const std::string& rows, int strategy) {
  z_stream& z = encoder.raw(strategy);
  std::string& idat = encoder.idat;
  idat.resize(2 + deflateBound(&z, static_cast<uLong>(rows.size())) + 4);
  idat[0] = 0x78;  // deflate with a 32 KiB window
  idat[1] = 0x01;  // the fastest level, and the header's check
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(rows.data()));
  z.avail_in = static_cast<uInt>(rows.size());
  z.next_out = reinterpret_cast<Bytef*>(idat.data() + 2);
  z.avail_out = static_cast<uInt>(idat.size() - 6);
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) throw RuntimeError("无法编码 PNG：压缩失败。");
  std::size_t len = 2 + z.total_out;
  const std::uint32_t adler = libdeflate_adler32(1, rows.data(), rows.size());
  for (int k = 0; k < 4; ++k) idat[len++] = static_cast<char>(adler >> (24 - 8 * k));
  return len;
}

}  // namespace

std::string encode_png(int width, int height, int channels, const unsigned char* samples, std::ptrdiff_t stride,
                       bool fast) {
  if (width <= 0 || height <= 0 || (channels != 1 && channels != 3))
    throw ValueError("无法编码 PNG：图像尺寸或通道数无效（" + std::to_string(width) + " × " + std::to_string(height) +
                     "）。");
  EncoderLease lease;
  Encoder& encoder = *lease.encoder;
  std::string& filtered = encoder.filtered;
  const auto rows_of = [&](int c) {
    filtered.resize((static_cast<std::size_t>(width) * static_cast<std::size_t>(c) + 1) * static_cast<std::size_t>(height));
    return reinterpret_cast<unsigned char*>(filtered.data());
  };
  // Page images whose every pixel is grey are stored as grey: the same pixels in a third of the bytes.
  if (fast && channels == 3 && grey_rows(width, height, samples, stride, rows_of(1))) {
    channels = 1;
  } else {
    const std::size_t row = static_cast<std::size_t>(width) * static_cast<std::size_t>(channels);
    filter_rows(row, height, samples, stride, channels == 3, rows_of(channels));
  }
  // Grey rows by runs alone: smaller, and quicker, than with zlib's usual matching.
  const std::size_t idat_len = compress_rows(encoder, filtered, channels == 1 ? Z_RLE : Z_DEFAULT_STRATEGY);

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
  put_chunk(out, "IDAT", reinterpret_cast<const unsigned char*>(encoder.idat.data()), idat_len);
  put_chunk(out, "IEND", nullptr, 0);
  encoder.trim();
  return out;
}

}  // namespace rovuqx::pdf::detail

namespace rovuqx::pdf {

std::string encode_png(const Raster& image) {
  return detail::encode_png(image.width, image.height, image.channels, image.samples.data(),
                            static_cast<std::ptrdiff_t>(image.width) * image.channels);
}

}  // namespace rovuqx::pdf
