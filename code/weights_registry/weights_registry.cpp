/*
 * Finds the models installed under a set of root folders, describes each as a JSON record, and
 * also deletes a model and turns paths into reversible text. installed_models drives the scan as a
 * pull loop: Walk::next hands out one candidate at a time, Scan::add turns it into a record or
 * drops it, and Scan::finish runs last because it compares the records with one another. A thrown
 * LeaveOut costs one folder, not the scan. Deletion applies the same holds_model and is_gguf tests
 * as the walk, so both agree on what counts as another model.
 */
#include "code/weights_registry/weights_registry.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "base/errors.h"
#include "base/files.h"
#include "base/py.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/gguf_census/gguf_census.h"
#include "code/marian_runner_folders/marian_runner_folders.h"
#include "platform/safetensors/safetensors.h"

namespace rovuqx::weights_registry {

namespace {

constexpr const char* kMineruFolder = "MinerU-4_models_onnx";
constexpr std::uint64_t kMinWeightBytes = 1000;  // a weight file must be larger than this

const char* const kGgufNote = "已识别 GGUF 文件。可通过本机 llama.cpp 等兼容服务，在在线模型设置中接入。";
// Starts with a space because it is appended to a note that is already a full sentence.
const char* const kIncompleteSuffix = " 分词器、图像处理器或权重不完整。";

// A guarded step failed: the folder is left out of the scan.
struct LeaveOut {};

std::string lower_name(const fs::path& path) { return text::lower(files::utf8(path.filename())); }

// The entries of a JSON value as a sequence (list elements, string characters, record keys); none for
// a value that cannot be iterated.
std::optional<std::vector<Json>> entries(const Json& value) {
  std::vector<Json> out;
  if (value.is_array()) {
    out.assign(value.begin(), value.end());
  } else if (value.is_string()) {
    // A text is split by code point, not by byte, so a multi-byte character stays one entry. An
    // "architectures" value that is plain text therefore gives one-character names, which can
    // never match in add_folder's causal test, while holds() still finds a substring in it.
    for (char32_t cp : text::to_u32(value.get<std::string>())) out.emplace_back(text::from_u32(std::u32string(1, cp)));
  } else if (value.is_object()) {
    for (const auto& item : value.items()) out.emplace_back(item.key());
  } else {
    // No value is not the same as an empty vector: add_folder drops the folder for the first and
    // goes on with the second.
    return std::nullopt;
  }
  return out;
}

// Membership: an element of a list, a substring of a text, a key of a record; false otherwise.
bool holds(const Json& value, const std::string& needle) {
  if (value.is_array()) return std::find(value.begin(), value.end(), Json(needle)) != value.end();
  if (value.is_string()) return value.get<std::string>().find(needle) != std::string::npos;
  if (value.is_object()) return value.contains(needle);
  return false;
}

// A missing or falsy value becomes an empty list, so a folder without usable "architectures" still
// passes through entries() and can be classified by its other files.
Json architectures_of(const Json& config) {
  if (config.contains("architectures") && py::truthy(config["architectures"])) return config["architectures"];
  return Json::array();
}

// Directory entries of one folder, listed once: plain files (links to files included) and folders.
struct Listing {
  std::vector<fs::path> files;
  std::vector<fs::path> folders;
};

Listing list_folder(const fs::path& folder) {
  Listing out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) throw LeaveOut{};
  for (; it != end; it.increment(ec)) {
    if (ec) throw LeaveOut{};
    // The type query has its own error code, so one entry whose type cannot be read does not abort
    // the listing. is_directory follows links: a link to a folder lands in `folders`, while a
    // dangling link lands in `files`.
    std::error_code type_ec;
    if (it->is_directory(type_ec)) {
      out.folders.push_back(it->path());
    } else {
      out.files.push_back(it->path());
    }
  }
  // A failed increment can end the loop by itself, so the error has to be tested once more here;
  // otherwise a partial listing would pass for a complete one.
  if (ec) throw LeaveOut{};
  return out;
}

// Every entry in or below `folder` (folder links not followed) accepted by `keep`.
template <typename Keep>
std::vector<fs::path> files_below(const fs::path& folder, Keep keep) {
  std::vector<fs::path> out;
  std::error_code ec;
  // Subfolders that deny access are skipped and simply add no entries; other errors leave the
  // whole model out.
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) throw LeaveOut{};
  for (; it != end; it.increment(ec)) {
    if (ec) throw LeaveOut{};
    if (keep(it->path())) out.push_back(it->path());
  }
  if (ec) throw LeaveOut{};
  return out;
}

std::uint64_t counted_bytes(const std::vector<fs::path>& files) {
  std::uint64_t total = 0;
  for (const auto& file : files) {
    std::error_code ec;
    // Entries that are not regular files, such as a missing shard or a folder with a weight file's
    // name, add nothing. If nothing at all is counted, the total is 0 and classify drops the
    // folder.
    if (!fs::is_regular_file(file, ec)) continue;
    const auto size = fs::file_size(file, ec);
    if (ec) throw LeaveOut{};
    total = add_bytes(total, size);
  }
  return total;
}

// The weight files of a model folder: the shards its safetensors index names, else every
// "*.safetensors" directly in it.
std::vector<fs::path> weight_list(const fs::path& folder, const Listing& listing) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The index wins over what lies in the folder. Shards are returned without checking that they
  // exist, so a missing one makes weights_complete return false instead of going unnoticed.
  if (fs::exists(folder / transformers::kWeightIndex, ec)) {
    const transformers::WeightIndex index =
        transformers::read_weight_index(detail::read(folder, transformers::kWeightIndex));
    if (index.fault == transformers::WeightIndex::Fault::NameNotText) throw LeaveOut{};
    for (const auto& name : index.shards) {
      if (detail::name_of(files::path_from_utf8(name)) != name) throw LeaveOut{};  // a shard with a folder part
      out.push_back(folder / files::path_from_utf8(name));
    }
    return out;
  }
  for (const auto& file : listing.files) {
    if (text::ends_with(lower_name(file), ".safetensors")) out.push_back(file);
  }
  // A folder with such a name is listed as well: it fails the regular-file test in
  // weights_complete, so the model counts as incomplete.
  for (const auto& sub : listing.folders) {
    if (text::ends_with(lower_name(sub), ".safetensors")) out.push_back(sub);
  }
  return out;
}

// One bad entry makes the whole set incomplete, and so does an empty list, for which the loop
// alone would have returned true.
bool weights_complete(const std::vector<fs::path>& weights) {
  if (weights.empty()) return false;
  for (const auto& file : weights) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    const auto size = fs::file_size(file, ec);
    // The limit itself is too small: a file of 1000 bytes fails and one of 1001 bytes passes.
    if (ec || size <= kMinWeightBytes) return false;
  }
  return true;
}

// A folder is one model (and the walk stops there) when it holds a model's description file, or
// is the MinerU model folder. `files` are the folder's entries that are not folders.
bool holds_model(const fs::path& folder, const std::vector<fs::path>& files) {
  // Decided by the exact folder name alone, before any file is looked at, so even an incomplete
  // copy becomes a candidate and can be reported as not usable.
  if (detail::name_of(folder) == kMineruFolder) return true;
  for (const auto& file : files) {
    const std::string name = files::utf8(file.filename());
    if (name == "model_index.json" || name == "adapter_config.json" || name == "config.json") return true;
  }
  return false;
}

bool is_gguf(const fs::path& path) { return text::ends_with(lower_name(path), ".gguf"); }

// The template may sit inside tokenizer_config.json or in a file of its own; either is enough. For
// the separate file only its presence is checked, not its content.
bool chat_template_present(const fs::path& folder) {
  const Json tokenizer = detail::read(folder, "tokenizer_config.json");
  if (tokenizer.contains("chat_template") && py::truthy(tokenizer["chat_template"])) return true;
  return files::is_regular(folder / "chat_template.jinja");
}

// Matches "base" as a separate word in any letter case: "Qwen3-0.6B-Base" and "base_model" match,
// "database-7b" does not, because a letter stands before "base".
const rx::Regex& base_word() {
  static const rx::Regex pattern(R"((?:^|[-_ /])base(?:[-_ /]|$))", rx::IGNORECASE);
  return pattern;
}

// One scan: the built-in root, the MinerU requirements (computed at the first MinerU folder)
// and the records so far.
class Scan {
 public:
  // A configuration that is not an object is replaced by an empty one, so the later lookups need
  // no type check. The built-in root is resolved once here and serves as the reference for every
  // "required" test of the scan.
  Scan(bool text_only, const Json& cfg) : text_only_(text_only), cfg_(cfg.is_object() ? cfg : Json::object()) {
    const std::string configured = json::text_or_empty(cfg_, "bundled_model_root");
    builtin_ = files::resolve(configured.empty() ? install_model_root() : files::path_from_utf8(configured));
  }

  // The extension alone does not decide: a folder whose name ends in ".gguf" is still handled as a
  // model folder.
  void add(const detail::Candidate& candidate) {
    const std::string ext = text::lower(files::utf8(candidate.path.extension()));
    if (ext == ".gguf" && files::is_regular(candidate.path)) {
      add_gguf(candidate);
    } else {
      add_folder(candidate);
    }
  }

  // The three choose calls must come before the loop, since they may still set "required" and the
  // loop withdraws removal from every required record. They also need all candidates added,
  // because they pick the best of the copies found. The records are moved out, so this can be
  // called only once per scan.
  Json finish() {
    choose("qwen06", "text", "chat_model");
    choose("paddle16", "document", "document_model");
    choose("mineru", "layout", "mineru_models");
    Json out = Json::array();
    for (auto& record : records_) {
      if (record["required"] == true) {
        record["removable"] = false;
        record["remove_path"] = nullptr;
      }
      out.push_back(std::move(record));
    }
    return out;
  }

 private:
  void add_gguf(const detail::Candidate& candidate) {
    // A file whose header yields no summary gets no record and raises no error.
    const auto summary = gguf_census::model_info(candidate.path);
    if (!summary) return;
    std::error_code ec;
    const auto size = fs::file_size(candidate.path, ec);
    if (ec) return;
    const std::string path = files::utf8(candidate.path);
    Json record = Json::object();
    record["path"] = path;
    record["name"] = files::utf8(candidate.path.filename());
    record["repo"] = "";
    record["kind"] = "gguf";
    record["format"] = "GGUF";
    // With "usable" and "chat_usable" false, a GGUF record is never picked by choose and never
    // listed by discover_models.
    record["usable"] = false;
    record["chat_usable"] = false;
    record["bundled_id"] = nullptr;
    record["branded"] = false;
    record["required"] = bundled_location(candidate.path, builtin_).has_value();
    record["removable"] = true;
    record["remove_path"] = path;
    record["bytes"] = size;
    record["model_type"] = (*summary)["architecture"];
    record["architectures"] = Json::array({(*summary)["architecture"]});
    record["display_name"] = (*summary)["name"];
    record["context_length"] = (*summary)["context_length"];
    record["adapter_status"] = kGgufNote;
    records_.push_back(std::move(record));
  }

  void add_folder(const detail::Candidate& candidate) {
    const fs::path& folder = candidate.path;
    const Json config = detail::read(folder, "config.json");
    const Json architectures = architectures_of(config);
    const auto names = entries(architectures);
    if (!names) return;  // an "architectures" value that is no list cannot describe a model
    bool causal = false;
    for (const auto& entry : *names) {
      if (entry.is_string()) {
        // "GPT2LMHeadModel" is named separately because it does not contain "ForCausalLM".
        const std::string name = entry.get<std::string>();
        if (name.find("ForCausalLM") != std::string::npos || name == "GPT2LMHeadModel") causal = true;
      }
    }
    // Tested before classify, so a text-only scan does not list or measure folders it will not
    // report.
    if (text_only_ && !causal) return;

    const Json identity = release_identity(folder);
    const std::string source = json::text_or_empty(identity, "source");
    // An identity's source overrides the detected repository. The display name then falls back in
    // order: identity name, repository, folder name.
    const std::string repo = !source.empty() ? source : repository(folder, config);
    const std::string own_name = detail::name_of(folder);
    const std::string identity_name = json::text_or_empty(identity, "name");
    const std::string name = !identity_name.empty() ? identity_name : !repo.empty() ? repo : own_name;
    // A folder that cannot be classified, through a failed file step or a JSON value of an
    // unexpected type, is dropped on its own. Other exceptions are not caught here and end the
    // scan.
    try {
      records_.push_back(classify(candidate, config, architectures, *names, causal, identity, repo, name));
    } catch (const LeaveOut&) {
    } catch (const Json::exception&) {
    }
  }

  // The order of the tests below decides the kind. A folder with both adapter_config.json and
  // config.json is an adapter, since that test comes first, and the architecture names count only
  // when none of the special files or the folder name has matched.
  Json classify(const detail::Candidate& candidate, const Json& config, const Json& architectures,
                const std::vector<Json>& names, bool causal, const Json& identity, const std::string& repo,
                const std::string& name) {
    const fs::path& folder = candidate.path;
    const std::string own_name = detail::name_of(folder);
    const Listing listing = list_folder(folder);
    const std::vector<fs::path> weights = weight_list(folder, listing);
    const bool complete = weights_complete(weights);
    // The tokenizer's settings file is not enough; one of the three vocabulary files must be there
    // too.
    const bool tokenizer = files::is_regular(folder / "tokenizer_config.json") &&
                           (files::is_regular(folder / "tokenizer.model") ||
                            files::is_regular(folder / "tokenizer.json") || files::is_regular(folder / "vocab.json"));
    const std::string model_type = json::text_or_empty(config, "model_type");
    const bool processor = document_processor_present(folder);

    std::string kind = "other";
    bool usable = false;
    std::string note;
    // The files whose sizes make up "bytes". They start as the top-level weights; the branches
    // below replace or extend them where a model keeps its data elsewhere.
    std::vector<fs::path> counted = weights;
    if (files::is_regular(folder / "adapter_config.json")) {
      kind = "adapter";
      note = "增量适配器，需要匹配基础模型，当前不能独立加载。";
    } else if (files::is_regular(folder / "model_index.json")) {
      const Json index = detail::read(folder, "model_index.json");
      const std::string class_name = text::lower(json::text_or_empty(index, "_class_name"));
      kind = class_name.find("diffusion") != std::string::npos ? "diffusion" : "other";
      note = kind == "diffusion" ? "图像生成管线，当前应用没有图像生成入口。" : "多组件模型，当前应用没有对应的运行入口。";
      // The components of such a pipeline lie in subfolders, so the size is collected from the
      // whole tree.
      counted = files_below(folder, [](const fs::path& p) {
        const std::string ext = files::utf8(p.extension());
        return ext == ".bin" || ext == ".safetensors";
      });
    } else if (own_name == kMineruFolder) {
      kind = "layout";
      // The manifest is read at the first such folder and reused for later ones. Afterwards an
      // unset value means no such folder was seen, and an empty list means no usable manifest was
      // found; choose relies on that difference.
      if (!mineru_files_) mineru_files_ = mineru_requirements(builtin_);
      usable = mineru_ready(folder, *mineru_files_);
      note = usable ? "用于 PDF 版面解析、文字及公式识别。" : "版面、文字、公式或表格识别资源不完整，或缺少安装校验清单。";
      counted = files_below(folder, [](const fs::path& p) { return text::ends_with(lower_name(p), ".onnx"); });
    } else if (holds(architectures, "MarianMTModel")) {
      kind = "translation";
      usable = marian_runner::ready(folder);
      note = usable ? "英译中专用模型，不支持聊天问答。" : "本地翻译模型尚未完成安全格式适配。";
      // Without safetensors files the older .bin weights are counted. If they were not, the total
      // would be 0 and the folder would vanish from the scan instead of being shown with its note.
      if (counted.empty()) {
        for (const auto& file : listing.files) {
          const std::string lower = lower_name(file);
          // The prefix has 13 characters and the suffix 4, so "pytorch_model.bin" with exactly 17
          // is the shortest name accepted; "pytorch_model-00001-of-00002.bin" passes too.
          if (text::starts_with(lower, "pytorch_model") && text::ends_with(lower, ".bin") && lower.size() >= 17) {
            counted.push_back(file);
          }
        }
      }
    } else if (const std::string family = document_model_family(folder, config);
               family == "paddle" || family == "ovisocr3" || family == "xiaomi-ocr") {
      kind = "document";
      usable = complete && tokenizer && processor;
      note = "用于扫描文字、表格和公式识别。";
    } else if (std::any_of(names.begin(), names.end(), [](const Json& entry) {
                 if (!entry.is_string()) throw LeaveOut{};
                 const std::string n = entry.get<std::string>();
                 return text::starts_with(n, "Qwen") && n.find("VLForConditionalGeneration") != std::string::npos;
               })) {
      kind = "vision";
      usable = complete && tokenizer && processor;
      note = "用于图片理解。支持的 Qwen3-VL 可在分步设置中用于文字、公式和表格识别。";
    } else if (causal) {
      kind = "text";
      // Only an explicit false switches a model off; when the key is missing the model stays
      // selectable.
      const bool selectable = !(config.contains("rovu_selectable") && config["rovu_selectable"] == false);
      // A folder name with the word "base" rules a model out for chat, unless a release identity
      // was found for it.
      const bool plain_name = !identity.empty() || !base_word().search(own_name);
      usable = complete && tokenizer && chat_template_present(folder) && selectable && plain_name;
      note = usable ? "文本对话及翻译模型。" : "当前模型缺少可用的指令聊天配置或完整权重。";
    } else {
      note = "当前应用没有与此架构匹配的运行入口。";
    }

    // Measured after all branches, because they may have changed `counted`. A folder with nothing
    // to count, such as a bare config.json, gets no record at all.
    const std::uint64_t bytes = counted_bytes(counted);
    if (bytes == 0) throw LeaveOut{};
    if (!identity.empty()) note += " 基础模型为 " + json::text_or_empty(identity, "source") + "。";
    if ((kind == "vision" || kind == "document") && !usable) note += kIncompleteSuffix;

    const std::string lower = text::lower(own_name);
    // The scan root itself and the structural folders of a hub cache cannot be offered for
    // removal, since deleting one would take more than a single model. This is provisional:
    // finish() still withdraws it from required records.
    const bool removable = !same_path(folder, candidate.root) && !text::starts_with(own_name, "models--") &&
                           lower != "snapshots" && lower != "blobs" && lower != "refs" && lower != "trees";
    const std::string path = files::utf8(folder);

    Json record = Json::object();
    record["path"] = path;
    record["name"] = name;
    record["repo"] = repo;
    record["kind"] = kind;
    record["chat_usable"] = usable && kind == "text";
    record["usable"] = usable;
    // A model with a release identity gets no bundled id, so choose, which compares that id, never
    // takes it for a built-in copy.
    if (identity.empty()) {
      const auto id = bundled_id(folder);
      record["bundled_id"] = id ? Json(*id) : Json(nullptr);
    } else {
      record["bundled_id"] = nullptr;
    }
    record["required"] = bundled_location(folder, builtin_).has_value();
    record["removable"] = removable;
    record["bytes"] = bytes;
    record["adapter_status"] = note;
    record["remove_path"] = removable ? Json(path) : Json(nullptr);
    record["branded"] = !identity.empty();
    record["model_type"] = model_type;
    record["architectures"] = architectures;
    return record;
  }

  // Marks the copy in use of one built-in identity as required.
  void choose(const std::string& key, const std::string& kind, const char* preference_key) {
    // An empty requirement list makes mineru_ready false for every copy, so no candidate could be
    // picked below. In that case all layout copies with this id are marked required, which keeps
    // finish() from offering them for removal.
    if (key == "mineru" && mineru_files_ && mineru_files_->empty()) {
      for (auto& record : records_) {
        if (record["bundled_id"] == key && record["kind"] == "layout") record["required"] = true;
      }
    }
    // These pointers refer into records_ and hold only while nothing is added to it, which is the
    // case here because choose runs after the last add.
    std::vector<Json*> candidates;
    for (auto& record : records_) {
      if (record["kind"] == kind && record["usable"] == true && record["bundled_id"] == key) candidates.push_back(&record);
    }
    if (candidates.empty()) return;
    std::optional<fs::path> preference;
    if (const std::string configured = json::text_or_empty(cfg_, preference_key); !configured.empty()) {
      preference = files::resolve(files::path_from_utf8(configured));
    }
    // The smallest rank wins, and only that record is marked. Records already required because
    // they lie in the built-in root stay so.
    Json* best = *std::min_element(candidates.begin(), candidates.end(), [&](const Json* a, const Json* b) {
      return detail::rank(*a, preference) < detail::rank(*b, preference);
    });
    (*best)["required"] = true;
  }

  bool text_only_;
  Json cfg_;
  fs::path builtin_;
  std::optional<std::vector<MineruFile>> mineru_files_;
  std::vector<Json> records_;
};

}  // namespace

namespace detail {

Walk::Walk(std::vector<fs::path> roots, bool include_gguf) : roots_(std::move(roots)), include_gguf_(include_gguf) {}

// Runs a depth-first walk on demand: it first hands out what the last folder produced, then pops
// the next folder, and takes a new root only when the stack is empty. No value means that all
// roots are used up.
std::optional<Candidate> Walk::next() {
  while (true) {
    if (pending_at_ < pending_.size()) return std::move(pending_[pending_at_++]);
    pending_.clear();
    pending_at_ = 0;
    if (stack_.empty()) {
      if (next_root_ == roots_.size()) return std::nullopt;
      const fs::path root = files::resolve(roots_[next_root_++]);
      stack_.emplace_back(root, root);
      continue;
    }
    // The pair is moved into a local before the pop, because handle pushes onto the same stack and
    // a reference into it could then dangle.
    auto [root, folder] = std::move(stack_.back());
    stack_.pop_back();
    handle(root, folder);
  }
}

void Walk::handle(const fs::path& root, const fs::path& folder) {
  // The set is shared by all roots. With overlapping roots a folder is handled once, for the root
  // that reaches it first, and that root is the one stored in its candidate.
  if (!visited_.insert(files::utf8(folder)).second) return;
  Listing listing;
  try {
    listing = list_folder(folder);
  } catch (const LeaveOut&) {
    return;  // a folder that cannot be listed (or does not exist) is passed over
  }
  if (include_gguf_) {
    const auto blobs = files::hub_blob_store(folder);
    for (const auto& file : listing.files) {
      if (!is_gguf(file)) continue;
      // A link is accepted only if it belongs to the hub's blob store, where a snapshot entry is
      // the normal way to reach the file. Other linked GGUF files are passed over.
      if (!is_link(file) || (blobs && files::is_within(file, *blobs))) pending_.push_back({root, file});
    }
  }
  // GGUF files were queued before this test, so a model folder that also holds some yields both
  // the files and itself. Returning here keeps the subfolders of a model from being reported as
  // models.
  if (holds_model(folder, listing.files)) {
    pending_.push_back({root, folder});
    return;
  }
  static const char* const skipped[] = {"blobs", "refs", "trees", "verified_http_parts", "__pycache__", "node_modules"};
  std::vector<fs::path> descend;
  for (const auto& sub : listing.folders) {
    const std::string name = files::utf8(sub.filename());
    if (text::starts_with(name, ".")) continue;
    if (std::any_of(std::begin(skipped), std::end(skipped), [&](const char* s) { return name == s; })) continue;
    // Not following folder links keeps the walk inside the root and free of cycles.
    if (is_link(sub)) continue;
    descend.push_back(sub);
  }
  // Pushed in reverse so that the stack gives them back in listing order: for a, b, c the pushes
  // are c, b, a, and a is popped first.
  for (auto it = descend.rbegin(); it != descend.rend(); ++it) stack_.emplace_back(root, *it);
}

// Tuples compare from left to right and false sorts before true, hence the negated tests. A
// required copy that is not preferred, (false, true, ...), beats a preferred one that is not
// required, (true, false, ...). The folded path breaks ties, so the result does not depend on scan
// order. The preference may name the model folder or its parent.
std::tuple<bool, bool, std::string> rank(const Json& row, const std::optional<fs::path>& preference) {
  const fs::path path = files::path_from_utf8(row["path"].get<std::string>());
  const bool preferred = preference && (same_path(path, *preference) || same_path(path.parent_path(), *preference));
  return {row["required"] != true, !preferred, text::casefold(text::replace_all(files::utf8(path), "\\", "/"))};
}

}  // namespace detail

Json installed_models(const std::vector<fs::path>& roots, bool text_only, const Json& cfg) {
  Scan scan(text_only, cfg);
  detail::Walk walk(roots, !text_only);
  while (auto candidate = walk.next()) scan.add(*candidate);
  return scan.finish();
}

Json installed_models(const fs::path& root, bool text_only, const Json& cfg) {
  return installed_models(std::vector<fs::path>{root}, text_only, cfg);
}

// Null metadata means that the caller has not read config.json yet, so it is read here. An empty
// result means no known family.
std::string document_model_family(const fs::path& path, const Json& metadata) {
  const Json config = metadata.is_null() ? detail::read(path, "config.json") : metadata;
  const Json architectures = config.is_object() ? architectures_of(config) : Json::array();
  if (holds(architectures, "PaddleOCRVLForConditionalGeneration")) return "paddle";
  if (holds(architectures, "Qwen3VLForConditionalGeneration")) return "qwen3-vl";
  // This architecture is shared by several models, so the name alone cannot settle the family. The
  // repository decides; the folder name counts only when no repository is known, so a folder
  // called "ovisocr3" with a different repository gives an empty result.
  if (!holds(architectures, "Qwen3_5ForConditionalGeneration")) return "";
  const std::string repo = text::casefold(repository(path, config.is_object() ? config : Json::object()));
  const std::string name = text::casefold(detail::name_of(path));
  if (repo == "ath-maas/ovisocr3" || (repo.empty() && (name == "ovisocr3" || name == "rovuqx-ovisocr3"))) {
    return "ovisocr3";
  }
  if (repo == "xiaomi-research/xiaomi-ocr-0" || (repo.empty() && (name == "xiaomi-ocr-0" || name == "rovuqx-xiaomi-ocr"))) {
    return "xiaomi-ocr";
  }
  return "";
}

bool document_processor_present(const fs::path& folder) {
  if (files::is_regular(folder / "preprocessor_config.json") ||
      files::is_regular(folder / "image_processor_config.json")) {
    return true;
  }
  // Without a separate file, the image settings may be embedded in processor_config.json; they
  // count only as an object that names its type.
  const Json processor = detail::read(folder, "processor_config.json");
  if (!processor.contains("image_processor") || !processor["image_processor"].is_object()) return false;
  const Json& image = processor["image_processor"];
  return image.contains("image_processor_type") && py::truthy(image["image_processor_type"]);
}

// Reads the expected files and sizes from the manifest beside the bundled model root. It is all or
// nothing: one malformed entry gives an empty list, which mineru_ready treats as not ready, so a
// partial list can never pass for the full one.
std::vector<MineruFile> mineru_requirements(const fs::path& bundled) {
  std::string text = files::utf8(bundled);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path base = files::path_from_utf8(text).parent_path();
  fs::path manifest = base / "THIRD_PARTY_NOTICES" / "MinerU-ONNX" / "bundled-model-files.json";
  if (!files::is_regular(manifest)) manifest = base / "pack_exe" / "mineru-model-manifest.json";
  if (!files::is_regular(manifest)) return {};
  Json data;
  try {
    data = files::read_json(manifest, json::Bom::Optional);
  } catch (const std::exception&) {
    return {};
  }
  if (!data.is_object() || !data.contains("repo") || data["repo"] != identity("mineru").repo) return {};
  if (!data.contains("files") || !data["files"].is_array()) return {};
  static const rx::Regex drive(R"(^[A-Za-z]:)");
  std::vector<MineruFile> out;
  for (const auto& entry : data["files"]) {
    if (!entry.is_object() || !entry.contains("file") || !entry.contains("bytes")) return {};
    if (!entry["file"].is_string()) return {};
    // Separators are unified before the checks, so that "..\x" is split and refused just like
    // "../x".
    const std::string file = text::replace_all(entry["file"].get<std::string>(), "\\", "/");
    // Joining an absolute path to a folder discards the folder, so such an entry would make
    // mineru_ready look outside the model.
    if (text::starts_with(file, "/") || drive.search(file)) return {};
    for (const auto& part : text::split(file, "/")) {
      if (part == "..") return {};
    }
    const Json& bytes = entry["bytes"];
    if (!bytes.is_number_integer()) return {};
    // The JSON library stores a parsed integer without a minus sign as unsigned, so a signed value
    // is tested as signed first. Read directly as unsigned, -1 would become a huge size. The next
    // line refuses an unsigned 0.
    if (!bytes.is_number_unsigned() && bytes.get<std::int64_t>() <= 0) return {};
    if (bytes.get<std::uint64_t>() == 0) return {};
    out.push_back({files::path_from_utf8(file), bytes.get<std::uint64_t>()});
  }
  return out;
}

// Compares presence and exact size, not content; additional files in the folder do not matter. An
// empty list is not ready, although the loop would accept it.
bool mineru_ready(const fs::path& folder, const std::vector<MineruFile>& files) {
  if (files.empty()) return false;
  for (const auto& required : files) {
    std::error_code ec;
    const fs::path file = folder / required.file;
    if (!fs::is_regular_file(file, ec) || ec) return false;
    const auto size = fs::file_size(file, ec);
    if (ec || size != required.bytes) return false;
  }
  return true;
}

Json discover_models(const std::vector<fs::path>& roots) {
  const Json records = installed_models(roots, true);
  std::vector<std::pair<std::pair<std::string, std::string>, Json>> keyed;
  for (const auto& record : records) {
    if (record.at("chat_usable") != true) continue;
    Json summary = Json::object();
    for (const char* key : {"path", "name", "bytes", "model_type", "architectures"}) summary[key] = record.at(key);
    // The sort key is read from the summary before the summary is moved away; a braced list
    // guarantees this left-to-right order.
    keyed.push_back({{text::casefold(summary["name"].get<std::string>()), text::casefold(summary["path"].get<std::string>())},
                     std::move(summary)});
  }
  // Only the folded name and path are compared, so the order ignores letter case and models of the
  // same name are ordered by path.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (auto& [key, summary] : keyed) out.push_back(std::move(summary));
  return out;
}

// Returns a pointer into `models`, or null when nothing matches, so `models` must outlive the
// result. A malformed record throws even if a match was already found.
const Json* default_qwen(const Json& cfg, const Json& models) {
  // The look-around keeps the name from matching inside a longer word: "Qwen3-0.6B-Instruct"
  // matches, "MyQwen3-0.6B" and "Qwen3-0.6Bit" do not. It is applied to the whole path, so a
  // parent folder's name can match too.
  static const rx::Regex pattern(R"((?<![A-Za-z0-9])Qwen3[-_ ]0\.6B(?![A-Za-z0-9]))", rx::IGNORECASE);
  std::vector<const Json*> candidates;
  for (const auto& record : models) {
    if (!record.is_object() || !record.contains("path") || !record["path"].is_string()) {
      throw ValueError("模型记录缺少路径");
    }
    const std::string path = record["path"].get<std::string>();
    const std::string name = record.contains("name") && record["name"].is_string() ? record["name"].get<std::string>() : "";
    if (bundled_id(files::path_from_utf8(path), name) == std::optional<std::string>("qwen06") || pattern.search(path)) {
      candidates.push_back(&record);
    }
  }
  if (candidates.empty()) return nullptr;
  const std::string root = json::text_or_empty(cfg, "bundled_model_root");
  // The copy at the expected place under the configured root is preferred; otherwise the first
  // match in the order of `models` is returned.
  if (!root.empty()) {
    const fs::path target = files::path_from_utf8(root) / files::path_from_utf8(identity("qwen06").name);
    for (const Json* record : candidates) {
      if (same_path(files::path_from_utf8((*record)["path"].get<std::string>()), target)) return record;
    }
  }
  return candidates.front();
}

namespace {

// Looks at the entry itself without following links, so a link to a folder is not a folder here,
// and neither is a missing path. The delete code below therefore does not treat linked folders as
// part of the target.
bool is_real_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(fs::symlink_status(path, ec));
}

// What deleting `target` would take with it besides its own model: the model folders and GGUF
// files below it, and the chosen model folders at or below it.
std::vector<std::string> other_models_below(const fs::path& target, const std::vector<fs::path>& roots) {
  // A set, because a chosen root can also turn up as a model folder in the walk; it is then named
  // once, and the message gets a sorted list.
  std::set<std::string> found;
  for (const auto& root : roots) {
    std::error_code ec;
    if (fs::exists(root, ec) && files::is_within(root, target)) found.insert(files::utf8(files::resolve(root)));
  }
  if (is_real_folder(target)) {
    walk_folders(target, PermissionDenied::Raise, [&](const fs::path& folder, const std::vector<fs::path>& entries) {
      std::vector<fs::path> plain;
      for (const auto& entry : entries) {
        if (!is_real_folder(entry)) plain.push_back(entry);
      }
      // The target's own description files do not count against it, but GGUF files directly inside
      // it do, as each is a model of its own. A target that is a single GGUF file never gets here.
      if (folder != target && holds_model(folder, plain)) {
        found.insert(files::utf8(folder));
        return false;
      }
      for (const auto& file : plain) {
        if (is_gguf(file)) found.insert(files::utf8(file));
      }
      return true;
    });
  }
  return {found.begin(), found.end()};
}

// The blob inside `blobs` that `entry` links to, if it is such a link.
std::optional<std::string> linked_blob(const fs::path& entry, const fs::path& blobs) {
  if (!is_link(entry)) return std::nullopt;
  const fs::path resolved = files::resolve(entry);
  // Only a direct child of the blob store counts; a link that leads elsewhere is ignored, so its
  // destination is never deleted.
  if (resolved.parent_path() != files::resolve(blobs)) return std::nullopt;
  return files::utf8(resolved);
}

// Every entry at or below `path` (links not followed).
std::vector<fs::path> entries_at_or_below(const fs::path& path) {
  // The path itself comes first, which covers a target that is a single linked file and not a
  // folder.
  std::vector<fs::path> out{path};
  if (is_real_folder(path)) {
    walk_folders(path, PermissionDenied::Raise, [&](const fs::path&, const std::vector<fs::path>& entries) {
      out.insert(out.end(), entries.begin(), entries.end());
      return true;
    });
  }
  return out;
}

void remove_path(const fs::path& path) {
  if (const std::error_code ec = files::remove_tree(path))
    throw OSError("删除模型失败：" + files::utf8(path) + "（" + error_text(ec) + "）");
}

}  // namespace

// Everything that can refuse the deletion runs first: the check for other models and both walks
// over the cache finish before anything on disk is touched.
void remove_model(const fs::path& target, const std::vector<fs::path>& roots) {
  const std::vector<std::string> others = other_models_below(target, roots);
  if (!others.empty()) {
    constexpr std::size_t kShown = 3;
    // At most three names are shown. With five the text ends in the total, "等 5 项", not in the
    // number left out.
    std::vector<std::string> shown(others.begin(), others.begin() + std::min(others.size(), kShown));
    std::string list = text::join(shown, "、");
    if (others.size() > kShown) list += " 等 " + std::to_string(others.size()) + " 项";
    throw ValueError("不能删除该模型：其文件夹中还有其他模型或模型文件夹，会被一并删除：" + list, 409);
  }

  // A hub-cache revision holds only links into the repository's blob store, which holds the
  // model's bytes: the blobs that the target links to go too, unless another revision (or
  // another file of the same revision) still links to them.
  const fs::path here = files::resolve(target.parent_path()) / target.filename();
  std::set<std::string> freed;
  if (const auto blobs = files::hub_blob_store(here)) {
    for (const auto& entry : entries_at_or_below(here)) {
      if (auto blob = linked_blob(entry, *blobs)) freed.insert(*blob);
    }
    const fs::path snapshots = blobs->parent_path() / "snapshots";
    // Removes from `freed` each blob that something else still links to. If revisions A and B both
    // link to blob x, deleting A collects x above and B's link takes it out again here, so x stays
    // on disk.
    walk_folders(snapshots, PermissionDenied::Raise, [&](const fs::path& folder, const std::vector<fs::path>& entries) {
      if (folder == here) return false;
      for (const auto& entry : entries) {
        // Needed when the target is a single file: its folder is still walked for other links, and
        // its own link must not count as another user of the blob.
        if (entry == here) continue;
        if (auto blob = linked_blob(entry, *blobs)) freed.erase(*blob);
      }
      return true;
    });
  }

  // The links go before their blobs. If this removal throws, no blob has been deleted yet.
  remove_path(here);
  for (const auto& blob : freed) remove_path(files::path_from_utf8(blob));
}

// Writes a path as valid UTF-8 that path_from_text can turn back into the same bytes. Each byte
// that is not part of valid UTF-8 becomes the code point 0x10FF00 plus its value, so byte 0xFF
// becomes U+10FFFF.
std::string path_text(const fs::path& path) {
  // The bytes of the name as the system gives them: on Windows always UTF-8, so only POSIX names
  // can hold bytes to escape.
  const std::string bytes = files::utf8(path);
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    // The lead byte gives the expected length: 0x41 gives 1, 0xC3 gives 2, 0xE4 gives 3, 0xF0
    // gives 4. A stray continuation byte such as 0x80 gives 0, and a sequence cut off by the end
    // of the name is left empty; both then count as invalid.
    const std::size_t width = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    const std::string_view sequence = width > 0 && at + width <= bytes.size()
                                          ? std::string_view(bytes).substr(at, width)
                                          : std::string_view();
    const bool valid = !sequence.empty() && text::valid_utf8(sequence);
    // U+10FF80..U+10FFFF is F4 8F BE 80 .. F4 8F BF BF: escaped too, so that decoding is exact.
    const bool reserved = valid && width == 4 && lead == 0xF4 && static_cast<unsigned char>(sequence[1]) == 0x8F &&
                          static_cast<unsigned char>(sequence[2]) >= 0xBE;
    if (valid && !reserved) {
      out.append(sequence);
      at += width;
      continue;
    }
    // For an invalid sequence only one byte is escaped and reading resumes at the next, so a valid
    // character right after it is kept. A reserved character is escaped whole: F4 8F BE 80 becomes
    // U+10FFF4, U+10FF8F, U+10FFBE, U+10FF80.
    const std::size_t escaped = reserved ? width : 1;
    for (std::size_t i = 0; i < escaped; ++i) {
      text::append_utf8(out, 0x10FF00 + static_cast<unsigned char>(bytes[at + i]));
    }
    at += escaped;
  }
  return out;
}

fs::path path_from_text(std::string_view text_value) {
  std::string bytes;
  for (char32_t cp : text::to_u32(text_value)) {
    // The escape range starts at 0x80 because ASCII bytes are always valid and never escaped.
    // U+10FF80 gives back byte 0x80 and U+10FFFF gives 0xFF; every other code point is written as
    // ordinary UTF-8.
    if (cp >= 0x10FF80 && cp <= 0x10FFFF) {
      bytes.push_back(static_cast<char>(cp - 0x10FF00));
    } else {
      text::append_utf8(bytes, cp);
    }
  }
  return files::path_from_utf8(bytes);
}

}  // namespace rovuqx::weights_registry
