// The default local chat model: the chat model chosen in the settings when it is installed, else
// an installed copy of the built-in Qwen3-0.6B instruction model, else the installed chat-capable
// model with the fewest bytes, else none ("").
//
// Installed models come from the model scan (weights_registry's discover_models, sorted by
// case-folded name, then path) unless the caller passes its own list. No state: every call
// without a list scans the model folders afresh; any thread may call it.
//
// Errors: discovering without a "model_root" in the settings raises ValueError naming the key;
// errors of the scan pass through. An empty result is not an error; the caller decides.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace rovuqx::dialogue_pick {

// The path of the model to load, or "". `cfg` null or empty: the current settings. `models`
// absent: the installed models are discovered; a given list, even an empty one, is used as is.
std::string default_model(const Json& cfg = nullptr, const std::optional<Json>& models = std::nullopt);

}  // namespace rovuqx::dialogue_pick
