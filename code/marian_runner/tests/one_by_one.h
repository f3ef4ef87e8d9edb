// The paper translation's view of a job's model object with the first attempts of the next units
// not prepared: each unit's pieces are generated when its own attempt runs.
#pragma once

#include <memory>
#include <string>

#include "code/engine_models/engine_models.h"
#include "code/paper_translation/paper_translation.h"

namespace rovuqx::marian_runner::testing {

class OneByOne final : public paper_translation::Model {
 public:
  explicit OneByOne(engine::Models& models) : view_(paper_translation::model_of(models)) {}
  std::string translate(const std::string& text) override { return view_->translate(text); }
  Json* cfg() override { return view_->cfg(); }
  const Json* math_restore_events() const override { return view_->math_restore_events(); }
  engine::Models* models() override { return view_->models(); }

 private:
  std::unique_ptr<paper_translation::Model> view_;
};

}  // namespace rovuqx::marian_runner::testing
