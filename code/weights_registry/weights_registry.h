// The installed-model registry: what is installed in the model folders, and can it run.
//
// installed_models() walks the model roots and returns one record per model folder and per
// standalone GGUF file: its kind ("adapter", "diffusion", "other", "layout", "translation",
// "document", "vision", "text", "gguf"), whether the system can run it, a Chinese status note,
// its size on disk, its built-in identity, and whether it must stay installed or may be deleted
// (and which path to delete). The walk never follows links, never enters hidden folders, the
// hub cache's internals or partial downloads, and stops at a model folder; the one link it takes
// is a GGUF file in a hub-cache snapshot that resolves into that repository's blob store. Marian folders are
// judged by marian_runner::ready(), GGUF files by gguf_census::model_info(), MinerU folders by the
// install manifest beside the built-in model root.
//
// discover_models() reduces the scan to the models that can hold a conversation; default_qwen()
// picks the built-in instruction model among them. document_model_family() and
// document_processor_present() classify document OCR folders. The identities themselves live
// in code/weights_identities/weights_identities.h (a lower library shared with marian_runner).
//
// The scan only reads files and keeps no state (apart from the GGUF header cache); any thread may
// call it. Unreadable or malformed model folders are left out silently; results are returned by
// value and owned by the caller.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "code/weights_identities/weights_identities.h"

namespace rovuqx::weights_registry {

// Installed model records, in scan order. `cfg` (null or a record) may name
// "bundled_model_root" (default install_model_root()) and the preferred copies "chat_model",
// "document_model" and "mineru_models". With `text_only`, GGUF files are not collected and only
// causal language models are kept.
Json installed_models(const std::vector<fs::path>& roots, bool text_only = false, const Json& cfg = nullptr);
Json installed_models(const fs::path& root, bool text_only = false, const Json& cfg = nullptr);

// "paddle", "qwen3-vl", "ovisocr3", "xiaomi-ocr", or "" for any other folder. `metadata` is the
// folder's parsed config.json when the caller has it (null: read it here).
std::string document_model_family(const fs::path& path, const Json& metadata = nullptr);
// True when the folder carries an image-processor configuration.
bool document_processor_present(const fs::path& folder);

// One file the MinerU install manifest requires: path relative to the MinerU folder, exact size.
struct MineruFile {
  fs::path file;
  std::uint64_t bytes;
};
// The files listed by the MinerU manifest in the parent of `bundled` (the built-in model root);
// empty when there is no valid manifest. Never raises for a bad installation.
std::vector<MineruFile> mineru_requirements(const fs::path& bundled);
// True when `folder` holds every listed file with exactly its size; false for an empty list.
bool mineru_ready(const fs::path& folder, const std::vector<MineruFile>& files);

// {"path", "name", "bytes", "model_type", "architectures"} of every chat-usable model under
// `roots`, sorted by case-folded name, then case-folded path.
Json discover_models(const std::vector<fs::path>& roots);

// The record of `models` (a JSON list of records with a text "path") that serves as the default
// instruction model, or nullptr; the pointer refers into `models`. `cfg`'s "bundled_model_root"
// makes the copy shipped there win.
const Json* default_qwen(const Json& cfg, const Json& models);

// Deletes one model: `target`, the "remove_path" of a fresh scan's record that the scan marks
// removable. Refuses with ValueError (409) and deletes nothing when `target` holds more than that
// model: a model folder or a GGUF file below it, or one of `roots` (the model folders the user
// chose) at or below it; the message names what is there. In a hub cache the blobs that only
// `target` links to go with it, and blobs that another revision of the repository links to stay.
// A failed deletion raises OSError naming the path.
void remove_model(const fs::path& target, const std::vector<fs::path>& roots);

// A path as record text that names the same folder again: UTF-8 stays as it is; each byte of
// an invalid sequence, and each byte of a code point in U+10FF80..U+10FFFF, becomes the code
// point U+10FF00 + byte. path_from_text(path_text(p)) == p for every path.
std::string path_text(const fs::path& path);
fs::path path_from_text(std::string_view text);

namespace detail {

// One candidate of the walk: the resolved root it was found under, and the folder or GGUF file.
struct Candidate {
  fs::path root;
  fs::path path;
};

// The lazy walk of the model roots. Folders are handled top-down in listing order, each once
// for all roots; a model folder hides everything below it except the GGUF files directly in it.
class Walk {
 public:
  Walk(std::vector<fs::path> roots, bool include_gguf);
  std::optional<Candidate> next();

 private:
  void handle(const fs::path& root, const fs::path& folder);

  std::vector<fs::path> roots_;
  std::size_t next_root_ = 0;
  bool include_gguf_;
  std::unordered_set<std::string> visited_;
  std::vector<std::pair<fs::path, fs::path>> stack_;  // (root, folder) still to handle, top last
  std::vector<Candidate> pending_;                    // candidates of the folder just handled
  std::size_t pending_at_ = 0;
};

// The copy-in-use order: (not required, path and its parent both differ from the preference,
// path with forward slashes case-folded).
std::tuple<bool, bool, std::string> rank(const Json& row, const std::optional<fs::path>& preference);

}  // namespace detail
}  // namespace rovuqx::weights_registry
