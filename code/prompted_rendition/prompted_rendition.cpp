#include "code/prompted_rendition/prompted_rendition.h"

#include "base/json.h"
#include "base/errors.h"
#include "base/py.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/engine_text/engine_text.h"

namespace rovuqx::prompted_rendition {

const std::string PROMPT =
    "将用户提供的学术论文 Markdown "
    "逐句完整翻译成简体中文。只输出译文，不解释、不概括、不添加原文没有的内容。只翻译自然语言。"
    "所有 LaTeX "
    "数学代码及其定界符（$、$$、\\(、\\[等）必须逐字符原样保留，包括公式中的变量、命令、下标、数字、\\text{}"
    "内容、编号与"
    "先后顺序，不计算或改写公式。保留 Markdown "
    "标题、列表、引用、表格的结构和数字；保留作者姓名、机构、邮箱、引文及必要的专有名词。"
    "准确区分假设、命题和证据；保留否定、条件、比较方向、因果与相关及不确定程度。术语在前后段保持一致。ROVUKEEP "
    "开头、END 结尾的是"
    "图片、链接、代码或 HTML "
    "保护标记，必须逐字保留、各出现一次。正文中的公式就是原数学代码，不要将公式改成占位符。只输出当前译段的"
    "译文，不输出代码围栏或思考过程。";

namespace {

// Python's json.dumps(value, ensure_ascii=False): ", " and ": " between items, non-ASCII kept.
json::DumpOptions unescaped() {
  json::DumpOptions options;
  options.ensure_ascii = false;
  return options;
}

// The term records of `terms` whose source the text holds, compared without letter case and as a
// literal (each character escaped on its own, so no term can end a quoted span early), then every
// technical term in its order.
Json relevant_terms(const TranslationServices& services, const std::string& text, const Json& terms) {
  Json relevant = Json::array();
  for (const Json& term : terms) {
    const Json& source = json::get(term, "source");
    if (!py::truthy(source)) continue;
    if (rx::Regex(rx::escape(py::str(source)), rx::IGNORECASE).search(text)) relevant.push_back(term);
  }
  for (const Json& term : services.technical_terms(text, terms)) relevant.push_back(term);
  return relevant;
}

std::string context_add_on(const TranslationServices& services, const Json& context) {
  Json nearby = Json::object();
  for (const char* field : {"section", "previous_source", "next_source"}) {
    const Json& value = json::get(context, field);
    if (py::truthy(value)) nearby[field] = services.for_context(py::str(value));
  }
  return "\n以下是参考上下文，不得复制为译文；只翻译用户消息中的当前译段：\n" + json::dumps(nearby, unescaped());
}

std::string repair_hint(const std::string& reason) {
  if (reason.find("数字") != std::string::npos) return "\n逐一核对当前原文中的每个数值，不得漏译、增添或改变数值。";
  if (reason.find("限定") != std::string::npos || reason.find("术语") != std::string::npos) {
    return "\n核对当前段的关键术语及所限定的对象，确保都译出。";
  }
  if (reason.find("重复") != std::string::npos) return "\n按原句译出每个意思一次。";
  return "";
}

}  // namespace

std::string unfence(std::string_view value) {
  static const rx::Regex fence(R"(\s*```(?:markdown|md)?\s*\n(.*?)\n```\s*)", rx::DOTALL);
  std::string text = text::strip(value);
  for (int layer = 0; layer < 3; ++layer) {
    const auto match = fence.fullmatch(text);
    if (!match) break;
    text = text::strip(match->group(1));
  }
  return text;
}

std::string translate(Model& model, std::string_view text_view, int retry) {
  const std::string text(text_view);
  const TranslationServices& services = model.services();
  const Json& found_context = json::get(model.cfg(), "document_context");
  const Json context = py::truthy(found_context) ? found_context : Json::object();
  // A heading's title is judged as the heading it heads: the paper translation sends the title
  // alone and checks it back with its "#", where a title of capitalised words is no list of names
  // and must come back in Chinese.
  const bool title = json::get(context, "kind") == "heading";
  if (services.ordinary(title ? "# " + text : text).empty()) return text;

  const engine::Protected prepared = engine::protect(text, {.math = false});
  const std::vector<std::string> visible_math = engine::MATH().findall(prepared.text);
  std::string prompt = PROMPT;
  const Json& glossary = json::get(model.cfg(), "glossary");
  const Json terms = services.with_defaults(glossary.is_null() ? Json::array() : glossary);
  const Json relevant = relevant_terms(services, text, terms);
  if (!relevant.empty()) {
    std::vector<std::string> named;
    for (const Json& term : relevant)
      named.push_back(py::str(json::get(term, "source")) + "=" + py::str(json::get(term, "target")));
    prompt += "\n本段术语：" + text::join(named, "；");
  }
  if (!context.empty() && retry == 0 && !py::truthy(json::get(context, "repair"))) {
    prompt += context_add_on(services, context);
  } else if (py::truthy(json::get(context, "repair"))) {
    prompt += repair_hint(py::str(context["repair"]));
  }
  if (retry != 0) prompt += "\n本次重新对照原英文处理。不要省略句子，不要添加术语表。";
  model.status("translate",
               retry != 0 ? "译文修复：重新对照含 LaTeX 的原文" : "连续翻译：指令模型直接读取含 LaTeX 的 Markdown");

  const Json messages =
      Json::array({{{"role", "system"}, {"content", prompt}}, {{"role", "user"}, {"content", prepared.text}}});
  const std::string reply = unfence(model.generate(messages));
  if (engine::MATH().findall(reply) != visible_math) {
    throw ValueError("模型改变了原 LaTeX 数学代码、定界符或公式顺序；原文与已有译文已保留");
  }
  std::string translated = engine::restore(reply, prepared.saved);
  services.validate_translation(text, translated, terms);
  return translated;
}

}  // namespace rovuqx::prompted_rendition
