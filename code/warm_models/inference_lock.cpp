// The local-inference lock: its place under a data root, one attempt, and the wait of a job that
// queues for it.
#include <fstream>

#include "base/files.h"
#include "code/warm_models/warm_models.h"

namespace rovuqx::warm_models {

namespace {

// Makes the folder, and gives an empty file its one byte, so that the first byte exists to lock
// on every platform. A file that already holds bytes is not written to, so it does not grow with
// every job; a file that cannot be written is left to the lock's own open to report.
void prepare(const fs::path& path) {
  if (path.has_parent_path()) files::make_folders(path.parent_path());
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::app | std::ios::binary);
  if (!file) return;
  file.seekg(0, std::ios::end);
  if (file.tellg() == 0) {
    file << '0';
    file.flush();
  }
}

}  // namespace

fs::path inference_lock_path(const fs::path& root) { return root / "work" / "inference.lock"; }

std::optional<locks::ByteLock> try_inference_lock(const fs::path& path) {
  prepare(path);
  return locks::ByteLock::try_acquire(path);
}

locks::ByteLock wait_for_inference_lock(const fs::path& path, const LockWait& wait) {
  clock::Clock& timer = wait.clock ? *wait.clock : clock::current();
  prepare(path);
  for (;;) {
    if (auto lock = locks::ByteLock::try_acquire(path)) return std::move(*lock);
    if (wait.check) wait.check();
    if (wait.status) wait.status("waiting", wait.message, Json::object());
    timer.sleep_for(wait.poll);
  }
}

}  // namespace rovuqx::warm_models
