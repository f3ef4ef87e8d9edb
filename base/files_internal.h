// What files.cpp (portable), files_posix.cpp and files_win32.cpp share: the fault hook's steps and the naming of
// temporary files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/files.h"

namespace rovuqx::files::detail {

// A failed step of an atomic write: an injected failure (the hook's text) or the errno text.
struct StepFailure {
  std::string reason;
};

// Runs the test fault hook for `step`; its failure becomes a StepFailure.
void step(std::string_view name, const std::filesystem::path& target);

// `nbytes` bytes from the system's random source as lowercase hex: unique names, not secrets.
std::string unique_hex(std::size_t nbytes);

// files::temporary_path, under the name the OS side uses.
using files::temporary_path;

}  // namespace rovuqx::files::detail
