// The evidence and the public lookup of a turn, as far as they stand: no quoted passages, no
// retrieval and no lookup yet, so every turn has the scope "context" and answers from its history.
#include "code/dialogue_worker/dialogue_worker_internal.h"
#include "platform/outside/paper_text/paper_text.h"

namespace rovuqx::dialogue_worker::detail {

void Turn::evidence_scope() {
  selected = Json::array();
  scope = "context";
  focused = false;
}

bool Turn::early_lookup() { return false; }

void Turn::gather_evidence() { contexts = Json::array(); }

void Turn::planned_lookup() {}

void Turn::model_history() {
  history = Json::array();
  if (focused) return;
  const Json& items = json::get(job, "history");
  if (!items.is_array()) return;
  for (const Json& item : items) {
    const Json& role = json::get(item, "role");
    if (role != "user" && role != "assistant") continue;
    history.push_back({{"role", role}, {"content", paper_text::for_context(json::string_or_empty(item, "content"))}});
  }
}

}  // namespace rovuqx::dialogue_worker::detail
