/*
 * Builds replies straight from lookup results, without a model writing the text. results_only
 * plans a lookup, fetches and reports the number of sources found; explicit_reply takes results
 * already fetched and either answers, falls back to local material or leaves its outcome without a
 * reply. Titles and excerpts placed in explicit_reply's answers pass through inert_markdown, and
 * links through shown_link.
 */
#include "base/py.h"
#include "base/text.h"
#include "code/dialogue_vault/dialogue_vault.h"
#include "code/dialogue_worker_evidence/dialogue_worker_evidence.h"
#include "code/dialogue_worker_evidence/dialogue_worker_evidence_internal.h"

namespace rovuqx::dialogue_worker {

namespace {

constexpr std::string_view kNoSources =
    "本次未取得可核查的公开来源，无法据此列出或概括资料。可以重试、修改检索词，或关闭联网后仅询问当前文献。";

// Citations are shown unless the setting is present and falsy.
bool show_citations(const Json& job) {
  return py::truthy(json::get(json::get(job, "settings"), "show_citations", true));
}

std::string cited(const Json& source, bool show) {
  return show ? " [" + json::text_or_empty(source, "label") + "]" : "";
}

std::string with_notice(std::string answer, const Json& web) {
  const std::string notice = json::text_or_empty(web, "notice");
  if (!notice.empty()) answer += "\n\n" + lookup_status(notice);
  return answer;
}

// The source's link as an answer may show it: only one the conversation store would keep (https,
// the service's own hosts, no credentials), with the characters that could open HTML or break
// out of the link percent-encoded.
std::optional<std::string> shown_link(const Json& source) {
  if (!dialogue_vault::source(source)) return std::nullopt;
  // A percent sign is not in this set, so escapes already in the URL are not encoded twice.
  static constexpr std::string_view unsafe = "<>\"'`{}|\\^";
  std::string out;
  for (const char c : json::text_or_empty(source, "url")) {
    if (unsafe.find(c) == std::string_view::npos) {
      out += c;
      continue;
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    // The high and low four bits each pick a hex digit: "<" is 0x3C, so 3 and 12 give "%3C".
    out += hex[byte >> 4];
    out += hex[byte & 15];
  }
  return out;
}

Reply completed(std::string message, std::string answer, Json shown) {
  Reply reply;
  reply.message = std::move(message);
  reply.fields = {{"state", "completed"}, {"answer", std::move(answer)}, {"contexts", std::move(shown)}, {"streaming", false}};
  return reply;
}

}  // namespace

namespace detail {

std::string first_sentence(std::string_view excerpt) {
  // A limit of one split leaves the first sentence in pieces[0] and the rest unsplit.
  const auto pieces = pattern("FIRST_SENTENCE").split(excerpt, 1);
  return text::strip(pieces.empty() || !pieces[0] ? std::string() : *pieces[0]);
}

std::string inert_markdown(std::string_view text) {
  static constexpr std::string_view special = "\\`*_[]<>$|~#";
  std::string out;
  // Splitting on white space and joining with single spaces removes line breaks, so the text
  // cannot start a new block such as a list. The escaped characters are all ASCII and never match
  // a byte inside a longer UTF-8 character.
  for (const char c : text::join(text::split(text), " ")) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace detail

std::string lookup_status(const std::string& notice) {
  // A full stop is added only where the notice lacks closing punctuation, so "完成。" does not end in
  // two.
  for (const std::string_view end : {"。", "！", "？", ".", "!", "?"}) {
    if (notice.ends_with(end)) return "检索状态：" + notice;
  }
  return "检索状态：" + notice + "。";
}

// Takes the place of a model's reply when results_only plans a lookup, and always declines to
// search.
Json no_model_generate(const Json&) { return R"({"search":false})"; }

// With rows, the answer gives their count and the notice is ignored; without rows, the notice or a
// default text serves as both message and answer.
Reply results_only_reply(const Json& web, const std::string& search_notice) {
  const Json& rows = json::array_or_empty(web, "sources");
  std::string message = !rows.empty()     ? "找到 " + std::to_string(rows.size()) + " 条公开资料。"
                        : !search_notice.empty() ? search_notice
                                                 : "未找到相关资料。";
  Reply reply;
  reply.message = rows.empty() ? message : "检索完成";
  reply.fields = {{"state", "completed"}, {"answer", message}, {"reply_mode", "search-only"}, {"contexts", rows}, {"streaming", false}};
  return reply;
}

Reply results_only(const Json& job, const dialogue_lookup::LookupServices& services, const FetchPublic& fetch_public) {
  const auto plan = dialogue_lookup::plan_lookup(job, planning_contexts(job), no_model_generate, services);
  if (plan) {
    const Json web = fetch_public(plan->query, Json(plan->providers));
    return results_only_reply(web, json::text_or_empty(web, "notice"));
  }
  Reply reply = results_only_reply(Json{{"sources", Json::array()}, {"notice", ""}}, std::string(NEEDS_TOPIC_NOTICE));
  Json fields = {{"search_state", "needs_topic"}, {"search_sources", Json::array()}, {"search_notice", NEEDS_TOPIC_NOTICE}};
  // The reply's own fields are laid over the search fields and would win on a shared key.
  fields.update(reply.fields);
  reply.fields = std::move(fields);
  return reply;
}

// Tries three outcomes in order: a definition from an exact entry, a fallback to local material,
// then a plain list. A definition without an exact entry goes on to the later cases. `web` is
// changed only on the fallback, where the local-only notice is appended to it.
ExplicitOutcome explicit_reply(const Json& job, Json& web) {
  const std::string question = json::string_or_empty(job, "question");
  const Json& sources = json::array_or_empty(web, "sources");
  const bool show = show_citations(job);
  const std::string direct = direct_request(question);

  if (direct == "definition") {
    for (const Json& entry : sources) {
      // The first exact entry wins, and it alone is returned as context, so the contexts match
      // what the answer cites.
      if (!py::truthy(json::get(entry, "exact_entry"))) continue;
      const std::string answer = detail::inert_markdown(json::text_or_empty(entry, "title")) + "（公开资料摘录）：" +
                                 detail::inert_markdown(detail::first_sentence(json::text_or_empty(entry, "excerpt"))) +
                                 cited(entry, show);
      return {completed("已取得对应词条", with_notice(answer, web), Json::array({entry})), false};
    }
  }

  ExplicitOutcome outcome;
  const bool local_material = py::truthy(json::get(job, "article")) || py::truthy(json::get(job, "selection")) ||
                              py::truthy(json::get(job, "documents")) || py::truthy(json::get(job, "attachments"));
  // All three must hold: nothing was found, the job carries local material, and the question
  // refers to it.
  if (sources.empty() && local_material && detail::pattern("LOCAL_MATERIAL").search(question)) {
    const std::string old = json::text_or_empty(web, "notice");
    web["notice"] = old + (old.empty() ? "" : "；") + std::string(LOCAL_ONLY_NOTICE);
    outcome.local_fallback = true;
    return outcome;
  }

  bool all_crossref = !sources.empty();
  for (const Json& source : sources) all_crossref = all_crossref && json::get(source, "source_type") == "Crossref";
  // Sources are listed directly only for a metadata request answered wholly by Crossref. Other
  // results leave the outcome without a reply; with no sources at all, the code goes on to the
  // kNoSources answer.
  if (!sources.empty() && !(direct == "metadata" && all_crossref)) return outcome;

  std::vector<std::string> lines;
  for (const Json& source : sources) {
    std::string line = detail::inert_markdown(json::text_or_empty(source, "title"));
    if (const auto link = shown_link(source)) line += " · " + *link;
    lines.push_back(line + cited(source, show));
  }
  const std::string answer = sources.empty() ? std::string(kNoSources) : text::join(lines, "\n\n");
  outcome.reply = completed("公开资料检索完成", with_notice(answer, web), sources);
  return outcome;
}

}  // namespace rovuqx::dialogue_worker
