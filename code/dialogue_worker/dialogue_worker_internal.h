// The chat turn as one object: the working values the steps share, and the steps as members.
// Internal to dialogue_worker and its tests.
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/locks.h"
#include "base/rx.h"
#include "code/dialogue_worker/dialogue_worker.h"

namespace rovuqx::dialogue_worker::detail {

inline constexpr const char* kNoLocalModel = "请下载并扫描 Qwen3-0.6B，或在对话框中选择其他已部署模型";
inline constexpr const char* kWaiting = "等待本地推理任务空闲";
inline constexpr double kStreamInterval = 0.04;
inline constexpr double kTokenInterval = 0.08;
// An excerpt this long (in characters) is not halved any further when a prompt shrinks.
inline constexpr std::size_t kShortestExcerpt = 300;

// The module's named patterns.
const rx::PatternTable& turn_patterns();
// The patterns of the public lookup's checks of an answer.
const rx::PatternTable& lookup_patterns();

// The thinking budget of a level: "low" 128, "high" 512, anything else 0.
std::int64_t thinking_budget(const std::string& level);

// The answer text with its citations rendered against the evidence that was in the prompt.
std::string checked_citations(const std::string& text, const Json& contexts, bool enabled);

// (thinking text, visible answer) of a raw local output, before citations are rendered.
std::pair<std::string, std::string> split_thinking(const std::string& raw, bool thinking);

// --- generation and recovery ---
// Whether the error, or one it was raised from (its cause text, a nested exception), is a GPU
// out-of-memory error.
bool cuda_out_of_memory(const std::exception& error);

class Turn {
 public:
  Turn(fs::path path, TurnCache* cache, std::optional<fs::path> cancel_path, warm_models::IdleChatModel* residency,
       const RunOptions& options);
  ~Turn();
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  // The turn after its request was read: the answer or the reply of a lookup, then the terminal
  // record (completed, cancelled or failed) and the clean-up, which always runs.
  void run();
  // Reads and parses the request; on failure writes the failed record and returns false.
  bool read_request();

  // --- the driver ---
  void check_cancel();
  void update(const std::string& phase, const std::string& message, const Json& extra = Json::object());
  void publish(const std::string& field, const Json& value);
  void write_status(bool final);
  void complete();
  void cancelled();
  void failed(const std::string& message);
  void clean_up();
  bool online() const { return json::get(job, "provider") == "online"; }
  // The request's thinking level; a missing or empty one is "off".
  std::string thinking_level() const;
  bool show_citations() const;

  // --- answer model, lock and cache ---
  void network_rule();
  void take_lock();
  void choose_model();
  void describe_machine();
  void read_limits();
  void prepare_tokenizer();
  void prepare_model();
  std::unique_ptr<engine::Models> make_model(const Json& model_cfg, progress::Status status);
  void release_answer_model();

  // --- the prompt within the budget ---
  Json build() const;
  std::int64_t tokens(const Json& messages) const;
  static std::int64_t count(const std::string& text);
  bool trim_background();
  void assemble();
  std::pair<Json, std::int64_t> recovery_prompt();
  std::vector<std::size_t> optional_contexts() const;
  Json context_stats() const;

  // --- the streams ---
  std::string render(const std::string& text) const;  // the citation rendering hook
  void stream(const std::string& raw);
  void segment_stream_local(const std::string& raw);
  void segment_stream_online(const std::string& raw);
  void reasoning_stream(const std::string& raw);
  void token_progress(std::int64_t count);
  void answer_status(const std::string& phase, const std::string& message, const Json& extra);

  // --- evidence, history and the answer ---
  void evidence_scope();
  void gather_evidence();
  void model_history();
  void generate_answer();
  void final_answer();

  // --- public lookup ---
  // The early lookups and their replies without a model; true when a reply ended the turn.
  bool early_lookup();
  // The model-planned lookup of the automatic mode, then the found sources into the evidence.
  void planned_lookup();
  Json fetch_public(const std::string& query, const Json& providers);
  Json make_plan(const Json& messages);
  void write_reply(const std::string& phase, const std::string& message, const Json& fields);
  // The lookup's checks of the final answer and its notice.
  void lookup_checks();

  // --- the driver's values ---
  fs::path path;
  TurnCache* cache = nullptr;
  std::optional<fs::path> cancel_path;
  warm_models::IdleChatModel* residency = nullptr;
  RunOptions options;
  clock::Clock* clock = nullptr;
  bool persistent = false;
  Json job = Json::object();
  fs::path statusfile;
  Json state = Json::object();
  Json settings = Json::object();
  bool finished = false;  // a terminal record was written: nothing is written after it

  // --- evidence and lookup ---
  Json selected = Json::array();
  std::string scope = "context";
  bool focused = false;
  Json contexts = Json::array();
  Json history = Json::array();
  Json mode = nullptr;
  Json web = Json{{"sources", Json::array()}, {"notice", ""}};
  bool planner_oom = false;

  // --- answer model, lock and cache ---
  bool needs_local = false;
  std::optional<locks::ByteLock> lock;
  fs::path lock_path;
  bool owns_local = false;
  Json cfg = Json::object();
  Json machine = Json{{"device", "cpu"}};
  Json provider_profile = Json::object();
  Json limits = Json::object();
  std::int64_t requested = 0;
  std::int64_t effective = 0;
  std::shared_ptr<const transformers::BpeTokenizer> tokenizer;
  Json identity;
  std::shared_ptr<AnswerModel> model;
  std::unique_ptr<engine::Models> ocr_model;
  bool reused = false;
  bool network_deferred = false;  // the prohibition waits for the model-planned lookup

  // --- the prompt ---
  std::string summary;
  double threshold = 0.75;
  std::int64_t compressed = 0;
  std::int64_t output_tokens = 0;
  std::int64_t api_output_ceiling = 0;
  std::int64_t input_budget = 0;
  Json prompt = Json::array();
  std::int64_t prompt_tokens = 0;
  Json original_history = Json::array();
  std::string original_summary;
  Json original_contexts = Json::array();

  // --- generation and streams ---
  std::string answer;
  std::int64_t continuations = 0;
  std::string reasoning_prefix;
  double last_stream = 0.0;
  double last_token_update = 0.0;
  std::int64_t confirmed_tokens = 0;
  std::string confirmed_thinking;

  // --- generation and recovery ---
  // The prompt of the next continuation of `text` and its output allowance.
  std::pair<Json, std::int64_t> continuation(const std::string& text);
  // After a local call ran out of GPU memory: the model released, the finished calls' values
  // restored, a smaller prompt and a new model object; a second time ends the turn.
  void recover_memory();
  // A new answer model object for `cfg` (loaded at its first call), kept in the cache when there is one.
  void new_answer_model();
  Json current_prompt = Json::array();
  std::int64_t limit = 0;
  bool retry_reasoning = false;
  std::int64_t reported_tokens = 0;
  bool recovery_used = false;
};

}  // namespace rovuqx::dialogue_worker::detail
