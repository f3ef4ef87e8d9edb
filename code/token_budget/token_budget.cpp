/*
 * Turns untrusted limit data into records with a fixed set of keys, and a record plus an optional
 * request into a budget pair. token_limit is the gate for outside numbers; first_limit applies it
 * to alternative field names in order of preference. online_limits prefers stored metadata and
 * then consults a small table keyed by host and model, while local_limits reads the folder's JSON
 * files. Both fill default_limit with a number whatever is missing, which budgets relies on when
 * no valid request is given.
 */
#include "code/token_budget/token_budget.h"

#include <unicode/uchar.h>

#include <array>
#include <limits>

#include "base/url.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/py.h"
#include "base/text.h"

namespace rovuqx::token_budget {

namespace {

constexpr std::int64_t kMaxTokenLimit = 2147483647;
constexpr std::int64_t kDeepSeekWindow = 1048576;
// Written in lower case because url_hostname lowers the host before the exact comparison.
constexpr std::string_view kDeepSeekHost = "api.deepseek.com";
constexpr std::array<std::string_view, 3> kDeepSeekModels = {"deepseek-flash", "deepseek-v4-flash",
                                                             "deepseek-v4-pro"};

const char* const kFromModelList = "模型列表";
const char* const kFromDeepSeek = "DeepSeek 官方规格";
const char* const kUnpublished = "服务商未公布上限";
const char* const kFromLocalConfig = "本地模型配置";
const char* const kLocalUnpublished = "本地配置未公布上限";

// An unknown limit becomes an explicit null, so the keys of a record are present whether or not a
// value is known.
Json limit_json(const std::optional<std::int64_t>& limit) { return limit ? Json(*limit) : Json(nullptr); }

// The first field of `item` that token_limit accepts.
std::optional<std::int64_t> first_limit(const Json& item, std::initializer_list<std::string_view> fields) {
  // The order of the names is their priority. A field that is present but invalid is passed over
  // like a missing one.
  for (std::string_view field : fields) {
    if (auto limit = token_limit(json::get(item, field))) return limit;
  }
  return std::nullopt;
}

// A JSON object file of the model folder; anything unreadable or not an object gives {}.
Json read_object(const std::filesystem::path& folder, const char* filename) {
  try {
    Json value = files::read_json(folder / filename, json::Bom::Optional);
    if (value.is_object()) return value;
  } catch (const Error&) {
  } catch (const std::filesystem::filesystem_error&) {
  }
  return Json::object();
}

// Reads a number from a finished record, where null and 0 both mean no limit. Unlike token_limit
// it refuses strings and has no 2147483647 ceiling, and it lets negative integers through.
std::optional<std::int64_t> nonzero_integer(const Json& value) {
  // The unsigned test must come first: is_number_integer is also true for unsigned values, and
  // reading one above the signed maximum as int64 would change it.
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v == 0 || v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v == 0) return std::nullopt;
    return v;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> token_limit(const Json& value) {
  if (value.is_boolean()) return std::nullopt;
  if (value.is_string()) {
    // Digits outside ASCII take several bytes in UTF-8, so the check has to run on code points.
    const std::u32string digits = text::to_u32(value.get_ref<const std::string&>());
    if (digits.empty()) return std::nullopt;
    std::int64_t number = 0;
    for (char32_t c : digits) {
      // Only the decimal digit category passes, which shuts out signs, spaces, separators and
      // characters such as a superscript two.
      if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
      // Past the limit the value is rejected anyway; stop before it could overflow.
      if (number <= kMaxTokenLimit) number = number * 10 + u_charDigitValue(static_cast<UChar32>(c));
    }
    // The range is tested on the value, not the length: "0004096" gives 4096, while "000" gives 0
    // and is refused.
    if (number < 1 || number > kMaxTokenLimit) return std::nullopt;
    return number;
  }
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v >= 1 && v <= static_cast<std::uint64_t>(kMaxTokenLimit)) return static_cast<std::int64_t>(v);
    return std::nullopt;
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 1 && v <= kMaxTokenLimit) return v;
  }
  return std::nullopt;
}

Json model_metadata(const Json& item) {
  Json out = Json::object();
  // A key is added only for a valid value, so an unknown limit is absent here, whereas the context
  // limits records hold null.
  if (auto window = first_limit(item, {"context_window", "context_length", "max_context_length", "max_model_len"})) {
    out["window"] = *window;
  }
  if (auto input = first_limit(item, {"max_input_tokens", "max_input_length"})) out["input"] = *input;
  if (auto output = first_limit(item, {"max_output_tokens", "max_completion_tokens"})) out["output"] = *output;
  return out;
}

Json online_limits(const Json& profile, const std::string& model) {
  const Json& metadata = json::get(profile, "model_metadata");
  const Json& record = json::get(metadata, model);

  std::optional<std::int64_t> window = token_limit(json::get(record, "window"));
  // Stays in force when there is no window but a stored input limit; the table branch below is the
  // only place that changes it.
  const char* source = kFromModelList;
  if (!window) {
    const Json& base_url = json::get(profile, "base_url");
    // A base_url that is missing or not a string is treated as an empty URL, which has no host and
    // so cannot match the table.
    const std::string url = base_url.is_string() ? base_url.get<std::string>() : std::string();
    if (detail::url_hostname(url) == kDeepSeekHost) {
      for (std::string_view id : kDeepSeekModels) {
        if (model == id) {
          window = kDeepSeekWindow;
          source = kFromDeepSeek;
          break;
        }
      }
    }
  }
  const std::optional<std::int64_t> input = token_limit(json::get(record, "input"));
  const std::optional<std::int64_t> output = token_limit(json::get(record, "output"));

  Json out = Json::object();
  out["model_limit"] = limit_json(window);
  out["input_limit"] = limit_json(input);
  out["output_limit"] = limit_json(output);
  // The window wins even over a smaller input limit: 1048576 with an input of 1000 gives a default
  // of 1048576.
  out["default_limit"] = window ? *window : input ? *input : UNKNOWN_CONTEXT_LIMIT;
  out["runtime_limit"] = nullptr;
  // The output limit is left out of this test because it does not contribute to default_limit.
  out["source"] = (window || input) ? source : kUnpublished;
  return out;
}

Json local_limits(const std::filesystem::path& model, std::string_view device) {
  Json config = read_object(model, "config.json");
  // A nested text or language-model section replaces the top level entirely.
  if (const Json& text = json::get(config, "text_config"); py::truthy(text)) {
    // `text` refers into `config`, so it must not be used once this assignment has replaced the
    // contents.
    config = text;
  } else if (const Json& llm = json::get(config, "llm_config"); py::truthy(llm)) {
    config = llm;
  }
  std::optional<std::int64_t> limit;
  // A truthy section can be a string or an array; it has still replaced the top level, and the
  // search then moves on to the tokenizer file.
  if (config.is_object()) {
    limit = first_limit(config, {"max_position_embeddings", "n_positions", "n_ctx", "seq_length", "max_seq_len"});
  }
  // The tokenizer file is read only when the configuration gave nothing. The object returned by
  // read_object is a temporary that lives until the end of this statement, long enough for
  // token_limit to take its value.
  if (!limit) limit = token_limit(json::get(read_object(model, "tokenizer_config.json"), "model_max_length"));
  const std::int64_t runtime = device == "auto" ? 8192 : 4096;

  Json out = Json::object();
  out["model_limit"] = limit_json(limit);
  out["runtime_limit"] = runtime;
  out["default_limit"] = limit ? *limit : UNKNOWN_CONTEXT_LIMIT;
  out["input_limit"] = nullptr;
  out["output_limit"] = nullptr;
  out["source"] = limit ? kFromLocalConfig : kLocalUnpublished;
  return out;
}

Budgets budgets(const Json& limits, const Json& manual) {
  std::optional<std::int64_t> requested = token_limit(manual);
  if (!requested) {
    const Json& fallback = json::get(limits, "default_limit");
    requested = nonzero_integer(fallback);
    if (!requested && !fallback.is_number_integer()) {
      throw ValueError("上下文限制记录缺少有效的 default_limit");
    }
    // Reached when the default is an integer that nonzero_integer turned down, such as 0; it is
    // then used as it stands instead of raising an error.
    if (!requested) requested = fallback.get<std::int64_t>();
  }
  std::int64_t effective = *requested;
  for (const char* key : {"model_limit", "runtime_limit"}) {
    // Caps can only lower the budget, so their order does not matter. With a request of 40960, a
    // model limit of 40960 changes nothing and a runtime limit of 8192 brings it down to 8192.
    if (auto cap = nonzero_integer(json::get(limits, key)); cap && *cap < effective) effective = *cap;
  }
  return {*requested, effective};
}

namespace detail {

std::string url_hostname(std::string_view url) {
  try {
    // The ValueError of a URL that cannot be split ends here, so online_limits sees an empty host
    // and simply skips the table.
    return url::urlsplit(url).hostname;
  } catch (const ValueError&) {
    return {};
  }
}

}  // namespace detail

}  // namespace rovuqx::token_budget
