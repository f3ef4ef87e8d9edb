// What files.cpp (portable) and files_posix.cpp share: the fault hook's steps and the naming of
// temporary files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace rovuqx::files::detail {

// A failed step of an atomic write: an injected failure (the hook's text) or the errno text.
struct StepFailure {
  std::string reason;
};

// Runs the test fault hook for `step`; its failure becomes a StepFailure.
void step(std::string_view name, const std::filesystem::path& target);

// `nbytes` bytes from the system's random source as lowercase hex: unique names, not secrets.
std::string unique_hex(std::size_t nbytes);

// A fresh temporary name beside `target`: <name>.<16 hex>.tmp.
std::filesystem::path temporary_path(const std::filesystem::path& target);

}  // namespace rovuqx::files::detail
