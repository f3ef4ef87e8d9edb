// The model object's Marian interface over this library.
#include "code/engine_models/engine_models.h"
#include "code/marian_runner/marian_runner.h"

namespace rovuqx::marian_runner {

namespace {

// Adapts the library's free functions to the interface through which the model object reaches its
// Marian route. The class has no fields; its methods pass their arguments on, turning references
// into the pointers and option structs that the functions take. marian_translation() hands out one
// shared instance, and job_models() puts it into the options of a new model object unless they
// already carry one.
class Translation final : public engine::MarianTranslation {
 public:
  Loaded load_model(const fs::path& path, const std::string& device, std::int64_t cpu_threads) const override {
    // The namespace qualifier is needed here and in the methods below: an unqualified name would
    // find the member of the same name first, and this call would then recurse.
    LoadedModel loaded = marian_runner::load_model(path, device, cpu_threads);
    return {std::move(loaded.model), std::move(loaded.tokenizer)};
  }
  std::string prepare_protected(const std::string& text, std::vector<std::string>& saved, const Json& glossary,
                                bool freeze_numbers) const override {
    return marian_runner::prepare_protected(text, saved, glossary, freeze_numbers);
  }
  std::int64_t token_limit(const transformers::Tokenizer& tokenizer, const transformers::Seq2SeqLM& model) const override {
    return marian_runner::token_limit(tokenizer, &model);
  }
  std::string generate_piece(const std::string& piece, const transformers::Tokenizer& tokenizer,
                             const transformers::Seq2SeqLM& model, int retry) const override {
    return marian_runner::generate_piece(piece, tokenizer, model, retry);
  }
  std::string translate_markdown(const std::string& text, const transformers::Tokenizer& tokenizer,
                                 const transformers::Seq2SeqLM& model, int retry, std::int64_t limit,
                                 const std::string& reserved_text, const std::map<std::string, std::string>& visible_math,
                                 Json& audit, const ReadyPieces& ready) const override {
    // Calls translate_segment, not the free translate_markdown, because the pieces are to come
    // from the model and not from a callback. The audit pointer refers to the caller's object, so
    // the counters land there.
    return marian_runner::translate_segment(
        text, tokenizer, model, retry,
        {.limit = limit, .reserved_text = reserved_text, .visible_math = visible_math, .audit = &audit}, &ready);
  }
  std::vector<std::string> foresee_pieces(const std::string& text, const transformers::Tokenizer& tokenizer,
                                          std::int64_t limit, const std::string& reserved_text,
                                          const std::map<std::string, std::string>& visible_math) const override {
    // For the forecast to match the later translation, limit, reserved_text and visible_math must
    // be the values given to translate_markdown. No audit is passed, so the dry run leaves the
    // caller's counters alone.
    return marian_runner::foresee_pieces(text, tokenizer,
                                         {.limit = limit, .reserved_text = reserved_text, .visible_math = visible_math});
  }
  std::vector<PieceOutcome> generate_pieces(const std::vector<std::string>& pieces,
                                            const transformers::Tokenizer& tokenizer,
                                            const transformers::Seq2SeqLM& model, int retry) const override {
    return marian_runner::generate_pieces(pieces, tokenizer, model, retry);
  }
  std::string normalize_translation(const std::string& source, const std::string& target,
                                    const Json& glossary) const override {
    return marian_runner::normalize_translation(source, target, glossary);
  }
  std::vector<std::string> repair_parts(const std::string& text, int depth) const override {
    return marian_runner::repair_parts(text, depth);
  }
};

}  // namespace

std::shared_ptr<const engine::MarianTranslation> marian_translation() {
  // One instance can serve all callers because it is const and holds no data.
  static const auto translation = std::make_shared<const Translation>();
  return translation;
}

std::unique_ptr<engine::Models> job_models(const Json& cfg, progress::Status status) {
  // Goes through the overload below, so the Marian default is chosen in one place.
  return job_models(cfg, std::move(status), engine::ModelsOptions{});
}

std::unique_ptr<engine::Models> job_models(const Json& cfg, progress::Status status,
                                           const engine::ModelsOptions& options) {
  // The caller's options are const and may serve for another job, so the default is filled into a
  // copy.
  engine::ModelsOptions own = options;
  // Only an empty pointer is filled; an implementation set by the caller stays in use.
  if (!own.marian) own.marian = marian_translation();
  return std::make_unique<engine::Models>(cfg, std::move(status), std::move(own));
}

}  // namespace rovuqx::marian_runner
