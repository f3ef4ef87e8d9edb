#include "platform/transformers/safetensors.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <set>

#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"

namespace rovuqx::transformers {

namespace {

// The format's own ceiling; a larger header is a hostile file, not a model.
constexpr std::uint64_t kMaxHeader = 100ull << 20;

struct DTypeEntry {
  DType dtype;
  std::string_view name;
  std::size_t size;
};

constexpr DTypeEntry kDTypes[] = {
    {DType::F64, "F64", 8}, {DType::F32, "F32", 4}, {DType::F16, "F16", 2},  {DType::BF16, "BF16", 2},
    {DType::I64, "I64", 8}, {DType::I32, "I32", 4}, {DType::I16, "I16", 2},  {DType::I8, "I8", 1},
    {DType::U8, "U8", 1},   {DType::Bool, "BOOL", 1},
};

const DTypeEntry& entry(DType dtype) {
  for (const auto& e : kDTypes)
    if (e.dtype == dtype) return e;
  return kDTypes[1];
}

std::string shown(const fs::path& path) { return path.string(); }

[[noreturn]] void bad_header(const fs::path& path, const std::string& why) {
  throw ValueError("safetensors 权重头无效：" + shown(path) + "（" + why + "）");
}

// A non-negative integer written without fraction or exponent (booleans are not numbers here).
std::optional<std::uint64_t> as_unsigned(const Json& value) {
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
  const std::byte* map = nullptr;
  std::uint64_t size = 0;
  std::uint64_t data_start = 0;
  std::vector<TensorInfo> tensors;
  std::vector<std::size_t> by_name;  // indexes into tensors, sorted by name
  Json metadata = Json::object();

  ~Impl() {
    if (map) ::munmap(const_cast<std::byte*>(map), size);
  }
};

SafetensorsFile SafetensorsFile::open(const fs::path& path) {
  auto impl = std::make_shared<Impl>();
  impl->path = path;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ENOENT || err == ENOTDIR) throw FileNotFoundError("模型文件不存在：" + shown(path));
    throw OSError("无法打开权重文件：" + shown(path) + "（" + std::strerror(err) + "）");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw OSError("权重文件不是普通文件：" + shown(path));
  }
  impl->size = static_cast<std::uint64_t>(st.st_size);
  if (impl->size < 8) {
    ::close(fd);
    throw ValueError("safetensors 权重文件不完整：" + shown(path));
  }
  void* map = ::mmap(nullptr, impl->size, PROT_READ, MAP_PRIVATE, fd, 0);
  int map_err = errno;
  ::close(fd);
  if (map == MAP_FAILED) throw OSError("无法映射权重文件：" + shown(path) + "（" + std::strerror(map_err) + "）");
  impl->map = static_cast<const std::byte*>(map);

  std::uint64_t header_len = 0;
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | std::to_integer<std::uint64_t>(impl->map[i]);
  if (header_len == 0 || header_len > impl->size - 8 || header_len > kMaxHeader)
    bad_header(path, "头长度 " + std::to_string(header_len) + " 超出范围");
  impl->data_start = 8 + header_len;
  const std::uint64_t data_size = impl->size - impl->data_start;

  std::string_view header(reinterpret_cast<const char*>(impl->map + 8), header_len);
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
    if (!begin || !end || *begin > *end || *end > data_size)
      bad_header(path, "张量 " + name + " 的数据范围超出文件");
    const std::size_t elem = dtype_size(info.dtype);
    if (numel > std::numeric_limits<std::uint64_t>::max() / elem || *end - *begin != numel * elem)
      bad_header(path, "张量 " + name + " 的数据长度与形状不符");
    info.begin = *begin;
    info.end = *end;
    impl->tensors.push_back(std::move(info));
  }

  // The data area must be covered exactly once: no overlaps (aliased tensors) and no holes
  // (room for hidden content).
  std::stable_sort(impl->tensors.begin(), impl->tensors.end(), [](const TensorInfo& a, const TensorInfo& b) {
    return a.begin != b.begin ? a.begin < b.begin : a.end < b.end;
  });
  std::uint64_t cursor = 0;
  for (const auto& t : impl->tensors) {
    if (t.begin != cursor) bad_header(path, "张量数据有重叠或空隙");
    cursor = t.end;
  }
  if (cursor != data_size) bad_header(path, "张量数据有重叠或空隙");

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

const TensorInfo* SafetensorsFile::find(std::string_view name) const {
  const auto& order = impl_->by_name;
  auto it = std::lower_bound(order.begin(), order.end(), name,
                             [&](std::size_t i, std::string_view n) { return impl_->tensors[i].name < n; });
  if (it == order.end() || impl_->tensors[*it].name != name) return nullptr;
  return &impl_->tensors[*it];
}

std::span<const std::byte> SafetensorsFile::bytes(const TensorInfo& tensor) const {
  return {impl_->map + impl_->data_start + tensor.begin, static_cast<std::size_t>(tensor.end - tensor.begin)};
}

// ---------------------------------------------------------------------------------------------

WeightSet WeightSet::open_files(const std::vector<fs::path>& files) {
  WeightSet set;
  for (const auto& file : files) set.files_.push_back(SafetensorsFile::open(file));
  for (std::size_t f = 0; f < set.files_.size(); ++f)
    for (const auto& t : set.files_[f].tensors()) set.index_.push_back({t.name, {f, &t}});
  std::sort(set.index_.begin(), set.index_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 1; i < set.index_.size(); ++i)
    if (set.index_[i].first == set.index_[i - 1].first)
      throw ValueError("张量 " + set.index_[i].first + " 同时出现在多个权重文件中：" +
                       shown(set.files_[set.index_[i - 1].second.first].path()) + "、" +
                       shown(set.files_[set.index_[i].second.first].path()));
  return set;
}

WeightSet WeightSet::open_folder(const fs::path& folder) {
  const fs::path index_file = folder / "model.safetensors.index.json";
  std::error_code ec;
  if (fs::is_regular_file(index_file, ec)) {
    Json index;
    try {
      index = files::read_json(index_file, json::Bom::Optional);
    } catch (const ValueError& e) {
      throw ValueError("权重索引文件无效：" + shown(index_file) + "（" + e.what() + "）");
    }
    const Json* map = index.is_object() && index.contains("weight_map") ? &index["weight_map"] : nullptr;
    if (!map || !map->is_object() || map->empty())
      throw ValueError("权重索引为空或格式无效：" + shown(index_file));
    std::set<std::string> shard_names;
    for (const auto& [tensor, shard] : map->items()) {
      if (!shard.is_string()) throw ValueError("权重索引中张量 " + tensor + " 的分片名不是文本：" + shown(index_file));
      shard_names.insert(shard.get<std::string>());
    }
    const fs::path base = files::resolve(folder);
    std::vector<fs::path> shards;
    for (const auto& name : shard_names) {
      fs::path shard = folder / fs::path(name);
      if (!text::ends_with(name, ".safetensors") || fs::path(name).is_absolute() ||
          !files::is_within(shard, base))
        throw ValueError("权重索引中的分片路径无效：" + name + "（" + shown(index_file) + "）");
      if (!fs::is_regular_file(shard, ec)) throw FileNotFoundError("缺少权重分片：" + shown(shard));
      shards.push_back(shard);
    }
    WeightSet set = open_files(shards);
    for (const auto& [tensor, shard] : map->items()) {
      auto found = set.find(tensor);
      if (!found || fs::path(*found->file) != folder / fs::path(shard.get<std::string>()))
        throw ValueError("权重索引与分片内容不一致：张量 " + tensor + " 不在 " + shard.get<std::string>() + " 中");
    }
    return set;
  }
  const fs::path single = folder / "model.safetensors";
  if (fs::is_regular_file(single, ec)) return open_files({single});
  if (!fs::is_directory(folder, ec)) throw FileNotFoundError("模型目录不存在：" + shown(folder));
  for (const auto& item : fs::directory_iterator(folder, ec)) {
    const auto ext = item.path().extension().string();
    if (ext == ".bin" || ext == ".pt" || ext == ".pth" || ext == ".ckpt")
      throw ValueError("模型只提供 pickle 格式的权重（" + item.path().filename().string() +
                       "），出于安全不会加载；请改用 safetensors 权重：" + shown(folder));
  }
  throw FileNotFoundError("模型目录中没有 safetensors 权重：" + shown(folder));
}

std::optional<WeightView> WeightSet::find(std::string_view name) const {
  auto it = std::lower_bound(index_.begin(), index_.end(), name,
                             [](const auto& entry, std::string_view n) { return entry.first < n; });
  if (it == index_.end() || it->first != name) return std::nullopt;
  const auto& file = files_[it->second.first];
  return WeightView{it->second.second, file.bytes(*it->second.second), &file.path()};
}

std::vector<std::string> WeightSet::names() const {
  std::vector<std::string> out;
  for (const auto& file : files_)
    for (const auto& t : file.tensors()) out.push_back(t.name);
  return out;
}

std::uint64_t WeightSet::total_bytes() const {
  std::uint64_t total = 0;
  for (const auto& file : files_) total += file.file_size();
  return total;
}

// ---------------------------------------------------------------------------------------------

void write_safetensors(const fs::path& path, const std::vector<TensorToWrite>& tensors, const Json& metadata) {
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
    if (!seen.insert(t.name).second) throw ValueError("张量名重复：" + t.name);
    std::uint64_t numel = 1;
    for (auto d : t.shape) {
      if (d < 0) throw ValueError("张量 " + t.name + " 的形状无效");
      numel *= static_cast<std::uint64_t>(d);
    }
    if (numel * dtype_size(t.dtype) != t.bytes.size())
      throw ValueError("张量 " + t.name + " 的数据长度与形状不符");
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
  head.append((8 - head.size() % 8) % 8, ' ');

  const fs::path tmp = path.parent_path() / ("." + path.filename().string() + ".tmp-" + hash::random_hex(6));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw OSError("无法写入权重文件：" + shown(path) + "（" + std::strerror(errno) + "）");
  auto fail = [&](const char* what) {
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    throw OSError(std::string("无法写入权重文件：") + shown(path) + "（" + what + "：" + std::strerror(err) + "）");
  };
  auto put = [&](const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      ssize_t n = ::write(fd, p, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("write");
      }
      p += n;
      size -= static_cast<std::size_t>(n);
    }
  };
  unsigned char len[8];
  std::uint64_t n = head.size();
  for (int i = 0; i < 8; ++i) len[i] = static_cast<unsigned char>(n >> (8 * i));
  put(len, 8);
  put(head.data(), head.size());
  for (const auto& t : tensors) put(t.bytes.data(), t.bytes.size());
  if (::fsync(fd) != 0) fail("fsync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw OSError("无法写入权重文件：" + shown(path) + "（" + std::strerror(err) + "）");
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    throw OSError("无法写入权重文件：" + shown(path) + "（rename：" + std::strerror(err) + "）");
  }
}

}  // namespace rovuqx::transformers
