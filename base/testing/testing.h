// Shared helpers of the test binaries: temporary folders and data roots, fixture files, golden
// tables, expected errors and a fake clock.
//
// The library rovuqx_testing (built with the tests) holds DataRoot and FakeClock; the rest is
// inline, so a test binary that uses only that part needs no link to it.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <source_location>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"

namespace rovuqx::testing {

// Sets or (value none) removes an environment variable of the process.
void set_environment(const std::string& name, const std::optional<std::string>& value);

// A new folder "<prefix>-<unique>" below the system's temporary folder.
std::filesystem::path make_unique_folder(std::string_view prefix);

// files::remove_tree, tried again for up to five seconds while a file under `path` is still held:
// on Windows a child that has just ended may let go of its files a moment after it is gone.
std::error_code remove_tree_when_free(const std::filesystem::path& path);

// A fresh folder below the system's temporary folder, removed with everything in it at the end.
// With `as_root`, it is also the data root (ROVUQX_ROOT) while it lives.
class TempDir {
 public:
  explicit TempDir(bool as_root = true, std::string_view prefix = "rovuqx-test") {
    path_ = std::filesystem::canonical(make_unique_folder(prefix));
    if (as_root) set_environment("ROVUQX_ROOT", path_.string());
  }
  ~TempDir() { rovuqx::files::remove_tree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return path_ / relative; }

 private:
  std::filesystem::path path_;
};

// A fresh data root: a TempDir that is ROVUQX_ROOT while it lives, with every other ROVUQX_*
// variable (the per-module overrides) unset meanwhile. At the end every ROVUQX_* variable is as
// it was before, whatever the test set. Not thread-safe (it changes the environment).
class DataRoot {
 public:
  DataRoot();
  ~DataRoot();
  DataRoot(const DataRoot&) = delete;
  DataRoot& operator=(const DataRoot&) = delete;

  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::filesystem::path& relative) const { return dir_ / relative; }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;  // the ROVUQX_* variables before
  TempDir dir_;
};

// Runs `call` and checks that it raises E (or a type derived from it) whose what() is exactly
// `message`, and, when given, whose http_status() is `http_status`. Any other outcome (no error,
// another type, another text) is a test failure reported at the caller's line. Returns the
// error for further checks (details(), cause()), or nothing when none of type E came.
//   expect_error<ValueError>([&] { parse("x"); }, "……");
template <class E, class F>
std::optional<E> expect_error(F&& call, std::string_view message, std::optional<int> http_status = std::nullopt,
                              std::source_location where = std::source_location::current()) {
  static_assert(std::is_base_of_v<std::exception, E>, "expect_error wants an exception type");
  const ::testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()), "expect_error");
  try {
    std::forward<F>(call)();
  } catch (const E& error) {
    EXPECT_EQ(std::string_view(error.what()), message);
    if constexpr (std::is_base_of_v<Error, E>) {
      if (http_status) {
        EXPECT_EQ(error.http_status(), *http_status) << error.what();
      }
    }
    return error;
  } catch (const std::exception& other) {
    const auto* ours = dynamic_cast<const Error*>(&other);
    ADD_FAILURE() << "expected the error \"" << message << "\", got " << (ours ? std::string(ours->kind()) + ": " : "")
                  << other.what();
    return std::nullopt;
  }
  ADD_FAILURE() << "no error, expected \"" << message << "\"";
  return std::nullopt;
}

// A clock a test moves by hand. now() starts at an arbitrary steady time, wall_now() at the real
// wall time of construction; advance() moves both. sleep_for() moves the clock on at once, or,
// with sleep_advances off, blocks the sleeping thread until advance() has reached its wake-up
// time (for code that sleeps on another thread while the test watches). wait_for() does the same,
// and also ends as soon as its condition holds. Thread-safe.
class FakeClock : public clock::Clock {
 public:
  struct Options {
    bool sleep_advances = true;  // sleep_for advances the clock itself instead of waiting for advance()
  };
  FakeClock();
  explicit FakeClock(Options options);

  clock::SteadyTime now() override;
  clock::WallTime wall_now() override;
  void sleep_for(clock::Duration duration) override;
  // Unless `done` holds at once: with sleep_advances, moves the clock on by `duration`; without,
  // waits on the caller's `signal`, counted among the sleepers, until a notify finds `done`
  // holding or advance() reaches the end of the wait. Lets go of `lock` meanwhile either way.
  bool wait_for(std::condition_variable& signal, std::unique_lock<std::mutex>& lock, clock::Duration duration,
                const std::function<bool()>& done) override;

  // Moves the clock on and wakes every sleeper whose time has come. Never call it holding the
  // lock of a wait on this clock.
  void advance(clock::Duration duration);
  // With sleep_advances off: waits (in real time, at most `limit`) until `count` threads sleep or
  // wait; false when they did not in time.
  bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Calls of sleep_for so far, and the time they asked for in all.
  std::size_t sleeps() const;
  clock::Duration slept() const;

 private:
  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  clock::Duration elapsed_{};
  const clock::WallTime wall_start_;
  std::size_t sleepers_ = 0;
  std::size_t sleeps_ = 0;
  clock::Duration slept_{};
  // The waits in wait_for: advance() notifies each under the waiter's own lock, so that no wake-up
  // falls between a waiter's look at the clock and its wait. Taken before a waiter's lock, never
  // while one is held.
  struct Waiter {
    std::condition_variable* signal;
    std::mutex* mutex;
  };
  std::mutex waiters_mutex_;
  std::vector<Waiter*> waiters_;
};

// A FakeClock that counts the sleeps, adds up the time they asked for and runs `on_sleep` after
// each one (the clock has moved on by then), so that a test can act while the code it drives
// waits. Not thread-safe.
class HookClock : public clock::Clock {
 public:
  clock::SteadyTime now() override { return inner_.now(); }
  clock::WallTime wall_now() override { return inner_.wall_now(); }
  void sleep_for(clock::Duration duration) override {
    inner_.sleep_for(duration);
    ++sleeps;
    slept += duration;
    if (on_sleep) on_sleep();
  }
  // The inner clock's wait: it moves the clock on like a sleep, without the count or the hook.
  bool wait_for(std::condition_variable& signal, std::unique_lock<std::mutex>& lock, clock::Duration duration,
                const std::function<bool()>& done) override {
    return inner_.wait_for(signal, lock, duration, done);
  }
  std::function<void()> on_sleep;
  int sleeps = 0;
  clock::Duration slept{};

 private:
  FakeClock inner_;
};

// The member names of a JSON object, in their order (key order is part of many records).
inline std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// Writes bytes as they are, creating missing folders.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// A committed golden table, by its path from the source tree's top. Out of line, so that a test
// file naming no path of its own compiles alike in every clone and comes from the compiler cache.
Json golden(std::string_view relative);

// The folder of the running test binary, where helper executables are built too.
std::filesystem::path binary_dir();

}  // namespace rovuqx::testing
