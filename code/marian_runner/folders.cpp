// Marian model folders: folder test, safetensors header check, readiness report and discovery.
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <set>
#include <system_error>
#include <tuple>

#include "base/errors.h"
#include "base/files.h"
#include "base/py.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/marian_runner/marian_runner_folders.h"
#include "code/weights_registry/identities.h"

namespace rovuqx::marian_runner {

namespace {

// Decides whether a folder holds a usable Marian English-to-Chinese model, and finds such folders
// below given roots. is_model is the cheap test on config.json alone. model_info starts with it,
// then checks the direction, the tokenizer files and the header of each weight file, and turns a
// failed check into the report's reason. discover_models walks the roots, passes each folder with
// a config.json through both and returns the ready reports, the preferred install first.
constexpr std::uint64_t kMaxHeaderBytes = 16'777'216;

// Matches "opus-mt-en-zh", "Opus_en_zh" and "opusenzh" alike. model_info searches the whole path,
// so a parent folder's name counts too.
const rx::Regex& marian_name() {
  static const rx::Regex pattern(R"(opus[-_ ]?(?:mt[-_ ]?)?en[-_ ]?zh)", rx::IGNORECASE);
  return pattern;
}

bool is_english(const std::string& code) { return code == "en" || code == "eng" || code == "english"; }

// The comparison is exact and relies on language() having lowered the code: "zh_CN" arrives as
// "zh_cn".
bool is_chinese(const std::string& code) {
  for (const char* c : {"zh", "zho", "cmn", "zh_cn", "zh-cn", "chinese"}) {
    if (code == c) return true;
  }
  return false;
}

// Membership: an element of a list, a substring of a text, a key of a record; none for other values.
std::optional<bool> contains(const Json& value, const std::string& needle) {
  if (value.is_array()) return std::find(value.begin(), value.end(), Json(needle)) != value.end();
  if (value.is_string()) return value.get<std::string>().find(needle) != std::string::npos;
  if (value.is_object()) return value.contains(needle);
  return std::nullopt;
}

// A JSON integer (no fraction, no exponent, not a boolean) as a wide signed value.
std::optional<__int128> integer(const Json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  // The unsigned case comes first because values above the int64 maximum would turn negative in
  // the signed read below; __int128 holds both ranges.
  if (value.is_number_unsigned()) return static_cast<__int128>(value.get<std::uint64_t>());
  return static_cast<__int128>(value.get<std::int64_t>());
}

// The tokenizer's record wins over the model's. A missing, null or empty value falls through to
// the next record, and "" means that neither declares the language.
std::string language(const Json& tokenizer, const Json& config, const char* key) {
  for (const Json* record : {&tokenizer, &config}) {
    if (record->contains(key) && py::truthy((*record)[key])) {
      const Json& value = (*record)[key];
      return text::lower(value.is_string() ? value.get<std::string>() : py::str(value));
    }
  }
  return "";
}

std::uint64_t size_of(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) throw OSError("无法读取文件大小：" + path.string() + "（" + ec.message() + "）");
  return size;
}

// An error, such as a missing file, reads as false.
bool regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

namespace detail {

Json json(const fs::path& path) {
  Json value = files::read_json(path, json::Bom::Optional);
  if (!value.is_object()) throw ValueError("配置必须是 JSON 对象");
  return value;
}

// Reads only the front of the file: an 8-byte length, then a JSON header of that length. The
// tensor data after it is measured but not read. Returns quietly when the header holds, else
// throws.
void safe_header(const fs::path& path) {
  const std::uint64_t size = size_of(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw OSError("无法读取文件：" + path.string());
  unsigned char prefix[8];
  in.read(reinterpret_cast<char*>(prefix), 8);
  if (in.gcount() < 8) throw ValueError("安全权重不完整");
  std::uint64_t length = 0;
  // The length is little-endian, so the loop starts at the last byte: 10 01 00 00 00 00 00 00
  // (hex) gives (1 << 8) | 0x10 = 272.
  for (int i = 7; i >= 0; --i) length = (length << 8) | prefix[i];
  // The length comes from the file, so it is bounded before the buffer is allocated: by what
  // follows the prefix (92 for a file of 100 bytes) and by the 16 MiB cap.
  if (length == 0 || length > std::min<std::uint64_t>(size - 8, kMaxHeaderBytes)) throw ValueError("安全权重头无效");
  std::string header(static_cast<std::size_t>(length), '\0');
  in.read(header.data(), static_cast<std::streamsize>(length));
  if (static_cast<std::uint64_t>(in.gcount()) < length) throw ValueError("安全权重不完整");
  in.close();
  const Json parsed = json::parse(header);
  if (!parsed.is_object()) throw ValueError("安全权重头无效");

  // Offsets count from the end of the header. A file of 1000 bytes with a header of 200 leaves
  // 792, so an end of 792 is accepted and 793 is refused.
  const __int128 data_area = static_cast<__int128>(size - 8 - length);
  bool any = false;
  for (const auto& [name, entry] : parsed.items()) {
    if (name == "__metadata__") continue;
    any = true;
    // Missing offsets read as this empty array and fail the size test below, which also refuses an
    // entry that is not an object.
    const Json none = Json::array();
    const Json& offsets = entry.is_object() && entry.contains("data_offsets") ? entry["data_offsets"] : none;
    const Json& shape = entry.is_object() && entry.contains("shape") ? entry["shape"] : none;
    bool ok = offsets.is_array() && offsets.size() == 2;
    if (ok) {
      const auto begin = integer(offsets[0]);
      const auto end = integer(offsets[1]);
      // An empty range (begin equal to end) is valid.
      ok = begin && end && 0 <= *begin && *begin <= *end && *end <= data_area;
    }
    ok = ok && shape.is_array();
    if (ok) {
      for (const auto& dim : shape) {
        const auto value = integer(dim);
        // A dimension of 0 passes, and so does an empty shape, which is how a scalar is written.
        if (!value || *value < 0) ok = false;
      }
    }
    ok = ok && entry.contains("dtype") && py::truthy(entry["dtype"]);
    if (!ok) throw ValueError("安全权重数据范围无效");
  }
  // A header with nothing but "__metadata__" ends here.
  if (!any) throw ValueError("安全权重中没有张量");
}

}  // namespace detail

// Does not throw for a missing or malformed config.json: that is simply not a model. "model_type"
// is required, while the other two keys are tested only when present.
bool is_model(const fs::path& path) {
  Json config;
  try {
    config = detail::json(path / "config.json");
  } catch (const std::exception&) {
    return false;
  }
  // The null default keeps the comparison between JSON values, so a missing or non-text
  // "model_type" is unequal instead of raising a type error.
  if (config.value("model_type", Json()) != "marian") return false;
  if (config.contains("is_encoder_decoder") && !py::truthy(config["is_encoder_decoder"])) return false;
  if (config.contains("architectures")) {
    const auto found = contains(config["architectures"], "MarianMTModel");
    if (!found || !*found) return false;
  }
  return true;
}

// The report starts out as a refusal with every key set, so callers find the same keys whichever
// check fails.
Json model_info(const fs::path& path) {
  Json report = Json::object();
  report["path"] = files::resolve(path).string();
  report["name"] = MODEL_NAME;
  report["bytes"] = 0;
  report["adapter"] = ADAPTER;
  report["ready"] = false;
  report["reason"] = "";
  // Only Error and Json::exception become a reason; any other exception leaves the function.
  try {
    if (!is_model(path)) throw ValueError("不是支持的 Marian 英译中模型");
    const Json config = detail::json(path / "config.json");
    const Json tokenizer = detail::json(path / "tokenizer_config.json");
    const std::string source = language(tokenizer, config, "source_lang");
    const std::string target = language(tokenizer, config, "target_lang");
    const bool named = marian_name().search(path.string()).has_value();
    // A declared language may not contradict the direction, whatever the folder is called. If
    // either is undeclared, the path must match marian_name(): source "en" with no target passes
    // in "opus-mt-en-zh" but not in "model".
    if ((!source.empty() && !is_english(source)) || (!target.empty() && !is_chinese(target)) ||
        !((is_english(source) && is_chinese(target)) || named)) {
      throw ValueError("此适配器仅支持英译中方向");
    }
    for (const char* name : {"source.spm", "target.spm", "vocab.json"}) {
      const fs::path file = path / name;
      std::error_code ec;
      // file_size returns the largest value on failure, not 0, so `ec` has to be tested after it.
      if (!regular_file(file) || fs::file_size(file, ec) == 0 || ec) {
        throw ValueError(std::string("缺少分词文件：") + name);
      }
    }
    // A vocabulary of "{}" is not an empty file and passes the size test above, so its content is
    // checked too.
    if (detail::json(path / "vocab.json").empty()) throw ValueError("词表为空");

    std::set<std::string> names;  // distinct, in code-point order
    if (regular_file(path / "model.safetensors.index.json")) {
      const Json index = detail::json(path / "model.safetensors.index.json");
      const Json weight_map = index.contains("weight_map") ? index["weight_map"] : Json::object();
      if (!weight_map.is_object() || weight_map.empty()) throw ValueError("安全权重索引为空");
      for (const auto& [tensor, file] : weight_map.items()) {
        if (!file.is_string()) throw ValueError("安全权重索引中的文件名必须是文本");
        // Many tensors share one file; the set makes each file checked and counted once.
        names.insert(file.get<std::string>());
      }
    } else {
      names.insert("model.safetensors");
    }
    std::uint64_t bytes = 0;
    for (const auto& name : names) {
      const fs::path file = path / name;
      // These names come from the index, so they are checked before anything is opened:
      // "../x.safetensors" has the right ending but leaves the folder.
      if (!text::ends_with(name, ".safetensors") || !files::is_within(file, path)) {
        throw ValueError("安全权重索引路径无效");
      }
      if (!regular_file(file)) throw ValueError("需要完整 safetensors 安全权重；旧 .bin 不会通过 pickle 加载");
      detail::safe_header(file);
      bytes += size_of(file);
    }
    report["ready"] = true;
    report["bytes"] = bytes;
    report["reason"] = READY_REASON;
  } catch (const Error& error) {
    report["ready"] = false;
    report["bytes"] = 0;
    report["reason"] = error.what();
  } catch (const Json::exception& error) {
    report["ready"] = false;
    report["bytes"] = 0;
    report["reason"] = std::string("配置内容无效：") + error.what();
  }
  return report;
}

// Runs the full check on each call, with every weight header read again; nothing is cached.
bool ready(const fs::path& path) { return model_info(path)["ready"].get<bool>(); }

Json discover_models(const std::vector<fs::path>& roots) {
  std::vector<Json> found;
  std::set<std::string> seen;
  auto consider = [&](const fs::path& candidate) {
    // The resolved path is the key, so a folder reached through overlapping roots is examined
    // once, whether it was accepted or not.
    const std::string key = files::resolve(candidate).string();
    if (!seen.insert(key).second) return;
    if (!is_model(candidate)) return;
    Json report = model_info(candidate);
    if (report["ready"] == true) found.push_back(std::move(report));
  };
  for (const auto& root : roots) {
    std::error_code ec;
    if (!fs::exists(root, ec)) continue;
    // Puts the root ahead of its subfolders; when the walk meets the same config.json again,
    // `seen` drops it.
    if (regular_file(root / "config.json")) consider(root);
    // Folder links are not followed, so the walk ends on any tree, cyclic links included.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    if (ec) throw OSError("无法遍历模型文件夹：" + root.string() + "（" + ec.message() + "）");
    for (; it != end; it.increment(ec)) {
      if (ec) throw OSError("无法遍历模型文件夹：" + root.string() + "（" + ec.message() + "）");
      if (it->path().filename() == "config.json") consider(it->path().parent_path());
    }
    // A failed increment turns the iterator into the end iterator and leaves the loop, so the
    // error has to be read here as well.
    if (ec) throw OSError("无法遍历模型文件夹：" + root.string() + "（" + ec.message() + "）");
  }

  namespace registry = weights_registry;
  const fs::path preferred = registry::install_model_root() / registry::identity("opus-enzh").name;
  // false sorts before true, hence the negated tests: the preferred install is (false, ...),
  // another folder with the bundled id is (true, false, ...), and the rest are (true, true, ...)
  // in order of path without regard to case.
  auto rank = [&](const Json& report) {
    const std::string path = report["path"].get<std::string>();
    return std::make_tuple(!registry::detail::same_path(path, preferred),
                           registry::bundled_id(path) != std::optional<std::string>("opus-enzh"),
                           text::casefold(path));
  };
  std::vector<std::pair<decltype(rank(Json())), Json>> keyed;
  keyed.reserve(found.size());
  // std::move is only a cast here: rank() has read the report before emplace_back moves it.
  for (auto& report : found) keyed.emplace_back(rank(report), std::move(report));
  // Only the ranks are compared, and equal ranks keep the order of discovery.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json result = Json::array();
  for (auto& [key, report] : keyed) result.push_back(std::move(report));
  return result;
}

}  // namespace rovuqx::marian_runner
