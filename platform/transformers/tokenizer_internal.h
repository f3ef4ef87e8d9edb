// Helpers shared by the tokenizers of this library; not for other modules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace rovuqx::transformers::detail {

// A special-token entry of tokenizer_config.json: a text, or an object with `content`.
std::optional<std::string> token_text(const Json& config, std::string_view key);

// The tokenizer's clean-up of spaces before punctuation and English contractions on decode.
std::string clean_up_tokenization(std::string text);

}  // namespace rovuqx::transformers::detail
