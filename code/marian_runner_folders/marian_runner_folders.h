// marian_runner_folders, the lowest library of the module `marian_runner`: Marian English-to-Chinese
// translation model folders.
//
// Model folders (folders.cpp): whether a folder holds a Marian model (is_model), whether it is
// complete and safe to load (model_info / ready: configuration, language direction, tokenizer
// files, a config.json "vocab_size" that vocab.json's ids 0..vocab_size-1 cover exactly, and
// safetensors weights opened by the loader's own WeightSet::open_folder with only their headers
// mapped, so that every refusal of the loader is a refusal here with the same sentence; pickled
// .bin weights are never accepted), and which ready Marian folders lie below a list of roots
// (discover_models). Weights are the folder's own files; in a hub-cache snapshot they may be
// links into that repository's blob store. Nothing here loads a model runtime, and nothing is
// cached: every call reads the folder's files again, so any thread may call these functions.
//
// is_model never raises for a bad folder. model_info reports every failed check in its "reason"
// (the Chinese sentence of the check, or the text of the file-system or JSON error) and raises
// only for failures outside those kinds. discover_models raises OSError when a root cannot be
// walked; it keeps one folder open at a time, so deep trees cost no descriptors.
//
// Dependencies: the built-in identities of the installed-model registry
// (code/weights_identities/weights_identities.h, its own small library), which order the discovered
// folders, and the model runtime's safetensors reading (rovuqx_safetensors, without LibTorch).
// The registry's scan in turn calls ready(), so the registry proper links this module and not
// the other way round.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace rovuqx::marian_runner {

namespace fs = std::filesystem;

// Version label of the Marian Markdown translation: part of the model object's segment cache key
// and of a paper translation's run key when a Marian model may serve it, and the "adapter" of
// segment cache entries; a new label makes earlier results stale.
inline constexpr std::string_view VERSION = "marian-markdown-v15-source-guided-repair";
// Adapter id of a Marian model folder.
inline constexpr const char* ADAPTER = "opus-mt";
// The readiness report's "name" of every Marian model folder.
inline constexpr const char* MODEL_NAME = "OPUS-MT 英译中（Marian）";
inline constexpr const char* READY_REASON = "已部署，专用英译中；不支持聊天或指令式纠错";

// True when `path`/config.json declares a Marian encoder-decoder ("model_type" "marian",
// "is_encoder_decoder" not false, "MarianMTModel" among "architectures" when given).
bool is_model(const fs::path& path);

// The readiness report {"path", "name", "bytes", "adapter", "ready", "reason"} of a folder:
// "path" resolved, "bytes" the size of the accepted safetensors files (0 unless ready).
Json model_info(const fs::path& path);

// model_info(path)["ready"].
bool ready(const fs::path& path);

// Readiness reports of the ready Marian folders at or below `roots` (missing roots skipped, each
// folder once by its resolved path): the default download folder's "opus-mt-en-zh" first, then
// other copies of the built-in Marian model, then the rest by case-folded path.
Json discover_models(const std::vector<fs::path>& roots);

namespace detail {

// The JSON object in `path` (UTF-8, optional byte-order mark); ValueError "配置必须是 JSON 对象"
// for another JSON value, the read or parse error otherwise.
Json json(const fs::path& path);

}  // namespace detail
}  // namespace rovuqx::marian_runner
