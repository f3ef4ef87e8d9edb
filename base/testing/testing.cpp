#include "base/testing/testing.h"

#include <string_view>

extern char** environ;

namespace rovuqx::testing {
namespace {

constexpr std::string_view kPrefix = "ROVUQX_";

// The ROVUQX_* variables now set, as (name, value).
std::vector<std::pair<std::string, std::string>> overrides() {
  std::vector<std::pair<std::string, std::string>> found;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || !text.starts_with(kPrefix)) continue;
    found.emplace_back(std::string(text.substr(0, eq)), std::string(text.substr(eq + 1)));
  }
  return found;
}

void unset_overrides() {
  // Collected first: unsetenv changes the array being walked.
  for (const auto& [name, value] : overrides()) ::unsetenv(name.c_str());
}

}  // namespace

DataRoot::DataRoot() : saved_(overrides()), dir_(/*as_root=*/false, "rovuqx-root") {
  unset_overrides();
  ::setenv("ROVUQX_ROOT", dir_.path().c_str(), 1);
}

DataRoot::~DataRoot() {
  unset_overrides();
  for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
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
  ++sleeps_;
  if (duration <= clock::Duration::zero()) return;
  slept_ += duration;
  if (options_.sleep_advances) {
    elapsed_ += duration;
    changed_.notify_all();
    return;
  }
  const clock::Duration wake = elapsed_ + duration;
  ++sleepers_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return elapsed_ >= wake; });
  --sleepers_;
}

void FakeClock::advance(clock::Duration duration) {
  std::lock_guard lock(mutex_);
  elapsed_ += duration;
  changed_.notify_all();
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
