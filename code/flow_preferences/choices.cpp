// Local model choices: which installed models the text and document stages may offer.
#include <algorithm>
#include <set>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/py.h"
#include "base/text.h"
#include "code/flow_preferences/flow_preferences.h"
#include "code/flow_preferences/flow_preferences_internal.h"
#include "code/marian_runner_folders/marian_runner_folders.h"
#include "code/weights_folders/weights_folders.h"
#include "code/weights_registry/weights_registry.h"
#include "platform/safetensors/safetensors.h"

namespace rovuqx::flow_preferences {

namespace registry = weights_registry;

namespace {

// Scans the configured model roots and builds two lists of usable local models, one for text steps
// and one for document steps. model_choices drives the scan: text entries come from the registry
// and are filtered by instruction_model, while document entries come from walking the folders and
// passing each one through document_model, which relies on weights and tokenizer_present.
// vision_model narrows a document choice further, and the two path helpers pick a folder from a
// configuration. No state is kept between calls, so each result reflects the disk at that moment,
// and a folder that fails a document check yields null instead of stopping the scan.
constexpr std::uintmax_t kWeightLimit = 1000;
constexpr const char* kMarianName = "opus-mt-en-zh · 英→中专用翻译";
const char* const kDefaultOcrNames[] = {"PaddleOCR-VL-1.6", "RovuQX-PaddleOCR-VL-1.6"};

// Every folder at or below `root` that holds a file named config.json, top-down, each level in
// name order. Links are not followed and unlistable folders are passed over.
void config_folders(const fs::path& root, std::vector<fs::path>& out) {
  if (files::is_regular(root / "config.json")) out.push_back(root);
  std::error_code ec;
  std::vector<fs::path> children;
  // An error while listing ends the loop, but the children gathered so far are still sorted and
  // visited.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    // is_directory follows links, so the separate symlink test is what keeps a link to an ancestor
    // from making the recursion endless.
    if (it->is_directory(type_ec) && !it->is_symlink(type_ec)) children.push_back(it->path());
  }
  std::sort(children.begin(), children.end());
  for (const fs::path& child : children) config_folders(child, out);
}

// Whether one text-scan record is an instruction model with a chat template and a tokenizer.
// A folder whose tokenizer configuration cannot be read or has the wrong shape is left out, as
// the registry's own scan does, so that one broken download cannot hide every other model.
bool instruction_model(const fs::path& folder) {
  try {
    const Json config = files::read_json(folder / "tokenizer_config.json", json::Bom::Forbidden);
    if (!config.is_object()) return false;
    // The template may sit inside the tokenizer configuration or in its own file; either one is
    // enough.
    const bool templated =
        py::truthy(json::get(config, "chat_template")) || files::is_regular(folder / "chat_template.jinja");
    return templated && detail::tokenizer_present(folder);
  } catch (const Error&) {
    return false;
  } catch (const std::filesystem::filesystem_error&) {
    return false;
  }
}

}  // namespace

namespace detail {

bool tokenizer_present(const fs::path& folder) {
  for (const char* name : {"tokenizer.json", "tokenizer.model", "vocab.json"}) {
    if (files::is_regular(folder / name)) return true;
  }
  return false;
}

// All or nothing: one missing, undersized or outside file empties the whole result, so a partly
// downloaded model is not offered. An index, when present, decides the list alone, and the folder
// is searched for safetensors files only without one. A malformed index throws instead of
// returning an empty list.
std::vector<fs::path> weights(const fs::path& folder) {
  std::vector<fs::path> found;
  std::error_code ec;
  const fs::path index = folder / transformers::kWeightIndex;
  if (fs::exists(index, ec)) {
    using Fault = transformers::WeightIndex::Fault;
    const transformers::WeightIndex listed =
        transformers::read_weight_index(files::read_json(index, json::Bom::Forbidden));
    if (listed.fault == Fault::NotObject) throw ValueError("权重索引不是 JSON 对象：" + files::utf8(index));
    if (listed.fault == Fault::MapNotObject) throw ValueError("权重索引的 weight_map 不是对象：" + files::utf8(index));
    if (listed.fault == Fault::NameNotText) throw ValueError("权重索引的文件名不是文本：" + files::utf8(index));
    for (const std::string& name : listed.shards) found.push_back(folder / files::path_from_utf8(name));
  } else {
    found = transformers::safetensors_entries(folder);
  }
  if (found.empty()) return {};
  const fs::path inside = files::resolve(folder);
  for (const fs::path& file : found) {
    std::error_code size_ec;
    if (!files::is_regular(file)) return {};
    const std::uintmax_t size = fs::file_size(file, size_ec);
    // A file of exactly 1000 bytes is refused and one of 1001 passes. Names come from the index as
    // text and could lead elsewhere, hence the check against the resolved folder.
    if (size_ec || size <= kWeightLimit || !files::is_within(file, inside)) return {};
  }
  return found;
}

// The cheap configuration checks run before the weight files are examined. The exceptions caught
// below become null, so callers can probe any folder without guarding the call.
Json document_model(const fs::path& folder) {
  try {
    const Json config = files::read_json(folder / "config.json", json::Bom::Forbidden);
    if (!config.is_object()) return nullptr;
    if (registry::document_model_family(folder, config).empty()) return nullptr;
    if (!registry::document_processor_present(folder)) return nullptr;
    if (!tokenizer_present(folder) || !files::is_regular(folder / "tokenizer_config.json")) return nullptr;
    // This local does not hide the files namespace used further down, because a name before :: is
    // looked up only among namespaces and types.
    const std::vector<fs::path> files = weights(folder);
    if (files.empty()) return nullptr;

    std::string name;
    const Json identity = registry::release_identity(folder);
    if (py::truthy(json::get(identity, "name"))) name = py::str(identity["name"]);
    if (name.empty()) {
      const std::string repo = registry::repository(folder, config);
      // Keeps the part after the last slash: "org/Model-X" has its slash at 3, so substr(4) gives
      // "Model-X". Without a slash the whole text is kept.
      name = repo.substr(repo.find_last_of('/') == std::string::npos ? 0 : repo.find_last_of('/') + 1);
    }
    if (name.empty()) {
      name = own_name(folder);
      // Last resort, the folder's own name: "RovuQX-PaddleOCR-VL-1.6" loses its 7-character prefix
      // and becomes "PaddleOCR-VL-1.6".
      if (text::starts_with(name, "RovuQX-")) name = name.substr(7);
    }
    std::uintmax_t bytes = 0;
    // This file_size overload throws, so a file that vanishes after the weights check turns the
    // result into null.
    for (const fs::path& file : files) bytes += fs::file_size(file);
    // The path is stored resolved because freeze looks choices up by comparing it with a resolved
    // path.
    return Json{{"path", files::utf8(files::resolve(folder))}, {"name", name}, {"bytes", bytes}};
  } catch (const Error&) {
    return nullptr;
  } catch (const std::filesystem::filesystem_error&) {
    return nullptr;
  } catch (const nlohmann::json::exception&) {
    return nullptr;
  }
}

Json vision_model(const fs::path& folder) {
  Json choice = document_model(folder);
  if (choice.is_null()) return nullptr;
  try {
    const Json config = files::read_json(folder / "config.json", json::Bom::Forbidden);
    return registry::document_model_family(folder, config) == "qwen3-vl" ? choice : Json();
  } catch (const Error&) {
    return nullptr;
  }
}

// Both conditions are needed: a folder with one of these names that still exists stays in use. The
// name comparison ignores case.
bool retired_ocr(const fs::path& path) {
  const std::string name = text::casefold(own_name(path));
  if (name != "rovuqx-paddleocr-vl-0.9b" && name != "paddleocr-vl-0.9b") return false;
  std::error_code ec;
  return !fs::exists(path, ec);
}

std::string default_ocr_path(const Json& cfg) {
  if (!json::has(cfg, "document_model")) throw ValueError("配置缺少默认识别模型文件夹（document_model）");
  const std::string current = py::str(cfg["document_model"]);
  if (!retired_ocr(files::path_from_utf8(current))) return resolved(current);

  std::vector<Json> roots;
  auto add = [&](const Json& root) {
    if (!py::truthy(root)) return;
    // Keeps the first occurrence, so the order of the add calls below is the search priority.
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
  };
  add(json::get(cfg, "bundled_model_root"));
  if (const Json& listed = json::get(cfg, "model_roots"); listed.is_array()) {
    for (const Json& root : listed) add(root);
  }
  add(json::get(cfg, "model_root"));
  for (const Json& root : roots) {
    // Root order outranks name order: both names are tried in one root before the next root is
    // looked at. If none is usable, the configured path is returned even though its folder is
    // absent.
    for (const char* name : kDefaultOcrNames) {
      const fs::path folder = files::path_from_utf8(py::str(root)) / name;
      if (!document_model(folder).is_null()) return resolved(files::utf8(folder));
    }
  }
  return resolved(current);
}

Json vision_model_path(const Json& cfg) {
  const Json& configured = json::get(cfg, "vision_model");
  if (py::truthy(configured)) {
    const Json choice = vision_model(files::path_from_utf8(py::str(configured)));
    if (!choice.is_null()) return choice["path"];
  }
  // This full scan is reached only when the configured folder is empty or holds no vision model.
  const Json choices = model_choices(cfg);
  for (const Json& choice : choices["document"]) {
    if (!vision_model(files::path_from_utf8(py::str(choice["path"]))).is_null()) return choice["path"];
  }
  return configured;
}

}  // namespace detail

Json model_choices(const Json& given) {
  const Json cfg = py::truthy(given) ? given : detail::live_config();
  const std::vector<fs::path> roots = weights_folders::roots(cfg);

  Json text_list = Json::array();
  for (const Json& record : registry::discover_models(roots)) {
    if (!json::has(record, "path") || !json::has(record, "name") || !json::has(record, "bytes"))
      throw RuntimeError("已安装模型记录缺少 path、name 或 bytes");
    const fs::path folder = files::path_from_utf8(py::str(record["path"]));
    if (!instruction_model(folder)) continue;
    text_list.push_back(Json{{"path", record["path"]}, {"name", record["name"]}, {"bytes", record["bytes"]}});
  }

  Json document_list = Json::array();
  // The default folder goes first, so it leads the document list when usable, even if it lies
  // outside the roots.
  std::vector<fs::path> candidates{files::path_from_utf8(detail::default_ocr_path(cfg))};
  for (const fs::path& root : roots) {
    std::error_code ec;
    if (fs::is_directory(root, ec)) config_folders(root, candidates);
  }
  std::set<std::string> seen;
  for (const fs::path& candidate : candidates) {
    std::string key;
    try {
      key = files::utf8(files::resolve(candidate));
    } catch (const Error&) {
      continue;
    }
    // The default folder usually turns up again under a root; comparing resolved paths keeps its
    // first position. The key is recorded before the model check, so a rejected folder is not
    // examined twice.
    if (!seen.insert(key).second) continue;
    Json choice = detail::document_model(candidate);
    if (!choice.is_null()) document_list.push_back(std::move(choice));
  }

  for (const Json& report : marian_runner::discover_models(roots)) {
    // A folder already listed as an instruction model keeps that entry and its name.
    if (detail::find_path(text_list, json::get(report, "path")) != nullptr) continue;
    Json choice = report;
    choice["name"] = kMarianName;
    text_list.push_back(std::move(choice));
  }

  const Json* picked = registry::default_qwen(cfg, text_list);
  // The path is copied out here because the loop below edits and moves the entries that picked may
  // point into.
  const Json recommended_path = picked != nullptr && py::truthy(*picked) ? json::get(*picked, "path") : Json();
  // Recommended first, then by case-folded name; equal keys keep their scan order.
  struct Keyed {
    bool recommended;
    std::string name;
    Json choice;
  };
  std::vector<Keyed> keyed;
  for (Json& choice : text_list) {
    // With no recommended path every entry is marked false, and the order falls back to names
    // alone.
    const bool recommended = !recommended_path.is_null() && choice["path"] == recommended_path;
    choice["recommended"] = recommended;
    std::string name = text::casefold(py::str(choice["name"]));
    keyed.push_back({recommended, std::move(name), std::move(choice)});
  }
  // A recommended "Qwen" comes before "alpha" despite its name. Stability matters because all
  // Marian entries share one name and would otherwise have no fixed order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.recommended != b.recommended) return a.recommended;
    return a.name < b.name;
  });
  Json sorted = Json::array();
  for (Keyed& entry : keyed) sorted.push_back(std::move(entry.choice));
  // Only the text list is sorted and flagged; document choices stay in discovery order, which
  // vision_model_path relies on to pick the first match.
  return Json{{"text", std::move(sorted)}, {"document", std::move(document_list)}};
}

}  // namespace rovuqx::flow_preferences
