#include "code/equation_lint/equation_lint.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <set>

#include "base/clock.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/process.h"
#include "base/rx.h"
#include "base/text.h"
#include "code/engine_text/engine_text.h"
#include "code/equation_recheck/equation_recheck.h"
#include "platform/outside/markup_outline/markup_outline.h"

#ifndef ROVUQX_EQUATION_LINT_SOURCE_CHECKER
#define ROVUQX_EQUATION_LINT_SOURCE_CHECKER ""
#endif

namespace rovuqx::equation_lint {

settings::RootBinding ROOT;

namespace detail {

struct Span {
  std::size_t start, end;
  std::string text;
  std::string tex;
  bool display;
};

std::vector<Span> math_spans(std::string_view md) {
  std::vector<Span> spans;
  for (const markup_outline::Span& m : markup_outline::math_spans(md)) {
    const markup_outline::Formula formula = markup_outline::formula(m.text);
    spans.push_back({m.start, m.end, std::string(m.text), std::string(formula.tex), formula.display});
  }
  return spans;
}

// One line, ", " and ": " as separators, non-ASCII characters as themselves.
std::string dumps_text(const Json& value) {
  json::DumpOptions options;
  options.ensure_ascii = false;
  return json::dumps(value, options);
}

std::string list_text(const std::vector<Span>& spans) {
  Json list = Json::array();
  for (const Span& span : spans) list.push_back(Json{{"tex", span.tex}, {"display", span.display}});
  return dumps_text(list);
}

std::string padded(long long value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%03lld", value);
  return buffer;
}

// The checker's answer as a verdict, or the reason it is none. Ids must be distinct integers
// naming a formula of the list: a repeated id would replace the same offsets twice.
std::optional<std::string> verdict_fault(const Json& answer, std::size_t count) {
  if (!answer.is_object() || !answer.contains("bad") || !answer["bad"].is_array()) return "缺少 \"bad\" 列表";
  std::set<std::int64_t> seen;
  for (const Json& entry : answer["bad"]) {
    if (!entry.is_object() || !entry.contains("id") || !entry["id"].is_number_integer()) {
      return "条目没有整数 \"id\"：" + dumps_text(entry);
    }
    const std::int64_t id = entry["id"].get<std::int64_t>();
    if (id < 0 || static_cast<std::uint64_t>(id) >= count) return "公式编号 " + std::to_string(id) + " 超出范围";
    if (!seen.insert(id).second) return "公式编号 " + std::to_string(id) + " 重复";
    if (!entry.contains("error") || !entry["error"].is_string()) {
      return "公式编号 " + std::to_string(id) + " 没有 \"error\" 文本";
    }
  }
  return std::nullopt;
}

// A stored verdict, or nothing when there is none that passes the same checks as a fresh one.
std::optional<Json> cached_verdict(const fs::path& path, std::size_t count) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  try {
    Json answer = files::read_json(path, json::Bom::Forbidden);
    if (verdict_fault(answer, count)) return std::nullopt;
    return answer;
  } catch (const ValueError&) {
    return std::nullopt;
  }
}

// Where the checker keeps MathJax's compiled code between runs (see checker/math_check.cjs).
fs::path code_cache_file() { return ROOT() / "work" / "cache" / "mathjax-compiled-code.bin"; }

constexpr std::string_view kSnapshotPrefix = "mathjax-snapshot-";

// The start-up snapshot for this node and checker. Node refuses (by crashing) a blob that another
// build of node made; the program's size and time of change stand for its build.
fs::path snapshot_file(const fs::path& node, const fs::path& folder, const fs::path& js) {
  const std::optional<files::Stamp> program = files::stamp(node);
  std::string key = files::utf8(node) + '\0' + files::utf8(js) + '\0';
  if (program) key += std::to_string(program->bytes) + '\0' + std::to_string(program->mtime_ns) + '\0';
  key += files::read_bytes(folder / "math_check.cjs") + '\0' + files::read_bytes(folder / "tex-packages.json");
  return ROOT() / "work" / "cache" / files::path_from_utf8(std::string(kSnapshotPrefix) + hash::sha256_hex(key).substr(0, 32) + ".blob");
}

// Blobs that failed a process started from them in this process: never tried again here.
std::mutex refused_mutex;
std::set<fs::path> refused_blobs;

bool refused(const fs::path& blob) {
  std::lock_guard lock(refused_mutex);
  return refused_blobs.count(blob) > 0;
}

void refuse(const fs::path& blob) noexcept {
  try {
    std::lock_guard lock(refused_mutex);
    refused_blobs.insert(blob);
    std::error_code ec;
    fs::remove(blob, ec);
  } catch (const std::exception&) {
  }
}

// The node flag a snapshot is built and run with: the blob's checksum is verified at each start
// (V8 refuses a blob made under other flags).
constexpr const char* kSnapshotFlag = "--verify-snapshot-checksum";

// A run of node --build-snapshot into a temporary file beside the blob, renamed into place when
// it succeeds; blobs of other keys go then.
class SnapshotBuild {
 public:
  SnapshotBuild(const process::SpawnOptions& checker, const fs::path& script, const fs::path& blob,
                std::chrono::milliseconds limit, clock::Clock& clock)
      : blob(blob), temp(files::temporary_path(blob)), clock(clock), deadline(clock.now() + limit) {
    files::make_folders(blob.parent_path());
    process::SpawnOptions spawn;
    spawn.argv = {checker.argv.front(), kSnapshotFlag, "--snapshot-blob", files::utf8(temp), "--build-snapshot", files::utf8(script)};
    spawn.env_changes = checker.env_changes;
    spawn.env_changes.erase("ROVUQX_MATHJAX_CODE_CACHE");
    spawn.stdout_mode = spawn.stderr_mode = process::Stream::Null;
    spawn.new_process_group = true;
    child = process::spawn(spawn);
  }
  ~SnapshotBuild() { finish(true); }

  // Whether the build has ended (and its blob is in place, when it succeeded); `wait`: waits for
  // the end, until the build's time limit.
  bool finish(bool wait) noexcept {
    if (!child) return true;
    try {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
      std::optional<std::int64_t> status = child->wait(wait ? std::max(left, std::chrono::milliseconds(0)) : std::chrono::milliseconds(0));
      if (!status && !wait && clock.now() < deadline) return false;
      if (!status) child->end_group(std::chrono::milliseconds(500), clock);
      child.reset();
      std::error_code ec;
      if (status == 0 && files::is_regular_here(temp)) {
        fs::rename(temp, blob, ec);
        if (!ec) remove_others();
      }
      fs::remove(temp, ec);
    } catch (const std::exception&) {
      child.reset();
    }
    return true;
  }

 private:
  void remove_others() {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(blob.parent_path(), ec)) {
      const std::string name = files::utf8(entry.path().filename());
      if (entry.path() != blob && name.starts_with(kSnapshotPrefix) && name.ends_with(".blob")) fs::remove(entry.path(), ec);
    }
  }

  fs::path blob, temp;
  clock::Clock& clock;
  clock::SteadyTime deadline;
  std::optional<process::Process> child;
};

// The checker process of a Checker, or of one free validate() call (`per_page`: the list is
// followed by the end of the input, and the exit status is part of the answer).
class Session {
 public:
  Session(CheckerOptions options, bool per_page) : options(std::move(options)), per_page(per_page) {}
  // A process that answered nothing has nothing to finish: it is ended at once.
  ~Session() {
    stop(answered > 0);
    build.reset();
  }

  // Starts the process unless one runs; a failure is left for the first ask() to meet.
  void start_early() noexcept {
    if (child) return;
    try {
      start();
    } catch (const std::exception&) {
    }
  }

  // The answer to one formula list of `count` formulas.
  Json ask(const std::string& input, std::size_t count) {
    while (true) {
      if (!child) start();
      const bool fresh = answered == 0;
      Outcome outcome = exchange(input, count);
      if (outcome.answer) {
        ++answered;
        if (per_page) stop(false);
        return std::move(*outcome.answer);
      }
      stop(false);
      if (fresh && started_from && !outcome.timed_out) {
        refuse(*started_from);  // the next start is the plain one
        continue;
      }
      // A process that answered earlier pages and fails now gets one successor for this page.
      if (fresh || outcome.timed_out) throw ValueError(outcome.message);
    }
  }

  std::mutex mutex;

 private:
  struct Outcome {
    std::optional<Json> answer;
    std::string message;  // the failure when there is no answer
    bool timed_out = false;
  };

  void start() {
    static const std::string kMissing = "离线公式校验组件缺失，请重新部署运行环境。";
    process::SpawnOptions spawn;
    spawn.argv = options.command;
    spawn.new_process_group = true;  // a kill on time-out reaches whatever the checker started
    spawn.stdin_mode = spawn.stdout_mode = spawn.stderr_mode = process::Stream::Pipe;
    if (spawn.argv.empty()) {
      const fs::path folder = equation_lint::checker_folder();
      const std::optional<fs::path> node = equation_lint::node_program(settings::project_root(ROOT()));
      const fs::path script = folder / "math_check.cjs";
      const fs::path js = folder / "node_modules" / "mathjax-full" / "js";
      std::error_code ec;
      if (!node || !fs::is_regular_file(script, ec) || !fs::is_regular_file(js / "mathjax.js", ec)) {
        throw ValueError(kMissing);
      }
      spawn.argv = {files::utf8(*node), files::utf8(script)};
      spawn.env_changes["ROVUQX_MATHJAX_JS"] = files::utf8(js);
      spawn.env_changes["ROVUQX_MATHJAX_CODE_CACHE"] = files::utf8(code_cache_file());
      started_from.reset();
      if (options.snapshot) start_from_snapshot(spawn, folder, js);
    } else if (!process::find_program(spawn.argv.front())) {
      throw ValueError(kMissing);
    }
    child = options.spawn ? options.spawn(spawn) : process::spawn(spawn);
    if (pending_build) {
      try {
        build.emplace(spawn, pending_build->second, pending_build->first, options.time_limit, clock);
      } catch (const std::exception&) {
        // Without a blob the next checker starts the plain way, and tries to build one again.
      }
      pending_build.reset();
    }
    errors.emplace(child->stderr_fd(), "公式校验组件的错误输出", process::kMaxLineBytes, &clock);
    err.clear();
    answered = 0;
  }

  // Turns the plain start in `spawn` into one from the snapshot when its blob is there and not
  // refused; else a build of the blob is due unless one runs.
  void start_from_snapshot(process::SpawnOptions& spawn, const fs::path& folder, const fs::path& js) {
    if (build && build->finish(false)) build.reset();
    fs::path blob;
    try {
      blob = snapshot_file(files::path_from_utf8(spawn.argv.front()), folder, js);
    } catch (const std::exception&) {
      return;  // an unreadable script fails the plain start
    }
    if (refused(blob)) return;
    if (files::is_regular_here(blob)) {
      spawn.argv = {spawn.argv.front(), kSnapshotFlag, "--snapshot-blob", files::utf8(blob)};
      started_from = blob;
    } else if (!build) {
      pending_build.emplace(blob, spawn.argv.back());
    }
  }

  // Ends the process: at a normal end it may leave on the end of its input first.
  void stop(bool gently) noexcept {
    if (!child) return;
    child->close_stdin();
    if (gently && !child->wait(std::chrono::milliseconds(2000))) child->terminate();
    child->end_group(std::chrono::milliseconds(500), clock);
    errors.reset();
    child.reset();
  }

  // What the standard error holds now (or, after the end, until its end), its tail kept.
  void drain_errors(clock::SteadyTime deadline) {
    try {
      while (true) {
        process::LineRead read = errors->next(deadline);
        if (read.kind != process::LineRead::Kind::Line) return;
        err += read.text;
        err += '\n';
        if (err.size() > 8192) err.erase(0, err.size() - 4096);
      }
    } catch (const std::exception&) {
      // An unreadable or endless error stream only costs the failure text its detail.
    }
  }

  std::string failure_text() {
    if (!err.empty() && err.back() == '\n') err.pop_back();
    return "公式校验组件运行失败：" + text::tail(err, 400);
  }

  Outcome timed_out() const {
    const auto ms = options.time_limit.count();
    Outcome outcome;
    outcome.timed_out = true;
    outcome.message = "公式校验组件运行超过 " +
                      (ms % 1000 == 0 ? std::to_string(ms / 1000) + " 秒" : std::to_string(ms) + " 毫秒") + "仍未结束，已终止。";
    return outcome;
  }

  Outcome exchange(const std::string& input, std::size_t count) {
    const clock::SteadyTime deadline = clock.now() + options.time_limit;
    Outcome outcome;
    bool written = false;
    try {
      written = child->write_stdin(input + "\n");
    } catch (const OSError&) {
    }
    if (per_page) child->close_stdin();
    std::optional<std::string> line;
    if (written) {
      while (true) {
        const clock::SteadyTime now = clock.now();
        const process::LineRead read = child->read_line(std::min(deadline, now + std::chrono::milliseconds(200)));
        drain_errors(now);
        if (read.kind == process::LineRead::Kind::Line) {
          line = read.text;
          break;
        }
        if (read.kind == process::LineRead::Kind::Ended) break;
        if (clock.now() >= deadline) return timed_out();
      }
    }
    // Without an answer, or with the one answer of a per-page run, the exit status decides.
    if (!line || per_page) {
      drain_errors(deadline);
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
      const std::optional<std::int64_t> status = child->wait(std::max(left, std::chrono::milliseconds(0)));
      if (!status) return timed_out();
      if (*status != 0) {
        outcome.message = failure_text();
        return outcome;
      }
    }
    Json answer;
    try {
      answer = json::parse(line.value_or(""));
    } catch (const ValueError& error) {
      outcome.message = std::string("公式校验组件的输出不是 JSON：") + error.what();
      return outcome;
    }
    if (auto fault = detail::verdict_fault(answer, count)) {
      outcome.message = "公式校验组件的输出无效：" + *fault;
      return outcome;
    }
    outcome.answer = std::move(answer);
    return outcome;
  }

  CheckerOptions options;
  bool per_page;
  clock::Clock& clock = clock::current();
  std::optional<process::Process> child;
  std::optional<process::LineReader> errors;
  std::string err;    // the tail of what the running process wrote to its standard error
  int answered = 0;   // lists the running process answered
  std::optional<fs::path> started_from;  // the snapshot the running process started from
  std::optional<std::pair<fs::path, fs::path>> pending_build;  // a blob to build, and the script
  std::optional<SnapshotBuild> build;  // declared last: ended after the checker
};

// A rerun of a cached page finds its raw files as it left them: those are not written again, and
// the others need no fsync, since the next run writes them anew.
void write_unless_same(const fs::path& path, std::string_view text) {
  std::error_code ec;
  if (files::is_regular_here(path) && fs::file_size(path, ec) == text.size()) {
    try {
      if (files::read_bytes(path) == text) return;
    } catch (const OSError&) {
    }
  }
  files::atomic_text(path, text, files::WriteOptions{.sync = false});
}

const rx::Regex& tag_command() {
  static const rx::Regex re(R"(\\tag\{[^}]*\})");
  return re;
}

const Json* matching_record(const Json& records, int n, const std::string& wanted) {
  if (!records.is_array()) return nullptr;
  for (const Json& record : records) {
    if (!record.is_object()) continue;
    const Json& page = json::get(record, "page");
    if (!page.is_number_integer() || page.get<std::int64_t>() != n) continue;
    if (json::text_or_empty(record, "image").empty()) continue;
    for (const char* key : {"review_latex", "paddle_latex", "mineru_latex", "latex"}) {
      if (equation_recheck::canonical(json::text_or_empty(record, key)) == wanted) return &record;
    }
  }
  return nullptr;
}

std::optional<fs::path> node_program(const fs::path& install_root, bool windows,
                                     const std::function<std::optional<fs::path>(const std::string&)>& on_path) {
  if (!windows) return on_path("node");
  const fs::path own = install_root / "runtime" / "mathjax" / "node.exe";
  std::error_code ec;
  if (fs::is_regular_file(own, ec)) return own;
  return on_path("node.exe");
}

}  // namespace detail

std::optional<fs::path> node_program(const fs::path& install_root) {
#ifdef _WIN32
  constexpr bool kWindows = true;
#else
  constexpr bool kWindows = false;
#endif
  return detail::node_program(install_root, kWindows, process::find_program);
}

fs::path checker_folder() {
  return detail::checker_folder(settings::project_root(ROOT()) / "code" / "equation_lint" / "checker",
                                process::executable_path(), ROVUQX_EQUATION_LINT_BUILD_TREE,
                                ROVUQX_EQUATION_LINT_SOURCE_CHECKER);
}

namespace detail {

fs::path checker_folder(const fs::path& installed, const std::optional<fs::path>& program, const fs::path& build_tree,
                        const fs::path& source) {
  std::error_code ec;
  if (fs::is_regular_file(installed / "math_check.cjs", ec)) return installed;
  // The source tree's copy serves only programs of its own build tree: on another machine that
  // path may be a folder anyone can make, whose script node would run.
  if (program && files::is_within(*program, build_tree)) return source;
  return installed;
}

}  // namespace detail

std::string formula_list_text(std::string_view md) { return detail::list_text(detail::math_spans(md)); }

namespace detail {

std::pair<std::string, Json> validate(std::string_view md, const fs::path& out, int n, const Json& records,
                                      Session& session) {
  const std::vector<detail::Span> spans = detail::math_spans(md);
  if (spans.empty()) return {std::string(md), Json::array()};
  const std::string input = detail::list_text(spans);
  const fs::path cache = ROOT() / "work" / "cache" / files::path_from_utf8("math-syntax-" + hash::sha256_hex(input + std::string(CACHE_LABEL)) + ".json");

  Json answer;
  if (auto stored = detail::cached_verdict(cache, spans.size())) {
    answer = std::move(*stored);
  } else {
    {
      std::lock_guard lock(session.mutex);
      answer = session.ask(input, spans.size());
    }
    files::make_folders(cache.parent_path());
    files::atomic_json(cache, answer);
  }

  std::vector<const Json*> bad;
  for (const Json& entry : answer["bad"]) bad.push_back(&entry);
  std::sort(bad.begin(), bad.end(), [](const Json* a, const Json* b) {
    return (*a)["id"].get<std::int64_t>() > (*b)["id"].get<std::int64_t>();
  });

  std::string result(md);
  Json issues = Json::array();
  for (const Json* entry : bad) {
    const std::int64_t i = (*entry)["id"].get<std::int64_t>();
    const detail::Span& span = spans[static_cast<std::size_t>(i)];
    const std::string wanted = equation_recheck::canonical(detail::tag_command().sub(span.tex, ""));
    const Json* record = detail::matching_record(records, n, wanted);
    const std::string raw_name = "invalid-math-p" + detail::padded(n) + "-" + detail::padded(i) + ".tex";
    detail::write_unless_same(out / files::path_from_utf8(raw_name), span.text);
    std::string replacement;
    if (record) {
      replacement = "![公式待复核](" + json::text_or_empty(*record, "image") + ")";
      if (span.display) replacement = "\n\n> " + replacement + "\n\n";
    } else {
      replacement = "（公式识别待复核，见原 PDF 第 " + std::to_string(n) + " 页）";
    }
    result.replace(span.start, span.end - span.start, replacement);
    issues.push_back(Json{{"page", n},
                          {"type", "math-syntax-blocked"},
                          {"image", record ? Json(json::text_or_empty(*record, "image")) : Json(nullptr)},
                          {"detail", "已拦截不能渲染的 LaTeX，保留来源供复核：" + (*entry)["error"].get<std::string>()},
                          {"raw_latex_file", raw_name}});
  }
  return {result, issues};
}

}  // namespace detail

std::pair<std::string, Json> validate(std::string_view md, const fs::path& out, int n, const Json& records,
                                      const CheckerOptions& checker) {
  detail::Session session(checker, true);
  return detail::validate(md, out, n, records, session);
}

Checker::Checker(CheckerOptions options) : session_(std::make_unique<detail::Session>(std::move(options), false)) {}

Checker::~Checker() = default;

void Checker::start() {
  std::lock_guard lock(session_->mutex);
  session_->start_early();
}

std::pair<std::string, Json> Checker::validate(std::string_view md, const fs::path& out, int n, const Json& records) {
  return detail::validate(md, out, n, records, *session_);
}

}  // namespace rovuqx::equation_lint
