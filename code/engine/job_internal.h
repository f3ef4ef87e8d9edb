// The conversion job's working state, shared by the job_*.cpp files of the library `engine`.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/json.h"
#include "base/locks.h"
#include "code/engine/engine.h"
#include "code/engine_native/engine_native.h"
#include "platform/outside/paper_scrub/paper_scrub.h"
#include "platform/pdf/pdf.h"

namespace rovuqx::engine::detail {

// Review issues raised when a step's module is not part of this build; none of them blocks.
inline constexpr const char* kStepSkipped = "step-skipped";

// Page images rendered and saved beside the job on threads of their own: rendering and encoding
// a page costs several times its text work, so the job queues every page's image as soon as it
// knows the range. Each image is written whole under its name (a rename without fsync: a new run
// makes it again). A queued image is its page number and file names, and each thread reads the
// pages from its own copy of the PDF, so a long queue holds nothing of the pages. After the first
// failure no further image starts, and add() and the waits raise that failure.
class PageImages {
 public:
  PageImages();
  ~PageImages();  // stop()
  PageImages(const PageImages&) = delete;
  PageImages& operator=(const PageImages&) = delete;

  // Queues the image of page n of the PDF file `pdf`, rendered at `scale`, to `file`. Each thread
  // renders from an isolated copy of its own, so that the threads never wait on each other.
  void add(int n, const fs::path& pdf, fs::path file, double scale);
  // Raises the first failure, if an image failed; never waits.
  void check();
  // Returns once page n's image is saved (at once when it was never queued).
  void wait(int n);
  // Returns once the image of every queued page up to n is saved.
  void wait_through(int n);
  // Returns once every queued image is saved.
  void wait_all();
  // Says no image comes after those queued: each thread ends, and closes its copy, as soon as it
  // finds the queue empty, not at stop(). add() raises after it.
  void queued_all();
  // Drops the queued images and waits for those under way; never raises.
  void stop() noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// status.json, written on a thread of its own: replacing a file costs more than a page's text
// work on some file systems (ext4 flushes a file renamed over another). Every report hands over
// the whole record; one that is still waiting when a newer one comes gives way to it, so the file
// goes from one reported record to a later one, always whole. A failed write is raised by the
// next report or wait.
class StatusFile {
 public:
  StatusFile();
  ~StatusFile();  // writes what is still waiting, then stops
  StatusFile(const StatusFile&) = delete;
  StatusFile& operator=(const StatusFile&) = delete;

  // Queues `bytes` for `file`.
  void post(const fs::path& file, std::string bytes);
  // Writes `bytes` to `file` before returning, after anything queued; `sync` as files::WriteOptions.
  void write(const fs::path& file, const std::string& bytes, bool sync);
  // Returns once nothing is waiting or being written; never raises (the job's last step).
  void drain() noexcept;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct Job {
  Json job;
  Json cfg;
  fs::path out;
  Json state;  // the status record
  Json timings = Json::object();
  clock::Clock* clock = nullptr;
  clock::SteadyTime started{};
  const JobOptions* options = nullptr;
  // The other modules' steps: the options' own, else the bound ones, which are the job's: their
  // math checker ends with the job.
  JobSteps& steps() const;
  mutable std::unique_ptr<JobSteps> bound_steps;
  std::unique_ptr<Models> models;
  std::optional<locks::ByteLock> lock;
  fs::path source;
  fs::path working_source;
  std::optional<pdf::Document> doc;
  std::optional<pdf::Document> original_doc;  // the prepared one when preparation kept the file
  int start = 1, end = 0;
  // The pages' native conversion, on isolated copies of the prepared PDF; they survey it first.
  std::unique_ptr<NativeWorkers> workers;
  std::vector<paper_scrub::IgnoredLines> ignored;  // handed to the workers when the page loop starts
  Json records = Json::array();
  Json pages = Json::array();
  std::string native_all;
  std::map<std::int64_t, Json> mineru_pages;
  bool plain = false;
  std::string source_digest;
  clock::SteadyTime last_draft{};
  StatusFile status_file;
  PageImages images;  // last: its threads end before the rest of the job goes

  progress::Status status_fn();
  // The status callback of the job (publication, then the whole record to status.json).
  void status(const std::string& phase, const std::string& message, const Json& extra = Json::object());
  void measured(const std::string& stage, clock::SteadyTime since);
  void add_issue(Json issue) { state["issues"].push_back(std::move(issue)); }
  // Adds one "step-skipped" issue per step, the first time the step is met.
  void skipped(const std::string& step, const std::string& detail);
};

// Page loop and route choice (job_pages.cpp).
// Queues the image of every page of the range.
void queue_page_images(Job& job);
void choose_route(Job& job);
void run_pages(Job& job);

// English outputs, translation hand-off and the end (job_outputs.cpp).
void english_outputs(Job& job);
void finish(Job& job);

// Text helpers of the job (job_text.cpp).
// The configuration as a reader of review.json needs it: the recognition and model choices,
// never credential snapshots, keys, endpoints or interpreter paths.
Json public_config(const Json& cfg);
// Whether the translation still runs a local model after the English outputs (the text stages,
// and a final review on a local route).
bool keeps_local_inference(const Json& cfg);
// The page OCR cache key (64 hex digits): the canonical JSON list of its fields, so that no two
// field sequences give one key, over the vision model's content identity.
std::string page_cache_key(const std::string& source, const std::string& digest, int page,
                           const std::string& vision_identity);

}  // namespace rovuqx::engine::detail
