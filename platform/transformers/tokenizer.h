// The interface shared by the tokenizers of the local model runtime.
//
// A loaded tokenizer is immutable: every method is const and may be called from several threads
// at once. Ids are 64-bit because generation keeps them in int64 tensors. encode() never
// truncates; callers that need a budget count the ids themselves.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rovuqx::transformers {

using TokenId = std::int64_t;

class Tokenizer {
 public:
  virtual ~Tokenizer() = default;

  // The ids of `text`; with add_special_tokens the tokenizer's own framing (for example the end
  // of sequence token of a translation model) is added as its post-processor says.
  virtual std::vector<TokenId> encode(std::string_view text, bool add_special_tokens = true) const = 0;
  // The text of `ids`; with skip_special_tokens the special tokens are left out. Unknown ids
  // raise ValueError (BpeTokenizer) or read as the unknown token (MarianTokenizer).
  virtual std::string decode(std::span<const TokenId> ids, bool skip_special_tokens = false) const = 0;

  // Number of ids, added tokens included (the highest id + 1).
  virtual std::size_t vocab_size() const = 0;
  virtual std::optional<TokenId> token_to_id(std::string_view token) const = 0;
  // The token text of an id as stored in the vocabulary; none for an unknown id.
  virtual std::optional<std::string> id_to_token(TokenId id) const = 0;
  virtual bool is_special(TokenId id) const = 0;
  // Every special id, in increasing order.
  virtual std::vector<TokenId> special_ids() const = 0;

  virtual std::optional<TokenId> bos_token_id() const = 0;
  virtual std::optional<TokenId> eos_token_id() const = 0;
  virtual std::optional<TokenId> pad_token_id() const = 0;
  virtual std::optional<TokenId> unk_token_id() const = 0;

  // `model_max_length` of tokenizer_config.json as written there (it may be a huge placeholder
  // or a fraction); none when the file or the key is absent.
  virtual std::optional<double> model_max_length() const = 0;
};

// Turns generated ids into text piece by piece for streaming: push() returns the text that is
// complete so far (a character split over several byte tokens is held back until it is whole),
// finish() returns what is left; the pieces join to the decode of all the ids. Each piece is
// what the decode of every id so far adds to the text already returned, so decoders that strip
// the text's leading space keep the spaces between pieces. The tokenizer must outlive the stream.
// Not thread-safe.
class TextStream {
 public:
  explicit TextStream(const Tokenizer& tokenizer, bool skip_special_tokens = true);
  std::string push(TokenId id);
  std::string finish();

 private:
  std::string take(bool final);

  const Tokenizer& tokenizer_;
  bool skip_special_;
  std::vector<TokenId> ids_;
  std::size_t read_ = 0;     // ids already turned into returned text
  std::size_t emitted_ = 0;  // bytes of text returned
};

}  // namespace rovuqx::transformers
