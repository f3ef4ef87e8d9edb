// A fresh folder per test with `work/inference.lock` in it, and the peer process.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "code/warm_models/tests/fakes.h"
#include "code/warm_models/warm_models.h"

namespace rovuqx::warm_models::testing {

namespace fs = std::filesystem;

class Folder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("rovuqx-wm-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "work");
    ::setenv("ROVUQX_ROOT", dir_.c_str(), 1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path lock() const { return dir_ / "work" / "inference.lock"; }
  fs::path lease() const { return handoff_files(lock()).lease; }
  fs::path request() const { return handoff_files(lock()).request; }
  bool lease_free() const { return locks::ByteLock::try_acquire(lease()).has_value(); }

  // Polls `done` every millisecond for at most 5 s of real time.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 5000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
  }

  static std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  static std::size_t lines(const fs::path& file) {
    std::ifstream in(file);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }

  fs::path dir_;
};

// The peer helper beside this test binary, with its stdin and stdout on pipes.
inline process::Process start_peer(const std::vector<std::string>& args) {
  process::SpawnOptions options;
  options.argv = {(fs::read_symlink("/proc/self/exe").parent_path() / "warm_models_peer").string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdin_mode = process::Stream::Pipe;
  options.stdout_mode = process::Stream::Pipe;
  return process::spawn(options);
}

// One line of the peer's output, without its newline ("" at the end of output or after 10 s).
inline std::string peer_line(process::Process& peer) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    struct pollfd pfd{peer.stdout_fd(), POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    char c;
    if (::read(peer.stdout_fd(), &c, 1) != 1) break;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return line;
}

}  // namespace rovuqx::warm_models::testing
