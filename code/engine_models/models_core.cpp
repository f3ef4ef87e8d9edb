// The model object's state: construction, stage switching, stage identities and close().
#include <chrono>

#include "base/errors.h"
#include "code/engine_models/engine_models.h"
#include "code/engine_models/engine_models_internal.h"
#include "code/flow_preferences/flow_preferences.h"
#include "platform/transformers/gpu.h"

namespace rovuqx::engine {

settings::RootBinding ROOT;

namespace detail {

std::int64_t int_setting(const Json& cfg, std::string_view key, std::int64_t fallback) {
  const Json& value = json::get(cfg, key);
  if (value.is_null()) return fallback;
  const std::optional<std::int64_t> number = value.is_number_float() ? std::nullopt : py::to_int(value);
  if (!number) throw ValueError("配置项 " + std::string(key) + " 必须是整数：" + py::str(value));
  return *number;
}

}  // namespace detail

Models::Models(Json cfg, progress::Status status, ModelsOptions options)
    : cfg_(std::move(cfg)), status_(std::move(status)), options_(std::move(options)) {
  if (!options_.marian) options_.marian = detail::unavailable_marian();
  if (!options_.services) options_.services = prompted_rendition::default_services();
  generate_ = [this](const Json& messages, const GenerateOptions& generate_options) {
    return default_generate(messages, generate_options);
  };
}

Models::~Models() = default;

clock::Clock& Models::clock() const { return options_.clock ? *options_.clock : clock::current(); }

void Models::report(const std::string& phase, const std::string& message) {
  if (status_) status_(phase, message, Json::object());
}

std::string Models::stage_identity(std::string_view stage) const {
  return flow_preferences::stage_identity(cfg_, stage);
}

StageScope Models::using_stage(std::string_view stage) { return StageScope(*this, stage); }

StageScope::StageScope(Models& models, std::string_view stage) : models_(models) {
  // A stage without a route works on the configuration in place; one with a route gets a new
  // configuration, and the one in effect is put back on exit. stage_config() raises before
  // anything changed.
  if (py::truthy(detail::stage_route(models.cfg_, stage))) {
    Json effective = flow_preferences::stage_config(models.cfg_, stage);
    saved_cfg_ = std::exchange(models.cfg_, std::move(effective));
  }
  saved_stage_ = std::exchange(models.active_stage_, std::string(stage));
}

StageScope::~StageScope() {
  if (saved_cfg_) models_.cfg_ = std::move(*saved_cfg_);
  models_.active_stage_ = std::move(saved_stage_);
}

void Models::close() {
  // Dropping the last handles frees the weights at once; a model that lived on CUDA also leaves
  // blocks in the allocator's cache, which go back to the device so that the next model (or
  // another process) finds the memory free. CUDA is not touched for a model that never used it.
  const bool on_cuda = std::visit(
      [](const auto& loaded) {
        if constexpr (std::is_same_v<std::decay_t<decltype(loaded)>, std::monostate>) {
          return false;
        } else {
          return loaded.device() == transformers::Device::Cuda;
        }
      },
      model_);
  model_ = std::monostate{};
  processor_.reset();
  vision_processor_.reset();
  loaded_kind_.reset();
  loaded_identity_ = nullptr;
  ready_pieces_.clear();
  document_family_.clear();
  if (on_cuda) {
    try {
      transformers::gpu::empty_cache();
    } catch (const Error&) {
      // Nothing more to give back; the model itself is already gone.
    }
  }
}

}  // namespace rovuqx::engine
