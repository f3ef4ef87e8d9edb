// Loading a Marian folder, the token measures and the module constants.
#include <algorithm>
#include <cmath>

#include "base/errors.h"
#include "code/marian_runner/marian_runner.h"
#include "platform/worker_gate/worker_gate.h"

namespace rovuqx::marian_runner {

namespace tf = transformers;

// Built on the first call and shared from then on. normalize_translation pairs a name with its
// numeral, so "March 2021" in the source leads to 2021年三月.
const std::vector<Month>& MONTHS() {
  static const std::vector<Month> months = {
      {"January", 1, "一"}, {"February", 2, "二"}, {"March", 3, "三"},     {"April", 4, "四"},
      {"May", 5, "五"},     {"June", 6, "六"},     {"July", 7, "七"},      {"August", 8, "八"},
      {"September", 9, "九"}, {"October", 10, "十"}, {"November", 11, "十一"}, {"December", 12, "十二"},
  };
  return months;
}

namespace {

// Makes the shipped SentencePiece runtime findable, then loads it.
void load_tokenizer_runtime() {
  if (!tf::spm::available()) {
    // The error_code overload keeps a missing or unreadable folder from throwing; ensure_loaded()
    // below then decides.
    std::error_code ec;
    const fs::path extra = worker_gate::runtime_dir() / "translation-extra";
    if (fs::is_directory(extra, ec)) {
      tf::spm::add_search_dir(extra);
      tf::spm::clear_availability();
    }
  }
  try {
    tf::spm::ensure_loaded();
  } catch (const Error& failure) {
    // Thrown as itself: with_cause() gives back the base class, which a throw would copy alone.
    RuntimeError missing("OPUS-MT 需要 SentencePiece 分词运行库，请安装完整翻译组件");
    missing.with_cause(failure.what());
    throw missing;
  }
  tf::spm::clear_availability();
}

// The report goes into the message as text and into the error as structured details.
[[noreturn]] void refuse_weights(const Json& report) {
  throw ValueError("OPUS-MT 安全权重与模型结构不一致，已拒绝使用：" + report.dump(), 0, report);
}

}  // namespace

// The folder check and the tokenizer runtime come before the weights, so a folder that is not
// ready is refused before the costly load.
LoadedModel load_model(const fs::path& path, const std::string& device, std::int64_t cpu_threads) {
  const Json info = model_info(path);
  if (!info.value("ready", false)) throw ValueError(info.value("reason", std::string("Marian 模型目录未就绪")));
  load_tokenizer_runtime();
  tf::set_num_threads(static_cast<int>(cpu_threads));
  // Any device other than "cpu" asks for CUDA. Without CUDA the load falls back to the CPU with
  // Float32 and raises no error.
  const bool gpu = device != "cpu" && tf::cuda_available();  // the CUDA branch is untested here
  auto tokenizer = std::make_shared<const tf::MarianTokenizer>(tf::MarianTokenizer::load(path));
  tf::LoadOptions options;
  options.device = gpu ? tf::Device::Cuda : tf::Device::Cpu;
  options.precision = gpu ? tf::Precision::Float16 : tf::Precision::Float32;
  // Optional because the model is built inside the try block but used after it.
  std::optional<tf::Seq2SeqLM> model;
  try {
    model.emplace(tf::Seq2SeqLM::load(path, options));
  } catch (const ValueError& failure) {
    // The runtime reports misfitting weights with the loading report as its details.
    if (failure.details().is_object() && failure.details().contains("missing_keys")) refuse_weights(failure.details());
    throw;
  }
  // A load that did not throw can still leave a non-empty report, which is refused the same way.
  if (!model->loading_report().empty()) refuse_weights(model->loading_report().to_json());
  detail::output_maximum(*model);  // a configuration without room for output is refused now
  return {std::move(*model), std::move(tokenizer)};
}

// The limit starts at 512 and can only fall. Values that are not finite, below 16 or from 100000
// up are ignored. Eight tokens are then held back, with 16 as the floor: 512 gives 504, while 20
// gives 12 and so 16.
std::int64_t token_limit(const tf::Tokenizer& tokenizer, const tf::Seq2SeqLM* model) {
  std::int64_t limit = 512;
  const auto consider = [&limit](std::optional<double> value) {
    if (value && std::isfinite(*value) && *value >= 16 && *value < 100000)
      limit = std::min(limit, static_cast<std::int64_t>(*value));
  };
  consider(tokenizer.model_max_length().value_or(512));
  consider(model ? static_cast<double>(model->max_position_embeddings()) : 512.0);
  return std::max<std::int64_t>(limit - 8, 16);
}

std::int64_t token_count(std::string_view text, const tf::Tokenizer& tokenizer) {
  return static_cast<std::int64_t>(tokenizer.encode(text, true).size());
}

namespace detail {

// 512 positions give 510, and so do 1024; 2 positions give 0 and are refused.
std::int64_t output_maximum(const tf::Seq2SeqLM& model) {
  const std::int64_t positions = model.max_position_embeddings();
  const std::int64_t maximum = std::min<std::int64_t>(510, positions - 2);
  if (maximum < 1)
    throw ValueError("OPUS-MT 模型配置 config.json 的 max_position_embeddings（" + std::to_string(positions) +
                     "）过小，没有生成译文的余地，已拒绝使用");
  return maximum;
}

}  // namespace detail

}  // namespace rovuqx::marian_runner
