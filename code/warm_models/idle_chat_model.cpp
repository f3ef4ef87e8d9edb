// The idle-model keeper: parks a chat model between turns and unloads it when it must go.
#include <chrono>
#include <iostream>
#include <system_error>

#include "base/errors.h"
#include "base/files.h"
#include "code/warm_models/warm_models.h"

namespace rovuqx::warm_models {

namespace {

const char* const kReleaseFailed = "释放闲置模型：";
// Upper bound on the tenth of the total that must stay free. It takes effect above 7.5 GiB: a 16
// GiB card needs 768 MiB free, a 4 GiB card only about 410 MiB.
constexpr std::uint64_t kMaxReserve = 805306368;  // 768 MiB

// Rethrows the stored exception to reach its text; one not derived from std::exception gets a
// fixed wording.
std::string what(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "未知错误";
  }
}

// Operating-system and runtime failures of an unload are reported and absorbed; anything else
// is a fault of the model object and passes on.
bool reportable(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const OSError&) {
    return true;
  } catch (const RuntimeError&) {
    return true;
  } catch (const std::system_error&) {  // filesystem_error included
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

namespace detail {

// One GPU entry in the device map is enough, as a number or as text starting with "cuda": a map
// holding "cpu" and 0 counts as CUDA. Without a placement the answer is false.
bool uses_cuda(const ModelHandle& model) {
  const std::optional<Placement> placement = model.placement();
  if (!placement) return false;
  if (placement->device_type == "cuda") return true;
  if (!placement->device_map.is_object()) return false;
  for (const auto& device : placement->device_map) {
    if (device.is_number_integer()) return true;
    if (device.is_string() && device.get_ref<const std::string&>().starts_with("cuda")) return true;
  }
  return false;
}

// Empties the cache only when free memory is short, then measures again, so memory that was merely
// cached does not cost the model. A failed query counts as low memory. The availability call sits
// outside the try, so its errors pass on.
bool low_memory(GpuRuntime& gpu) {
  if (!gpu.cuda_available()) return false;
  try {
    const GpuRuntime::Memory before = gpu.memory();
    const std::uint64_t reserve = std::min(before.total / 10, kMaxReserve);
    if (before.free >= reserve) return false;
    gpu.empty_cache();
    return gpu.memory().free < reserve;
  } catch (const OSError&) {
    return true;
  } catch (const RuntimeError&) {
    return true;
  } catch (const std::system_error&) {
    return true;
  }
}

}  // namespace detail

IdleChatModel::IdleChatModel(ModelCache& cache, KeeperOptions options)
    : cache_(cache), options_(std::move(options)) {
  if (!options_.gpu) options_.gpu = process_gpu();
  // Started last, because the thread uses options_.gpu without a null check.
  thread_ = std::thread([this] { monitor(); });
}

IdleChatModel::~IdleChatModel() {
  try {
    // An exception leaving a destructor would end the program, so failures are only logged.
    shutdown();
  } catch (...) {
    log(kReleaseFailed + what(std::current_exception()));
  }
}

clock::Clock& IdleChatModel::clock() const { return options_.clock ? *options_.clock : clock::current(); }

double IdleChatModel::now() const { return clock().seconds(); }

void IdleChatModel::log(const std::string& line) const {
  if (options_.log) {
    options_.log(line);
    return;
  }
  std::cerr << line << '\n' << std::flush;
}

bool IdleChatModel::parked() const {
  std::lock_guard lock(guard_);
  return lease_.has_value();
}

// Drops the lease but leaves the model cached. Without a lease cycle() returns at once, so a model
// in use is not unloaded by the timer.
void IdleChatModel::activate() {
  std::lock_guard lock(guard_);
  lease_.reset();
}

// A failed turn unloads the model wherever it runs. After a good turn, a model not on CUDA stays
// cached with no lease and no deadline, while a CUDA model is either parked under the lease or
// unloaded.
void IdleChatModel::park(const fs::path& inference_lock, bool failed) {
  std::lock_guard lock(guard_);
  const std::shared_ptr<ModelHandle> model = cache_.model;
  if (!model) return;
  if (failed) {
    discard();
    return;
  }
  if (!detail::uses_cuda(*model)) return;
  const auto [lease, request] = handoff_files(inference_lock);
  request_ = request;
  if (detail::low_memory(*options_.gpu)) {
    discard();
    return;
  }
  // Parking again without an activate in between keeps the lease already held.
  if (!lease_) {
    try {
      lease_ = locks::ByteLock::try_acquire(lease);
    } catch (const OSError&) {
      discard();
      return;
    }
    // Someone else holds the lease, so this model cannot be parked as well and is unloaded.
    if (!lease_) {
      discard();
      return;
    }
  }
  const double t = now();
  // Counted from this call, so parking again extends the stay.
  deadline_ = t + options_.ttl;
  next_memory_check_ = t + options_.memory_check;
}

// Expects guard_ to be held. The lease is dropped only after close() has run, because a waiter in
// handoff takes a free lease as the sign that it may go on. It is dropped even when close()
// throws.
void IdleChatModel::discard() {
  std::shared_ptr<ModelHandle> model = std::exchange(cache_.model, nullptr);
  std::exception_ptr failure;
  if (model) {
    try {
      model->close();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  lease_.reset();
  if (failure) {
    if (!reportable(failure)) std::rethrow_exception(failure);
    log(kReleaseFailed + what(failure));
  }
}

void IdleChatModel::cycle() {
  if (!lease_) return;
  const double t = now();
  bool pressure = false;
  // Memory is queried at its own slower pace; the request file and the deadline are looked at in
  // each cycle.
  if (t >= next_memory_check_) {
    pressure = detail::low_memory(*options_.gpu);
    next_memory_check_ = t + options_.memory_check;
  }
  bool requested = false;
  if (request_) {
    std::error_code ec;
    requested = fs::exists(*request_, ec);
    // A missing request file is the normal state. Other errors are thrown to monitor(), which then
    // unloads the model.
    if (ec && ec != std::errc::no_such_file_or_directory) {
      throw OSError("无法检查显存释放请求：" + files::utf8(*request_) + "（" + error_text(ec) + "）");
    }
  }
  if (requested || t >= deadline_ || pressure) discard();
}

void IdleChatModel::monitor() {
  const auto wait = std::chrono::duration_cast<clock::Duration>(std::chrono::duration<double>(options_.cycle));
  for (;;) {
    {
      std::unique_lock lock(stop_mutex_);
      // Waits on stop_mutex_ rather than guard_, so park() and activate() are not blocked between
      // cycles.
      if (clock().wait_for(stop_signal_, lock, wait, [this] { return stop_; })) return;
    }
    std::lock_guard lock(guard_);
    try {
      cycle();
    } catch (...) {
      // A failed cycle must not leave the lease held (other windows would wait for it in vain),
      // nor end the thread: the model goes, the lease is dropped, and watching goes on.
      log(kReleaseFailed + what(std::current_exception()));
      try {
        // If the unload itself failed, the cache is already empty and this does not close the
        // model twice.
        discard();
      } catch (...) {
        log(kReleaseFailed + what(std::current_exception()));
      }
      lease_.reset();
    }
  }
}

void IdleChatModel::shutdown() {
  {
    std::lock_guard lock(stop_mutex_);
    stop_ = true;
  }
  stop_signal_.notify_all();
  // Joined before guard_ is taken: the thread needs guard_ for its cycle, so joining while holding
  // it could deadlock. A later call, such as the destructor's, skips the join.
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(guard_);
  discard();
}

}  // namespace rovuqx::warm_models
