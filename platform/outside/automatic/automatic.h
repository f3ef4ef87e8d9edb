// The automatic route policy: what a task runs when its model steps are left on automatic.
//
// policy(data) returns the route plan for one task request, a new map with exactly the keys
// "recognizer", "device", "provider", "text_model" and "online_model", in this order. Each comes
// from the request when it names a usable value, else from the live settings, else a default:
//   recognizer    non-empty text; default "auto"
//   device        "auto", "cpu" or "cuda" (settings only; the request cannot choose hardware);
//                 default "auto"
//   provider      "local" or "online"; default "local"
//   text_model    non-empty text (a local model folder); default null
//   online_model  non-empty text (an online model id); default null
// `data` may be null or an object; any other value raises ValueError. Settings read errors pass
// through. Thread-safe.
//
// hardware() describes the machine local models run on: {"device", "cuda", "vram_gb"}. `device` is
// the device setting ("auto", "cpu" or "cuda"; default "auto"), or "cpu" when no CUDA device is
// usable; `cuda` says whether one is; `vram_gb` is its memory in GiB (0 without CUDA or when the
// query fails).
#pragma once

#include "base/json.h"

namespace rovuqx::automatic {

Json policy(const Json& data = Json::object());

Json hardware();

}  // namespace rovuqx::automatic
