// dialogue_worker_evidence, the lower library of the module `dialogue_worker`: what a chat turn's
// answer may rest on, and the replies that need no model.
//
// - quoted_contexts(), selection_scope(), focused(): the passages quoted with the question, the
//   scope of the question and whether the turn is about those passages alone.
// - contexts(): the turn's local evidence in order (quoted passages; passages of the open paper,
//   with quoted stretches replaced by a marker; of up to 8 further documents; of up to 8
//   attachments), labelled L1..Ln. planning_contexts(): the passages a lookup is planned from.
// - retrieve(): the paragraphs of one text that best match a question, by plain keyword counts,
//   best first, within a character budget.
// - page_for(), history_messages(), direct_request(): page of a line, earlier messages as the model
//   sees them, and the kind of a question that a public lookup alone may answer.
// - results_only(), results_only_reply(), explicit_reply(): the completed replies of a turn
//   answered from a public lookup alone, as status values for the driver to write. Titles and
//   excerpts of public sources enter an answer as Markdown-inert text, and a link only when the
//   conversation store would keep it (https, the source service's own hosts, no credentials, port
//   443).
//
// Everything returns new Json records by value and keeps no state; patterns are compiled once and
// read-only, so every function may run on any thread. Lengths and budgets count code points.
// Errors: ValueError with a Chinese sentence for ill-formed request data (a selection that is not
// text, a page span whose bounds are no numbers); errors of the callbacks pass through.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/progress.h"
#include "code/dialogue_lookup/dialogue_lookup.h"

namespace rovuqx::dialogue_worker {

inline constexpr std::size_t DEFAULT_BUDGET = 4500;
inline constexpr std::string_view SELECTION_MARK = "〔见本轮选区〕";

// The passages quoted in `job` (a chat request or an earlier user message): {selected, document,
// excerpt, line?, page?}. A quote without line and page is placed by its unique occurrence in the
// article (soft hyphens read as "-"), and a placed one gets the page whose span holds its line.
Json quoted_contexts(const Json& job);

// "context", "passage" or "translation".
std::string selection_scope(const std::string& question);

// True when the turn has quoted passages, a scope other than "context", and neither documents nor
// attachments: its evidence is its quoted passages alone.
bool focused(const Json& job, const Json& selected, std::string_view scope);

// The `page` of the first span {from, to, page} of `pages` with from <= line < to (bounds default
// 0, read as Python's int() reads them); null when no span holds the line or that span has none.
Json page_for(std::int64_t line, const Json& pages);

// What contexts() borrows from the turn.
struct EvidenceHooks {
  // The turn's status callback; called with phase "ocr" before each attachment is read.
  progress::Status update;
  // The text of one attachment, by its id: the turn's attachments::read with its recognition model
  // (and before_ocr once its answer model is loaded). Needed only when the request has attachments;
  // the turn makes that model before the first call and closes it once contexts() has returned
  // or failed.
  std::function<std::string(const Json& id)> read_attachment;
};

// The turn's local evidence, labelled L1..Ln in order. `selected` is quoted_contexts(job);
// `effective` the model's effective context size in tokens (the paper's passages get
// min(2 × effective, 14000) characters).
Json contexts(const Json& job, const Json& selected, bool is_focused, std::int64_t effective, const EvidenceHooks& hooks);

// The passages a lookup is planned from before any model is loaded: the article's (the selection
// heading them) and 1000 characters of each of the first 8 documents, with provisional labels.
Json planning_contexts(const Json& job);

// The paragraphs of `article` that best match `question`, best first, within `limit` characters;
// a non-blank `selected` heads the result.
Json retrieve(std::string_view article, std::string_view question, std::string_view selected = "",
              std::int64_t limit = DEFAULT_BUDGET);

// One earlier message as the model sees it: its content, and for a user message the passages it
// quoted.
// "检索状态：" and the lookup notice as one sentence: a notice that already ends one (several of the
// lookup's own do) gets no second full stop.
std::string lookup_status(const std::string& notice);

std::string history_content(const Json& item);
// The earlier user and assistant messages for the model; none for a focused turn.
Json history_messages(const Json& job, bool is_focused);

// "definition", "metadata" or "".
std::string direct_request(const std::string& question);

// --- Replies without a model -----------------------------------------------------------------

// A completed reply: update(phase, message, fields) writes it (fields: state, answer, contexts,
// streaming and, for the results-only reply, reply_mode).
struct Reply {
  std::string phase = "search";
  std::string message;
  Json fields = Json::object();
};

// The `generate` of lookup planning that asks no model: it always declines ({"search":false}).
Json no_model_generate(const Json& messages);

// The results-only reply over the lookup record `web` ({sources, notice, ...}); `search_notice`
// is the status's notice so far (the "needs_topic" text when no query could be made).
Reply results_only_reply(const Json& web, const std::string& search_notice);

// The turn's public lookup (the driver's fetch_public): the query and the provider ids of a plan
// in, the new lookup record {sources, notice, ...} out.
using FetchPublic = std::function<Json(const std::string& query, const Json& providers)>;

inline constexpr std::string_view NEEDS_TOPIC_NOTICE = "请输入要查的论文题名、关键词或 DOI，再试一次。";

// The results-only turn of the automatic mode: the lookup planned from planning_contexts() without
// a model, then fetch_public with the plan; without a plan, the reply also records search_state
// "needs_topic", no sources and NEEDS_TOPIC_NOTICE.
Reply results_only(const Json& job, const dialogue_lookup::LookupServices& services, const FetchPublic& fetch_public);

// The notice that the local-material fallback leaves on the lookup.
inline constexpr std::string_view LOCAL_ONLY_NOTICE = "未取得可核查的公开资料，以下仅依据本地材料";

// After the early lookup of an explicit mode.
struct ExplicitOutcome {
  std::optional<Reply> reply;  // the definition or listing reply that ends the turn; none: the model answers
  bool local_fallback = false; // web's notice gained the local-material remark; the status's web_notice takes it
};

// The definition reply, the local-material fallback and the listing reply for the request `job`
// and its lookup record `web`, changed in place only in its notice.
ExplicitOutcome explicit_reply(const Json& job, Json& web);

}  // namespace rovuqx::dialogue_worker
