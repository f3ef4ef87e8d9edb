// SentencePiece and the Marian translation tokenizer.
//
// SentencePiece is never linked into the process: its protobuf-lite clashes with LibTorch's
// protobuf. It is reached through our shim library (librovuqx_spm_shim.so), opened on first use
// with dlopen(RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND). The shim is looked for at the path fixed
// when it was built, then in <executable folder>/../lib and the executable's folder, then in the
// folders given to spm::add_search_dir(), in the order they were added. spm::available() answers
// whether it loads and keeps that answer until spm::clear_availability(); a shim that loaded
// stays loaded.
//
// MarianTokenizer::load(folder) reads `source.spm` (encoding), `target.spm` (decoding),
// `vocab.json` (the shared piece-to-id table; `target_vocab.json` too when
// tokenizer_config.json sets `separate_vocabs`) and `tokenizer_config.json` (special-token names,
// `model_max_length`). encode() keeps a leading language code such as ">>cmn_Hans<<" as one
// token, maps unknown pieces to the unknown token and, with special tokens, appends the end of
// sequence token. It never truncates.
//
// Loaded processors and tokenizers are immutable and thread-safe. Errors: RuntimeError when the
// SentencePiece runtime cannot be loaded (the dlopen failure is its cause);
// FileNotFoundError for a missing tokenizer file; ValueError for a broken model file or
// vocabulary and for failed training. decode() reads an id missing from the vocabulary as the
// unknown token.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/transformers/tokenizer.h"

namespace rovuqx::transformers {

namespace spm {

// Adds a folder to look for the shim in, after the built-in places and the folders added before.
// Lasts for the process.
void add_search_dir(const std::filesystem::path& folder);
// Whether the runtime loads (tries once; the answer is kept).
bool available();
// Forgets a negative answer of available(), so that the next use tries again.
void clear_availability();
// Loads the runtime now; RuntimeError "无法加载 SentencePiece 分词运行库：..." when it cannot.
void ensure_loaded();

namespace detail {
struct Handle;
}

// One SentencePiece model (a .spm / .model file).
class Processor {
 public:
  static Processor load(const std::filesystem::path& model_file);

  std::vector<std::string> encode_pieces(std::string_view text) const;
  std::vector<int> encode_ids(std::string_view text) const;
  std::string decode_pieces(const std::vector<std::string>& pieces) const;
  std::string decode_ids(const std::vector<int>& ids) const;

  int piece_size() const;
  // -1 when the piece is not in the model (SentencePiece itself answers the unknown id).
  int piece_to_id(std::string_view piece) const;
  std::string id_to_piece(int id) const;
  // Every piece in id order.
  std::vector<std::string> pieces() const;
  bool is_control(int id) const;
  bool is_unknown(int id) const;

 private:
  explicit Processor(std::shared_ptr<const detail::Handle> handle);
  std::shared_ptr<const detail::Handle> handle_;
};

// Training a model, for tests and tools.
struct TrainOptions {
  std::vector<std::string> sentences;     // the corpus, one sentence each
  std::filesystem::path model_prefix;     // writes <prefix>.model and <prefix>.vocab
  int vocab_size = 100;                   // at least the pieces every kept character needs
  std::string model_type = "unigram";     // "unigram", "bpe", "char" or "word"
  double character_coverage = 1.0;
  bool hard_vocab_limit = false;          // false: a smaller vocabulary is accepted
  std::vector<std::string> user_defined_symbols;
  std::vector<std::string> extra_flags;   // further "--name=value" trainer flags
};
// Trains and returns the path of the written .model file.
std::filesystem::path train(const TrainOptions& options);

}  // namespace spm

namespace detail {
struct MarianTables;
}

class MarianTokenizer final : public Tokenizer {
 public:
  static MarianTokenizer load(const std::filesystem::path& folder);

  std::vector<TokenId> encode(std::string_view text, bool add_special_tokens = true) const override;
  // Target-side text: pieces of the target model joined by SentencePiece, special tokens kept
  // as written unless skipped, surrounding whitespace removed.
  std::string decode(std::span<const TokenId> ids, bool skip_special_tokens = false) const override;
  // The source pieces of `text` (the language code first when there is one).
  std::vector<std::string> tokenize(std::string_view text) const;

  std::size_t vocab_size() const override;
  std::optional<TokenId> token_to_id(std::string_view token) const override;
  std::optional<std::string> id_to_token(TokenId id) const override;
  bool is_special(TokenId id) const override;
  std::vector<TokenId> special_ids() const override;

  std::optional<TokenId> bos_token_id() const override;  // none: Marian has no start token
  std::optional<TokenId> eos_token_id() const override;
  std::optional<TokenId> pad_token_id() const override;
  std::optional<TokenId> unk_token_id() const override;
  // 512 when tokenizer_config.json sets none, the Marian default.
  std::optional<double> model_max_length() const override;

 private:
  explicit MarianTokenizer(std::shared_ptr<const detail::MarianTables> tables);
  std::shared_ptr<const detail::MarianTables> tables_;
};

}  // namespace rovuqx::transformers
