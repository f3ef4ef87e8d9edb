// The conversion job's start-up, status file, stage timings, failure path and final cleanup.
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <set>
#include <thread>

#include "base/errors.h"
#include "base/files.h"
#include "base/interrupts.h"
#include "base/process.h"
#include "base/py.h"
#include "code/engine/engine.h"
#include "code/engine/job_internal.h"
#include "code/flow_preferences/flow_preferences.h"
#include "code/marian_runner/marian_runner.h"
#include "code/remote_models/remote_models.h"
#include "code/warm_models/warm_models.h"
#include "platform/outside/pdf_tidy/pdf_tidy.h"
#include "platform/outside/result_tree/result_tree.h"
#include "platform/settings/settings.h"

namespace rovuqx::engine {

namespace detail {

constexpr const char* kLockRefused = "已有另一个罗甫·启翔任务正在处理，请等待它结束或在原入口停止。";
constexpr const char* kInterrupted = "任务已中断：收到停止请求";
constexpr int kPagesPerReadAhead = 8;  // pages that repay a read-ahead thread's copy of the document

namespace {

double seconds_between(clock::SteadyTime from, clock::SteadyTime to) {
  return std::chrono::duration<double>(to - from).count();
}

bool final_state(const Json& extra) {
  const Json& state = json::get(extra, "state");
  return state == "completed" || state == "completed_with_issues" || state == "failed";
}

int page_bound(const Json& value, const char* key) {
  const std::optional<std::int64_t> number = py::to_int(value);
  if (!number) throw ValueError(std::string("页码 ") + key + " 不是整数：" + py::str(value));
  return static_cast<int>(std::clamp<std::int64_t>(*number, -1, 1'000'000'000));
}

// An earlier run's outputs leave before this run writes its own, so that none of them passes for
// this run's: its Chinese goes aside as the paper translation keeps earlier translations, the rest
// is removed (a link of its names as well, never its target). The job's record and its copy of the
// PDF, which a rerun does not make again, stay; so does anything the job does not write.
void clear_earlier_outputs(const Job& job) {
  const std::string pdf = files::utf8(job.source.filename());
  std::vector<fs::path> earlier;
  std::error_code error;
  for (fs::directory_iterator it(job.out, error), end; !error && it != end; it.increment(error)) {
    const std::string name = files::utf8(it->path().filename());
    if (name == "job.json" || name == pdf || !result_tree::is_job_file(job.job, name)) continue;
    std::error_code unknown;
    const fs::file_status status = it->symlink_status(unknown);
    if (!unknown && (fs::is_regular_file(status) || fs::is_symlink(status))) earlier.push_back(it->path());
  }
  if (error) throw OSError("无法读取输出文件夹：" + files::utf8(job.out) + "（" + error_text(error) + "）");
  for (const fs::path& file : earlier) {
    const fs::path name = file.filename();
    if ((name == "paper.zh.md" || name == "paper.translation.partial.md") && files::is_regular_here(file)) {
      paper_translation::archive(file);
    } else if (fs::remove(file, error); error) {
      throw OSError("无法移除早前转换的文件：" + files::utf8(file) + "（" + error_text(error) + "）");
    }
  }
  // What a killed run left half-written: of the job's own names at once, since no other run
  // writes into this folder now; anything else once it is too old to be a write on its way.
  files::sweep_temporaries(job.out, std::chrono::minutes(10),
                           [&](std::string_view name) { return result_tree::is_job_file(job.job, name); });
}

// Runs one step of the final cleanup; a failure of one step never keeps the later ones from running.
template <class F>
void guarded(F&& step) {
  try {
    step();
  } catch (const std::exception& error) {
    std::cerr << error.what() << '\n';
  }
}

void startup(Job& job) {
  // One attempt: a conversion never queues behind another holder.
  job.lock = warm_models::try_inference_lock(warm_models::inference_lock_path(ROOT()));
  if (!job.lock) throw ValueError(kLockRefused);
  // The job's record first: whatever this run leaves, the folder is known as this PDF's conversion.
  job.source = result_tree::source_file(job.job);
  settings::atomic_json(job.out / "job.json", job.job);
  clear_earlier_outputs(job);
  warm_models::handoff(job.lock->path());
  if (json::text_or_empty(job.job, "input_snapshot").empty() && !json::has(job.job, "source")) {
    throw ValueError("任务文件缺少 source（要处理的 PDF）");
  }

  auto tick = job.clock->now();
  pdf_tidy::Prepared prepared = pdf_tidy::prepare(job.source, job.status_fn());
  job.working_source = prepared.working_source;
  settings::atomic_json(job.out / "source-cleanup.json", prepared.report);
  job.doc = pdf::Document::open(job.working_source);
  // One document when preparation kept the file, so that each page's content is read once.
  job.original_doc = job.working_source == job.source ? *job.doc : pdf::Document::open(job.source);
  job.measured("prepare_pdf", tick);
  if (job.doc->needs_password()) throw ValueError("PDF 已加密，请先提供可读取的 PDF。");
  job.workers = std::make_unique<NativeWorkers>(job.working_source, job.options->page_workers);

  const int count = job.doc->page_count();
  job.start = std::max(1, page_bound(json::get(job.job, "start", 1), "start"));
  const Json& end = json::get(job.job, "end");
  job.end = py::truthy(end) ? std::min(page_bound(end, "end"), count) : count;
  if (job.start > job.end) throw ValueError("页范围超出 PDF 页数。");
  // The page workers survey and convert the pages on copies of their own; the route choice, the
  // recognition routes and the footnotes read pages of this document, which a few threads read
  // ahead for them, each on a copy of its own: one for a short document, whose few pages do not
  // repay opening more copies while the workers open theirs. The job's own files go to disk
  // before the page images start, whose writing would slow every flush.
  job.doc->read_ahead(0, count - 1, std::clamp(std::min(process::cpu_count() / 3, count / kPagesPerReadAhead), 1, 4));
  // Each copy is made whole under a temporary name and renamed: a job killed meanwhile leaves no
  // truncated file under the name, and a link of that name is replaced, never written through.
  const fs::path project_pdf = job.out / job.source.filename();
  if (files::resolve(job.source) != files::resolve(project_pdf) && !files::is_regular_here(project_pdf)) {
    files::copy_whole(job.source, project_pdf);
  }
  if (!fs::is_regular_file(ROOT() / "Art.css"))
    throw FileNotFoundError("数据目录缺少样式表：" + files::utf8(ROOT() / "Art.css"));
  files::copy_whole(ROOT() / "Art.css", job.out / "Art.css", files::WriteOptions{.sync = false});
  queue_page_images(job);
  // The survey reads every page before the first is converted: a long document says so.
  job.status("prepare", "分析全文版式：共 " + std::to_string(count) + " 页");
  job.ignored = job.workers->survey(job.start, job.end);
  job.state["total"] = job.end - job.start + 1;
  job.state["page_total"] = job.end - job.start + 1;
}

void cleanup(Job& job) {
  guarded([&] {
    settings::atomic_json(
        job.out / "stage-timings.json",
        Json{{"seconds", job.timings},
             {"total_seconds", py::round_half_even(seconds_between(job.started, job.clock->now()), 4)},
             {"processed_pages", job.pages.size()}});
  });
  job.images.stop();
  job.status_file.drain();
  job.doc.reset();
  job.original_doc.reset();
  guarded([&] { job.models->close(); });
  guarded([&] { job.lock.reset(); });
  try {
    remote_models::release_config_snapshots(job.cfg);
  } catch (const ValueError&) {
  } catch (const OSError&) {
  }
}

std::string traceback(const std::exception& error) { return "run_job\n" + describe(error); }

}  // namespace

struct PageImages::State {
  struct Render {
    int n;
    fs::path pdf;
    fs::path file;
    double scale;
  };
  std::mutex mutex;
  std::condition_variable work;     // a render was queued, or the threads stop
  std::condition_variable changed;  // a render ended
  std::deque<Render> queue;
  std::set<int> pending;  // queued or under way
  std::exception_ptr failure;
  bool stopping = false;
  bool all_queued = false;
  std::vector<std::thread> threads;

  // Half the processors, up to eight: a page image takes about half as long as the page's own
  // reading (which the job's thread and its read-ahead do), and each thread holds a copy of the
  // document.
  static std::size_t thread_count() { return static_cast<std::size_t>(std::clamp(process::cpu_count() / 2, 1, 8)); }

  void serve() {
    std::optional<std::pair<fs::path, pdf::Document>> own;  // this thread's copy
    std::unique_lock lock(mutex);
    while (true) {
      work.wait(lock, [&] { return stopping || all_queued || !queue.empty(); });
      if (queue.empty()) return;
      Render render = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      std::exception_ptr error;
      try {
        if (!own || own->first != render.pdf) {
          own.reset();
          own.emplace(render.pdf, pdf::Document::open_isolated(render.pdf));
        }
        const pdf::PngJob job{.file = render.file, .scale = render.scale, .clip = {}, .sync = false, .fast = true};
        error = own->second.page(render.n - 1).save_pngs({job}, 1).front().error;
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      pending.erase(render.n);
      if (error && !failure) {
        failure = error;
        for (const Render& dropped : queue) pending.erase(dropped.n);
        queue.clear();
      }
      changed.notify_all();
    }
  }

  void raise_failure() const {
    if (failure) std::rethrow_exception(failure);
  }
};

PageImages::PageImages() : state_(std::make_unique<State>()) {}

PageImages::~PageImages() { stop(); }

void PageImages::add(int n, const fs::path& pdf, fs::path file, double scale) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.all_queued) throw RuntimeError("页面图像已全部排队，不能再添加第 " + std::to_string(n) + " 页");
  if (s.threads.empty()) {
    for (std::size_t k = 0; k < State::thread_count(); ++k) s.threads.emplace_back([&s] { s.serve(); });
  }
  s.raise_failure();
  s.queue.push_back({n, pdf, std::move(file), scale});
  s.pending.insert(n);
  s.work.notify_one();
}

void PageImages::queued_all() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.all_queued = true;
  }
  s.work.notify_all();
}

void PageImages::check() {
  std::lock_guard lock(state_->mutex);
  state_->raise_failure();
}

void PageImages::wait(int n) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&] { return !s.pending.count(n); });
  s.raise_failure();
}

void PageImages::wait_through(int n) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&] { return s.pending.empty() || *s.pending.begin() > n; });
  s.raise_failure();
}

void PageImages::wait_all() {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&] { return s.pending.empty(); });
  s.raise_failure();
}

void PageImages::stop() noexcept {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
    for (const State::Render& dropped : s.queue) s.pending.erase(dropped.n);
    s.queue.clear();
  }
  s.work.notify_all();
  s.changed.notify_all();
  for (std::thread& thread : s.threads) {
    if (thread.joinable()) thread.join();
  }
  s.threads.clear();
}

struct StatusFile::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<std::pair<fs::path, std::string>> waiting;
  bool writing = false;
  bool stopping = false;
  std::exception_ptr failure;
  std::thread thread;

  void serve() {
    std::unique_lock lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return stopping || waiting; });
      if (!waiting) return;
      auto [file, bytes] = std::move(*waiting);
      waiting.reset();
      writing = true;
      lock.unlock();
      std::exception_ptr error;
      try {
        files::atomic_text(file, bytes, files::WriteOptions{.sync = false});
      } catch (...) {
        error = std::current_exception();
      }
      lock.lock();
      writing = false;
      if (error && !failure) failure = error;
      changed.notify_all();
    }
  }

  // With the lock held: waits for the queue to empty, then raises a failure (once).
  void settle(std::unique_lock<std::mutex>& lock) {
    changed.wait(lock, [&] { return !waiting && !writing; });
    if (failure) std::rethrow_exception(std::exchange(failure, nullptr));
  }
};

StatusFile::StatusFile() : state_(std::make_unique<State>()) {}

StatusFile::~StatusFile() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  if (state_->thread.joinable()) state_->thread.join();
}

void StatusFile::post(const fs::path& file, std::string bytes) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.failure) std::rethrow_exception(std::exchange(s.failure, nullptr));
  if (!s.thread.joinable()) s.thread = std::thread([&s] { s.serve(); });
  s.waiting.emplace(file, std::move(bytes));
  s.changed.notify_all();
}

void StatusFile::write(const fs::path& file, const std::string& bytes, bool sync) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  // A record still waiting is older than this one: it is dropped, not written after it.
  s.waiting.reset();
  s.settle(lock);
  files::atomic_text(file, bytes, files::WriteOptions{.sync = sync});
}

void StatusFile::drain() noexcept {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&] { return !s.waiting && !s.writing; });
}

JobSteps& Job::steps() const {
  if (options->steps) return *options->steps;
  if (!bound_steps) bound_steps = std::make_unique<JobSteps>();
  return *bound_steps;
}

progress::Status Job::status_fn() {
  return [this](const std::string& phase, const std::string& message, const Json& extra) {
    status(phase, message, extra);
  };
}

void Job::status(const std::string& phase, const std::string& message, const Json& extra) {
  for (const char* reserved : {"updated", "phase", "message"}) {
    if (json::has(extra, reserved)) throw ValueError(std::string("状态报告不能自带字段 ") + reserved);
  }
  // Every report is a cancel check: a stop request ends the work here, through the final cleanup.
  if (!final_state(extra)) interrupts::check();
  Json kw = extra.is_object() ? extra : Json::object();
  const bool publishes = !result_tree::public_output(job).empty();
  bool publish = false;
  if (publishes) {
    publish = py::truthy(json::get(kw, "draft_written")) || final_state(kw);
    kw.erase("draft_written");
  }
  if (!kw.contains("stage_progress")) state.erase("stage_progress");
  state["phase"] = phase;
  state["message"] = message;
  state["updated"] = clock->wall_seconds();
  for (auto& [key, value] : kw.items()) state[key] = value;
  // The status first: a publication that fails must not leave the file saying "running". Every
  // report replaces the file whole; only the records a reader acts on after a crash (the end
  // states, the English being ready) wait for the disk, as progress is rewritten moments later.
  // A publication copies the file, so it waits for it as well.
  const bool durable = final_state(kw) || py::truthy(json::get(kw, "english_ready"));
  std::string bytes = files::json_text(state);
  if (durable || publish) {
    status_file.write(out / "status.json", bytes, durable);
  } else {
    status_file.post(out / "status.json", std::move(bytes));
  }
  if (publish) result_tree::publish_job(job);
}

void Job::measured(const std::string& stage, clock::SteadyTime since) {
  const double total = json::get(timings, stage).is_number() ? timings[stage].get<double>() : 0.0;
  timings[stage] = py::round_half_even(total + seconds_between(since, clock->now()), 4);
}

void Job::skipped(const std::string& step, const std::string& detail) {
  for (const Json& issue : state["issues"]) {
    if (issue["type"] == kStepSkipped && issue["step"] == step) return;
  }
  add_issue({{"page", 0}, {"type", kStepSkipped}, {"step", step}, {"detail", detail}});
}

}  // namespace detail

void run_job(const fs::path& jobpath, const JobOptions& options) {
  detail::Job job;
  job.options = &options;
  job.clock = options.clock ? options.clock : &clock::current();
  job.job = files::read_json(jobpath, json::Bom::Forbidden);
  if (!job.job.is_object()) throw ValueError("任务文件不是 JSON 对象：" + files::utf8(jobpath));
  job.cfg = settings::config();
  const Json& overrides = json::get(job.job, "config");
  if (!overrides.is_null() && !overrides.is_object())
    throw ValueError("任务文件的 config 不是对象：" + files::utf8(jobpath));
  if (overrides.is_object()) {
    for (auto& [key, value] : overrides.items()) job.cfg[key] = value;
  }
  if (!flow_preferences::has_online(job.cfg)) settings::prohibit_external_network();
  if (!json::has(job.job, "id") || !json::has(job.job, "output")) {
    throw ValueError("任务文件缺少 id 或 output：" + files::utf8(jobpath));
  }
  job.out = files::path_from_utf8(json::text_or_empty(job.job, "output"));
  result_tree::check_locations(job.job);
  result_tree::check_folders(job.job, "这份 PDF 的早前转换结果");
  files::make_folders(job.out, "输出文件夹");
  const std::string public_output = result_tree::public_output(job.job);
  job.state = Json{{"id", job.job["id"]},
                   {"worker_pid", process::current_pid()},
                   {"state", "running"},
                   {"phase", "starting"},
                   {"message", "准备离线处理"},
                   {"completed", 0},
                   {"total", 0},
                   {"page_completed", 0},
                   {"page_total", 0},
                   {"output", public_output.empty() ? files::utf8(job.out) : public_output},
                   {"issues", Json::array()}};
  job.started = job.clock->now();
  ModelsOptions models_options = options.models;
  if (!models_options.clock) models_options.clock = job.clock;
  job.models = marian_runner::job_models(job.cfg, job.status_fn(), models_options);
  if (options.prepare_models) options.prepare_models(*job.models);

  std::exception_ptr failure;
  std::optional<interrupts::Interrupted> interrupted;
  try {
    detail::startup(job);
    detail::choose_route(job);
    detail::run_pages(job);
    detail::english_outputs(job);
    detail::finish(job);
  } catch (const interrupts::Interrupted& request) {
    interrupted = request;
  } catch (const ValueError& error) {
    // A job refused the lock leaves the folder, which may be another job's, untouched.
    if (!job.lock && std::string_view(error.what()) == detail::kLockRefused) {
      job.models->close();
      throw;
    }
    failure = std::current_exception();
  } catch (...) {
    failure = std::current_exception();
  }
  if (interrupted) {
    // Not a failure of the job, but its end all the same: the status must not stay "running"
    // after the process is gone.
    job.images.stop();
    job.workers.reset();
    try {
      job.status("interrupted", detail::kInterrupted, {{"state", "failed"}});
    } catch (const std::exception& error) {
      std::cerr << error.what() << '\n';
    }
  }
  if (failure) {
    // No page image or crop may still be written into the folder the failure report publishes.
    job.images.stop();
    job.workers.reset();
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      try {
        job.status("error", error.what(), {{"state", "failed"}, {"traceback", detail::traceback(error)}});
      } catch (...) {
        failure = std::current_exception();
      }
    } catch (...) {
    }
  }
  detail::cleanup(job);
  if (interrupted) throw *interrupted;
  if (failure) std::rethrow_exception(failure);
}

int command(const std::vector<std::string>& args) { return run_command(args, {}); }

int run_command(const std::vector<std::string>& args, const JobOptions& options) {
  if (args.size() != 1) {
    std::cerr << "用法：rovuqx-worker engine <任务文件>\n";
    return 2;
  }
  interrupts::install();
  try {
    run_job(files::path_from_utf8(args[0]), options);
    return 0;
  } catch (const interrupts::Interrupted& request) {
    std::cerr << detail::kInterrupted << '\n';
    return interrupts::exit_status(request);
  } catch (const std::exception& error) {
    std::cerr << error.what() << '\n';
    return 1;
  }
}

void ensure_stylesheet(const fs::path& root) {
  const fs::path sheet = root / "Art.css";
  if (fs::exists(sheet)) return;
  files::make_folders(root);
  settings::atomic_text(sheet, R"(body { max-width: 46em; margin: 2em auto; font-family: serif; line-height: 1.55; }
img { max-width: 100%; }
blockquote { border-left: 3px solid #bbb; margin-left: 0; padding-left: 1em; color: #444; }
table { border-collapse: collapse; }
td, th { border: 1px solid #ccc; padding: 0.2em 0.5em; }
)");
}

}  // namespace rovuqx::engine
