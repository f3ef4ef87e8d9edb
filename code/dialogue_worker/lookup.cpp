// The public lookup of a turn: the lookup mode, the early lookups with the replies that need no
// model, the lookup the answer model plans, the found sources in the evidence, and the checks the
// lookup adds to the final answer.
#include <algorithm>
#include <exception>

#include "base/text.h"
#include "code/dialogue_lookup/dialogue_lookup.h"
#include "code/dialogue_worker/dialogue_worker_internal.h"
#include "code/dialogue_worker_evidence/dialogue_worker_evidence.h"
#include "code/remote_models/remote_models.h"

namespace rovuqx::dialogue_worker::detail {

namespace {

constexpr const char* kPlanning = "模型正在判断是否需要查阅公开资料";
constexpr const char* kUnclearTopic = "未能确定检索主题，可输入更具体的题名或关键词。";
constexpr const char* kAddTopic = "请补充要检索的题名或关键词。";
constexpr const char* kPlannerMemory = "检索判断时显存不足，已释放模型，将降低显存用量生成回答";
constexpr const char* kNothingFound = "未检索到与主题匹配的公开资料";
constexpr const char* kUnmarked = "\n\n模型未标注可核查的公开来源编号；请对照本次检索资料核验。";

// "auto" is left out on purpose: early_lookup() and planned_lookup() handle it in branches of
// their own.
bool explicit_mode(const Json& mode) { return mode == "literature" || mode == "reference" || mode == "both"; }

// A missing question fails the same text check as a number or an object, so callers get either a
// string or a ValueError.
std::string question_of(const Json& job) {
  const Json& question = json::get(job, "question");
  if (!question.is_string()) throw ValueError("问答请求的 question 必须是文本");
  return question.get<std::string>();
}

}  // namespace

const rx::PatternTable& lookup_patterns() {
  static const rx::PatternTable table({
      // An answer that opens by saying it cannot go online.
      {"REFUSAL",
       R"(^(?:对不起[，,。\s]*|抱歉[，,。\s]*|很遗憾[，,。\s]*|由于|作为[^，。\n]{0,20}[，,]\s*)*(?:我|本模型)(?:目前|暂时|现在)?(?:无法|不能|不具备)(?:直接|实时)?(?:上网|联网|浏览互联网|访问互联网|访问外部网站))",
       rx::NONE},
      {"W_CITATION", R"(\[W\d+\])", rx::NONE},
  });
  return table;
}

// Returns true once write_reply() has ended the turn without an answer model. False lets the turn
// go on, and web may by then hold the result of an explicit lookup, which planned_lookup() later
// merges into the evidence.
bool Turn::early_lookup() {
  // This records only the status; the branches below still go by mode.
  if (focused && json::get(settings, "net_lookup") == "auto") {
    state["search_state"] = "skipped";
    state["search_sources"] = Json::array();
  }
  // The result is kept in web as well as returned, so the prompt and lookup_checks() see the same
  // sources as the reply built from it.
  const auto fetch = [this](const std::string& query, const Json& providers) {
    web = fetch_public(query, providers);
    return web;
  };
  if (mode == "auto") {
    const std::string question = question_of(job);
    // Both tests must hold. An automatic question that fails either one is left to
    // planned_lookup().
    if (!dialogue_lookup::explicit_lookup(question) || !dialogue_lookup::results_only(question)) return false;
    const Reply reply = results_only(job, dialogue_lookup::default_services(), fetch);
    write_reply(reply.phase, reply.message, reply.fields);
    return true;
  }
  if (!explicit_mode(mode)) return false;
  // Called for its check alone: a question that is not text throws here, before a query is built
  // or sent.
  question_of(job);
  // The query leaves the machine: only one the privacy filter passes is sent.
  const std::string query = dialogue_lookup::explicit_query(job);
  if (dialogue_lookup::safe_query(query)) {
    fetch(query, mode);
  } else {
    // The notice goes to two places: web feeds the prompt and the final answer, state feeds the
    // status.
    web["notice"] = kAddTopic;
    state["search_state"] = "needs_topic";
    state["search_sources"] = Json::array();
    state["search_notice"] = kAddTopic;
    state["web_notice"] = kAddTopic;
  }
  const ExplicitOutcome outcome = explicit_reply(job, web);
  if (outcome.local_fallback) state["web_notice"] = web["notice"];
  if (!outcome.reply) return false;
  write_reply(outcome.reply->phase, outcome.reply->message, outcome.reply->fields);
  return true;
}

// Publishes the outcome in the status and returns the lookup result with its sources filtered and
// its notice filled in. It does not touch web; the caller stores the result there.
Json Turn::fetch_public(const std::string& query, const Json& providers) {
  update("search", "正在检索：" + query, {{"search_state", "searching"}, {"search_query", query}});
  Json result = net_lookup::lookup_isolated(query, providers, options.lookup);
  check_cancel();
  const Json& found = json::array_or_empty(result, "sources");
  Json rows = dialogue_lookup::exclude_current_paper(job, found);
  // Dropped rows would leave gaps in the labels. If the second of three is removed, the remaining
  // indexes 0 and 1 become W1 and W2.
  if (rows.size() < found.size()) {
    for (std::size_t i = 0; i < rows.size(); ++i) rows[i]["label"] = "W" + std::to_string(i + 1);
  }
  std::string notice = json::text_or_empty(result, "notice");
  const Json& providers_seen = json::get(result, "providers");
  // Without a provider list, a notice alone counts as unavailable. With one, every provider must
  // have failed: one error beside one success and no rows is "empty".
  bool unavailable = !notice.empty();
  if (providers_seen.is_array() && !providers_seen.empty()) {
    unavailable = std::all_of(providers_seen.begin(), providers_seen.end(),
                              [](const Json& one) { return json::get(one, "status") == "error"; });
  }
  // Rows take precedence over failures, so a partly failed lookup is still "found" and keeps its
  // notice. The default notice is set only when there are no rows.
  const std::string outcome = !rows.empty() ? "found" : unavailable ? "unavailable" : "empty";
  if (rows.empty() && notice.empty()) notice = kNothingFound;
  const std::string message = rows.empty() ? notice : "已找到 " + std::to_string(rows.size()) + " 条公开来源";
  update("search", message,
         {{"search_state", outcome}, {"search_sources", rows}, {"search_notice", notice}, {"web_notice", notice}});
  result["sources"] = std::move(rows);
  result["notice"] = notice;
  return result;
}

// Asks the online or the local model for the planning text and returns it to plan_lookup(), with
// at most 256 output tokens on either path.
Json Turn::make_plan(const Json& messages) {
  if (online()) {
    return json::get(remote_models::complete_with_policy(messages, {.model = json::get(job, "online_model"),
                                                                    .max_tokens = 256,
                                                                    .snapshot = json::get(job, "api_snapshot"),
                                                                    .thinking = "off"}),
                     "text");
  }
  if (!model) prepare_model();
  // The planning's model messages keep their own phases; the answer step takes the object over later.
  model->set_status([this](const std::string& phase, const std::string& message, const Json& extra) {
    update(phase, message, extra);
  });
  // Planning runs without thinking. For a local model, assemble() sets the budget again for the
  // answer, so this zero does not carry over.
  cfg["thinking_budget"] = 0;
  model->models().edit_cfg() = cfg;
  try {
    return model->models()
        .generate(messages, {.max_tokens = 256, .return_finish = true, .on_tokens = [this](std::int64_t) { check_cancel(); }})
        .text;
  } catch (const RuntimeError& error) {
    // Recorded before the rethrow, because planned_lookup() catches the error without inspecting
    // it and needs this flag to tell a memory failure from others.
    planner_oom = json::get(machine, "device") == "auto" && cuda_out_of_memory(error);
    throw;
  }
}

// Planning happens only in auto mode, but the merge at the end runs in every mode, so sources from
// an explicit lookup reach the evidence here too.
void Turn::planned_lookup() {
  if (mode == "auto") {
    const std::string question = question_of(job);
    planner_oom = false;
    update("search", kPlanning);
    std::optional<dialogue_lookup::LookupPlan> plan;
    try {
      plan = dialogue_lookup::plan_lookup(job, contexts, [this](const Json& messages) { return make_plan(messages); });
    } catch (const ValueError&) {
      // A failed plan does not end the turn: these three error types become a notice and the
      // answer goes on without sources.
      web["notice"] = kUnclearTopic;
    } catch (const RuntimeError&) {
      web["notice"] = kUnclearTopic;
    } catch (const OSError&) {
      web["notice"] = kUnclearTopic;
    }
    check_cancel();
    // The model is released before the answer step, and the offload setting stays in cfg because
    // assemble() writes other keys.
    if (planner_oom) {
      release_answer_model();
      cfg["offload_chat_cache"] = true;
      update("answer", kPlannerMemory, {{"memory_retry", true}});
    }
    if (plan) {
      web = fetch_public(plan->query, Json(plan->providers));
    } else {
      const bool has_notice = !json::text_or_empty(web, "notice").empty();
      // An explicit request without a plan asks for a topic, and so does a failed plan, whose more
      // specific notice is kept. An ordinary question with neither is "skipped".
      const bool needs_topic = dialogue_lookup::explicit_lookup(question) || has_notice;
      if (needs_topic && !has_notice) web["notice"] = kAddTopic;
      state["search_state"] = needs_topic ? "needs_topic" : "skipped";
      state["search_sources"] = Json::array();
      state["web_notice"] = web["notice"];
      state["search_notice"] = web["notice"];
    }
    check_cancel();
  }
  // Sources and local entries alternate, so neither kind crowds the other out of a short prompt.
  const Json& sources = json::array_or_empty(web, "sources");
  if (sources.empty()) return;
  Json merged = Json::array();
  // Three sources and one local entry give W1, local, W2, W3. The order matters later, since
  // trim_background() cuts from the end.
  for (std::size_t i = 0; i < std::max(sources.size(), contexts.size()); ++i) {
    if (i < sources.size()) merged.push_back(sources[i]);
    if (i < contexts.size()) merged.push_back(contexts[i]);
  }
  contexts = std::move(merged);
}

// The fields are applied last, so a "phase" or "message" among them replaces the argument. Setting
// finished marks the turn as answered.
void Turn::write_reply(const std::string& phase, const std::string& message, const Json& fields) {
  state["message"] = message;
  state["phase"] = phase;
  for (const auto& [key, value] : fields.items()) state[key] = value;
  write_status(true);
  finished = true;
}

void Turn::lookup_checks() {
  const std::size_t count = json::array_or_empty(web, "sources").size();
  if (count > 0) {
    // The pattern is anchored at the start, hence the strip. A match replaces the whole answer;
    // otherwise only a missing source label is noted, so at most one of the two changes applies.
    if (lookup_patterns().get("REFUSAL").match(text::strip(answer))) {
      answer = "本轮检索已取得 " + std::to_string(count) + " 条公开资料。模型未能据此完成分析，可打开下方来源核对。";
    } else if (show_citations() && !lookup_patterns().get("W_CITATION").search(answer)) {
      answer += kUnmarked;
    }
  }
  // Runs even with no sources, so a failed or empty lookup is still reported under the answer.
  if (const std::string notice = json::text_or_empty(web, "notice"); !notice.empty()) {
    answer += "\n\n" + lookup_status(notice);
  }
}

}  // namespace rovuqx::dialogue_worker::detail
