// Test support for the tests that start a server: what it wrote into its runtime file.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/rx.h"

namespace rovuqx::server::testing {

// The port and secret of a started server's url.
struct Started {
  int port = 0;
  std::string token;
};

// Waits up to 5 s for the runtime file to hold the whole url; nothing when it never does.
inline std::optional<Started> wait_for_runtime_file(const std::filesystem::path& file) {
  static const rx::Regex url(R"(\A\[runtime\]\nurl = http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})\n\Z)");
  for (int i = 0; i < 500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::error_code ec;
    if (!std::filesystem::exists(file, ec)) continue;
    // The match points into the text: it must outlive the match.
    const std::string text = files::read_bytes(file);
    if (auto m = url.search(text)) return Started{std::stoi(std::string(m->group(1))), std::string(m->group(2))};
  }
  return std::nullopt;
}

}  // namespace rovuqx::server::testing
