// Small model folders written by the tests: text, Marian, document, vision, adapter, pipeline,
// MinerU and GGUF models with just the files the registry looks at.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/testing.h"
#include "base/testing/gguf_writer.h"

namespace rovuqx::model_tree {

namespace fs = std::filesystem;

inline const std::string kBom = "\xEF\xBB\xBF";
inline const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";

inline void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file of exactly `size` bytes.
inline void blob(const fs::path& path, std::size_t size) { write(path, std::string(size, 'w')); }

struct TextModel {
  std::size_t weight_bytes = 1001;
  bool chat_template = true;
  std::string config_extra;  // appended inside config.json's object, e.g. R"(,"rovu_selectable":false)"
  std::string prefix;        // written before config.json's text (a byte-order mark)
};

inline TextModel with_weights(std::size_t bytes) {
  TextModel m;
  m.weight_bytes = bytes;
  return m;
}
inline TextModel without_template() {
  TextModel m;
  m.chat_template = false;
  return m;
}
inline TextModel with_config(const std::string& extra) {
  TextModel m;
  m.config_extra = extra;
  return m;
}
inline TextModel with_bom() {
  TextModel m;
  m.prefix = kBom;
  return m;
}

// A causal language model folder: config, tokenizer, chat template, one safetensors file.
inline void text_model(const fs::path& folder, const TextModel& m = {}) {
  write(folder / "config.json",
        m.prefix + R"({"architectures":["Qwen3ForCausalLM"],"model_type":"qwen3")" + m.config_extra + "}");
  write(folder / "tokenizer_config.json", m.chat_template ? R"({"chat_template":"{{ messages }}"})" : "{}");
  write(folder / "tokenizer.json", "{}");
  blob(folder / "model.safetensors", m.weight_bytes);
}

inline void release_identity(const fs::path& folder, const std::string& name, const std::string& source,
                             const std::string& prefix = "") {
  write(folder / "tivel_identity.json",
        prefix + R"({"kind":"verified_base_release","weights_modified":false,"name":")" + name + R"(","source":")" +
            source + R"(","revision":")" + kRevision + R"(","licence":"apache-2.0"})");
}

// A ready Marian English-to-Chinese folder (safetensors header checked by marian_runner).
inline void marian_model(const fs::path& folder) {
  write(folder / "config.json", R"({"model_type":"marian","architectures":["MarianMTModel"],"vocab_size":1})");
  write(folder / "tokenizer_config.json", R"({"source_lang":"en","target_lang":"zh"})");
  write(folder / "source.spm", "spm");
  write(folder / "target.spm", "spm");
  write(folder / "vocab.json", R"({"a":0})");
  const std::string header = R"({"w":{"dtype":"F32","shape":[256],"data_offsets":[0,1024]}})";
  std::string bytes;
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((header.size() >> (8 * i)) & 0xFF));
  write(folder / "model.safetensors", bytes + header + std::string(1024, '\0'));
}

// A document or vision model folder: `architecture`, tokenizer, optional image processor file.
inline void vision_model(const fs::path& folder, const std::string& architecture, std::size_t weight_bytes,
                         const std::string& processor_file, const std::string& config_prefix = "") {
  write(folder / "config.json", config_prefix + R"({"architectures":[")" + architecture + R"("],"model_type":"vl"})");
  write(folder / "tokenizer_config.json", "{}");
  write(folder / "tokenizer.json", "{}");
  if (processor_file == "processor_config.json") {
    write(folder / processor_file, R"({"image_processor":{"image_processor_type":"Qwen2VLImageProcessor"}})");
  } else if (!processor_file.empty()) {
    write(folder / processor_file, "{}");
  }
  blob(folder / "model.safetensors", weight_bytes);
}

// A small valid GGUF model file.
inline void gguf(const fs::path& path, const std::string& architecture, const std::string& name, int context) {
  gguf_test::Gguf g;
  g.str("general.architecture", architecture);
  if (!name.empty()) g.str("general.name", name);
  if (context > 0) g.u32(architecture + ".context_length", static_cast<std::uint32_t>(context));
  g.tensor("w", {8}, 0, 0);
  fs::create_directories(path.parent_path());
  g.write(path, 32);
}

// Lays out `snapshot` (models--<org>--<name>/snapshots/<revision>, its files already written) as
// the hub cache does: each file moves into the repository's blobs/ under a name taken from its
// bytes, and a relative link to the blob takes its place. Equal files share one blob.
inline void link_into_blobs(const fs::path& snapshot) {
  const fs::path blobs = snapshot.parent_path().parent_path() / "blobs";
  fs::create_directories(blobs);
  std::vector<fs::path> plain;
  for (const auto& entry : fs::recursive_directory_iterator(snapshot)) {
    if (entry.is_regular_file() && !entry.is_symlink()) plain.push_back(entry.path());
  }
  for (const auto& file : plain) {
    const std::string bytes = rovuqx::testing::read_file(file);
    const fs::path blob = blobs / std::to_string(std::hash<std::string>{}(bytes));
    if (!fs::exists(blob)) fs::copy_file(file, blob);
    fs::remove(file);
    fs::create_symlink(fs::relative(blob, file.parent_path()), file);
  }
}

// A sparse file of `size` bytes that reads as zeros after `head`; false when the file system
// cannot hold a file that large.
inline bool sparse_file(const fs::path& path, const std::string& head, std::uint64_t size) {
  write(path, head);
  std::error_code ec;
  fs::resize_file(path, size, ec);
  return !ec;
}

// A fresh folder on tmpfs (/dev/shm), which takes sparse files of up to 2^63-1 bytes, removed
// at the end; path() is empty when there is no such folder.
class HugeFileDir {
 public:
  HugeFileDir() {
#ifndef _WIN32
    std::string pattern = "/dev/shm/rovuqx-huge-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
#endif
  }
  ~HugeFileDir() {
    if (!path_.empty()) files::remove_tree(path_);
  }
  HugeFileDir(const HugeFileDir&) = delete;
  HugeFileDir& operator=(const HugeFileDir&) = delete;

  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A test whose data root (`dir_/data`) and installation folder (`dir_/install`) lie in a fresh
// temporary folder, resolved so that paths compare as the scan reports them.
class InstalledTree : public ::testing::Test {
 protected:
  InstalledTree() : dir_(files::resolve(tmp_.path())) {
    rovuqx::testing::set_environment("ROVUQX_ROOT", files::utf8(dir_ / "data"));
    rovuqx::testing::set_environment("ROVUQX_PROJECT_ROOT", files::utf8(dir_ / "install"));
  }
  ~InstalledTree() override { rovuqx::testing::set_environment("ROVUQX_PROJECT_ROOT", std::nullopt); }

  rovuqx::testing::TempDir tmp_{false, "rovuqx-models"};
  fs::path dir_;
};

}  // namespace rovuqx::model_tree
