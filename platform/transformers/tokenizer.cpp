#include "platform/transformers/tokenizer.h"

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
  for (const auto& [from, to] : kRules) text = text::replace_all(text, from, to);
  return text;
}

}  // namespace detail

TextStream::TextStream(const Tokenizer& tokenizer, bool skip_special_tokens)
    : tokenizer_(tokenizer), skip_special_(skip_special_tokens) {}

std::string TextStream::push(TokenId id) {
  pending_.push_back(id);
  std::string text = tokenizer_.decode(pending_, skip_special_);
  // A trailing replacement character means a character whose bytes are still coming; a UTF-8
  // character spans at most four byte tokens, so after that the character really is broken.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  if (text.size() >= kReplacement.size() && text.compare(text.size() - 3, 3, kReplacement) == 0 &&
      pending_.size() < 4)
    return {};
  pending_.clear();
  return text;
}

std::string TextStream::finish() {
  if (pending_.empty()) return {};
  std::string text = tokenizer_.decode(pending_, skip_special_);
  pending_.clear();
  return text;
}

}  // namespace rovuqx::transformers
