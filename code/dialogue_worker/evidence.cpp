// The evidence of a turn through the evidence library: the quoted passages and the scope, the
// local evidence with the attachments read on this machine, and the history for the model. The
// public lookup that adds to it is in lookup.cpp.
#include "code/dialogue_worker/dialogue_worker_internal.h"
#include "code/dialogue_worker_evidence/dialogue_worker_evidence.h"
#include "platform/outside/attachments/attachments.h"

namespace rovuqx::dialogue_worker::detail {

namespace {

// The turn's attachment model object as the attachments module's recogniser.
class ModelRecognizer : public attachments::Recognizer {
 public:
  explicit ModelRecognizer(engine::Models& models) : models_(models) {}
  std::string recognize(const std::filesystem::path& image) override { return models_.recognize(image); }

 private:
  engine::Models& models_;
};

}  // namespace

void Turn::evidence_scope() {
  selected = quoted_contexts(job);
  scope = "context";
  if (!selected.empty()) {
    const Json& question = json::get(job, "question");
    if (!question.is_string()) throw ValueError(json::has(job, "question") ? "问答请求的 question 必须是文本" : "'question'");
    scope = selection_scope(question.get<std::string>());
  }
  focused = dialogue_worker::focused(job, selected, scope);
}

void Turn::gather_evidence() {
  EvidenceHooks hooks;
  hooks.update = [this](const std::string& phase, const std::string& message, const Json& extra) {
    update(phase, message, extra);
  };
  hooks.read_attachment = [this](const Json& id) {
    if (!ocr_model) {
      ocr_model = make_model(cfg, [this](const std::string& phase, const std::string& message, const Json& extra) {
        update(phase, message, extra);
      });
    }
    ModelRecognizer recognizer(*ocr_model);
    std::function<void()> before_ocr;
    if (model) before_ocr = [this] { release_answer_model(); };
    return attachments::read(json::text_or_empty(id), &recognizer, before_ocr);
  };
  contexts = dialogue_worker::contexts(job, selected, focused, effective, hooks);
  // The quoted passages lead the evidence; the question quotes them under the labels they got there.
  std::size_t quoted = 0;
  for (const Json& entry : contexts) {
    if (quoted < selected.size() && json::get(entry, "selected") == true) selected[quoted++]["label"] = entry["label"];
  }
  if (ocr_model) {
    ocr_model->close();
    ocr_model.reset();
  }
}

void Turn::model_history() { history = history_messages(job, focused); }

}  // namespace rovuqx::dialogue_worker::detail
