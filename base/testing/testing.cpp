/*
 * Gives the tests control over process-wide state and over time. DataRoot saves the ROVUQX_*
 * variables, clears them, points ROVUQX_ROOT at its own folder and undoes this when destroyed.
 * FakeClock keeps its time as elapsed_ under mutex_: sleepers block on changed_, while wait_for
 * lists the caller's condition variable in waiters_ for advance() to notify. Locks are taken in
 * the order waiters_mutex_, a waiter's own mutex, mutex_.
 */
#include "base/testing/testing.h"

#include <chrono>
#include <string_view>
#include <thread>

#ifdef _WIN32
#include <windows.h>

#include <random>
#else
#include <stdlib.h>

extern char** environ;
#endif

namespace rovuqx::testing {

#ifdef _WIN32
// Values are UTF-8: set in their wide form, which the narrow one would take through the ANSI code
// page.
void set_environment(const std::string& name, const std::optional<std::string>& value) {
  const auto wide = [](const std::string& text) {
    // UTF-8 text never needs more UTF-16 units than it has bytes, so this size is enough; the
    // returned count then cuts the rest, as "é" goes from two bytes to one unit.
    std::wstring out(text.size(), L'\0');
    out.resize(static_cast<std::size_t>(::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                                              out.data(), static_cast<int>(out.size()))));
    return out;
  };
  ::_wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
}

std::filesystem::path make_unique_folder(std::string_view prefix) {
  static std::mt19937_64 random{std::random_device{}() ^ ::GetCurrentProcessId()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / (std::string(prefix) + "-" + std::to_string(random()));
    // Creation fails on a name already taken, so success means that this call made the folder; a
    // failure draws another number.
    if (::CreateDirectoryW(path.c_str(), nullptr)) return path;
  }
  throw std::runtime_error("cannot make a temporary folder");
}

std::filesystem::path binary_dir() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return std::filesystem::path(path).parent_path();
}
#else
void set_environment(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

std::filesystem::path make_unique_folder(std::string_view prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp writes the unique letters over the X's in place, so `pattern` then names the new
  // folder.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::filesystem::path binary_dir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }
#endif

namespace {

constexpr std::string_view kPrefix = "ROVUQX_";

// The ROVUQX_* variables now set, as (name, value).
std::vector<std::pair<std::string, std::string>> overrides() {
  std::vector<std::pair<std::string, std::string>> found;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The first '=' ends the name, so a value may hold more of them: "ROVUQX_A=b=c" gives
    // ("ROVUQX_A", "b=c").
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || !text.starts_with(kPrefix)) continue;
    found.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return found;
}

void unset_overrides() {
  // Collected first: unsetenv changes the array being walked.
  for (const auto& [name, value] : overrides()) set_environment(name, std::nullopt);
}

}  // namespace

std::error_code remove_tree_when_free(const std::filesystem::path& path) {
  std::error_code error = files::remove_tree(path);
  // The first try comes without a pause; 500 more, 10 ms apart, make up the five seconds. The last
  // error is returned.
  for (int i = 0; i < 500 && error; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    error = files::remove_tree(path);
  }
  return error;
}

Json golden(std::string_view relative) {
  return json::parse(read_file(std::filesystem::path(ROVUQX_SOURCE_DIR) / relative));
}

// saved_ is declared before dir_ and filled first. The folder is made with as_root off because
// unset_overrides() would remove a ROVUQX_ROOT set by it, so the variable is set last.
DataRoot::DataRoot() : saved_(overrides()), dir_(/*as_root=*/false, "rovuqx-root") {
  unset_overrides();
  set_environment("ROVUQX_ROOT", dir_.path().string());
}

DataRoot::~DataRoot() {
  // Clearing first drops variables the test added, which saved_ doesn't know. dir_ is removed
  // after this body, when the environment is already restored.
  unset_overrides();
  for (const auto& [name, value] : saved_) set_environment(name, value);
}

FakeClock::FakeClock() : FakeClock(Options{}) {}

FakeClock::FakeClock(Options options) : options_(options), wall_start_(std::chrono::system_clock::now()) {}

clock::SteadyTime FakeClock::now() {
  std::lock_guard lock(mutex_);
  // Far from zero, so that code subtracting intervals from now() stays positive.
  return clock::SteadyTime(std::chrono::hours(1000) + elapsed_);
}

clock::WallTime FakeClock::wall_now() {
  std::lock_guard lock(mutex_);
  return wall_start_ + std::chrono::duration_cast<clock::WallTime::duration>(elapsed_);
}

void FakeClock::sleep_for(clock::Duration duration) {
  std::unique_lock lock(mutex_);
  // Counted before the check below, so a sleep of zero or less adds to sleeps_ but not to slept_.
  ++sleeps_;
  if (duration <= clock::Duration::zero()) return;
  slept_ += duration;
  if (options_.sleep_advances) {
    elapsed_ += duration;
    changed_.notify_all();
    return;
  }
  // The wake-up time is fixed under the same lock that announces the sleeper, so an advance()
  // after wait_for_sleepers() counts in full: asleep at 0 for 5s, it wakes after steps of 4s and
  // 1s.
  const clock::Duration wake = elapsed_ + duration;
  ++sleepers_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return elapsed_ >= wake; });
  --sleepers_;
}

bool FakeClock::wait_for(std::condition_variable& signal, std::unique_lock<std::mutex>& lock, clock::Duration duration,
                         const std::function<bool()>& done) {
  if (done()) return true;
  if (duration <= clock::Duration::zero()) return false;
  if (options_.sleep_advances) {
    // advance() must not run under a waiter's lock, and other threads may need this one to change
    // what `done` reads.
    lock.unlock();
    advance(duration);
    lock.lock();
    return done();
  }
  clock::Duration wake;
  {
    std::lock_guard clock_lock(mutex_);
    wake = elapsed_ + duration;
  }
  // The caller's lock is let go while the waiter enters and leaves the list: advance() takes the
  // list before a waiter's lock.
  Waiter waiter{&signal, lock.mutex()};
  lock.unlock();
  {
    std::lock_guard list_lock(waiters_mutex_);
    waiters_.push_back(&waiter);
  }
  {
    // Counted only once listed, so a test that sees this sleeper can rely on advance() finding it
    // in waiters_.
    std::lock_guard clock_lock(mutex_);
    ++sleepers_;
    changed_.notify_all();
  }
  // Leaves the list, also when `done` throws.
  struct Leave {
    FakeClock& clock;
    Waiter& waiter;
    std::unique_lock<std::mutex>& lock;
    ~Leave() {
      lock.unlock();
      {
        std::lock_guard list_lock(clock.waiters_mutex_);
        std::erase(clock.waiters_, &waiter);
      }
      {
        std::lock_guard clock_lock(clock.mutex_);
        --clock.sleepers_;
        clock.changed_.notify_all();
      }
      lock.lock();
    }
  };
  {
    const Leave leave{*this, waiter, lock};
    // Retaken after `leave` exists, whose destructor expects the lock held and hands it back held,
    // as the last done() and the caller need.
    lock.lock();
    signal.wait(lock, [&] {
      if (done()) return true;
      std::lock_guard clock_lock(mutex_);
      return elapsed_ >= wake;
    });
  }
  return done();
}

void FakeClock::advance(clock::Duration duration) {
  {
    // mutex_ is released before the list is walked: a waiter's predicate takes it while holding
    // its own lock, so keeping it here could deadlock.
    std::lock_guard lock(mutex_);
    elapsed_ += duration;
    changed_.notify_all();
  }
  std::lock_guard list_lock(waiters_mutex_);
  // The entries point into the stacks of waiting threads; they stay valid here because Leave needs
  // waiters_mutex_ to remove one.
  for (Waiter* waiter : waiters_) {
    std::lock_guard lock(*waiter->mutex);
    waiter->signal->notify_all();
  }
}

bool FakeClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return sleepers_ >= count; });
}

std::size_t FakeClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

clock::Duration FakeClock::slept() const {
  std::lock_guard lock(mutex_);
  return slept_;
}

}  // namespace rovuqx::testing
