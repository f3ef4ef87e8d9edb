// The lease files beside the local-inference lock and the handoff of a parked GPU model.
#include <chrono>

#include "base/errors.h"
#include "base/files.h"
#include "code/warm_models/warm_models.h"

namespace rovuqx::warm_models {

namespace {

const char* const kStillParked = "另一个启翔窗口尚未释放闲置模型，请稍后重试。";

// Creates the release request; an existing one stays as it is.
void create_request(const fs::path& path) { files::ensure_file(path, files::kSharedFile, "显存释放请求"); }

void remove_request(const fs::path& path) { files::remove_file(path, "显存释放请求"); }

// True when the lease is free: the probe holds it for an instant only.
bool lease_free(const fs::path& lease) { return locks::ByteLock::try_acquire(lease).has_value(); }

}  // namespace

HandoffFiles handoff_files(const fs::path& inference_lock) {
  fs::path lease = inference_lock;
  lease += ".idle-gpu";
  fs::path request = inference_lock;
  request += ".release";
  return {lease, request};
}

bool handoff(const fs::path& inference_lock, const HandoffOptions& options) {
  if (options.owner) options.owner->activate();
  const auto [lease, request] = handoff_files(inference_lock);
  if (!files::present(lease)) return false;
  if (lease_free(lease)) {
    remove_request(request);  // left behind by a waiter that ended abruptly
    return false;
  }

  clock::Clock& timer = options.clock ? *options.clock : clock::current();
  const auto timeout = std::chrono::duration_cast<clock::Duration>(std::chrono::duration<double>(options.timeout));
  const auto interval = std::chrono::duration_cast<clock::Duration>(std::chrono::duration<double>(options.interval));

  create_request(request);
  try {
    const clock::SteadyTime start = timer.now();
    for (;;) {
      if (options.check) options.check();
      if (lease_free(lease)) {
        remove_request(request);
        return true;
      }
      if (timer.now() - start > timeout) throw RuntimeError(kStillParked);
      timer.sleep_for(interval);
    }
  } catch (...) {
    try {
      remove_request(request);
    } catch (const Error&) {
      // The error that ended the wait is the one to report.
    }
    throw;
  }
}

}  // namespace rovuqx::warm_models
