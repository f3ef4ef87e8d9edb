// Marian model folders: folder test, readiness report (weights checked by the loader's own
// safetensors reading) and discovery.
#include <algorithm>
#include <cstdint>
#include <set>
#include <system_error>
#include <tuple>

#include "base/errors.h"
#include "base/files.h"
#include "base/py.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/marian_runner_folders/marian_runner_folders.h"
#include "code/weights_identities/weights_identities.h"
#include "platform/safetensors/safetensors.h"

namespace rovuqx::marian_runner {

namespace registry = weights_registry;

namespace {

// Both separators and the "mt" part are optional and case is ignored, so "opus-mt-en-zh", "OPUS en
// zh" and "opusenzh" all match, while "marian-en-zh" does not. The pattern is built once, at the
// first call.
const rx::Regex& marian_name() {
  static const rx::Regex pattern(R"(opus[-_ ]?(?:mt[-_ ]?)?en[-_ ]?zh)", rx::IGNORECASE);
  return pattern;
}

// Compares exactly, as is_chinese does; both rely on language() having lowered the case, which
// turns "ZH-CN" into "zh-cn".
bool is_english(const std::string& code) { return code == "en" || code == "eng" || code == "english"; }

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
  // The unsigned case has to come first: a value above 2^63-1 read as a signed 64-bit number would
  // come out negative. The wide result holds both ranges.
  if (value.is_number_unsigned()) return static_cast<__int128>(value.get<std::uint64_t>());
  return static_cast<__int128>(value.get<std::int64_t>());
}

// The first truthy value wins, the tokenizer's before the model configuration's. A tokenizer with
// "source_lang":"" therefore falls through to config.json, and "" comes back only when neither
// record declares a language.
std::string language(const Json& tokenizer, const Json& config, const char* key) {
  for (const Json* record : {&tokenizer, &config}) {
    if (record->contains(key) && py::truthy((*record)[key])) {
      const Json& value = (*record)[key];
      return text::lower(value.is_string() ? value.get<std::string>() : py::str(value));
    }
  }
  return "";
}

// The model's vocabulary size (config.json "vocab_size") against vocab.json: the loader needs a
// positive integer size, and the tokenizer's ids must be exactly 0..vocab_size-1, or it would
// produce ids the model has no row for, or the model ids the tokenizer cannot spell.
void check_vocabulary(const Json& config, const Json& vocab) {
  const auto size = config.contains("vocab_size") ? integer(config["vocab_size"]) : std::nullopt;
  if (!size || *size <= 0) throw ValueError("模型配置 config.json 的 vocab_size 必须是正整数");
  std::vector<bool> seen;
  // With fewer entries than vocab_size the ids cannot cover the range, so `seen` stays empty and
  // serves as the failure mark below. This also keeps a huge vocab_size from allocating a huge
  // table.
  if (*size <= static_cast<__int128>(vocab.size())) seen.assign(static_cast<std::size_t>(*size), false);
  // Starts below the first valid id. model_info refuses an empty vocabulary before it calls this
  // function, so a finished loop leaves 0 or more here.
  __int128 highest = -1;
  for (const auto& [piece, id] : vocab.items()) {
    const auto value = integer(id);
    if (!value || *value < 0) throw ValueError("词表 vocab.json 中“" + piece + "”的编号不是非负整数");
    highest = std::max(highest, *value);
    // An id past the table is not marked, but it has already raised `highest`: with size 2 and ids
    // 0 and 2, highest + 1 is 3 and the check below fails.
    if (*value < static_cast<__int128>(seen.size())) seen[static_cast<std::size_t>(*value)] = true;
  }
  // Repeated ids are allowed as long as none is missing. For size 2, ids 0, 1, 1 pass and ids 0,
  // 0, 0 fail on `highest`; for size 3, ids 0, 2, 2 reach the right maximum and fail only because
  // id 1 was not seen.
  const bool covered = !seen.empty() && highest + 1 == *size && std::find(seen.begin(), seen.end(), false) == seen.end();
  if (!covered) {
    const std::string n = config["vocab_size"].dump();
    throw ValueError("词表与模型配置不符：config.json 的 vocab_size 为 " + n + "，vocab.json 的编号须恰好是 0 到 " + n +
                     "-1（现有 " + std::to_string(vocab.size()) + " 项，最大编号 " +
                     std::to_string(static_cast<unsigned long long>(highest)) + "）");
  }
}

}  // namespace

namespace detail {

Json json(const fs::path& path) {
  Json value = files::read_json(path, json::Bom::Optional);
  // Callers look up keys in the result straight away, so an array or a bare value is turned away
  // here with a readable reason.
  if (!value.is_object()) throw ValueError("配置必须是 JSON 对象");
  return value;
}

}  // namespace detail

bool is_model(const fs::path& path) {
  Json config;
  try {
    config = detail::json(path / "config.json");
  } catch (const std::exception&) {
    return false;
  }
  // The comparison is exact, so "Marian" is refused, and a missing key yields null, which is
  // refused too.
  if (config.value("model_type", Json()) != "marian") return false;
  // A missing key is accepted, but a key that is present must be truthy: false, 0 and null all
  // refuse the folder.
  if (config.contains("is_encoder_decoder") && !py::truthy(config["is_encoder_decoder"])) return false;
  if (config.contains("architectures")) {
    // No value means that the entry is neither list, text nor record, for example null or 5; that
    // counts as a refusal, unlike an absent key.
    const auto found = contains(config["architectures"], "MarianMTModel");
    if (!found || !*found) return false;
  }
  return true;
}

Json model_info(const fs::path& path) {
  Json report = Json::object();
  // The report starts out as a complete "not ready" answer, so every key exists whichever check
  // below throws first.
  report["path"] = files::utf8(files::resolve(path));
  report["name"] = MODEL_NAME;
  report["bytes"] = 0;
  report["adapter"] = ADAPTER;
  report["ready"] = false;
  report["reason"] = "";
  try {
    if (!is_model(path)) throw ValueError("不是支持的 Marian 英译中模型");
    const Json config = detail::json(path / "config.json");
    const Json tokenizer = detail::json(path / "tokenizer_config.json");
    const std::string source = language(tokenizer, config, "source_lang");
    const std::string target = language(tokenizer, config, "target_lang");
    // The whole path is searched as the caller gave it, so a parent folder's name or a link's name
    // can match as well.
    const bool named = marian_name().search(files::utf8(path)).has_value();
    // A wrong declared language refuses the folder whatever its name. Two right declarations need
    // no name; if either is missing, the name must match. In "opus-mt-en-zh", "source_lang":"de"
    // is refused while an empty record passes.
    if ((!source.empty() && !is_english(source)) || (!target.empty() && !is_chinese(target)) ||
        !((is_english(source) && is_chinese(target)) || named)) {
      throw ValueError("此适配器仅支持英译中方向");
    }
    for (const char* name : {"source.spm", "target.spm", "vocab.json"}) {
      const fs::path file = path / name;
      std::error_code ec;
      // On failure file_size returns the largest value rather than 0, so `ec` needs its own test,
      // placed after the call that sets it.
      if (!files::is_regular(file) || fs::file_size(file, ec) == 0 || ec) {
        throw ValueError(std::string("缺少分词文件：") + name);
      }
    }
    const Json vocab = detail::json(path / "vocab.json");
    if (vocab.empty()) throw ValueError("词表为空");
    check_vocabulary(config, vocab);

    std::set<std::string> names;  // distinct, in code-point order
    // When an index exists it alone decides which files count; the single default file name is
    // used only without one.
    if (files::is_regular(path / transformers::kWeightIndex)) {
      const transformers::WeightIndex index =
          transformers::read_weight_index(detail::json(path / transformers::kWeightIndex));
      if (index.fault == transformers::WeightIndex::Fault::NameNotText) {
        throw ValueError("安全权重索引中的文件名必须是文本");
      }
      if (index.fault != transformers::WeightIndex::Fault::None || index.shards.empty()) {
        throw ValueError("安全权重索引为空");
      }
      // An index repeats a shard's name for each tensor in it; the set leaves one check per shard.
      names.insert(index.shards.begin(), index.shards.end());
    } else {
      names.insert("model.safetensors");
    }
    // In a hub cache the revision folder holds links into the repository's blob store.
    const fs::path folder = files::resolve(path);
    const auto blobs = files::hub_blob_store(folder);
    for (const auto& name : names) {
      const fs::path file = path / files::path_from_utf8(name);
      // Two tests are needed. The first judges the spelling of the name, so
      // "../shared/model.safetensors" fails; the second judges where the file really lies, so a
      // link to a file outside fails unless it ends in this repository's blob store.
      const bool inside = registry::path_within((folder / files::path_from_utf8(name)).lexically_normal(), folder) &&
                          (files::is_within(file, folder) || (blobs && files::is_within(file, *blobs)));
      if (!text::ends_with(name, ".safetensors") || !inside) throw ValueError("安全权重索引路径无效");
      if (!files::is_regular(file)) throw ValueError("需要完整 safetensors 安全权重；旧 .bin 不会通过 pickle 加载");
    }
    // The loader's own opening, headers only: whatever it refuses is refused here in its words.
    const transformers::WeightSet weights = transformers::WeightSet::open_folder(path, {.headers_only = true});
    if (weights.names().empty()) throw ValueError("安全权重中没有张量");
    std::uint64_t bytes = 0;
    // add_bytes stops at the largest 64-bit value instead of wrapping round.
    for (const auto& file : weights.files()) bytes = registry::add_bytes(bytes, file.file_size());
    report["ready"] = true;
    report["bytes"] = bytes;
    report["reason"] = READY_REASON;
  } catch (const Error& error) {
    // All three fields are set again so that a report that is not ready carries no size.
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

bool ready(const fs::path& path) { return model_info(path)["ready"].get<bool>(); }

Json discover_models(const std::vector<fs::path>& roots) {
  std::vector<Json> found;
  std::set<std::string> seen;
  auto consider = [&](const fs::path& candidate) {
    const std::string key = files::utf8(files::resolve(candidate));
    // The resolved path is recorded before any check, so a folder reached through several roots or
    // links is examined once, even when it is refused.
    if (!seen.insert(key).second) return;
    if (!is_model(candidate)) return;
    Json report = model_info(candidate);
    if (report["ready"] == true) found.push_back(std::move(report));
  };
  for (const auto& root : roots) {
    std::error_code ec;
    if (!fs::exists(root, ec)) continue;
    // The root itself may be a model folder; should the walk report it again, `seen` drops the
    // repeat.
    if (files::is_regular(root / "config.json")) consider(root);
    // Folder links are not followed, so the walk ends on any tree, cyclic links included.
    registry::walk_folders(root, registry::PermissionDenied::Skip,
                                   [&](const fs::path& folder, const std::vector<fs::path>& entries) {
                                     for (const auto& entry : entries) {
                                       if (entry.filename() == "config.json") consider(folder);
                                     }
                                     return true;
                                   });
  }

  const fs::path preferred = registry::install_model_root() / files::path_from_utf8(registry::identity("opus-enzh").name);
  auto rank = [&](const Json& report) {
    const std::string path = report["path"].get<std::string>();
    // Tuples compare from left to right and false sorts before true, so both tests are phrased to
    // be false for the folders that go first.
    return std::make_tuple(!registry::same_path(files::path_from_utf8(path), preferred),
                           registry::bundled_id(files::path_from_utf8(path)) != std::optional<std::string>("opus-enzh"),
                           text::casefold(path));
  };
  std::vector<std::pair<decltype(rank(Json())), Json>> keyed;
  keyed.reserve(found.size());
  // std::move only casts here; the pair is built after rank() has read the report.
  for (auto& report : found) keyed.emplace_back(rank(report), std::move(report));
  // Only the ranks are compared, so paths that differ in case alone keep the order in which they
  // were found.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json result = Json::array();
  for (auto& [key, report] : keyed) result.push_back(std::move(report));
  return result;
}

}  // namespace rovuqx::marian_runner
