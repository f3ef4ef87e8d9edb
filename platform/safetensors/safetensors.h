// Safetensors weight files: memory-mapped reading with a strict header check, sharded model
// folders, and writing; and, without opening any weight file, the weight files a model folder
// names and their content identity, for the modules that judge or key a folder without loading it.
//
// A file is mapped read-only and its header is checked completely before any tensor is handed
// out: a known dtype, non-negative dimensions, offsets that match dtype and shape, tensors that
// neither overlap nor leave holes in the data area, and no header beyond 100 MiB. Pickled weights
// (`pytorch_model.bin`) are never opened. A model folder's weights are `model.safetensors` or the
// shards named by `model.safetensors.index.json`, whose paths must stay inside the folder (or its
// hub-cache blob store).
// Objects are immutable after opening and may be shared between threads; tensor bytes stay valid
// while any copy of the object that handed them out lives. Failures raise FileNotFoundError (a
// missing file) or ValueError (a broken header, an unsafe index), with Chinese messages that name
// the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace rovuqx::transformers {

namespace fs = std::filesystem;

enum class DType { F64, F32, F16, BF16, I64, I32, I16, I8, U8, Bool };

// The format's names: "F32", "BF16", "I64", "BOOL", ...
std::string_view dtype_name(DType dtype);
std::optional<DType> parse_dtype(std::string_view name);
std::size_t dtype_size(DType dtype);
bool is_floating(DType dtype);

struct TensorInfo {
  std::string name;
  DType dtype = DType::F32;
  std::vector<std::int64_t> shape;
  std::uint64_t begin = 0;  // byte offsets in the data area
  std::uint64_t end = 0;

  std::int64_t numel() const;
};

// "[2, 3]": how shapes appear in messages.
std::string shape_text(std::span<const std::int64_t> shape);

// One mapped safetensors file.
class SafetensorsFile {
 public:
  // Maps and checks the file.
  static SafetensorsFile open(const fs::path& path);
  // The same checks and refusals as open(), with only the length field and the header mapped:
  // for a readiness check that must agree with the loader without mapping the tensor data.
  // bytes() of the result raises RuntimeError.
  static SafetensorsFile open_header(const fs::path& path);

  const fs::path& path() const;
  // Tensors in the order of their data.
  const std::vector<TensorInfo>& tensors() const;
  const TensorInfo* find(std::string_view name) const;
  // The tensor's bytes inside the mapping.
  std::span<const std::byte> bytes(const TensorInfo& tensor) const;
  // The "__metadata__" object (strings only), empty when absent.
  const Json& metadata() const;
  // Size of the whole file.
  std::uint64_t file_size() const;
  // False for a file opened by open_header().
  bool data_mapped() const;

 private:
  struct Impl;
  explicit SafetensorsFile(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  static SafetensorsFile open_mapped(const fs::path& path, bool whole);
  std::shared_ptr<const Impl> impl_;
};

// A tensor found in a weight set: its entry, bytes (none in a set opened headers only) and file.
struct WeightView {
  const TensorInfo* info = nullptr;
  std::span<const std::byte> bytes;
  const fs::path* file = nullptr;
};

// How a weight set opens its files.
struct WeightSetOptions {
  bool headers_only = false;  // SafetensorsFile::open_header: every check, no tensor data mapped
};

// All weights of one model folder.
class WeightSet {
 public:
  // `model.safetensors.index.json` when present (every shard of its weight_map, which must be a
  // non-empty object of ".safetensors" files inside the folder), else `model.safetensors`. A shard
  // is inside when its name stays in the folder as written and it resolves into the folder, or,
  // in a hub-cache snapshot, into that repository's blob store (files::hub_blob_store). A folder
  // with only pickled weights is refused with a message that says so.
  static WeightSet open_folder(const fs::path& folder, const WeightSetOptions& options = {});
  // Given files, in order; a name found in two files is refused.
  static WeightSet open_files(const std::vector<fs::path>& files, const WeightSetOptions& options = {});

  std::optional<WeightView> find(std::string_view name) const;
  // Every tensor name, in file order.
  std::vector<std::string> names() const;
  const std::vector<SafetensorsFile>& files() const { return files_; }
  // Sum of the sizes of the weight files.
  std::uint64_t total_bytes() const;

 private:
  std::vector<SafetensorsFile> files_;
  std::vector<std::pair<std::string, std::pair<std::size_t, const TensorInfo*>>> index_;  // sorted by name
};

// A tensor to write: the bytes must hold exactly numel * dtype_size bytes, little-endian.
struct TensorToWrite {
  std::string name;
  DType dtype = DType::F32;
  std::vector<std::int64_t> shape;
  std::span<const std::byte> bytes;
};

// Writes a safetensors file: temporary file in the same folder, fsync, rename; on failure the
// target is untouched. `metadata` must be an object of strings (or null). Tensors are stored in
// the given order, the data area aligned to 8 bytes.
void write_safetensors(const fs::path& path, const std::vector<TensorToWrite>& tensors,
                       const Json& metadata = nullptr);

// --- A model folder's weight files as the folder names them, nothing opened -----------------
// Each reader keeps its own rules for what it accepts (and its own words for what it refuses);
// these give it the names to judge.

// The index of a sharded folder.
inline constexpr std::string_view kWeightIndex = "model.safetensors.index.json";

// What a parsed index says of its shards.
struct WeightIndex {
  enum class Fault {
    None,          // `shards` holds the shard names
    NotObject,     // the index is no JSON object
    MapNotObject,  // its "weight_map" is there, not null, and no object
    NameNotText,   // the shard of the tensor `tensor` is named by no text
  };
  Fault fault = Fault::None;
  std::string tensor;
  std::vector<std::string> shards;  // the distinct values of "weight_map", in first-seen order;
                                    // none when it is absent, null or {}
};
WeightIndex read_weight_index(const Json& index);

// The entries directly in `folder` (of any kind) whose names end in ".safetensors", letter case
// counting unless `any_case`, in path order. A missing folder has none; a failure to list it
// raises OSError "无法列出模型文件夹：<folder>（<reason>）".
std::vector<fs::path> safetensors_entries(const fs::path& folder, bool any_case = false);

// The content identity of a folder's weights, which keys what a model made from them: one
// [name, size in bytes, modification time in ns since 1970-01-01 UTC] per safetensors_entries()
// entry (links followed), ordered by lower-cased name, then by name. An entry whose status cannot
// be read raises OSError "无法读取模型文件状态：<file>（<reason>）".
Json weight_stamps(const fs::path& folder);

}  // namespace rovuqx::transformers
