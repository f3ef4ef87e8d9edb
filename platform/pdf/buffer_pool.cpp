// Pixel memory of finished renders, kept for the next ones (Buffers in mupdf_internal.h). Any
// thread may take and give buffers.
#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/pdf/mupdf_internal.h"

namespace rovuqx::pdf::detail {

Buffers& Buffers::instance() {
  static Buffers buffers;
  return buffers;
}

// Best fit: with 4, 8 and 16 MB kept, a request for 6 MB gets the 8 MB one. The result may thus be
// larger than asked and still holds old pixels.
Buffer Buffers::take(std::size_t bytes) {
  {
    std::lock_guard lock(mutex_);
    auto best = free_.end();
    for (auto it = free_.begin(); it != free_.end(); ++it)
      if (it->size >= bytes && (best == free_.end() || it->size < best->size)) best = it;
    if (best != free_.end()) {
      Buffer out = std::move(*best);
      free_.erase(best);
      kept_ -= out.size;
      return out;
    }
  }
  // Allocated after the lock is released, and left uninitialised.
  return {std::make_unique_for_overwrite<unsigned char[]>(bytes), bytes};
}

void Buffers::give(Buffer&& buffer) {
  // Refusing oversized buffers also keeps the loop below from running on an empty list, where
  // `smallest` would be the end iterator.
  if (!buffer.data || buffer.size > KEPT_BYTES) return;
  std::lock_guard lock(mutex_);
  while (kept_ + buffer.size > KEPT_BYTES) {
    const auto smallest = std::min_element(free_.begin(), free_.end(),
                                           [](const Buffer& a, const Buffer& b) { return a.size < b.size; });
    // Smaller buffers make way for larger ones, not the reverse.
    if (smallest->size > buffer.size) return;
    kept_ -= smallest->size;
    free_.erase(smallest);
  }
  kept_ += buffer.size;
  free_.push_back(std::move(buffer));
}

}  // namespace rovuqx::pdf::detail
