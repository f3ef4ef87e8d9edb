// Loading a local model: the reuse identity, every folder and configuration check before the
// runtime is touched, the display name, the memory caps and the load by kind.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/py.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/engine_models/engine_models.h"
#include "code/engine_models/engine_models_internal.h"
#include "code/marian_runner_folders/marian_runner_folders.h"
#include "code/weights_registry/weights_registry.h"
#include "platform/transformers/gpu.h"
#include "platform/safetensors/safetensors.h"

namespace rovuqx::engine {

namespace {

// Turns a configured folder into the loaded model and processor that generation uses. load() wraps
// load_model() and clears everything if it fails. load_model() compares the load identity with the
// loaded one, closes the old model, checks folder and settings, and then takes the Marian, vision
// or plain text path. The identity is stored last, after the model and processor are in place, so
// a match means a complete load. The other functions supply memory caps, display names and folder
// fingerprints.
constexpr double kGiB = 1073741824.0;

struct KindInfo {
  const char* folder_key;
  const char* label;
};

// Any kind other than "document" and "vision" is treated as text, including unknown ones.
KindInfo kind_info(std::string_view kind) {
  if (kind == "document") return {"document_model", "数学识别"};
  if (kind == "vision") return {"vision_model", "视觉识别"};
  return {"text_model", "翻译"};
}

// The folder's last name, as Python's Path.name gives it (a trailing separator ignored).
std::string last_component(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  // "/models/a/" keeps an empty last name after normalising, so its parent "/models/a" is used and
  // gives "a".
  if (normal.filename().empty()) normal = normal.parent_path();
  return files::utf8(normal.filename());
}

std::string general_format(double value) {
  char buffer[64];
  // %g drops trailing zeros, so 6.0 becomes "6" and 5.5 stays "5.5".
  std::snprintf(buffer, sizeof buffer, "%g", value);
  return buffer;
}

double gib_setting(const Json& cfg, std::string_view key) {
  const Json& value = json::get(cfg, key);
  // The default of 6 applies only when the key is missing. A key that is present with null goes
  // through py::to_float() like any other value.
  const std::optional<double> number = value.is_null() && !cfg.contains(key) ? std::optional(6.0) : py::to_float(value);
  if (!number) throw ValueError("GPU 显存与 CPU 内存上限必须是数字");
  return *number;
}

// Weights are read from safetensors only: pickled weights would run code from the model folder.
bool has_safetensors(const fs::path& folder) {
  // An index file is enough by itself. Otherwise at least one safetensors entry has to be a
  // regular file, so a folder with such a name does not count.
  if (files::is_regular(folder / transformers::kWeightIndex)) return true;
  const std::vector<fs::path> weights = transformers::safetensors_entries(folder);
  return std::any_of(weights.begin(), weights.end(), [](const fs::path& file) { return files::is_regular(file); });
}

}  // namespace

Json memory_limits(const Json& cfg, std::optional<std::pair<std::int64_t, std::int64_t>> cuda_memory, double vram_gb) {
  double gpu = gib_setting(cfg, "gpu_memory_gb");
  const double cpu = gib_setting(cfg, "cpu_memory_gb");
  // Leaves 1.5 GiB of the card unused but never goes below 1: a setting of 10 on an 8 GiB card
  // becomes 6.5, and a 2 GiB card gives 1. A vram_gb of 0 leaves the setting unchanged.
  if (json::get(cfg, "device") == "auto" && vram_gb != 0) gpu = std::min(gpu, std::max(1.0, vram_gb - 1.5));
  // NaN fails both comparisons, so it is out of range too.
  if (!(gpu >= 1 && gpu <= 2048 && cpu >= 1 && cpu <= 4096)) throw ValueError("GPU 显存与 CPU 内存上限超出有效范围");
  Json limits = {{"0", general_format(gpu) + "GiB"}, {"cpu", general_format(cpu) + "GiB"}};
  if (cuda_memory) {
    const auto [free, total] = *cuda_memory;
    // The reserve is a fifth of the card, at most 1 GiB, or 1.5 GiB with offload_chat_cache. With
    // 8 GiB in total and 5 GiB free it is 1 GiB, so a setting of 6 ends up as 4 GiB.
    const std::int64_t reserve = std::min<std::int64_t>(
        total / 5, py::truthy(json::get(cfg, "offload_chat_cache")) ? 1610612736 : 1073741824);
    // This entry changes from text such as "6GiB" to a whole number of bytes. When less than the
    // reserve is free it becomes 0, not a negative number.
    limits["0"] = std::min(static_cast<std::int64_t>(gpu * kGiB), std::max<std::int64_t>(free - reserve, 0));
  }
  return limits;
}

namespace detail {

Json load_identity(const Json& cfg, std::string_view kind) {
  const KindInfo info = kind_info(kind);
  const std::string path = py::str_or_empty(json::get(cfg, info.folder_key));
  // A missing or empty setting would resolve to the working folder and load whatever lies there.
  if (text::strip(path).empty()) {
    throw FileNotFoundError("本地模型目录无效：未设置模型目录（" + std::string(info.folder_key) + "）");
  }
  const Json& threads = json::get(cfg, "cpu_threads");
  // These four values decide whether a loaded model is reused. Settings read for each call, such
  // as thinking_budget, are left out so that changing them does not reload the weights. A missing
  // cpu_threads is recorded as 8, the same default that load_model() uses.
  return Json::array({std::string(kind), files::utf8(files::resolve(files::path_from_utf8(path))), json::get(cfg, "device"),
                      cfg.contains("cpu_threads") ? threads : Json(8)});
}

std::string display_name(const fs::path& folder) {
  std::vector<std::string> parts;
  for (const fs::path& part : folder) {
    if (!part.empty() && part != part.root_directory() && part != "." && !files::utf8(part).empty())
      parts.push_back(files::utf8(part));
  }
  // Searches from the innermost folder outwards, so ".../models--org--name/snapshots/abc" yields
  // "org/name" although the last folder is "abc". At least three pieces are needed, so
  // "models--name" does not match.
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    const std::vector<std::string> pieces = text::split(*it, "--");
    if (pieces.size() >= 3 && (pieces[0] == "models" || pieces[0] == "verified" || pieces[0] == "pretrained")) {
      return text::join(std::vector<std::string>(pieces.begin() + 1, pieces.end()), "/");
    }
  }
  try {
    const Json config = files::read_json(folder / "config.json", json::Bom::Forbidden);
    const std::string name = py::str_or_empty(json::get(config, "_name_or_path"));
    static const rx::Regex absolute("^[A-Za-z]:|^/");
    // A recorded name that is an absolute path, starting with "/" or a drive letter, says nothing
    // useful here and is skipped. An unreadable config.json ends up at the same fallback, the
    // folder's own name.
    if (!name.empty() && !absolute.search(name)) return name;
  } catch (const ValueError&) {
  } catch (const OSError&) {
  }
  return last_component(folder);
}

bool base_checkpoint(std::string_view text_model) {
  // "base" must stand between separators or at an end: "name-base" and "name_base_v2" match,
  // "database" does not. The whole configured path is searched, not just its last folder.
  static const rx::Regex base(R"((?:^|[-_ /\\])base(?:[-_ /\\]|$))", rx::IGNORECASE);
  return base.search(text_model).has_value();
}

bool names_qwen3_vl(const Json& config) {
  const Json& architectures = json::get(config, "architectures");
  return architectures.is_array() && std::any_of(architectures.begin(), architectures.end(), [](const Json& a) {
           // A prefix test, so the task suffix of the class name does not matter; entries that are
           // not strings are ignored.
           return a.is_string() && a.get_ref<const std::string&>().starts_with("Qwen3VL");
         });
}

std::string folder_identity(const fs::path& folder) {
  // The weights enter through their stamps, while the small config.json is hashed by content.
  // Canonical JSON makes equal records give equal hashes.
  Json record = {{"path", files::utf8(files::resolve(folder))}, {"files", transformers::weight_stamps(folder)}};
  std::error_code ec;
  if (fs::is_regular_file(folder / "config.json", ec))
    record["config_sha256"] = hash::sha256_file_hex(folder / "config.json");
  return hash::sha256_hex(json::canonical(record));
}

}  // namespace detail

void Models::load(std::string_view kind_) {
  try {
    load_model(kind_);
  } catch (...) {
    // A failure can come after document_family_ or processor_ was set. Closing drops such a
    // half-loaded state, so the next call starts afresh.
    close();
    throw;
  }
}

void Models::load_model(std::string_view kind_) {
  const KindInfo info = kind_info(kind_);
  Json identity = detail::load_identity(cfg_, kind_);
  // After close() the stored identity is null and cannot equal the array built here, so an
  // unloaded object always goes on to load.
  if (identity == loaded_identity_) return;
  // The old model goes first, so that two sets of weights are not held in memory together. close()
  // also clears document_family_, which is why the family is determined only afterwards.
  close();

  const std::string configured = py::str_or_empty(json::get(cfg_, info.folder_key));
  const fs::path path = files::path_from_utf8(configured);
  std::error_code ec;
  if (!fs::is_regular_file(path / "config.json", ec)) throw FileNotFoundError("本地模型目录无效：" + configured);
  Json config;
  try {
    config = files::read_json(path / "config.json", json::Bom::Forbidden);
  } catch (const ValueError& error) {
    throw ValueError("模型配置文件无法解析：" + files::utf8(path / "config.json") + "（" + error.what() + "）");
  }
  const Json& device = json::get(cfg_, "device");

  if (kind_ == "text" && marian_runner::is_model(path)) {
    report("loading", "加载本地 OPUS-MT 专用英译中模型：" + last_component(path));
    // Marian folders leave here, before the base-checkpoint and safetensors checks, which apply to
    // the other loaders. A null device is passed as "auto".
    MarianTranslation::Loaded loaded = options_.marian->load_model(path, device.is_null() ? "auto" : py::str(device),
                                                                   detail::int_setting(cfg_, "cpu_threads", 8));
    processor_ = std::move(loaded.tokenizer);
    model_ = std::move(loaded.model);
    loaded_kind_ = std::string(kind_);
    loaded_identity_ = std::move(identity);
    return;
  }
  if (kind_ == "document") {
    // Kept as a member because visual_call() needs it later to choose how a crop is prepared.
    document_family_ = weights_registry::document_model_family(path, config);
    if (document_family_.empty()) throw ValueError("未适配此文档识别模型，请在分步模型设置中选择已支持的模型。");
  }
  if (kind_ == "vision") {
    if (!detail::names_qwen3_vl(config)) throw ValueError("当前视觉识别适配器仅支持已部署 Qwen3-VL");
  }
  if (kind_ == "text" && detail::base_checkpoint(configured)) {
    throw ValueError("所选模型是基础训练检查点，不能用于论文翻译或问答；请选择已部署的 Qwen3 等指令模型。");
  }
  if (!has_safetensors(path)) {
    throw ValueError("本地模型目录缺少 safetensors 权重，已拒绝加载（不读取 pickle 权重）：" + configured);
  }
  const std::int64_t threads = detail::int_setting(cfg_, "cpu_threads", 8);
  // Any device value except "cpu" uses CUDA when it is available.
  const bool cuda = transformers::gpu::cuda_available() && device != "cpu";
  if (cuda) {
    // The caps' settings are checked here; the runtime places the whole model on device 0.
    std::optional<std::pair<std::int64_t, std::int64_t>> free_memory;
    // Free memory is measured only for text models used for chat; other loads check just the
    // configured limits.
    if (kind_ == "text" && py::truthy(json::get(cfg_, "chat_inference"))) {
      const transformers::gpu::Memory memory = transformers::gpu::memory();
      free_memory = std::pair(static_cast<std::int64_t>(memory.free), static_cast<std::int64_t>(memory.total));
    }
    memory_limits(cfg_, free_memory);
  }
  report("loading", "加载本地" + std::string(info.label) + "模型：" + detail::display_name(path));
  // CUDA runs half precision, document models bfloat16. The runtime has no query for bfloat16
  // support, so a CUDA document load assumes it. (CUDA is untested on this CPU-only build.)
  const transformers::LoadOptions load_options{
      .device = cuda ? transformers::Device::Cuda : transformers::Device::Cpu,
      .precision = !cuda                  ? transformers::Precision::Float32
                   : kind_ == "document" ? transformers::Precision::BFloat16
                                         : transformers::Precision::Float16,
      .threads = static_cast<int>(threads)};
  if (kind_ == "vision" || kind_ == "document") {
    // The model class follows the folder's architectures. A local ovisocr3 call always asks its
    // processor for these bounds, so they are fixed when it is loaded.
    transformers::ImageProcessorOptions bounds;
    if (kind_ == "vision") bounds = {.min_pixels = 200704, .max_pixels = 1254400};
    if (document_family_ == "ovisocr3") bounds = {.min_pixels = 200704, .max_pixels = 8294400};
    auto loaded =
        std::make_shared<const transformers::VisionProcessor>(transformers::VisionProcessor::load(path, bounds));
    vision_processor_ = loaded;
    // This pointer addresses the tokenizer inside the vision processor but shares ownership of the
    // whole processor, so the tokenizer stays valid as long as processor_ is held.
    processor_ = std::shared_ptr<const transformers::Tokenizer>(loaded, &loaded->tokenizer());
    model_ = transformers::VisionLM::load(path, load_options);
  } else {
    processor_ = std::make_shared<const transformers::BpeTokenizer>(transformers::BpeTokenizer::load(path));
    model_ = transformers::CausalLM::load(path, load_options);
  }
  loaded_kind_ = std::string(kind_);
  loaded_identity_ = std::move(identity);
}

}  // namespace rovuqx::engine
