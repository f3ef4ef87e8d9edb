// The answer model of a turn: the network rule, the local-inference lock and the GPU handoff, the
// model choice, the machine, the context limits, the tokenizer and the model cache.
#include <chrono>

#include "base/files.h"
#include "base/py.h"
#include "code/dialogue_pick/dialogue_pick.h"
#include "code/dialogue_worker/dialogue_worker_internal.h"
#include "code/remote_models/remote_models.h"
#include "code/token_budget/token_budget.h"
#include "platform/outside/automatic/automatic.h"

namespace rovuqx::dialogue_worker {

// Prepares the model side of a turn and lets go of it again. The steps pass their results through
// shared members: choose_model settles cfg and, for a local turn, job["model"]; describe_machine
// fills machine; read_limits turns these into token budgets; prepare_tokenizer looks for a
// matching cache entry; prepare_model adopts the model found there or makes a new one. Each step
// reads what earlier ones wrote, so that order matters; read_limits also drops the tokenizer and
// so has to come before prepare_tokenizer.
std::optional<warm_models::Placement> AnswerModel::placement() const {
  if (const auto* causal = std::get_if<transformers::CausalLM>(&models_->model())) {
    return warm_models::Placement{causal->device() == transformers::Device::Cuda ? "cuda" : "cpu"};
  }
  return std::nullopt;
}

namespace detail {

// A worker process that answers with a local model reaches no network host. The model-planned
// lookup of the automatic mode is the user's own request and runs first; the prohibition follows it.
void Turn::network_rule() {
  if (cache || online()) return;
  if (mode == "auto") {
    network_deferred = true;
  } else {
    settings::prohibit_external_network();
  }
}

void Turn::take_lock() {
  lock_path = warm_models::inference_lock_path(ROOT());
  lock = warm_models::wait_for_inference_lock(
      lock_path, {.poll = std::chrono::seconds(1),
                  .check = [this] { check_cancel(); },
                  .status = [this](const std::string& phase, const std::string& message,
                                   const Json& extra) { update(phase, message, extra); },
                  .message = kWaiting,
                  .clock = clock});
  // The caller's handoff timing is kept; owner, check and clock are replaced by the turn's own.
  warm_models::HandoffOptions handoff = options.handoff;
  handoff.owner = residency;
  handoff.check = [this] { check_cancel(); };
  handoff.clock = clock;
  warm_models::handoff(lock_path, handoff);
  // Set only once the handoff has returned: if it throws, lock is already held while owns_local is
  // still false.
  owns_local = true;
}

void Turn::choose_model() {
  cfg = settings::config();
  const std::string named = json::text_or_empty(job, "model");
  // A model named in the request wins, online too. Without one, a local turn takes the default
  // pick and an online turn keeps the configured name, or an empty string.
  if (!named.empty()) {
    cfg["text_model"] = named;
  } else if (!online()) {
    cfg["text_model"] = dialogue_pick::default_model(cfg);
  } else {
    cfg["text_model"] = json::text_or_empty(cfg, "text_model");
  }
  cfg["provider"] = "local";
  if (!online()) {
    if (json::text_or_empty(cfg, "text_model").empty()) throw ValueError(kNoLocalModel);
    // Written back because read_limits and prepare_tokenizer take the model folder from the
    // request, not from cfg.
    job["model"] = cfg["text_model"];
  }
}

void Turn::describe_machine() {
  // When nothing local is needed, machine keeps its initial device "cpu".
  if (needs_local) machine = options.hardware ? options.hardware() : automatic::hardware();
  cfg["device"] = json::get(machine, "device");
  if (!online()) cfg["chat_inference"] = true;
}

void Turn::read_limits() {
  if (online()) {
    provider_profile = remote_models::profile(
        {.public_view = true, .snapshot = json::get(job, "api_snapshot"), .profile_id = json::get(job, "profile_id")});
    std::string model_id = json::text_or_empty(job, "online_model");
    // The model named in the request goes before the one in the provider profile.
    if (model_id.empty()) model_id = json::text_or_empty(provider_profile, "model");
    limits = token_budget::online_limits(provider_profile, model_id);
  } else {
    limits = token_budget::local_limits(files::path_from_utf8(json::text_or_empty(job, "model")), json::text_or_empty(machine, "device"));
  }
  const token_budget::Budgets budgets = token_budget::budgets(limits, json::get(settings, "context_limit"));
  requested = budgets.requested;
  effective = budgets.effective;
  tokenizer.reset();
}

void Turn::prepare_tokenizer() {
  const fs::path folder = files::path_from_utf8(json::text_or_empty(job, "model"));
  const std::int64_t threads = py::to_int(json::get(cfg, "cpu_threads", 8)).value_or(8);
  // The folder is resolved so that two spellings of one path compare equal. A changed device or
  // thread count also makes a different identity.
  identity = Json::array({files::utf8(files::resolve(folder)), json::get(machine, "device"), threads});
  if (cache && cache->identity == identity) {
    model = std::dynamic_pointer_cast<AnswerModel>(cache->model);
    tokenizer = cache->tokenizer;
    // A matching entry can hold a tokenizer but no model, as after release_answer_model; then
    // reused stays false and prepare_model makes a new model.
    reused = model != nullptr;
    return;
  }
  if (cache) {
    if (cache->model) cache->model->close();
    cache->model.reset();
    // Emptied before the new tokenizer loads: if that load throws, no later turn can match a
    // half-filled entry.
    cache->identity = nullptr;
    cache->tokenizer.reset();
  }
  tokenizer = std::make_shared<const transformers::BpeTokenizer>(transformers::BpeTokenizer::load(folder));
  if (cache) {
    cache->identity = identity;
    cache->tokenizer = tokenizer;
  }
}

std::unique_ptr<engine::Models> Turn::make_model(const Json& model_cfg, progress::Status status) {
  if (options.make_model) return options.make_model(model_cfg, std::move(status));
  return std::make_unique<engine::Models>(model_cfg, std::move(status), engine::ModelsOptions{.clock = clock});
}

void Turn::new_answer_model() {
  // The model's callback holds this slot rather than the turn, so set_status can point a cached
  // model at a later turn.
  auto slot = std::make_shared<progress::Status>(
      [this](const std::string& phase, const std::string& message, const Json& extra) {
        answer_status(phase, message, extra);
      });
  model = std::make_shared<AnswerModel>(
      make_model(cfg, [slot](const std::string& phase, const std::string& message, const Json& extra) {
        if (*slot) (*slot)(phase, message, extra);
      }),
      slot);
  if (cache) cache->model = model;
}

void Turn::prepare_model() {
  if (!model) {
    new_answer_model();
    return;
  }
  model->models().edit_cfg() = cfg;
  model->set_status([this](const std::string& phase, const std::string& message, const Json& extra) {
    answer_status(phase, message, extra);
  });
}

void Turn::release_answer_model() {
  if (!model) return;
  // The cache lets go before close, so a close that throws leaves no closed model for the next
  // turn. Identity and tokenizer stay and can still match.
  if (persistent) cache->model.reset();
  try {
    model->close();
  } catch (const RuntimeError& error) {
    // Running out of memory while letting go of it changes nothing: the model is gone either way.
    if (!cuda_out_of_memory(error)) throw;
  }
  model.reset();
  reused = false;
}

}  // namespace detail
}  // namespace rovuqx::dialogue_worker
