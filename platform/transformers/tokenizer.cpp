/*
 * Turns a growing list of token ids into text for streaming, beside two helpers that read token
 * entries and tidy spaces. Each push decodes the whole list again and returns the bytes beyond
 * those already returned. Ids held back stay in the list, so a later push or finish() delivers
 * their text.
 */
#include "platform/transformers/tokenizer.h"

#include <algorithm>

#include "base/text.h"
#include "platform/transformers/tokenizer_internal.h"

namespace rovuqx::transformers {

namespace detail {

std::optional<std::string> token_text(const Json& config, std::string_view key) {
  if (!config.is_object()) return std::nullopt;
  auto it = config.find(key);
  if (it == config.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_object()) {
    auto content = it->find("content");
    if (content != it->end() && content->is_string()) return content->get<std::string>();
  }
  return std::nullopt;
}

std::string clean_up_tokenization(std::string text) {
  static const std::pair<const char*, const char*> kRules[] = {
      {" .", "."},   {" ?", "?"},     {" !", "!"},     {" ,", ","},     {" ' ", "'"},
      {" n't", "n't"}, {" 'm", "'m"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"},
  };
  // Each rule works on the result of the one before; "is n't ." becomes "is n't." and then
  // "isn't.".
  for (const auto& [from, to] : kRules) text = text::replace_all(text, from, to);
  return text;
}

}  // namespace detail

TextStream::TextStream(const Tokenizer& tokenizer, bool skip_special_tokens)
    : tokenizer_(tokenizer), skip_special_(skip_special_tokens) {}

std::string TextStream::push(TokenId id) {
  ids_.push_back(id);
  return take(false);
}

std::string TextStream::finish() { return read_ < ids_.size() ? take(true) : std::string(); }

std::string TextStream::take(bool final) {
  const std::string text = tokenizer_.decode(ids_, skip_special_);
  // A trailing replacement character means a character whose bytes are still coming; a UTF-8
  // character spans at most four byte tokens, so after that the character really is broken.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  // The count includes the new id: three pending ids still wait, the fourth is released. Returning
  // here leaves both counters unchanged.
  if (!final && ids_.size() - read_ < 4 && std::string_view(text).ends_with(kReplacement)) return {};
  // A decode may come out shorter than what was returned, and substr would throw beyond its end.
  std::string piece = text.size() > emitted_ ? text.substr(emitted_) : std::string();
  read_ = ids_.size();
  emitted_ = std::max(emitted_, text.size());
  return piece;
}

}  // namespace rovuqx::transformers
