/*
 * Decides from its header whether a GGUF file is a usable model and builds a short summary of it.
 * model_info() filters by name and file status, then goes through the shared cache to inspect(),
 * which maps the start of the file, settles the byte order and hands a Parser to parse(). That
 * walk is strictly sequential: key-value pairs first, then tensor records, then a check that the
 * furthest tensor still fits in the file. Refusals travel back as an empty optional and are cached
 * like summaries, while read errors travel as exceptions, skip the cache and end in model_info().
 */
#include "code/gguf_census/gguf_census.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <unordered_map>

#include "base/errors.h"
#include "base/files.h"
#include "base/mapped_file.h"
#include "base/py.h"
#include "base/rx.h"
#include "base/text.h"

namespace rovuqx::gguf_census {

namespace fs = std::filesystem;

namespace {

// The counts come from the file itself, so they are compared with these limits before any loop
// relies on them. The limits are inclusive: 1,000,000 tensors pass and 1,000,001 are refused.
constexpr std::uint64_t kMaxTensors = 1'000'000;
constexpr std::uint64_t kMaxKeyValues = 100'000;
constexpr std::uint64_t kMaxIdentifier = 65'536;
constexpr std::uint64_t kMaxArrayStrings = 4'000'000;
constexpr std::uint64_t kMaxAlignment = 65'536;

// These two value types have no fixed width, so parse() handles them before it falls back to
// number().
constexpr std::uint32_t kString = 8;
constexpr std::uint32_t kArray = 9;

// Width in bytes of each scalar value type; 0 for the string and array codes.
int scalar_width(std::uint32_t type) {
  switch (type) {
    case 0: case 1: case 7: return 1;
    case 2: case 3: return 2;
    case 4: case 5: case 6: return 4;
    case 10: case 11: case 12: return 8;
    // Unknown codes end up here too, so callers treat a width of 0 as an unsupported type.
    default: return 0;
  }
}

// A tensor of n elements takes n / elements * bytes. With {32, 18}, 64 elements are two blocks, or
// 36 bytes.
struct Block {
  std::uint64_t elements;
  std::uint64_t bytes;
};

// Elements and bytes per block of each accepted tensor type.
const std::map<std::uint32_t, Block>& blocks() {
  static const std::map<std::uint32_t, Block> table = {
      {0, {1, 4}},      {1, {1, 2}},      {2, {32, 18}},    {3, {32, 20}},    {6, {32, 22}},
      {7, {32, 24}},    {8, {32, 34}},    {9, {32, 36}},    {10, {256, 84}},  {11, {256, 110}},
      {12, {256, 144}}, {13, {256, 176}}, {14, {256, 210}}, {15, {256, 292}}, {16, {256, 66}},
      {17, {256, 74}},  {18, {256, 98}},  {19, {256, 50}},  {20, {32, 18}},   {21, {256, 110}},
      {22, {256, 82}},  {23, {256, 136}}, {24, {1, 1}},     {25, {1, 2}},     {26, {1, 4}},
      {27, {1, 8}},     {28, {1, 8}},     {29, {256, 56}},  {30, {1, 2}},     {34, {256, 54}},
      {35, {256, 66}},  {39, {32, 17}},   {40, {64, 36}},   {41, {128, 18}},  {42, {64, 18}},
      {43, {1, 1}},
  };
  return table;
}

// The context length is matched by suffix because its key starts with the architecture, which may
// appear later in the file. parse() picks the right one once all pairs are read.
bool wanted_key(const std::string& key) {
  static const char* const fields[] = {"general.architecture", "general.name", "general.alignment",
                                       "general.type", "split.count"};
  for (const char* field : fields) {
    if (key == field) return true;
  }
  return text::ends_with(key, ".context_length");
}

const rx::Regex& exclusion() {
  // The words count only between separators or at the ends of the stem: "model-part" is refused,
  // "party-model" is not. The last alternative matches a shard suffix such as "-00001-of-00003".
  static const rx::Regex pattern(
      R"((?:^|[._-])(?:mmproj|mtp|lora|vocab|incomplete|partial|part|tmp)(?:[._-]|$)|-\d{5}-of-\d{5}$)",
      rx::IGNORECASE);
  return pattern;
}

// A failure to read the file, as opposed to a refusal of its content: never cached.
[[noreturn]] void truncated() { throw ValueError("Truncated GGUF header"); }
[[noreturn]] void unknown_type(std::uint32_t code) {
  throw ValueError("Unsupported GGUF type code " + std::to_string(code));
}

// Sizes that may exceed 64 bits saturate here; anything at the cap is far past any file's size.
using Wide = unsigned __int128;
// The cap leaves 28 spare bits, so a capped element count times the largest block size, 292, plus
// a 64-bit offset still fits in 128 bits.
constexpr Wide kCap = static_cast<Wide>(1) << 100;
Wide saturate(Wide value) { return value > kCap ? kCap : value; }

// The parse state of one file: mapped bytes, read position and byte order.
class Parser {
 public:
  Parser(const unsigned char* data, std::uint64_t size) : data_(data), size_(size) {}

  // Must be set before the first number is read, since every multi-byte read consults it.
  void set_big_endian(bool big) { big_ = big; }
  std::uint64_t offset() const { return offset_; }
  std::uint64_t remaining() const { return size_ - offset_; }
  // The target is not checked here. It must not exceed the size, or the subtraction in remaining()
  // and take() would wrap.
  void seek(std::uint64_t offset) { offset_ = offset; }

  // The position before the call; the read position moves on by `length`.
  std::uint64_t take(std::uint64_t length) {
    // Comparing with the bytes left avoids computing offset_ + length, which could wrap for a huge
    // length and pass the check.
    if (length > size_ - offset_) truncated();
    std::uint64_t at = offset_;
    offset_ += length;
    return at;
  }

  std::uint64_t unsigned_bits(int width) {
    // take() throws before any byte is touched, so the loop stays within the mapped data.
    const unsigned char* p = data_ + take(static_cast<std::uint64_t>(width));
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
      // For the value 3 in four bytes, little-endian 03 00 00 00 shifts the first byte by 0, and
      // big-endian 00 00 00 03 shifts the last byte by 0.
      const int shift = big_ ? 8 * (width - 1 - i) : 8 * i;
      value |= static_cast<std::uint64_t>(p[i]) << shift;
    }
    return value;
  }
  std::uint32_t u32() { return static_cast<std::uint32_t>(unsigned_bits(4)); }
  std::uint64_t u64() { return unsigned_bits(8); }

  // One scalar of the given value type, as JSON.
  Json number(std::uint32_t type) {
    const int width = scalar_width(type);
    if (width == 0) unknown_type(type);
    const std::uint64_t bits = unsigned_bits(width);
    switch (type) {
      case 0: case 2: case 4: case 10: return Json(bits);
      // Narrowing to the signed type first brings the sign back: the byte 0xFF becomes -1, where
      // widening it directly would give 255.
      case 1: return Json(static_cast<std::int64_t>(static_cast<std::int8_t>(bits)));
      case 3: return Json(static_cast<std::int64_t>(static_cast<std::int16_t>(bits)));
      case 5: return Json(static_cast<std::int64_t>(static_cast<std::int32_t>(bits)));
      case 11: return Json(static_cast<std::int64_t>(bits));
      case 7: return Json(bits != 0);
      case 6: {
        float value;
        const auto narrow = static_cast<std::uint32_t>(bits);
        std::memcpy(&value, &narrow, sizeof value);
        return Json(static_cast<double>(value));
      }
      // Only code 12 gets here, because codes without a width were thrown out above.
      default: {
        double value;
        std::memcpy(&value, &bits, sizeof value);
        return Json(value);
      }
    }
  }

  // A length-prefixed string; decoded (strictly, and at most 64 KiB) only when `read`.
  std::optional<std::string> string(bool read) {
    const std::uint64_t length = u64();
    // The limit is tested before the string is built, so a corrupt length cannot trigger a large
    // allocation. Skipped strings are bounded only by the mapped data.
    if (read && length > kMaxIdentifier) throw ValueError("Invalid GGUF identifier");
    const std::uint64_t at = take(length);
    if (!read) return std::nullopt;
    std::string value(reinterpret_cast<const char*>(data_ + at), static_cast<std::size_t>(length));
    if (!text::valid_utf8(value)) throw ValueError("Invalid GGUF identifier encoding");
    return value;
  }

 private:
  const unsigned char* data_;
  std::uint64_t size_;
  std::uint64_t offset_ = 0;
  bool big_ = false;
};

// A split count of one: the integer 1, the float 1.0 or true; never a string.
bool equals_one(const Json& value) {
  // Signed and unsigned integers are then compared in their own type, because a split count may be
  // stored as either.
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number_integer()) return value.is_number_unsigned() ? value.get<std::uint64_t>() == 1
                                                                     : value.get<std::int64_t>() == 1;
  if (value.is_number_float()) return value.get<double>() == 1.0;
  return false;
}

// An empty result is a refusal and may be cached; a throw means the header could not be read.
// Nothing in the header gives the position of a later entry, so even ignored values must consume
// exactly their own bytes.
std::optional<Json> parse(Parser& in, std::uint64_t file_size, const fs::path& path) {
  // Skips the four magic bytes, which inspect() has already compared.
  in.seek(4);
  const std::uint32_t version = in.u32();
  if (version != 2 && version != 3) return std::nullopt;
  const std::uint64_t tensors = in.u64();
  const std::uint64_t key_values = in.u64();
  if (tensors == 0 || tensors > kMaxTensors) return std::nullopt;
  if (key_values == 0 || key_values > kMaxKeyValues) return std::nullopt;

  std::map<std::string, Json> fields;
  bool chat_template = false;
  for (std::uint64_t i = 0; i < key_values; ++i) {
    const std::string key = *in.string(true);
    const std::uint32_t type = in.u32();
    const bool wanted = wanted_key(key);
    Json value;
    if (type == kString) {
      if (auto text = in.string(wanted)) value = std::move(*text);
      // Only the presence of a string template is recorded. Its text is skipped, so it may be
      // longer than the identifier limit.
      if (key == "tokenizer.chat_template") chat_template = true;
    } else if (type == kArray) {
      const std::uint32_t element = in.u32();
      const std::uint64_t count = in.u64();
      if (element == kString) {
        // Each string needs at least its 8-byte length, so with 800 bytes left a count above 100
        // cannot be true and is refused without looping.
        if (count > std::min(in.remaining() / 8, kMaxArrayStrings)) return std::nullopt;
        for (std::uint64_t k = 0; k < count; ++k) in.string(false);
      } else {
        const int width = scalar_width(element);
        // An array nested in an array has no width and is rejected here as well.
        if (width == 0) unknown_type(element);
        // Checked first because the product in the next step could otherwise wrap to a small
        // length and leave the position in the wrong place.
        if (count > UINT64_MAX / static_cast<std::uint64_t>(width)) truncated();
        in.take(count * static_cast<std::uint64_t>(width));
      }
    } else {
      value = in.number(type);
    }
    // A repeated key keeps its last value. A wanted key holding an array is stored as null, so an
    // array as architecture is refused below.
    if (wanted) fields[key] = std::move(value);
  }

  auto field = [&](const std::string& key) -> const Json* {
    auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second;
  };

  const Json* architecture = field("general.architecture");
  if (architecture == nullptr || !architecture->is_string()) return std::nullopt;
  const std::string arch = architecture->get<std::string>();
  if (arch.empty() || arch == "clip" || arch == "mtp") return std::nullopt;
  // A missing type is accepted, but one that is present must be exactly "model".
  if (const Json* kind = field("general.type"); kind != nullptr && *kind != "model") return std::nullopt;
  if (const Json* split = field("split.count"); split != nullptr && !equals_one(*split)) return std::nullopt;

  std::uint64_t alignment = 32;
  if (const Json* given = field("general.alignment")) {
    if (!given->is_number_integer()) return std::nullopt;
    // A negative value must be caught while still signed, since the unsigned read that follows
    // would turn it into a huge number.
    if (!given->is_number_unsigned() && given->get<std::int64_t>() <= 0) return std::nullopt;
    alignment = given->get<std::uint64_t>();
    // A power of two shares no bits with its predecessor: 32 & 31 is 0, while 48 & 47 is 32 and is
    // refused.
    if (alignment == 0 || alignment > kMaxAlignment || (alignment & (alignment - 1)) != 0) return std::nullopt;
  }

  // Tensors may be listed in any order, so the furthest end is tracked, measured from the start of
  // the data area.
  Wide max_end = 0;
  for (std::uint64_t i = 0; i < tensors; ++i) {
    in.string(false);
    const std::uint32_t ndims = in.u32();
    // This has to precede the loop below, which fills an array of four.
    if (ndims < 1 || ndims > 4) return std::nullopt;
    std::uint64_t dims[4];
    for (std::uint32_t d = 0; d < ndims; ++d) dims[d] = in.u64();
    const std::uint32_t type = in.u32();
    auto block = blocks().find(type);
    if (block == blocks().end()) unknown_type(type);
    const std::uint64_t data_offset = in.u64();
    const std::uint64_t smallest = *std::min_element(dims, dims + ndims);
    // Refusing a zero dimension also keeps the running product nonzero, which the division by it
    // below depends on. The first dimension must be whole blocks: 48 elements do not fit blocks of
    // 32.
    if (smallest == 0 || dims[0] % block->second.elements != 0 || data_offset % alignment != 0) {
      return std::nullopt;
    }
    // Each factor is checked against the cap before it multiplies: four dimensions of 2^32
    // would otherwise wrap 128 bits to a size of 0.
    Wide elements = 1;
    for (std::uint32_t d = 0; d < ndims; ++d) elements = dims[d] > kCap / elements ? kCap : elements * dims[d];
    // For blocks of {32, 18}, dimensions 64 by 10 give 640 elements, 20 blocks and 360 bytes; at
    // data offset 32 the tensor ends at 392.
    const Wide end = saturate(data_offset + saturate(elements / block->second.elements * block->second.bytes));
    max_end = std::max(max_end, end);
  }

  const Wide position = in.offset();
  // Rounds the end of the header up to the alignment: position 100 with alignment 32 gives 131 /
  // 32 * 32 = 128.
  const Wide first_tensor = (position + alignment - 1) / alignment * alignment;
  // Compared with the size of the whole file, not of the mapped window, since tensor data may lie
  // far beyond the window.
  if (first_tensor + max_end > file_size) return std::nullopt;

  Json summary = Json::object();
  summary["architecture"] = arch;
  const Json* name = field("general.name");
  if (name != nullptr && py::truthy(*name)) {
    summary["name"] = *name;
  } else {
    summary["name"] = files::utf8(path.stem());
  }
  const Json* context = field(arch + ".context_length");
  summary["context_length"] = context != nullptr ? *context : Json(nullptr);
  summary["chat_template"] = chat_template;
  return summary;
}

std::atomic<std::size_t> g_opens{0};

struct Key {
  std::string path;
  std::uint64_t size;
  std::int64_t mtime_ns;
  bool operator==(const Key& other) const {
    // The two integers are compared first, so the longer path comparison runs only when they
    // agree.
    return size == other.size && mtime_ns == other.mtime_ns && path == other.path;
  }
};

struct KeyHash {
  std::size_t operator()(const Key& key) const {
    std::size_t h = std::hash<std::string>{}(key.path);
    h ^= std::hash<std::uint64_t>{}(key.size) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    h ^= std::hash<std::int64_t>{}(key.mtime_ns) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
  }
};

// The list holds the entries, most recent first, and the index points into it. List iterators
// survive splicing and insertion, which keeps the index valid; one mutex guards both, so they
// change together.
class Cache {
 public:
  // The outer optional says whether the key was found. The inner one may be empty, which is a
  // remembered refusal.
  std::optional<std::optional<Json>> find(const Key& key) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }
  void put(const Key& key, const std::optional<Json>& value) {
    std::lock_guard lock(mutex_);
    // Two threads can miss on the same key and both parse it. The second one updates the entry,
    // because a duplicate node would break the one-to-one match with the index.
    if (auto it = index_.find(key); it != index_.end()) {
      it->second->second = value;
      order_.splice(order_.begin(), order_, it->second);
      return;
    }
    order_.emplace_front(key, value);
    index_[key] = order_.begin();
    if (order_.size() > detail::kCacheEntries) {
      // The index entry goes first, because its key is read from the list node that is about to be
      // removed.
      index_.erase(order_.back().first);
      order_.pop_back();
    }
  }
  void clear() {
    std::lock_guard lock(mutex_);
    index_.clear();
    order_.clear();
  }

 private:
  using Entry = std::pair<Key, std::optional<Json>>;
  std::mutex mutex_;
  std::list<Entry> order_;
  std::unordered_map<Key, std::list<Entry>::iterator, KeyHash> index_;
};

Cache& cache() {
  static Cache instance;
  return instance;
}

}  // namespace

namespace detail {

std::optional<Json> inspect(const fs::path& path, std::uint64_t size, std::int64_t) {
  const MappedFile map = MappedFile::open(path, detail::kWindowBytes);
  ++g_opens;
  // Thrown rather than returned, so an empty file is not cached as a refusal.
  if (map.empty()) throw OSError("空文件无法映射：" + files::utf8(path));
  const auto* data = reinterpret_cast<const unsigned char*>(map.data());
  if (map.size() < 4 || std::memcmp(data, "GGUF", 4) != 0) return std::nullopt;
  Parser in(data, map.size());
  // The version number reveals the byte order: 3 is stored as 03 00 00 00 in little-endian and 00
  // 00 00 03 in big-endian, so three leading zeros mean big-endian. Seven bytes must exist for
  // this look.
  in.set_big_endian(map.size() >= 7 && data[4] == 0 && data[5] == 0 && data[6] == 0);
  return parse(in, size, path);
}

std::optional<Json> cached_inspect(const fs::path& path, std::uint64_t size, std::int64_t mtime_ns) {
  Key key{files::utf8(path), size, mtime_ns};
  // The cache lock is not held while parsing, so a slow file does not block other lookups. If
  // inspect() throws, put() is never reached.
  if (auto hit = cache().find(key)) return *hit;
  std::optional<Json> result = inspect(path, size, mtime_ns);
  cache().put(key, result);
  return result;
}

std::size_t opens() { return g_opens.load(); }

void clear_cache() { cache().clear(); }

}  // namespace detail

std::optional<Json> model_info(const fs::path& path) {
  try {
    // The extension is lowered first, so ".GGUF" is accepted too.
    if (text::lower(files::utf8(path.extension())) != ".gguf") return std::nullopt;
    if (exclusion().search(files::utf8(path.stem()))) return std::nullopt;
    const std::optional<files::Stamp> stamp = files::stamp(path);
    // Opening a pipe or device could block or never end; only regular files hold models.
    if (!stamp || !stamp->regular) return std::nullopt;
    return detail::cached_inspect(path, stamp->bytes, stamp->mtime_ns);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace rovuqx::gguf_census
