// The progress report and the cancel check of a long operation (a page loop, a generation, a
// child process followed to its end, an HTTP stream), one type each for every module.
//
// A Status receives the phase ("loading", "recognize", "translate", ...), the Chinese message for
// the user and named extra values (an object, empty when there are none); it runs on the thread
// that does the work, between its steps. A Cancel is called between steps and stops the operation
// by raising: its exception passes through the operation unchanged, after the operation's own
// clean-up (children stopped, temporary files removed). An empty one of either is not called.
#pragma once

#include <functional>
#include <string>

#include "base/json.h"

namespace rovuqx::progress {

using Status = std::function<void(const std::string& phase, const std::string& message, const Json& extra)>;

using Cancel = std::function<void()>;

}  // namespace rovuqx::progress
