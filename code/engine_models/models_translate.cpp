// Segment translation: the stage choice, the heading table, the route order of the checked
// translation, and the small local model's keep-marker path with its checks and fallbacks.
#include <algorithm>

#include "base/files.h"
#include "base/py.h"
#include "base/errors.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/engine_models/engine_models.h"
#include "code/engine_models/engine_models_internal.h"
#include "code/engine_text/engine_text.h"
#include "code/marian_runner_folders/marian_runner_folders.h"

namespace rovuqx::engine {

namespace {

// Python's json.dumps(value, ensure_ascii=False): ", " and ": " between items, non-ASCII kept.
json::DumpOptions unescaped() {
  json::DumpOptions options;
  options.ensure_ascii = false;
  return options;
}

// Used by translate_small when the model is not the 0.6b one, which gets a one-line instruction
// instead. The rules on digits and placeholders matter afterwards: the digits are compared with
// the source, and restore works on the markers.
constexpr const char* kSystemPrompt =
    "你是学术论文翻译。将输入英文完整翻译为简体中文，逐句翻译，不概括、不解释、不添加原文没有的信息。普通英文单词必须译"
    "成中文；"
    "仅作者姓名、专有名词及必要缩写可保留英文。严格保持 Markdown 结构、表格列数、阿拉伯数字、引用编号和所有 "
    "ROVUKEEP000000END "
    "形式的占位符，每个占位符必须原样保留且仅出现一次；可以按中文语序调整公式位置，但不得改变数学内容与指代关系。保留图"
    "表和段落顺序。"
    "只输出译文，不输出思考过程或代码围栏。术语：distributionally robust=分布鲁棒；supply "
    "chain=供应链；newsvendor=报童；"
    "if and only if=当且仅当；positive "
    "semidefinite=半正定；column=列；row=行；Theorem=定理；Proposition=命题；Corollary=推论；"
    "Lemma=引理；Appendix=附录。";

const rx::Regex& any_marker() {
  // Accepts any number of digits, while the patterns in translate_small take exactly six. A source
  // containing ROVUKEEP7END is therefore also set apart by translate.
  static const rx::Regex pattern(R"(ROVUKEEP\d+END)");
  return pattern;
}

bool has_latin_run(std::string_view text) {
  // Three Latin letters in a row count as prose worth translating: "the" does, "x = 2" does not.
  // Pieces without such a run are passed through with no model call.
  static const rx::Regex run("[A-Za-z]{3}");
  return run.search(text).has_value();
}

std::string without_markers(std::string_view text) { return any_marker().sub(text, ""); }

// The model object as prompted_rendition sees it.
class InstructionView final : public prompted_rendition::Model {
 public:
  // Holds a reference only, so the view must not outlive the Models object. translate_checked
  // creates it on the stack for a single call.
  explicit InstructionView(Models& models) : models_(models) {}
  const Json& cfg() const override { return models_.cfg(); }
  void status(const std::string& phase, const std::string& message) override {
    if (models_.status()) models_.status()(phase, message, Json::object());
  }
  std::string generate(const Json& messages) override { return models_.generate(messages, {}).text; }
  const prompted_rendition::TranslationServices& services() const override { return *models_.options().services; }

 private:
  Models& models_;
};

// The leading and trailing white space of a piece around `inner`.
std::string keep_spacing(const std::string& piece, const std::string& inner) {
  // The lengths after stripping show where the white space begins and ends: two spaces, "the cost"
  // and a newline give two spaces, `inner` and a newline. The piece must hold more than white
  // space, or that space would come out twice; callers ensure this by testing has_latin_run first.
  const std::string left = text::lstrip(piece);
  const std::string right = text::rstrip(piece);
  return piece.substr(0, piece.size() - left.size()) + inner + piece.substr(right.size());
}

}  // namespace

// Keys must be lower case, because translate_heading lower-cases a title before the lookup.
const std::vector<std::pair<std::string, std::string>>& HEADINGS() {
  static const std::vector<std::pair<std::string, std::string>> table = {
      {"abstract", "摘要"},
      {"introduction", "引言"},
      {"literature review", "文献综述"},
      {"related work", "相关研究"},
      {"model", "模型"},
      {"the model", "模型"},
      {"proofs", "证明"},
      {"conclusion", "结论"},
      {"conclusions", "结论"},
      {"references", "参考文献"},
      {"acknowledgments", "致谢"},
      {"acknowledgements", "致谢"},
      {"numerical experiments", "数值实验"},
      {"numerical results", "数值结果"},
      {"on numerical precision", "关于数值精度"},
      {"security", "安全"},
      {"surface", "外观"},
      {"phone call", "通话"},
      {"screen and camera", "屏幕与相机"},
      {"other device", "其他设备"},
      {"contact", "联系方式"},
      {"contents", "目录"},
      {"methodology", "方法"},
      {"data collection", "数据收集"},
      {"parameters", "参数"},
      {"complexity analysis", "复杂度分析"},
  };
  return table;
}

namespace {
const std::string* heading_chinese(std::string_view key) {
  // The pointer leads into the static table, so it stays valid after the return.
  for (const auto& [english, chinese] : HEADINGS())
    if (english == key) return &chinese;
  return nullptr;
}
}  // namespace

// Compares the title as given: "introduction" is found, "Introduction" is not.
bool is_heading_key(std::string_view title) { return heading_chinese(title) != nullptr; }

// Translates a single-line heading whose title is in the table and returns nullopt for anything
// else. "## 2.1 Model" splits into marks, number and title and gives "## 2.1 模型"; in "3.
// Conclusion" the dot after the number is dropped.
std::optional<std::string> translate_heading(std::string_view text_) {
  static const rx::Regex line(R"((#{1,6}\s+)?(?:(\d+(?:\.\d+)*)\.?\s+)?(.*))");
  static const rx::Regex appendix(R"(Appendix\s+([A-Z0-9.]+)\s*[:.\-]?\s*(.*))", rx::IGNORECASE);
  const std::string s = text::strip(text_);
  if (s.find('\n') != std::string::npos) return std::nullopt;
  const auto m = line.fullmatch(s);
  if (!m) return std::nullopt;
  const std::string marks(m->group(1));
  const std::string number = m->matched(2) ? std::string(m->group(2)) + " " : std::string();
  const std::string title(m->group(3));
  // "Appendix A: Proofs" gives "附录 A：证明". If the words after the letter are not in the table, the
  // title is still looked up as a whole below.
  if (const auto a = appendix.fullmatch(title)) {
    if (const std::string* chinese = heading_chinese(text::lower(text::strip(a->group(2))))) {
      return marks + "附录 " + std::string(a->group(1)) + "：" + *chinese;
    }
  }
  if (const std::string* chinese = heading_chinese(text::lower(text::strip(title)))) return marks + number + *chinese;
  return std::nullopt;
}

namespace detail {

namespace {

// Decimal(token).normalize() as a comparable key: sign, significant digits and exponent.
std::string decimal_key(std::string_view token) {
  // Spellings of one value get one key. "1,200.50" collects digits 120050 with exponent -2, then
  // loses its trailing zero to become "12005e-1", the same as "1200.5". Likewise "1.2e3" and
  // "1200" both give "12e2".
  std::string digits;
  std::int64_t exponent = 0;
  bool negative = false, fraction = false, in_exponent = false, exponent_negative = false;
  std::string exponent_digits;
  for (char32_t c : text::to_u32(token)) {
    if (c == ',') continue;
    if (c == '-' || c == '+') {
      (in_exponent ? exponent_negative : negative) = c == '-';
      continue;
    }
    if (c == '.') {
      fraction = true;
      continue;
    }
    if (c == 'e' || c == 'E') {
      in_exponent = true;
      continue;
    }
    std::string one;
    text::append_utf8(one, c);
    const std::optional<std::int64_t> value = py::parse_int(one);
    // A token that cannot be read as a number is keyed by its own text, so it equals only the same
    // spelling.
    if (!value) return "text:" + std::string(token);
    (in_exponent ? exponent_digits : digits) += static_cast<char>('0' + *value);
    if (fraction && !in_exponent) --exponent;
  }
  if (!exponent_digits.empty()) {
    const std::optional<std::int64_t> shift = py::parse_int(exponent_digits);
    // The bound keeps the exponent sums within 64 bits.
    if (!shift || *shift > (std::int64_t{1} << 60)) return "text:" + std::string(token);
    exponent += exponent_negative ? -*shift : *shift;
  }
  const std::size_t first = digits.find_first_not_of('0');
  // Zero has no significant digits, so its exponent is ignored: "0.00" and "0" share a key, while
  // "-0" has its own.
  if (first == std::string::npos) return negative ? "-0" : "0";
  digits.erase(0, first);
  while (digits.size() > 1 && digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  return (negative ? "-" : "") + digits + "e" + std::to_string(exponent);
}

}  // namespace

// Counts how often each value occurs, whatever the order, so a translation may move numbers but
// not drop or repeat them. "3 of 1,000 and 3" gives "3e0" twice and "1e3" once. A digit right
// after a letter, as in "H2O", does not start a number.
std::map<std::string, int> numbers(std::string_view text) {
  static const rx::Regex number(R"((?<![A-Za-z])[-+]?\d+(?:,\d{3})*(?:\.\d+)?(?:[eE][-+]?\d+)?)");
  std::map<std::string, int> counts;
  for (const rx::Match& m : number.finditer(text)) ++counts[decimal_key(m.group())];
  return counts;
}

}  // namespace detail

// The provider is tested first, so a local folder left in text_model has no effect on an online
// route. The settings are read on each call, and callers rely on that by asking again after a
// stage switch.
bool Models::is_mt() const {
  if (json::get(cfg_, "provider") == "online") return false;
  // An empty setting names no folder (it would read config.json of the working folder).
  const std::string text_model = py::str_or_empty(json::get(cfg_, "text_model"));
  return !text::strip(text_model).empty() && marian_runner::is_model(files::path_from_utf8(text_model));
}

std::string Models::translate(std::string_view text_, int retry) {
  const Json& context = json::get(cfg_, "document_context");
  const Json& attempt_value = json::get(context, "attempt");
  if (!attempt_value.is_null()) {
    const std::optional<std::int64_t> attempt = py::to_int(attempt_value);
    if (!attempt) throw ValueError("document_context 的 attempt 必须是整数：" + py::str(attempt_value));
    // The attempt number can raise retry but not lower it: retry 1 with attempt 3 gives 3.
    retry = std::max<std::int64_t>(retry, *attempt);
  }
  // A translation stage that is already active is kept, so nested calls stay in repair. Otherwise
  // retry 0 means a first translation and any other value a repair.
  const std::string stage = active_stage_ == "translation" || active_stage_ == "translation_repair"
                                ? *active_stage_
                                : (retry != 0 ? "translation_repair" : "translation");
  // The stage lasts as long as this variable, so it must stay named and in scope until the return.
  auto scope = using_stage(stage);
  const std::string text(text_);
  // Marker-like text in the source itself would be taken for one of the atoms' markers and make
  // every attempt fail: it stays as written, and the prose around it is translated piece by piece.
  if (any_marker().search(text)) {
    std::string out;
    static const rx::Regex literal(R"((ROVUKEEP\d+END))");
    // The capture group keeps the markers themselves among the pieces, so joining the pieces in
    // order rebuilds the whole text.
    for (const std::optional<std::string>& piece : literal.split(text)) {
      if (!piece) continue;
      if (any_marker().fullmatch(*piece) || !has_latin_run(*piece)) {
        out += *piece;
      } else {
        out += keep_spacing(*piece, translate_checked(text::strip(*piece), retry));
      }
    }
    return out;
  }
  return translate_checked(text, retry);
}

// Only a text that matches a glossary source as a whole is answered here; a term inside a sentence
// is not. The first matching entry wins, and the glossary comes before the heading table.
std::optional<std::string> Models::fixed_translation(const std::string& text) const {
  const Json& glossary = json::get(cfg_, "glossary");
  if (glossary.is_array()) {
    const std::string trimmed = text::strip(text);
    for (const Json& entry : glossary) {
      const std::string source = py::str_or_empty(json::get(entry, "source"));
      const std::string target = py::str_or_empty(json::get(entry, "target"));
      if (source.empty() || target.empty()) continue;
      const bool same = py::truthy(json::get(entry, "case_sensitive"))
                            ? trimmed == source
                            : text::casefold(trimmed) == text::casefold(source);
      if (same) return target;
    }
  }
  return translate_heading(text);
}

// Tries the routes in order: fixed answer, translation model, prompted model, then
// translate_small. A ValueError means the result was refused, and it either moves the text to the
// repair stage or goes to the caller.
std::string Models::translate_checked(const std::string& text, int retry) {
  const auto has_attempt = [this] {
    const Json& context = json::get(cfg_, "document_context");
    return context.is_object() && context.contains("attempt");
  };
  if (std::optional<std::string> fixed = fixed_translation(text)) return *fixed;

  if (is_mt()) {
    try {
      return translate_mt(text, retry, 0);
    } catch (const ValueError&) {
      // In the repair stage, or with an attempt number in document_context, the error goes to the
      // caller. This also ends the recursion below, whose second round runs as a repair.
      if (active_stage_ == "translation_repair" || has_attempt()) throw;
    }
    auto repair = using_stage("translation_repair");
    // Starts over from the first route, because the repair stage may be set to a different kind of
    // model.
    return translate_checked(text, retry + 1);
  }

  const std::string text_model = py::str_or_empty(json::get(cfg_, "text_model"));
  // An online provider, or a named model without "0.6b" in its setting, takes the prompted route.
  // An empty name or a 0.6b model falls through to translate_small.
  if (json::get(cfg_, "provider") == "online" ||
      (!text_model.empty() && text::lower(text_model).find("0.6b") == std::string::npos)) {
    try {
      InstructionView view(*this);
      return prompted_rendition::translate(view, text, retry);
    } catch (const ValueError&) {
      if (active_stage_ != "translation_repair" && !has_attempt()) {
        auto repair = using_stage("translation_repair");
        // The prompted route gets a second round only if the repair stage uses a translation
        // model; otherwise the original error is thrown on.
        if (is_mt()) return translate_checked(text, retry + 1);
      }
      throw;
    }
  }
  return translate_small(text, retry);
}

// Replaces formulas and glossary terms with markers, asks the model, checks the answer and puts
// the originals back. A ValueError from any of these checks leads to the catch block, which
// translates smaller pieces.
std::string Models::translate_small(const std::string& text, int retry) {
  const prompted_rendition::TranslationServices& services = *options_.services;
  const Json& configured = json::get(cfg_, "glossary");
  const Json entries = configured.is_null() ? Json::array() : configured;
  Protected prepared = protect(text, {.translate_refs = true});
  // The same list is passed on to protect_terms. A marker's number is an index into it:
  // ROVUKEEP000002END stands for atoms[2].
  std::vector<std::string>& atoms = prepared.saved;
  const std::string protected_text = services.protect_terms(prepared.text, atoms, entries);
  // When only markers, symbols or short letter groups remain, the text is restored without asking
  // the model.
  if (!has_latin_run(without_markers(protected_text))) return restore(protected_text, atoms);

  const std::string text_model = py::str_or_empty(json::get(cfg_, "text_model"));
  const bool small = text::lower(text_model).find("0.6b") != std::string::npos;
  std::string prompt = kSystemPrompt;
  const Json& context = json::get(cfg_, "document_context");
  if (!small && py::truthy(context)) {
    Json prompt_context = context;
    Json frozen = Json::object();
    static const rx::Regex alphanumeric("[\U0001D400-\U0001D7FF]");
    for (std::size_t i = 0; i < atoms.size(); ++i) {
      // Only atoms holding math are shown to the model, each under its marker, so that it can
      // place formulas by their meaning. The second pattern finds Unicode math letters written
      // without delimiters.
      if (MATH().search(atoms[i]) || alphanumeric.search(atoms[i])) frozen[keep_marker(i)] = atoms[i];
    }
    prompt_context["frozen_math"] = std::move(frozen);
    prompt_context["current_formulas"] = text::head(text::join(MATH().findall(text), "\n"), 1200);
    prompt += "\n以下仅为全文上下文，用于统一术语及理解公式，不得翻译或复制到输出；只翻译用户输入的当前译段：\n" +
              json::dumps(prompt_context, unescaped());
  }

  try {
    std::string output;
    if (small) {
      // Markers are shown as short aliases [M1], [M2], ... with a prefix the source does not use.
      std::string prefix = "M";
      while (rx::Regex("\\[" + prefix + "\\d+\\]").search(text)) prefix += "M";
      // Aliases count from 1 and markers from 0: ROVUKEEP000000END is shown as [M1], and the
      // replacement below subtracts the 1 again.
      const std::string shown = rx::Regex(R"(ROVUKEEP(\d{6})END)").sub(protected_text, [&](const rx::Match& m) {
        return "[" + prefix + std::to_string(*py::parse_int(m.group(1)) + 1) + "]";
      });
      const Json messages = Json::array({{{"role", "user"}, {"content", "翻译成简体中文，只输出译文：\n" + shown}}});
      output = rx::Regex("\\[" + prefix + "(\\d+)\\]").sub(generate(messages, {}).text, [&](const rx::Match& m) {
        const std::optional<std::int64_t> n = py::parse_int(m.group(1));
        // An alias the model made up, such as [M9] with three atoms, stays as written instead of
        // becoming a marker without an atom.
        if (!n || *n < 1 || static_cast<std::size_t>(*n) > atoms.size()) return std::string(m.group());
        return keep_marker(static_cast<std::size_t>(*n - 1));
      });
    } else {
      output =
          generate(
              Json::array({{{"role", "system"}, {"content", prompt}}, {{"role", "user"}, {"content", protected_text}}}),
              {})
              .text;
    }
    output = unwrap_atom_delimiters(prompted_rendition::unfence(output));

    const std::string folded_source = text::lower(text);
    for (const char* label : {"Theorem", "Proposition", "Corollary", "Lemma", "Appendix"}) {
      const rx::Regex list_line("^" + std::string(label) + R"(\s*[:：])", rx::MULTILINE | rx::IGNORECASE);
      // Catches a model that recites a term list, such as a line starting "Lemma：". The label is
      // accepted if the source contains the word anywhere, in any case.
      if (list_line.search(output) && folded_source.find(text::lower(label)) == std::string::npos) {
        throw ValueError("模型添加了原文没有的术语表，已拒绝替换原文。");
      }
    }

    std::vector<std::string> residue = services.english_residue(protected_text, output);
    if (!residue.empty()) {
      // The small model gets no correction round; the exception leads straight to the piecewise
      // fallback below.
      if (small) throw ValueError("译文仍有普通英文，按原文分段重译。");
      {
        auto repair = using_stage("translation_repair");
        // Passes on the original text, not the protected one, because translate_checked starts
        // over and sets its own markers.
        if (is_mt()) return translate_checked(text, retry + 1);
      }
      const Json messages = Json::array(
          {{{"role", "system"},
            {"content", prompt + " 现有译文仍残留普通英文词：" + text::join(residue, ", ") +
                            "。请修正这些残留，消除重复表达，保持所有占位符、数字和结构。只输出完整修正版译文。"}},
           {{"role", "user"}, {"content", "原文：\n" + protected_text + "\n\n现有译文：\n" + output}}});
      static const rx::Regex opening(R"(^```(?:markdown|md)?\s*)");
      static const rx::Regex closing(R"(\s*```$)");
      std::string repaired = text::strip(generate(messages, {.stage = "translation_repair"}).text);
      repaired = text::strip(closing.sub(opening.sub(repaired, "", 1), "", 1));
      output = unwrap_atom_delimiters(repaired);
      // One correction round only: if English remains, the answer is refused. A repaired answer
      // then goes through the same checks below as a first one.
      if (!services.english_residue(protected_text, output).empty()) {
        throw ValueError("译文仍残留普通英文词，已拒绝作为完整译文写入。");
      }
    }

    // Markers are removed from both sides because their digits would count as numbers and their
    // letters as English words.
    const std::string plain_source = without_markers(protected_text);
    const std::string plain_output = without_markers(output);
    if (services.text_defects(plain_output)) throw ValueError("译文存在异常粘连或编码错误，已拒绝写入。");
    if (detail::numbers(plain_source) != detail::numbers(plain_output)) {
      throw ValueError("译文遗漏、增加或改变了原文阿拉伯数字，已拒绝替换原文。");
    }
    static const rx::Regex latin_word("[A-Za-z]{3,}");
    static const rx::Regex chinese("[\u4e00-\u9fff]");
    // Sources under 20 English words are not tested, since a short text may rightly have little
    // Chinese. With 25 words, an answer with 4 Chinese characters is refused.
    if (latin_word.finditer(plain_source).size() >= 20 && chinese.finditer(plain_output).size() < 5) {
      throw ValueError("模型未产生足够中文译文，保留英文供复核。");
    }
    std::string restored = restore(output, atoms);
    if (small && !atoms.empty()) services.validate_translation(text, restored, entries);
    return restored;
  } catch (const ValueError&) {
    // With atoms present, the text is cut at its markers. The code puts the atoms back itself, in
    // source order, and only the prose between them goes to a model, so no formula depends on the
    // model keeping a marker.
    if (!atoms.empty()) {
      ++safety_fallback_count_;
      report("translate", "模型未完整保留公式占位符，改为固定公式位置逐段翻译");
      std::string joined;
      static const rx::Regex split_at(R"((ROVUKEEP\d{6}END))");
      for (const std::optional<std::string>& piece : split_at.split(protected_text)) {
        if (!piece) continue;
        static const rx::Regex marker(R"(ROVUKEEP(\d{6})END)");
        if (const auto m = marker.fullmatch(*piece)) {
          joined += atoms.at(static_cast<std::size_t>(*py::parse_int(m->group(1))));
        } else if (has_latin_run(*piece)) {
          auto repair = using_stage("translation_repair");
          // Retry 3 is past the limit of 2 below. A piece that comes back to translate_small
          // without atoms of its own therefore fails outright instead of being cut again.
          joined += keep_spacing(*piece, translate(text::strip(*piece), 3));
        } else {
          joined += *piece;
        }
      }
      return joined;
    }
    // Without atoms, the text is cut into chunks limited to 650 on the first try and 280 on the
    // second; from retry 2 on, the error goes to the caller. A text that yields a single chunk is
    // not retried, as the same input would be sent again.
    if (retry >= 2) throw;
    const std::vector<std::string> pieces = chunks(text, retry == 0 ? 650 : 280);
    if (pieces.size() <= 1) throw;
    report("translate", "检测到公式占位符变化，正在缩小区块自动重试");
    auto repair = using_stage("translation_repair");
    std::vector<std::string> translated;
    for (const std::string& piece : pieces) translated.push_back(translate(piece, retry + 1));
    return text::join(translated, "\n\n");
  }
}

}  // namespace rovuqx::engine
