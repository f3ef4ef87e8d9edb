/*
 * Gathers the evidence for one dialogue turn from a job's JSON: quoted passages, ranked excerpts
 * of the article, documents and attachments, and earlier turns. quoted_contexts yields the
 * passages that focused and contexts take as `selected`; selection_scope yields the scope that
 * focused weighs, and its verdict keeps article excerpts and history out of a turn about the
 * quotes alone. Ranking and cutting are left to retrieve. Line numbers in passages are zero-based,
 * and page_for maps them to pages.
 */
#include "base/errors.h"
#include "base/py.h"
#include "base/text.h"
#include "code/dialogue_lookup/dialogue_lookup.h"
#include "code/dialogue_worker_evidence/dialogue_worker_evidence.h"
#include "code/dialogue_worker_evidence/dialogue_worker_evidence_internal.h"
#include "platform/outside/paper_text/paper_text.h"

namespace rovuqx::dialogue_worker {

namespace {

constexpr std::size_t kMaxDocuments = 8;
constexpr std::size_t kMaxAttachments = 8;
constexpr std::size_t kDocumentChars = 200000;
constexpr std::int64_t kPaperBudgetCap = 14000;
// Budgets are characters of excerpt per source, passed to retrieve as its limit: eight documents
// add at most 8 × 2500 = 20000 characters, eight attachments 24000.
constexpr std::int64_t kDocumentBudget = 2500;
constexpr std::int64_t kAttachmentBudget = 3000;
constexpr std::int64_t kPlanningDocumentBudget = 1000;

constexpr std::string_view kSoftHyphen = "\u00ad";
constexpr std::string_view kHistoryHeading = "\n\n该轮引用的选区原文：\n";

// Both sides of a search pass through this, so that a soft hyphen in one matches a plain hyphen in
// the other. Each replacement shortens the text by one byte, so byte offsets in the result do not
// fit the original.
std::string hyphens_plain(std::string_view text) { return text::replace_all(text, kSoftHyphen, "-"); }

// A plain JSON integer (no bool, float or big integer) of at least `least`.
bool integer_at_least(const Json& value, std::int64_t least) {
  if (!value.is_number_integer()) return false;
  // Parsed JSON holds non-negative numbers as unsigned.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() >= static_cast<std::uint64_t>(least);
  return value.get<std::int64_t>() >= least;
}

std::string selection_of(const Json& job) {
  const Json& value = json::get(job, "selection");
  if (!py::truthy(value)) return "";
  if (!value.is_string()) throw ValueError("选区格式无效：应为文本");
  return value.get<std::string>();
}

// A missing bound reads as 0, so a span without "to" holds no line, while a bound that is present
// but not numeric throws.
std::int64_t span_bound(const Json& span, std::string_view key) {
  const Json& value = json::get(span, key);
  if (!json::has(span, key)) return 0;
  if (const auto number = py::to_int(value)) return *number;
  throw ValueError("页面范围无效：" + std::string(key) + " 不是数字（" + py::str(value) + "）");
}

}  // namespace

Json page_for(std::int64_t line, const Json& pages) {
  if (!pages.is_array()) return nullptr;
  for (const Json& span : pages) {
    if (!span.is_object()) continue;
    if (span_bound(span, "from") <= line && line < span_bound(span, "to")) return json::get(span, "page");
  }
  return nullptr;
}

// Blank or malformed quotes are dropped, and the job's selection stands in only when none is left.
// A selection of the wrong type therefore throws only in that case.
Json quoted_contexts(const Json& job) {
  Json quotes = Json::array();
  for (const Json& quote : json::array_or_empty(job, "quotes")) {
    const Json& quoted = json::get(quote, "text");
    if (quote.is_object() && quoted.is_string() && !text::strip(quoted.get<std::string>()).empty()) quotes.push_back(quote);
  }
  if (quotes.empty()) {
    const std::string selection = selection_of(job);
    if (!text::strip(selection).empty()) quotes.push_back({{"text", selection}});
  }
  const std::string document = json::text_or_empty(job, "document");
  Json out = Json::array();
  for (const Json& quote : quotes) {
    const std::string own = json::text_or_empty(quote, "document");
    Json entry = {{"selected", true}, {"document", own.empty() ? document : own},
                  {"excerpt", paper_text::for_context(quote["text"].get<std::string>())}};
    const Json& line = json::get(quote, "line");
    if (integer_at_least(line, 0)) entry["line"] = line;
    const Json& page = json::get(quote, "page");
    if (integer_at_least(page, 1)) entry["page"] = page;
    const bool here = entry["document"] == document;
    if (here && !entry.contains("line") && !entry.contains("page")) {
      const std::string article = hyphens_plain(json::string_or_empty(job, "article"));
      const std::string needle = hyphens_plain(entry["excerpt"].get<std::string>());
      const std::size_t at = needle.empty() ? std::string::npos : article.find(needle);
      if (at != std::string::npos && article.find(needle, at + 1) == std::string::npos) {
        entry["line"] = std::count(article.begin(), article.begin() + static_cast<std::ptrdiff_t>(at), '\n');
      }
    }
    // A span without a page leaves the passage without one, as page_for reads it.
    if (here && entry.contains("line") && !entry.contains("page")) {
      Json found = page_for(entry["line"].get<std::int64_t>(), json::get(job, "pages"));
      if (!found.is_null()) entry["page"] = std::move(found);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

// The order decides. A question naming the whole text is "context" even if it asks for a
// translation, as "全文翻译" does. Otherwise a bare translation request is "translation", and one with
// a further task, such as "翻译并解释", falls to "passage".
std::string selection_scope(const std::string& question) {
  if (dialogue_lookup::explicit_lookup(question) || detail::pattern("WHOLE_CONTEXT").search(question)) return "context";
  const bool translation = detail::pattern("TRANSLATION").search(question).has_value();
  if (translation && !detail::pattern("FURTHER_TASK").search(question)) return "translation";
  if (translation || detail::pattern("SELECTION").search(question)) return "passage";
  return "context";
}

bool focused(const Json& job, const Json& selected, std::string_view scope) {
  return py::truthy(selected) && scope != "context" && !py::truthy(json::get(job, "attachments")) &&
         !py::truthy(json::get(job, "documents"));
}

namespace {

// The paper passage with every quoted stretch of the same document and page replaced by the
// marker; none when it is one of the quoted passages.
std::optional<Json> without_quotes(Json passage, const Json& selected) {
  for (const Json& quote : selected) {
    if (quote["document"] != passage["document"]) continue;
    const Json& quoted_page = json::get(quote, "page");
    const Json& page = json::get(passage, "page");
    // Pages rule a quote out only when both are known; otherwise the text alone decides.
    if (py::truthy(quoted_page) && py::truthy(page) && quoted_page != page) continue;
    const std::string needle = hyphens_plain(quote["excerpt"].get<std::string>());
    if (needle.empty()) continue;
    const std::string excerpt = passage["excerpt"].get<std::string>();
    const std::string plain = hyphens_plain(excerpt);
    const std::size_t at = plain.find(needle);
    if (at == std::string::npos) continue;
    const std::size_t length = text::length(needle);
    // The needle was found inside, so equal lengths mean that the quote is the whole passage and
    // nothing would remain.
    if (text::length(plain) == length) return std::nullopt;
    // Soft hyphens are two bytes and "-" one: the stretch is cut by character positions.
    const text::CodePointIndex plain_index(plain), index(excerpt);
    // The match is a byte offset in the hyphenated copy. In "co-op", "op" starts at byte 3 and
    // character 3; with a soft hyphen in the original, character 3 is byte 4. Cutting there by the
    // copy's byte would split the soft hyphen from its place.
    const std::size_t first = plain_index.to_code_point(at);
    passage["excerpt"] = excerpt.substr(0, index.to_byte(first)) + std::string(SELECTION_MARK) +
                         excerpt.substr(index.to_byte(first + length));
  }
  return passage;
}

}  // namespace

// Order is fixed: quotes, article, documents, attachments. An attachment is read through the hook
// only when the job has one, and a missing hook then throws.
Json contexts(const Json& job, const Json& selected, bool is_focused, std::int64_t effective, const EvidenceHooks& hooks) {
  const std::string question = json::string_or_empty(job, "question");
  const std::string document = json::text_or_empty(job, "document");
  Json out = Json::array();
  for (const Json& quote : selected) out.push_back(quote);

  if (!is_focused) {
    // An effective value of 5000 gives 10000 characters; 8000 would give 16000 and is held to
    // 14000.
    const std::int64_t budget = std::min<std::int64_t>(2 * effective, kPaperBudgetCap);
    for (Json passage : retrieve(json::string_or_empty(job, "article"), question, "", budget)) {
      passage["document"] = document;
      passage["page"] = page_for(passage["line"].get<std::int64_t>(), json::get(job, "pages"));
      if (auto kept = without_quotes(std::move(passage), selected)) out.push_back(std::move(*kept));
    }
  }

  std::size_t taken = 0;
  for (const Json& record : json::array_or_empty(job, "documents")) {
    if (taken++ == kMaxDocuments) break;
    const std::string text = text::head(paper_text::for_context(json::string_or_empty(record, "text")), kDocumentChars);
    for (Json passage : retrieve(text, question, "", kDocumentBudget)) {
      passage["document"] = json::text_or_empty(record, "document");
      passage["page"] = page_for(passage["line"].get<std::int64_t>(), json::get(record, "pages"));
      out.push_back(std::move(passage));
    }
  }

  taken = 0;
  for (const Json& attachment : json::array_or_empty(job, "attachments")) {
    if (taken++ == kMaxAttachments) break;
    const std::string shown = json::text_or_empty(attachment, "name");
    if (hooks.update) hooks.update("ocr", "识别附件：" + (shown.empty() ? std::string("图片") : shown), Json::object());
    if (!hooks.read_attachment) throw RuntimeError("读取附件的功能不可用");
    const Json& id = json::get(attachment, "id");
    // Cut as a document's text is, so that one turn's work stays bounded.
    const std::string text = text::head(paper_text::for_context(hooks.read_attachment(id)), kDocumentChars);
    for (Json passage : retrieve(text, question, "", kAttachmentBudget)) {
      passage["document"] = document;
      passage["attachment"] = id;
      passage["name"] = shown.empty() ? std::string("附件") : shown;
      passage["page"] = json::get(attachment, "page");
      out.push_back(std::move(passage));
    }
  }

  // Labels from retrieve come from line numbers and can repeat between sources, so they are
  // overwritten here, once the list is final, with L1, L2 and so on.
  for (std::size_t i = 0; i < out.size(); ++i) out[i]["label"] = "L" + std::to_string(i + 1);
  return out;
}

// Passages keep retrieve's own labels and gain no document or page. Unlike in contexts, the
// selection goes to retrieve, which puts it first and charges it to the article's budget.
Json planning_contexts(const Json& job) {
  const std::string question = json::string_or_empty(job, "question");
  Json out = retrieve(json::string_or_empty(job, "article"), question, selection_of(job));
  std::size_t taken = 0;
  for (const Json& record : json::array_or_empty(job, "documents")) {
    if (taken++ == kMaxDocuments) break;
    for (Json& passage : retrieve(json::string_or_empty(record, "text"), question, "", kPlanningDocumentBudget)) {
      out.push_back(std::move(passage));
    }
  }
  return out;
}

// A user turn is read as a small job of its own, so quoted_contexts finds the quotes or selection
// stored with it and their excerpts follow the content.
std::string history_content(const Json& item) {
  std::string content = paper_text::for_context(json::string_or_empty(item, "content"));
  if (json::get(item, "role") != "user") return content;
  const Json quoted = quoted_contexts(item);
  if (quoted.empty()) return content;
  std::vector<std::string> excerpts;
  for (const Json& entry : quoted) excerpts.push_back(entry["excerpt"]);
  return content + std::string(kHistoryHeading) + text::join(excerpts, "\n\n");
}

Json history_messages(const Json& job, bool is_focused) {
  Json out = Json::array();
  if (is_focused) return out;
  for (const Json& item : json::array_or_empty(job, "history")) {
    const Json& role = json::get(item, "role");
    if (role == "user" || role == "assistant") out.push_back({{"role", role}, {"content", history_content(item)}});
  }
  return out;
}

// The trailing request for citations is removed first because DEFINITION must match the entire
// rest: "什么是均衡，并标注来源。" becomes "什么是均衡" and yields "definition". NOT_DIRECT is tested before both
// kinds, so a question that also asks why yields an empty string.
std::string direct_request(const std::string& question) {
  const std::string rest = detail::pattern("CITE_REQUEST").sub(text::strip(question), "");
  if (detail::pattern("NOT_DIRECT").search(rest)) return "";
  if (detail::pattern("DEFINITION").fullmatch(rest)) return "definition";
  if (detail::pattern("METADATA").search(rest)) return "metadata";
  return "";
}

}  // namespace rovuqx::dialogue_worker
