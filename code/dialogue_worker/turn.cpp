// The chat turn driver: the request, the status record and its writers, the steps in order, the
// terminal records and the clean-up.
#include <exception>
#include <iostream>

#include "base/files.h"
#include "base/py.h"
#include "code/dialogue_recall/dialogue_recall.h"
#include "code/dialogue_worker/dialogue_worker_internal.h"
#include "code/remote_models/remote_models.h"
#include "platform/outside/paper_text/paper_text.h"

namespace rovuqx::dialogue_worker {

// Drives one chat turn from its request file to a terminal record in status.json beside it. The
// free run() builds a Turn, has it parse the request and then runs its steps. These share the
// `state` object, which the writers change in memory and save whole, so each write carries
// everything stored so far. Failures travel as exceptions up to Turn::run(), which turns them into
// a cancelled or failed record. clean_up() comes last on each path, since it reads the outcome
// from `state` to decide what happens to a kept model.
settings::RootBinding ROOT;

namespace detail {

namespace {

constexpr const char* kPreparing = "准备文章片段";
constexpr const char* kStopped = "回答已停止";

// A request value that names a thinking level; "" for none.
std::string level_of(const Json& value) { return value.is_string() ? value.get<std::string>() : ""; }

// Python's KeyError text for a missing request key.
[[noreturn]] void missing(const char* key) { throw ValueError(std::string("'") + key + "'"); }

}  // namespace

Turn::Turn(fs::path request, TurnCache* turn_cache, std::optional<fs::path> cancel, warm_models::IdleChatModel* keeper,
           const RunOptions& run_options)
    : path(std::move(request)), cache(turn_cache), residency(keeper), options(run_options) {
  clock = options.clock ? options.clock : &clock::current();
  persistent = cache != nullptr;
  // An empty path counts as no cancel file, so check_cancel() then never throws.
  if (cancel && !cancel->empty()) cancel_path = std::move(cancel);
  statusfile = path.parent_path() / "status.json";
}

Turn::~Turn() = default;

std::string Turn::thinking_level() const {
  const std::string level = level_of(json::get(job, "thinking"));
  return level.empty() ? "off" : level;
}

bool Turn::show_citations() const { return py::truthy(json::get(settings, "show_citations", true)); }

// Returns false once the failed record is written. The problem is held back until `state` is
// built, so even an unreadable request gets a record with an empty answer and thinking level
// "off".
bool Turn::read_request() {
  std::string problem;
  try {
    Json parsed = files::read_json(path, json::Bom::Optional);
    if (parsed.is_object()) {
      job = std::move(parsed);
    } else {
      problem = "问答请求无效：应为 JSON 对象";
    }
  } catch (const std::exception& error) {
    problem = std::string("问答请求无效：") + error.what();
  }
  // A missing or non-text level falls back to the request's "thinking": with only thinking "high"
  // given, both fields read "high"; with nothing given, "off".
  auto thinking = [&](const char* key) {
    const std::string own = level_of(json::get(job, key));
    return own.empty() ? thinking_level() : own;
  };
  state = Json{{"state", "running"},
               {"message", kPreparing},
               {"answer", ""},
               {"thinking_requested", thinking("thinking_requested")},
               {"thinking_effective", thinking("thinking_effective")},
               {"thinking_notice", json::string_or_empty(job, "thinking_notice")}};
  if (problem.empty()) return true;
  failed(problem);
  return false;
}

void Turn::check_cancel() {
  // Only the file's presence counts, not its contents.
  if (cancel_path && files::present(*cancel_path)) throw ChatCancelled(kStopped);
}

void Turn::write_status(bool final) {
  // Only terminal records ask for a synced write; progress records are soon replaced.
  settings::atomic_json(statusfile, state, files::WriteOptions{.sync = final});
}

void Turn::update(const std::string& phase, const std::string& message, const Json& extra) {
  state["message"] = message;
  state["phase"] = phase;
  if (extra.is_object()) {
    // Merged last, so a "message" or "phase" in `extra` wins over the arguments.
    for (const auto& [key, value] : extra.items()) state[key] = value;
  }
  write_status(false);
}

// Stores the value before the throttle check, so a piece that comes too early is not lost but goes
// out with the next write. With pieces at 0, 10 and 50 ms and a 40 ms interval, the second stays
// in memory and the third is written.
void Turn::publish(const std::string& field, const Json& value) {
  check_cancel();
  state[field] = value;
  const double now = clock->seconds();
  if (now - last_stream < kStreamInterval) return;
  last_stream = now;
  update("answer", field == "thinking_text" ? "模型正在思考" : "正在接收在线回答", {{"streaming", true}});
}

void Turn::complete() {
  const Json& tokens = json::get(state, "output_tokens");
  state["message"] = tokens.is_null() ? std::string("回答完成") : "回答完成，共输出 " + py::str(tokens) + " 个 token";
  state["state"] = "completed";
  // Replaces the streamed text with the finished answer; the other two endings keep what was
  // streamed.
  state["answer"] = answer;
  state["thinking_text"] = json::string_or_empty(state, "thinking_text");
  state["model_reused"] = reused;
  state["streaming"] = false;
  write_status(true);
  finished = true;
}

void Turn::cancelled() {
  state["state"] = "cancelled";
  state["message"] = kStopped;
  // A turn stopped after streaming "a" keeps "a" as its answer, while its thinking is dropped.
  state["answer"] = json::get(state, "answer", "");
  state["thinking_text"] = "";
  state["model_reused"] = reused;
  state["streaming"] = false;
  write_status(true);
  finished = true;
}

void Turn::failed(const std::string& message) {
  state["state"] = "failed";
  state["message"] = message;
  state["model_reused"] = reused;
  state["streaming"] = false;
  write_status(true);
  finished = true;
}

// `finished` keeps an exception raised after a terminal record from writing a second one. An error
// while writing that record is held until clean_up() has run, then rethrown.
void Turn::run() {
  std::exception_ptr failure;
  try {
    check_cancel();
    evidence_scope();
    if (!json::has(job, "question")) missing("question");
    const Json& history_items = json::get(job, "history", Json::array());
    if (auto recall = dialogue_recall::recall_questions(job["question"], history_items.is_null() ? Json::array()
                                                                                                 : history_items)) {
      // A question about the conversation's own earlier questions needs neither model nor lock.
      state = dialogue_recall::recall_status(*recall);
      write_status(true);
      finished = true;
    } else {
      settings = json::get(job, "settings");
      if (!settings.is_object()) settings = Json::object();
      // A turn about its quoted passages alone makes no lookup, whatever the settings say.
      mode = focused ? Json("off") : json::get(settings, "net_lookup");
      // True means the lookup has already ended the turn, so no lock, model or complete() follows.
      if (!early_lookup()) {
        network_rule();
        const Json& attachments = json::get(job, "attachments");
        // An online answer model still needs the lock when there are attachments to read.
        needs_local = !online() || (attachments.is_array() && !attachments.empty());
        // Held before any local model, the answer's or the attachments' reader, is loaded.
        if (needs_local) take_lock();
        choose_model();
        describe_machine();
        read_limits();
        // Before the evidence: the prompt is measured in the local model's own tokens.
        if (!online()) prepare_tokenizer();
        gather_evidence();
        planned_lookup();
        // Must follow planned_lookup(), as external access is closed from here on.
        if (network_deferred) settings::prohibit_external_network();
        model_history();
        const Json& question = job["question"];
        if (!question.is_string()) throw ValueError("问答请求的 question 必须是文本");
        job["question"] = paper_text::for_context(question.get<std::string>());
        assemble();
        if (!online()) prepare_model();
        generate_answer();
        final_answer();
        lookup_checks();
        complete();
      }
    }
  } catch (const ChatCancelled&) {
    try {
      if (!finished) cancelled();
    } catch (...) {
      failure = std::current_exception();
    }
  } catch (const std::exception& error) {
    try {
      if (!finished) failed(error.what());
    } catch (...) {
      failure = std::current_exception();
    }
  } catch (...) {
    // Something not derived from std::exception leaves no terminal record; it only reaches the
    // caller.
    failure = std::current_exception();
  }
  clean_up();
  if (failure) std::rethrow_exception(failure);
}

// Each stage runs even if an earlier one threw, and the first error is rethrown at the end.
void Turn::clean_up() {
  std::exception_ptr failure;
  try {
    if (model) model->set_status({});  // a cached object must not report into an ended turn
    // With a cache the model stays open for the next turn.
    if (model && !cache) model->close();
    if (ocr_model) {
      ocr_model->close();
      ocr_model.reset();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (lock) {
    try {
      const Json& outcome = json::get(state, "state");
      // Parking comes before the lock is released. The last argument is true for any outcome but
      // completed or cancelled, and makes the keeper discard the model.
      if (residency && owns_local) residency->park(lock_path, !(outcome == "completed" || outcome == "cancelled"));
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
    lock.reset();
  }
  try {
    // An unparsed request leaves `job` without an id, so its snapshot stays. The two errors caught
    // here must not change a turn whose outcome is already recorded.
    remote_models::release_snapshot(json::get(job, "api_snapshot"));
  } catch (const ValueError&) {
  } catch (const OSError&) {
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

void run(const fs::path& path, TurnCache* cache, const std::optional<fs::path>& cancel_path,
         warm_models::IdleChatModel* residency, const RunOptions& options) {
  detail::Turn turn(path, cache, cancel_path, residency, options);
  bool parsed = false;
  try {
    parsed = turn.read_request();
  } catch (...) {
    turn.clean_up();
    throw;
  }
  if (parsed) {
    // Turn::run() cleans up itself; the other two paths must do so here.
    turn.run();
  } else {
    turn.clean_up();
  }
}

int command(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::cerr << "用法：rovuqx-worker dialogue_worker <问答请求文件>\n";
    return 2;
  }
  run(files::path_from_utf8(args[0]));
  // A failed or cancelled turn also returns 0: its outcome is in the status file, not the exit
  // code.
  return 0;
}

}  // namespace rovuqx::dialogue_worker
