// The worker runtime's settings: the data root, the live user settings, whole-file writes and the
// process-wide network and offline switches.
//
// root(): $ROVUQX_ROOT when set, else $XDG_DATA_HOME/rovuqx, else ~/.local/share/rovuqx; on
// Windows %ROVUQX_ROOT%, else RovuQX in the user's local application data folder; read at every
// call. A module keeps its own RootBinding so a caller can point that module alone
// elsewhere. config() reads ROOT/settings.json anew at each call (UTF-8, optional byte-order mark)
// over the defaults "model_root" (the installation's models folder), "document_model" (the
// built-in OCR model's folder in it) and "vision_model" (the region OCR model's folder in it); a file that is not a JSON object raises ValueError. atomic_json /
// atomic_text replace a file whole (see base/files.h). Thread-safe.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/json.h"

namespace rovuqx::settings {

namespace fs = std::filesystem;

fs::path root();

// One module's view of the data root: follows root() until set(), then the set folder.
class RootBinding {
 public:
  fs::path operator()() const;
  void set(fs::path folder);
  void reset();

 private:
  mutable std::mutex mutex_;
  std::optional<fs::path> folder_;
};

// The user's current settings (ROOT/settings.json), a new record at each call.
Json config();

void atomic_json(const fs::path& path, const Json& data);
void atomic_text(const fs::path& path, std::string_view text);
// The same writes with the file's options: WriteOptions{.sync = false} for a record rewritten
// often (a progress report), which stays whole for a reader but skips the fsyncs.
void atomic_json(const fs::path& path, const Json& data, const files::WriteOptions& options);
void atomic_text(const fs::path& path, std::string_view text, const files::WriteOptions& options);

// The installation folder: $ROVUQX_PROJECT_ROOT when set, else the folder above the running
// executable's bin/ folder, on Windows also above its runtime\ folder (the installed worker is
// <root>\runtime\rovuqx-worker.exe), else the executable's own folder. The data root
// does not decide it on this platform; the argument is kept for callers that pass it.
fs::path project_root(const fs::path& data_root = {});

// Puts the process into offline operation: no model hub or other lookups happen from here on.
void offline();
bool is_offline();

// From this call on the process reaches no external network host (loopback stays allowed).
void prohibit_external_network();
bool external_network_prohibited();
// Raises RuntimeError when the network is prohibited and `host` is not a loopback name or address.
void check_host_allowed(std::string_view host);

}  // namespace rovuqx::settings
