/*
 * Settles each route value by going through an ordered list of JSON sources and taking the first
 * usable string. policy() puts the request ahead of the settings, except for the device, where the
 * request is not consulted. hardware() reads the device setting by the same rule, then corrects it
 * by what the CUDA runtime reports.
 */
#include "platform/outside/automatic/automatic.h"

#include <initializer_list>
#include <string>

#include "base/errors.h"
#include "platform/settings/settings.h"
#include "platform/transformers/gpu.h"

namespace rovuqx::automatic {

namespace {

// The first usable value of `key` among the sources, else `fallback`.
Json pick(std::initializer_list<const Json*> sources, const char* key, const Json& fallback,
          std::initializer_list<const char*> allowed = {}) {
  for (const Json* source : sources) {
    auto found = source->find(key);
    if (found == source->end() || !found->is_string()) continue;
    const std::string value = found->get<std::string>();
    if (value.empty()) continue;
    // An empty list of choices admits any non-empty text. With a list, a value outside it does not
    // end the search; the next source is tried.
    if (allowed.size() == 0) return value;
    for (const char* choice : allowed) {
      if (value == choice) return value;
    }
  }
  return fallback;
}

}  // namespace

Json policy(const Json& data) {
  if (!data.is_null() && !data.is_object()) throw ValueError("任务请求格式无效：应为 JSON 对象");
  const Json request = data.is_object() ? data : Json::object();
  // Read once, so all keys of a plan come from the same settings.
  const Json config = settings::config();
  return {
      {"recognizer", pick({&request, &config}, "recognizer", "auto")},
      {"device", pick({&config}, "device", "auto", {"auto", "cpu", "cuda"})},
      {"provider", pick({&request, &config}, "provider", "local", {"local", "online"})},
      {"text_model", pick({&request, &config}, "text_model", nullptr)},
      {"online_model", pick({&request, &config}, "online_model", nullptr)},
  };
}

Json hardware() {
  const Json config = settings::config();
  std::string device = pick({&config}, "device", "auto", {"auto", "cpu", "cuda"}).get<std::string>();
  // "cpu" short-circuits, so CUDA is not probed at all; "auto" and "cuda" both depend on the
  // probe.
  const bool cuda = device != "cpu" && transformers::gpu::cuda_available();
  double vram_gb = 0;
  if (cuda) {
    try {
      vram_gb = static_cast<double>(transformers::gpu::memory().total) / (1024.0 * 1024.0 * 1024.0);
    } catch (const Error&) {
      // A failed query loses only the size: cuda stays true, so a size of 0 does not mean there is
      // no CUDA device.
      vram_gb = 0;
    }
  } else {
    device = "cpu";
  }
  return {{"device", device}, {"cuda", cuda}, {"vram_gb", vram_gb}};
}

}  // namespace rovuqx::automatic
