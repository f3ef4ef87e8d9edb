// BPE tokenizers read from a model folder's tokenizer.json: byte-level ones (Qwen) and those
// converted from SentencePiece ("▁" for spaces, byte-fallback tokens, a Metaspace or multi-step
// decoder).
//
// BpeTokenizer::load(folder) reads `tokenizer.json` (model "BPE" with its vocabulary and merges,
// the added tokens, the normalizer, the pre-tokenizer with its split pattern, the post-processor
// and the decoder) and, when present, `tokenizer_config.json` (special-token names,
// `model_max_length`, `clean_up_tokenization_spaces`, `chat_template`) and `chat_template.jinja`,
// which takes precedence over the config's template. Added tokens are found in the raw text
// before anything else, so a special token written inside text becomes its single id.
// Nothing from the folder is ever executed.
//
// A loaded tokenizer is immutable and cheap to copy (the tables are shared); all methods are
// thread-safe. Errors: FileNotFoundError when the folder has no tokenizer.json; ValueError for a
// broken or unsupported tokenizer.json (naming the file and the setting) and for a model without
// a chat template in apply_chat_template(); the chat template's own errors as chat_template.h
// says. decode() skips ids the vocabulary lacks (a model's padded embedding rows).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "platform/transformers/chat_template.h"
#include "platform/transformers/tokenizer.h"

namespace rovuqx::transformers {

namespace detail {
struct BpeTables;
}

// One entry of tokenizer.json's `added_tokens`.
struct AddedToken {
  TokenId id = 0;
  std::string content;
  bool special = false;
  bool lstrip = false;       // swallow the whitespace before it
  bool rstrip = false;       // swallow the whitespace after it
  bool single_word = false;  // only where it is not inside a word
  bool normalized = false;   // matched in the normalized text rather than the raw one
};

class BpeTokenizer final : public Tokenizer {
 public:
  // Reads the tokenizer files of a model folder (see above).
  static BpeTokenizer load(const std::filesystem::path& folder);
  // Builds from parsed files: `tokenizer_json` as tokenizer.json, `config` as
  // tokenizer_config.json (null: none), `chat_template` overriding the config's template.
  // `origin` names the source in error messages.
  static BpeTokenizer from_json(const Json& tokenizer_json, const Json& config = nullptr,
                                std::optional<std::string> chat_template = std::nullopt,
                                const std::string& origin = "tokenizer.json");

  std::vector<TokenId> encode(std::string_view text, bool add_special_tokens = true) const override;
  std::string decode(std::span<const TokenId> ids, bool skip_special_tokens = false) const override;
  // The pieces of `text` as vocabulary strings (byte-level characters), added tokens as written.
  std::vector<std::string> tokenize(std::string_view text) const;

  std::size_t vocab_size() const override;
  std::optional<TokenId> token_to_id(std::string_view token) const override;
  std::optional<std::string> id_to_token(TokenId id) const override;
  bool is_special(TokenId id) const override;
  std::vector<TokenId> special_ids() const override;
  const std::vector<AddedToken>& added_tokens() const;

  std::optional<TokenId> bos_token_id() const override;
  std::optional<TokenId> eos_token_id() const override;
  std::optional<TokenId> pad_token_id() const override;
  std::optional<TokenId> unk_token_id() const override;
  // The special-token texts of tokenizer_config.json ({"bos_token": ..., "eos_token": ...}),
  // only those that are set.
  const Json& special_tokens() const;

  std::optional<double> model_max_length() const override;

  // The model's chat template, when it has one.
  bool has_chat_template() const;
  const ChatTemplate& chat_template() const;  // ValueError when there is none
  // chat_template().render(chat_context(messages, options, special_tokens())).
  std::string apply_chat_template(const Json& messages, const ChatOptions& options = {}) const;

 private:
  explicit BpeTokenizer(std::shared_ptr<const detail::BpeTables> tables);
  std::shared_ptr<const detail::BpeTables> tables_;
};

}  // namespace rovuqx::transformers
