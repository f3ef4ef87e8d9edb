// Native pages converted on threads of their own, each on an isolated copy of the PDF.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "code/engine_native/engine_native.h"

namespace rovuqx::engine {

namespace fs = std::filesystem;

struct NativeWorkers::State {
  struct Done {
    NativePage page;
    std::exception_ptr error;
  };
  std::vector<pdf::Document> copies;
  fs::path out;
  int first = 1, last = 0;
  std::vector<paper_scrub::IgnoredLines> ignored;
  std::mutex mutex;
  std::condition_variable changed;
  std::map<int, Done> done;  // converted, not yet taken
  int taken = 0;             // the last page taken
  int failed = 0;            // the first page that failed (0: none)
  std::exception_ptr failure;  // what it raised
  bool stopping = false;
  std::vector<std::thread> threads;

  // Thread k converts its share of the pages, the run it read in the survey: what it converted
  // waits in memory until its page is taken, and its crops are on disk before then.
  void serve(std::size_t k) {
    // Only this thread reads its copy now; it closes here once the thread's pages are done, beside
    // the other threads' copies, while the job goes on with the pages converted.
    const pdf::Document copy = std::move(copies[k]);
    const paper_scrub::IgnoredLines none;
    const auto [from, to] =
        paper_scrub::copy_share(first - 1, last, static_cast<int>(copies.size()), static_cast<int>(k));
    for (int n = from + 1; n <= to; ++n) {
      {
        std::lock_guard lock(mutex);
        // Past a failed page no page is taken: none is converted.
        if (stopping || (failed && failed < n)) return;
      }
      Done result;
      try {
        const pdf::Page page = copy.page(n - 1);
        result.page.plain_text = page.plain_text();
        result.page.records = Json::array();
        const auto index = static_cast<std::size_t>(n - 1);
        result.page.markdown = native_markdown(page, out, n, result.page.records,
                                               index < ignored.size() ? ignored[index] : none);
      } catch (...) {
        result.error = std::current_exception();
      }
      std::lock_guard lock(mutex);
      if (result.error && (!failed || n < failed)) {
        failed = n;
        failure = result.error;
      }
      done.emplace(n, std::move(result));
      changed.notify_all();
      if (failed == n) return;
    }
  }
};

NativeWorkers::NativeWorkers(const fs::path& pdf, int workers) : state_(std::make_unique<State>()) {
  if (workers <= 0) workers = default_count();
  std::vector<pdf::Document>& copies = state_->copies;
  copies.push_back(pdf::Document::open_isolated(pdf));
  // A copy beyond one a page would read nothing; the others open side by side, each on a context
  // of its own, as a short document's start waits for all of them.
  const int pages = copies.front().needs_password() ? workers : std::max(copies.front().page_count(), 1);
  const auto more = static_cast<std::size_t>(std::min(workers, pages) - 1);
  std::vector<std::optional<pdf::Document>> opened(more);
  std::vector<std::exception_ptr> errors(more);
  {
    std::vector<std::jthread> threads;
    for (std::size_t k = 0; k < more; ++k) {
      threads.emplace_back([&, k] {
        try {
          opened[k] = pdf::Document::open_isolated(pdf);
        } catch (...) {
          errors[k] = std::current_exception();
        }
      });
    }
  }
  for (const std::exception_ptr& error : errors) {
    if (error) std::rethrow_exception(error);
  }
  for (std::optional<pdf::Document>& copy : opened) copies.push_back(std::move(*copy));
}

NativeWorkers::~NativeWorkers() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.stopping = true;
  }
  s.changed.notify_all();
  for (std::thread& thread : s.threads) thread.join();
  // Pages converted ahead and never taken leave nothing behind: the serial road never reached them.
  for (const auto& [n, result] : s.done) {
    for (const Json& record : result.page.records) {
      const std::string image = json::text_or_empty(record, "image");
      std::error_code ignored;
      if (!image.empty()) fs::remove(s.out / files::path_from_utf8(image), ignored);
    }
  }
}

int NativeWorkers::default_count() { return std::clamp(process::cpu_count(), 1, 8); }

int NativeWorkers::workers() const { return static_cast<int>(state_->copies.size()); }

std::vector<paper_scrub::IgnoredLines> NativeWorkers::survey(int first, int last) const {
  if (!state_->threads.empty()) throw RuntimeError("页面转换线程已经启动。");
  return paper_scrub::ignored_pdf_lines(state_->copies, first - 1, last);
}

void NativeWorkers::start(const fs::path& out, int first, int last, std::vector<paper_scrub::IgnoredLines> ignored) {
  State& s = *state_;
  if (!s.threads.empty()) throw RuntimeError("页面转换线程已经启动。");
  s.out = out;
  s.first = first;
  s.last = last;
  s.taken = first - 1;
  s.ignored = std::move(ignored);
  for (std::size_t k = 0; k < s.copies.size(); ++k) {
    s.threads.emplace_back([&s, k] { s.serve(k); });
  }
}

NativePage NativeWorkers::take(int n) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.threads.empty() || n != s.taken + 1 || n > s.last) {
    throw ValueError("页面未按顺序取用：第 " + std::to_string(n) + " 页");
  }
  s.changed.wait(lock, [&] { return s.done.count(n) || (s.failed && s.failed < n); });
  const auto it = s.done.find(n);
  if (it == s.done.end()) std::rethrow_exception(s.failure);
  State::Done result = std::move(it->second);
  s.done.erase(it);
  s.taken = std::max(s.taken, n);
  s.changed.notify_all();
  if (result.error) std::rethrow_exception(result.error);
  return std::move(result.page);
}

}  // namespace rovuqx::engine
