// The run's view of a job's model object.
#include "code/engine_models/engine_models.h"
#include "code/paper_translation/paper_translation.h"

namespace rovuqx::paper_translation {

namespace {

// Passes calls on to a job's Models, which it refers to but does not own.
class ModelsView final : public Model {
 public:
  explicit ModelsView(engine::Models& models) : models_(models) {}
  std::string translate(const std::string& text) override { return models_.translate(text); }
  Json* cfg() override { return &models_.edit_cfg(); }
  // Callers expect a null pointer while there are no events, so a null JSON value is turned into
  // one.
  const Json* math_restore_events() const override {
    return models_.math_restore_events().is_null() ? nullptr : &models_.math_restore_events();
  }
  // Gives the final review pass the job's own object, so it need not make another.
  engine::Models* models() override { return &models_; }
  void prepare(const std::vector<std::string>& texts) override { models_.prepare_translations(texts); }

 private:
  engine::Models& models_;
};

}  // namespace

std::unique_ptr<Model> model_of(engine::Models& models) { return std::make_unique<ModelsView>(models); }

}  // namespace rovuqx::paper_translation
