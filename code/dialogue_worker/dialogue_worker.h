// dialogue_worker: one chat turn about the open paper, from its request file to its final status.
//
// run(path, cache, cancel_path, residency) reads the chat request `path` (UTF-8 JSON object, a
// byte-order mark allowed), answers it, and reports only through `status.json` beside it: the
// status record is rewritten whole at every step, streamed text at most every 0.04 s and token
// counts at most every 0.08 s, and the turn always ends with exactly one terminal record
// ("completed", "cancelled" or "failed"), a request that cannot be read or parsed included.
// Whatever the outcome, the clean-up closes or parks the model, gives the local-inference lock up
// and releases the request's credential snapshot.
//
// Two hosts: the long-lived chat process calls run with its model cache (TurnCache, kept across
// turns), the turn's cancel file `cancel.request` and its idle-model keeper; a worker process for
// one online turn runs the command `dialogue_worker <request.json>`, which calls run(path) alone
// (no cancel file, no cache, nothing parked).
//
// The turn's evidence comes from dialogue_worker_evidence (quoted passages, the paper, further
// documents, attachments read with a recognition model of the turn). The answer is generated with
// the streams attached: an answer cut at its allowance is continued (at most 20 times, each time
// from its last 4000 characters), an online call whose allowance went to thinking is repeated once
// with twice the allowance, and a local call that ran out of GPU memory on automatic placement is
// made once more on a new model object with a smaller prompt, after the old one was released. Its
// citations are rendered against the evidence that was in the prompt.
//
// Public lookup (settings "net_lookup"): in the modes "literature", "reference" and "both" the
// question's query (for a search request, the topic it names) is looked up before any model is
// loaded, when the lookup planner's privacy filter lets it leave the machine, and a definition, a
// listing or nothing found is answered without a model; in the mode "auto" a question that asks
// only for found sources is served the same way, and otherwise the answer model plans the lookup
// over the local evidence. Found sources (W1..) alternate with the local passages (L1..) in the
// evidence. The services are those of RunOptions::lookup; offline nothing is sent, and with the
// external network prohibited only loopback hosts are reached. A focused turn looks nothing up.
//
// A turn that needs the local machine (a local answer model, or attachments) waits for the
// local-inference lock ROOT/work/inference.lock, retrying once a second with a cancel check and
// phase "waiting", then makes the GPU handoff once (warm_models). The lock file is given one byte
// when it is empty and never grows after that.
//
// Threads: run works on the calling thread; one turn at a time per cache. Clocks and sleeps come
// from RunOptions::clock (throttles, lock retries, handoff polls), so tests never wait for real
// seconds.
//
// Errors: run raises only when a terminal record cannot be written, for a failed clean-up (after
// the snapshot is released) and for what is not a standard exception; every other failure of the
// turn ends in the failed record with its Chinese message.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/errors.h"
#include "base/json.h"
#include "base/progress.h"
#include "code/engine_models/engine_models.h"
#include "code/warm_models/warm_models.h"
#include "platform/outside/net_lookup/net_lookup.h"
#include "platform/settings/settings.h"
#include "platform/transformers/bpe_tokenizer.h"

namespace rovuqx::dialogue_worker {

namespace fs = std::filesystem;

// This module's data root: the local-inference lock lies at ROOT/work/inference.lock.
extern settings::RootBinding ROOT;

// A cancel request (the cancel file exists).
ROVUQX_ERROR_KIND(ChatCancelled, Error)

// The local answer model object of a turn, as the chat process's cache and its keeper hold it.
// The object reports through a status slot that each turn which takes it over sets anew, so a
// cached object never calls back into a turn that has ended.
class AnswerModel : public warm_models::ModelHandle {
 public:
  AnswerModel(std::unique_ptr<engine::Models> models, std::shared_ptr<progress::Status> slot)
      : models_(std::move(models)), slot_(std::move(slot)) {}
  engine::Models& models() { return *models_; }
  void set_status(progress::Status status) { *slot_ = std::move(status); }
  void close() override { models_->close(); }
  std::optional<warm_models::Placement> placement() const override;

 private:
  std::unique_ptr<engine::Models> models_;
  std::shared_ptr<progress::Status> slot_;
};

// The chat process's model cache: the keeper's `model` plus the setup it was loaded for and the
// tokenizer that counts the prompts of that setup.
struct TurnCache : warm_models::ModelCache {
  Json identity;  // [resolved model folder, device, cpu threads]; null while empty
  std::shared_ptr<const transformers::BpeTokenizer> tokenizer;
};

// Makes a model object of the turn (answer model, attachment recognition) from a configuration and
// a status callback.
using ModelFactory = std::function<std::unique_ptr<engine::Models>(const Json& cfg, progress::Status status)>;

struct RunOptions {
  clock::Clock* clock = nullptr;  // none: clock::current(); must outlive the call and the model objects it makes
  ModelFactory make_model{};      // none: engine::Models with the turn's clock
  std::function<Json()> hardware{};  // the machine description; none: automatic::hardware()
  warm_models::HandoffOptions handoff{};  // timing of the GPU handoff (owner, check and clock are the turn's)
  net_lookup::Options lookup{};           // where the public lookup's services are
};

// One chat turn; see above. `cache` and `residency` come from the chat process only.
void run(const fs::path& path, TurnCache* cache = nullptr, const std::optional<fs::path>& cancel_path = std::nullopt,
         warm_models::IdleChatModel* residency = nullptr, const RunOptions& options = {});

// The worker command `dialogue_worker <request.json>`: run(path); 0 when run returned, 2 for a
// wrong call.
int command(const std::vector<std::string>& args);

// The worker command `dialogue_service`, the chat process: starts opening the tensor runtime on a
// thread of its own (the page starts the process before its first question), prints
// {"ready":true}, then answers one
// line for each request line on standard input: {"job": <request path>} with {"accepted": <number>}
// (or {"error": <text>} for a request file that is not there), {"release_gpu": true} with
// {"retiring_gpu": <bool>}: true when no turn runs or waits and a turn of this process ran on a
// GPU machine, whose CUDA context only the end of the process frees. Jobs are accepted while
// another runs and run one after another, each through run(path, cache, <job folder>/cancel.request,
// keeper) over the process's one model cache and idle-model keeper; a turn that raises is logged
// on standard error (its status ended as failed when it was left running) and the next one is
// served. When the input ends, the running and waiting turns are cancelled through their cancel
// files, the model is unloaded, and the command returns 0.
int service_command(const std::vector<std::string>& args);

// `existing` followed by `fresh` without their longest overlap of 8 to 2000 characters.
std::string join(const std::string& existing, const std::string& fresh);

// The citation rule of the system prompt for the turn's evidence entries.
std::string citation_instruction(const Json& contexts, bool enabled);

}  // namespace rovuqx::dialogue_worker
