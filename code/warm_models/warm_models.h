// The local-inference lock, local chat models that stay loaded between chat turns, and the GPU
// handoff between processes.
//
// The local-inference lock (ROOT/work/inference.lock, inference_lock_path()) lets one process at
// a time run local inference: every holder takes it here, a conversion job with one attempt
// (try_inference_lock), a translation job or chat turn by waiting (wait_for_inference_lock, which
// reports each refused attempt as phase "waiting" and is ended by the caller's cancel). The lock
// file is made with its folder and given one byte "0" only while it is empty. Between chat turns the chat process keeps its chat model parked on the GPU without
// that lock, announcing it by a lease: a lock on the first byte of `<lock>.idle-gpu` beside the
// lock file. Every new holder of the inference lock calls handoff(), which asks a parked model in
// any process to go (by creating `<lock>.release`) and waits until its lease is free.
// IdleChatModel is the keeper of one process's parked model: park() after a turn, activate()
// before the next one, and a monitor thread that unloads the model when it has been idle too
// long, when GPU memory runs short, or when another process asks for the GPU.
//
// Leases are open-file-description locks (base/locks.h): a second handle is refused even in the
// same process, and the kernel frees them when the holder ends (kill -9 included). GPU queries go
// through GpuRuntime; the process's own runtime, process_gpu(), asks the model runtime's LibTorch
// (which reports no CUDA in this CPU-only build), and tests pass fakes. All waits take an injectable
// clock (base/clock.h).
//
// Errors: the lock's functions raise OSError when the lock file cannot be opened, and the wait
// passes on any error of its `check` and `status`. handoff raises RuntimeError "另一个启翔窗口尚未释放闲置模型，请稍后重试。" when a lease
// outlives its time limit, and passes on OSError from the lease files and any error of `check`.
// IdleChatModel is thread-safe; its monitor never lets an error escape.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/json.h"
#include "base/locks.h"
#include "base/progress.h"

namespace rovuqx::warm_models {

namespace fs = std::filesystem;

// The local-inference lock file of the data root `root`.
fs::path inference_lock_path(const fs::path& root);

// One attempt at the local-inference lock `path`, without waiting: nothing when another handle,
// in this or another process, holds it.
std::optional<locks::ByteLock> try_inference_lock(const fs::path& path);

struct LockWait {
  clock::Duration poll{};           // between attempts
  std::function<void()> check{};    // after each refused attempt; raises to end the wait (a cancel)
  progress::Status status{};        // then reports phase "waiting" with `message`; may raise as well
  std::string message{};
  clock::Clock* clock = nullptr;    // sleeps between attempts; none: clock::current()
};

// Waits for the local-inference lock `path` as long as it takes, trying again every `poll`.
locks::ByteLock wait_for_inference_lock(const fs::path& path, const LockWait& wait);

// The lease file and the release request beside the local-inference lock `inference_lock`, named
// after its full name (".idle-gpu", ".release").
struct HandoffFiles {
  fs::path lease;
  fs::path request;
};
HandoffFiles handoff_files(const fs::path& inference_lock);

// The calling process's own keeper, as handoff() sees it.
class Owner {
 public:
  virtual ~Owner() = default;
  // Gives up this process's lease; the parked model stays loaded for the job about to start.
  virtual void activate() = 0;
};

struct HandoffOptions {
  Owner* owner = nullptr;               // the caller's own keeper, activated before anything else
  std::function<void()> check{};        // called before every probe of the wait; an error ends it
  double timeout = 90;                  // seconds a lease may stay held after the release request
  double interval = 0.1;                // seconds between probes
  clock::Clock* clock = nullptr;        // times the wait and sleeps between probes; none: clock::current()
};

// For a caller that holds the local-inference lock `inference_lock`: true when a lease was held
// and given up while waiting, false when none was held. The release request never outlives the
// call.
bool handoff(const fs::path& inference_lock, const HandoffOptions& options = {});

// GPU queries of the tensor runtime loaded in this process.
class GpuRuntime {
 public:
  struct Memory {
    std::uint64_t free = 0;
    std::uint64_t total = 0;
  };
  virtual ~GpuRuntime() = default;
  // Whether this process has a tensor runtime with a usable CUDA device. Never loads a model;
  // without an NVIDIA driver it opens no tensor runtime either.
  virtual bool cuda_available() = 0;
  // Free and total bytes of the current CUDA device; RuntimeError or OSError when unknown.
  virtual Memory memory() = 0;
  // Hands the memory blocks the runtime caches without using them back to the device.
  virtual void empty_cache() = 0;
};

// This process's runtime: the CUDA queries of the model runtime (platform/transformers/gpu.h).
// Without a CUDA device, memory() raises RuntimeError and empty_cache() has nothing to give back;
// this build's LibTorch is CPU-only, so that is what it answers here.
std::shared_ptr<GpuRuntime> process_gpu();

// Where a loaded network sits.
struct Placement {
  std::string device_type;           // "cuda" on a GPU, "cpu", ...
  Json device_map = Json::object();  // module name -> GPU index or device name ("cuda:0", "cpu", "disk")
};

// What the keeper needs of a model object (the model runtime's Models).
class ModelHandle {
 public:
  virtual ~ModelHandle() = default;
  // Drops the loaded model and frees its memory. May raise.
  virtual void close() = 0;
  // The loaded network's placement; nothing when no network is loaded.
  virtual std::optional<Placement> placement() const = 0;
};

// The model cache the chat process hands to every local chat turn. The keeper reads and clears
// only `model`, and only under its own mutex or while it holds a lease (never while a turn owns
// the model). The chat turn worker derives from it to keep its own entries beside the model.
struct ModelCache {
  virtual ~ModelCache() = default;
  std::shared_ptr<ModelHandle> model;
};

struct KeeperOptions {
  double ttl = 180;                   // seconds a parked model may stay idle
  double cycle = 0.4;                 // seconds the monitor waits between cycles
  double memory_check = 5;            // seconds between GPU memory checks of a parked model
  clock::Clock* clock = nullptr;      // times the cycles, the idle and memory-check times; none: clock::current()
  std::shared_ptr<GpuRuntime> gpu{};  // empty: process_gpu()
  std::function<void(const std::string& line)> log{};  // empty: one line on stderr, flushed
};

// The idle-model keeper of one process. `cache` must outlive the keeper.
class IdleChatModel : public Owner {
 public:
  explicit IdleChatModel(ModelCache& cache, KeeperOptions options = {});
  // shutdown(), with any error written to the log.
  ~IdleChatModel() override;
  IdleChatModel(const IdleChatModel&) = delete;
  IdleChatModel& operator=(const IdleChatModel&) = delete;

  // Drops the lease; the model stays in the cache for the running turn.
  void activate() override;
  // After a turn, with the local-inference lock still held: keeps, parks or unloads the cached
  // model. A failed turn's model is unloaded; a model off the GPU stays without a lease.
  void park(const fs::path& inference_lock, bool failed = false);
  // Stops the monitor and unloads whatever model the cache holds. Idempotent.
  void shutdown();

  // Whether a lease is held (a GPU model is parked).
  bool parked() const;

 private:
  void discard();  // with guard_ held
  void monitor();
  void cycle();    // one monitor cycle, with guard_ held
  clock::Clock& clock() const;
  double now() const;
  void log(const std::string& line) const;

  ModelCache& cache_;
  KeeperOptions options_;
  mutable std::mutex guard_;
  std::mutex stop_mutex_;
  std::condition_variable stop_signal_;
  bool stop_ = false;
  std::optional<locks::ByteLock> lease_;
  std::optional<fs::path> request_;
  double deadline_ = 0;
  double next_memory_check_ = 0;
  std::thread thread_;
};

namespace detail {

// Whether the model's network sits on a CUDA device (its device, or any entry of its device map).
bool uses_cuda(const ModelHandle& model);
// Whether the current CUDA device is short of free memory; the runtime's cache is emptied once
// before saying so. A failed query counts as short.
bool low_memory(GpuRuntime& gpu);

}  // namespace detail

}  // namespace rovuqx::warm_models
