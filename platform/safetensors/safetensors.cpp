/*
 * Reads, indexes and writes safetensors files: an eight-byte header length, a JSON header, then
 * the tensor data. Opening a file checks its whole header before an object is returned, so later
 * lookups use the offsets without testing them again. WeightSet joins files under one sorted name
 * index, taking them from a list or from a folder's shard index, and hands out views into the
 * mappings. Writing goes to a temporary file that is renamed into place at the end. The remaining
 * functions read a shard index, list a folder's weight files and stamp them.
 */
#include "platform/safetensors/safetensors.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>

#include "base/errors.h"
#include "base/files.h"
#include "base/mapped_file.h"
#include "base/text.h"

namespace rovuqx::transformers {

namespace {

// The format's own ceiling; a larger header is a hostile file, not a model.
constexpr std::uint64_t kMaxHeader = 100ull << 20;

// rw-r--r--: weights are no secret.
constexpr fs::perms kWeightFileMode =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

struct DTypeEntry {
  DType dtype;
  std::string_view name;
  std::size_t size;
};

// Names, parsing and element sizes all come from this table. A new type needs a row here and, if
// it is a floating type, a place in is_floating().
constexpr DTypeEntry kDTypes[] = {
    {DType::F64, "F64", 8}, {DType::F32, "F32", 4}, {DType::F16, "F16", 2},  {DType::BF16, "BF16", 2},
    {DType::I64, "I64", 8}, {DType::I32, "I32", 4}, {DType::I16, "I16", 2},  {DType::I8, "I8", 1},
    {DType::U8, "U8", 1},   {DType::Bool, "BOOL", 1},
};

const DTypeEntry& entry(DType dtype) {
  for (const auto& e : kDTypes)
    if (e.dtype == dtype) return e;
  // A value outside the table is treated as F32, the second row, so reordering the rows would
  // change this fallback.
  return kDTypes[1];
}

std::string shown(const fs::path& path) { return files::utf8(path); }

[[noreturn]] void bad_header(const fs::path& path, const std::string& why) {
  throw ValueError("safetensors 权重头无效：" + shown(path) + "（" + why + "）");
}

// A relative name that stays inside its folder as written, before any link is followed.
bool names_inside(const std::string& name) {
  // Normalising first exposes a climb hidden in the middle: "a/../../b" becomes "../b" and is
  // refused, while "a/../b" becomes "b" and passes.
  const fs::path relative = files::path_from_utf8(name).lexically_normal();
  return !relative.empty() && relative.is_relative() && *relative.begin() != "..";
}

// A non-negative integer written without fraction or exponent (booleans are not numbers here).
std::optional<std::uint64_t> as_unsigned(const Json& value) {
  // An integer may be held as signed or unsigned, so both forms are accepted; -1, 2.0 and true
  // give nullopt.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

std::string_view dtype_name(DType dtype) { return entry(dtype).name; }

std::optional<DType> parse_dtype(std::string_view name) {
  for (const auto& e : kDTypes)
    if (e.name == name) return e.dtype;
  return std::nullopt;
}

std::size_t dtype_size(DType dtype) { return entry(dtype).size; }

bool is_floating(DType dtype) {
  return dtype == DType::F64 || dtype == DType::F32 || dtype == DType::F16 || dtype == DType::BF16;
}

std::int64_t TensorInfo::numel() const {
  // Starting from 1 makes an empty shape a scalar with one element; a zero dimension gives 0.
  std::int64_t n = 1;
  for (auto d : shape) n *= d;
  return n;
}

std::string shape_text(std::span<const std::int64_t> shape) {
  std::string out = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

// ---------------------------------------------------------------------------------------------

struct SafetensorsFile::Impl {
  fs::path path;
  MappedFile map;  // the whole file, or only its header (open_header)
  bool data_mapped = false;
  std::uint64_t size = 0;
  // Eight plus the header length. The begin and end of each tensor count from here, not from the
  // start of the file.
  std::uint64_t data_start = 0;
  // Kept in data order. by_name and the index of a WeightSet point into this vector, so it must
  // not change once the file is open.
  std::vector<TensorInfo> tensors;
  std::vector<std::size_t> by_name;  // indexes into tensors, sorted by name
  Json metadata = Json::object();
};

SafetensorsFile SafetensorsFile::open(const fs::path& path) { return open_mapped(path, true); }

SafetensorsFile SafetensorsFile::open_header(const fs::path& path) { return open_mapped(path, false); }

SafetensorsFile SafetensorsFile::open_mapped(const fs::path& path, bool whole) {
  // The state sits on the heap behind a shared pointer, so TensorInfo addresses stay good when the
  // file object is moved, as happens inside a WeightSet.
  auto impl = std::make_shared<Impl>();
  impl->path = path;
  try {
    // The length field and the largest header the check accepts are all a header-only open needs.
    impl->map = MappedFile::open(path, whole ? std::nullopt : std::optional<std::uint64_t>(8 + kMaxHeader));
  } catch (const FileNotFoundError&) {
    throw FileNotFoundError("模型文件不存在：" + shown(path));
  }
  impl->data_mapped = whole;
  // The ranges below are checked against this size, so it has to be that of the whole file even
  // when only the header is mapped.
  impl->size = impl->map.file_size();
  if (impl->size < 8) throw ValueError("safetensors 权重文件不完整：" + shown(path));
  const std::byte* bytes = impl->map.data();

  std::uint64_t header_len = 0;
  // The length is little-endian and is built from the last byte down, whatever the host's byte
  // order: bytes 10 01 followed by zeros give 0x110, or 272.
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | std::to_integer<std::uint64_t>(bytes[i]);
  // The length is compared with size - 8, because 8 + header_len could wrap for a huge value. The
  // size test above keeps the subtraction from going below zero.
  if (header_len == 0 || header_len > impl->size - 8 || header_len > kMaxHeader)
    bad_header(path, "头长度 " + std::to_string(header_len) + " 超出范围");
  impl->data_start = 8 + header_len;
  const std::uint64_t data_size = impl->size - impl->data_start;

  std::string_view header(reinterpret_cast<const char*>(bytes + 8), header_len);
  // This also refuses leading white space, which a JSON parser would skip. A length of zero is
  // already ruled out, so front() has a character to read.
  if (header.front() != '{') bad_header(path, "头不是 JSON 对象");
  Json parsed;
  try {
    parsed = json::parse(header);
  } catch (const ValueError&) {
    bad_header(path, "头不是有效的 JSON");
  }
  if (!parsed.is_object()) bad_header(path, "头不是 JSON 对象");

  for (const auto& [name, value] : parsed.items()) {
    if (name == "__metadata__") {
      if (!value.is_object()) bad_header(path, "__metadata__ 不是对象");
      for (const auto& [key, item] : value.items())
        if (!item.is_string()) bad_header(path, "__metadata__ 的值 " + key + " 不是文本");
      impl->metadata = value;
      continue;
    }
    if (!value.is_object()) bad_header(path, "张量 " + name + " 的描述不是对象");
    TensorInfo info;
    info.name = name;
    auto dtype_it = value.find("dtype");
    if (dtype_it == value.end() || !dtype_it->is_string())
      bad_header(path, "张量 " + name + " 缺少数据类型");
    auto dtype = parse_dtype(dtype_it->get<std::string>());
    if (!dtype) bad_header(path, "张量 " + name + " 的数据类型 " + dtype_it->get<std::string>() + " 不受支持");
    info.dtype = *dtype;
    auto shape_it = value.find("shape");
    if (shape_it == value.end() || !shape_it->is_array()) bad_header(path, "张量 " + name + " 缺少形状");
    std::uint64_t numel = 1;
    for (const auto& dim : *shape_it) {
      auto d = as_unsigned(dim);
      if (!d || *d > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        bad_header(path, "张量 " + name + " 的形状无效");
      // Dividing the limit finds an overflow before the multiplication can wrap. A zero dimension
      // skips the division and makes the count 0, so that tensor must have an empty data range.
      if (*d != 0 && numel > std::numeric_limits<std::uint64_t>::max() / *d)
        bad_header(path, "张量 " + name + " 的形状无效");
      numel *= *d;
      info.shape.push_back(static_cast<std::int64_t>(*d));
    }
    auto offsets_it = value.find("data_offsets");
    if (offsets_it == value.end() || !offsets_it->is_array() || offsets_it->size() != 2)
      bad_header(path, "张量 " + name + " 缺少数据范围");
    auto begin = as_unsigned((*offsets_it)[0]);
    auto end = as_unsigned((*offsets_it)[1]);
    // With begin <= end <= data_size settled here, the subtraction below cannot wrap and bytes()
    // stays inside the file.
    if (!begin || !end || *begin > *end || *end > data_size)
      bad_header(path, "张量 " + name + " 的数据范围超出文件");
    const std::size_t elem = dtype_size(info.dtype);
    // An F32 tensor of shape [2, 3] must span exactly 24 bytes.
    if (numel > std::numeric_limits<std::uint64_t>::max() / elem || *end - *begin != numel * elem)
      bad_header(path, "张量 " + name + " 的数据长度与形状不符");
    info.begin = *begin;
    info.end = *end;
    impl->tensors.push_back(std::move(info));
  }

  // The data area must be covered exactly once: no overlaps (aliased tensors) and no holes
  // (room for hidden content).
  std::stable_sort(impl->tensors.begin(), impl->tensors.end(), [](const TensorInfo& a, const TensorInfo& b) {
    // The tie on begin matters for empty tensors: [0, 0] has to come before [0, 24], or the cursor
    // would already stand at 24 when the empty one is reached.
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  std::uint64_t cursor = 0;
  for (const auto& t : impl->tensors) {
    if (t.begin != cursor) bad_header(path, "张量数据有重叠或空隙");
    cursor = t.end;
  }
  // This catches bytes left after the last tensor. A file without tensors passes only if its data
  // area is empty.
  if (cursor != data_size) bad_header(path, "张量数据有重叠或空隙");

  // Sorting indexes instead of the tensors leaves tensors() in data order and still lets find()
  // use a binary search.
  impl->by_name.resize(impl->tensors.size());
  for (std::size_t i = 0; i < impl->by_name.size(); ++i) impl->by_name[i] = i;
  std::sort(impl->by_name.begin(), impl->by_name.end(),
            [&](std::size_t a, std::size_t b) { return impl->tensors[a].name < impl->tensors[b].name; });
  return SafetensorsFile(std::move(impl));
}

const fs::path& SafetensorsFile::path() const { return impl_->path; }
const std::vector<TensorInfo>& SafetensorsFile::tensors() const { return impl_->tensors; }
const Json& SafetensorsFile::metadata() const { return impl_->metadata; }
std::uint64_t SafetensorsFile::file_size() const { return impl_->size; }
bool SafetensorsFile::data_mapped() const { return impl_->data_mapped; }

const TensorInfo* SafetensorsFile::find(std::string_view name) const {
  const auto& order = impl_->by_name;
  auto it = std::lower_bound(order.begin(), order.end(), name,
                             [&](std::size_t i, std::string_view n) { return impl_->tensors[i].name < n; });
  if (it == order.end() || impl_->tensors[*it].name != name) return nullptr;
  return &impl_->tensors[*it];
}

std::span<const std::byte> SafetensorsFile::bytes(const TensorInfo& tensor) const {
  // The tensor must come from this same file: its range was checked when the header was read and
  // is not checked again. The returned span borrows from the mapping and must not outlive it.
  if (!impl_->data_mapped) throw RuntimeError("权重文件只映射了权重头，无法读取张量数据：" + shown(impl_->path));
  return {impl_->map.data() + impl_->data_start + tensor.begin, static_cast<std::size_t>(tensor.end - tensor.begin)};
}

// ---------------------------------------------------------------------------------------------

WeightSet WeightSet::open_files(const std::vector<fs::path>& files, const WeightSetOptions& options) {
  WeightSet set;
  for (const auto& file : files)
    set.files_.push_back(options.headers_only ? SafetensorsFile::open_header(file) : SafetensorsFile::open(file));
  // Each entry holds the name, the file's position in files_ and a pointer to the tensor's
  // description inside that file.
  for (std::size_t f = 0; f < set.files_.size(); ++f)
    for (const auto& t : set.files_[f].tensors()) set.index_.push_back({t.name, {f, &t}});
  std::sort(set.index_.begin(), set.index_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Sorting has put equal names side by side, so comparing neighbours finds every clash.
  for (std::size_t i = 1; i < set.index_.size(); ++i)
    if (set.index_[i].first == set.index_[i - 1].first)
      throw ValueError("张量 " + set.index_[i].first + " 同时出现在多个权重文件中：" +
                       shown(set.files_[set.index_[i - 1].second.first].path()) + "、" +
                       shown(set.files_[set.index_[i].second.first].path()));
  return set;
}

WeightSet WeightSet::open_folder(const fs::path& folder, const WeightSetOptions& options) {
  const fs::path index_file = folder / files::path_from_utf8(kWeightIndex);
  std::error_code ec;
  // An index takes precedence over a single model.safetensors. With the error code, a path that
  // cannot be examined counts as absent instead of throwing.
  if (fs::is_regular_file(index_file, ec)) {
    Json index;
    try {
      index = files::read_json(index_file, json::Bom::Optional);
    } catch (const ValueError& e) {
      throw ValueError("权重索引文件无效：" + shown(index_file) + "（" + e.what() + "）");
    }
    const WeightIndex listed = read_weight_index(index);
    if (listed.fault == WeightIndex::Fault::NameNotText) {
      throw ValueError("权重索引中张量 " + listed.tensor + " 的分片名不是文本：" + shown(index_file));
    }
    // An index with no shards carries no fault of its own, so emptiness is tested separately.
    if (listed.fault != WeightIndex::Fault::None || listed.shards.empty())
      throw ValueError("权重索引为空或格式无效：" + shown(index_file));
    const Json& map = index["weight_map"];
    // Many tensors name the same shard. The set opens each name once, in name order, whatever
    // order the index uses.
    const std::set<std::string> shard_names(listed.shards.begin(), listed.shards.end());
    const fs::path base = files::resolve(folder);
    // In a hub cache the snapshot's shards are links into the repository's blob store.
    const std::optional<fs::path> blobs = files::hub_blob_store(base);
    std::vector<fs::path> shards;
    for (const auto& name : shard_names) {
      fs::path shard = folder / files::path_from_utf8(name);
      // The blob store only widens where a shard may land. The written name must stay inside the
      // folder in either case, so "../x.safetensors" is refused even if it would lead into the
      // store.
      const bool inside =
          names_inside(name) && (files::is_within(shard, base) || (blobs && files::is_within(shard, *blobs)));
      if (!text::ends_with(name, ".safetensors") || !inside)
        throw ValueError("权重索引中的分片路径无效：" + name + "（" + shown(index_file) + "）");
      if (!fs::is_regular_file(shard, ec)) throw FileNotFoundError("缺少权重分片：" + shown(shard));
      shards.push_back(shard);
    }
    WeightSet set = open_files(shards, options);
    // Each listed tensor must sit in the very shard the index names, not just somewhere in the
    // set. Both paths are built as folder / name, so they can be compared directly.
    for (const auto& [tensor, shard] : map.items()) {
      auto found = set.find(tensor);
      if (!found || fs::path(*found->file) != folder / files::path_from_utf8(shard.get<std::string>()))
        throw ValueError("权重索引与分片内容不一致：张量 " + tensor + " 不在 " + shard.get<std::string>() + " 中");
    }
    return set;
  }
  const fs::path single = folder / "model.safetensors";
  if (fs::is_regular_file(single, ec)) return open_files({single}, options);
  if (!fs::is_directory(folder, ec)) throw FileNotFoundError("模型目录不存在：" + shown(folder));
  // This loop only picks the clearer error, since no weights can be loaded by now. A folder that
  // cannot be opened for listing skips it and gets the general error below.
  for (const auto& item : fs::directory_iterator(folder, ec)) {
    const auto ext = files::utf8(item.path().extension());
    if (ext == ".bin" || ext == ".pt" || ext == ".pth" || ext == ".ckpt")
      throw ValueError("模型只提供 pickle 格式的权重（" + files::utf8(item.path().filename()) +
                       "），出于安全不会加载；请改用 safetensors 权重：" + shown(folder));
  }
  throw FileNotFoundError("模型目录中没有 safetensors 权重：" + shown(folder));
}

std::optional<WeightView> WeightSet::find(std::string_view name) const {
  auto it = std::lower_bound(index_.begin(), index_.end(), name,
                             [](const auto& entry, std::string_view n) { return entry.first < n; });
  if (it == index_.end() || it->first != name) return std::nullopt;
  const auto& file = files_[it->second.first];
  // A headers-only set yields the description with an empty span, where bytes() would throw. The
  // view points into this set's files, so they must outlive it.
  const std::span<const std::byte> bytes =
      file.data_mapped() ? file.bytes(*it->second.second) : std::span<const std::byte>();
  return WeightView{it->second.second, bytes, &file.path()};
}

// Names come file by file and in data order within each file, not in the sorted order of index_.
std::vector<std::string> WeightSet::names() const {
  std::vector<std::string> out;
  for (const auto& file : files_)
    for (const auto& t : file.tensors()) out.push_back(t.name);
  return out;
}

std::uint64_t WeightSet::total_bytes() const {
  std::uint64_t total = 0;
  // Whole files are counted, headers included, even when only the headers are mapped.
  for (const auto& file : files_) total += file.file_size();
  return total;
}

// ---------------------------------------------------------------------------------------------

void write_safetensors(const fs::path& path, const std::vector<TensorToWrite>& tensors, const Json& metadata) {
  // Metadata and tensors are checked in full before a file is created, so bad input leaves nothing
  // on disk.
  Json header = Json::object();
  if (!metadata.is_null()) {
    if (!metadata.is_object()) throw ValueError("safetensors 元数据必须是文本对象");
    for (const auto& [key, value] : metadata.items())
      if (!value.is_string()) throw ValueError("safetensors 元数据必须是文本对象");
    header["__metadata__"] = metadata;
  }
  std::set<std::string> seen;
  std::uint64_t offset = 0;
  for (const auto& t : tensors) {
    // A second entry under the same name would replace the first in the header, leaving the first
    // one's data as a gap that open_mapped() refuses.
    if (!seen.insert(t.name).second) throw ValueError("张量名重复：" + t.name);
    std::uint64_t numel = 1;
    for (auto d : t.shape) {
      if (d < 0) throw ValueError("张量 " + t.name + " 的形状无效");
      numel *= static_cast<std::uint64_t>(d);
    }
    if (numel * dtype_size(t.dtype) != t.bytes.size())
      throw ValueError("张量 " + t.name + " 的数据长度与形状不符");
    // Offsets follow the order of the vector, which is also the order of writing below: tensors of
    // 24 and 8 bytes get [0, 24] and [24, 32].
    header[t.name] = {{"dtype", std::string(dtype_name(t.dtype))},
                      {"shape", t.shape},
                      {"data_offsets", {offset, offset + t.bytes.size()}}};
    offset += t.bytes.size();
  }
  json::DumpOptions compact;
  compact.ensure_ascii = false;
  compact.item_separator = ",";
  compact.key_separator = ":";
  std::string head = json::dumps(header, compact);
  // The padding makes the data start at a multiple of 8. A header of 61 bytes gets three spaces,
  // and one of 64 gets none because of the outer remainder. The spaces count towards the length
  // written below.
  head.append((8 - head.size() % 8) % 8, ' ');

  // Named like an atomic write's temporary file, so a crash's leftover is swept like one.
  const fs::path tmp = files::temporary_path(path);
  std::optional<files::NewFile> file = files::create_new(tmp, kWeightFileMode);
  if (!file) throw OSError("无法写入权重文件：" + shown(path) + "（" + errno_text(EEXIST) + "）");
  try {
    unsigned char len[8];
    const std::uint64_t n = head.size();
    // Lowest byte first, the layout open_mapped() reads back.
    for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(n >> (8 * i));
    file->write({reinterpret_cast<const char*>(len), 8});
    file->write(head);
    for (const auto& t : tensors) file->write({reinterpret_cast<const char*>(t.bytes.data()), t.bytes.size()});
    // The data is synced before the rename, so a crash cannot leave the final name on a
    // half-written file. Closing comes first too, as some systems will not rename an open file.
    file->sync();
    file->close();
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) throw OSError("无法写入权重文件：" + shown(path) + "（rename：" + error_text(ec) + "）");
  } catch (...) {
    // The handle is released before the removal, which an open file can block on some systems. A
    // failed removal is ignored so that the first error is the one rethrown.
    file.reset();
    std::error_code ignored;
    fs::remove(tmp, ignored);
    throw;
  }
}

WeightIndex read_weight_index(const Json& index) {
  WeightIndex out;
  if (!index.is_object()) {
    out.fault = WeightIndex::Fault::NotObject;
    return out;
  }
  const Json& map = json::get(index, "weight_map");
  // A null map is not a fault here: shards stays empty, and open_folder() refuses that itself.
  if (map.is_null()) return out;
  if (!map.is_object()) {
    out.fault = WeightIndex::Fault::MapNotObject;
    return out;
  }
  std::set<std::string> seen;
  for (const auto& [tensor, shard] : map.items()) {
    if (!shard.is_string()) {
      out.fault = WeightIndex::Fault::NameNotText;
      out.tensor = tensor;
      // The shards gathered so far are cleared, so a fault never comes with a partial list.
      out.shards.clear();
      return out;
    }
    // Shards keep the order of first mention, one entry each however many tensors name them.
    if (seen.insert(shard.get<std::string>()).second) out.shards.push_back(shard.get<std::string>());
  }
  return out;
}

std::vector<fs::path> safetensors_entries(const fs::path& folder, bool any_case) {
  std::vector<fs::path> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  // A missing folder, or a path that is not a folder, counts as having no weight files; other
  // errors are raised after the loop.
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) return found;
  // The loop stops at the first error, and the check below then throws instead of returning a
  // partial list.
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = files::utf8(it->path().filename());
    if (text::ends_with(any_case ? text::ascii_lower(name) : name, ".safetensors")) found.push_back(it->path());
  }
  if (ec) throw OSError("无法列出模型文件夹：" + shown(folder) + "（" + error_text(ec) + "）");
  // Directory order is unspecified, so sorting gives callers a repeatable list.
  std::sort(found.begin(), found.end());
  return found;
}

Json weight_stamps(const fs::path& folder) {
  struct Entry {
    std::string name, order;
    files::Stamp stamp;
  };
  std::vector<Entry> entries;
  for (const fs::path& file : safetensors_entries(folder)) {
    std::optional<files::Stamp> stamp;
    std::string reason = errno_text(ENOENT);  // a link to nothing
    try {
      stamp = files::stamp(file);
    } catch (const OSError& error) {
      reason = error.cause();
    }
    // A listed file that cannot be stamped is an error, not an omission, so the result never
    // quietly lacks one.
    if (!stamp) throw OSError("无法读取模型文件状态：" + shown(file) + "（" + reason + "）");
    const std::string name = files::utf8(file.filename());
    entries.push_back({name, text::lower(name), *stamp});
  }
  // Names are ordered by their lower-case form, so "a" precedes "B". The exact name settles ties
  // such as "A" and "a", keeping the order fixed.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.order != b.order ? a.order < b.order : a.name < b.name; });
  Json out = Json::array();
  for (const Entry& e : entries) {
    // Each entry is a triple of name, size in bytes and modification time in nanoseconds.
    out.push_back(Json::array({e.name, static_cast<std::int64_t>(e.stamp.bytes), e.stamp.mtime_ns}));
  }
  return out;
}

}  // namespace rovuqx::transformers
