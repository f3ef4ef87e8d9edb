// The POSIX side of base/thread_slot.h: pthread keys.
#include "base/thread_slot.h"

#include <pthread.h>

#include "base/errors.h"

namespace rovuqx::thread_slot_detail {

unsigned long make(Destroy destroy) {
  pthread_key_t key;
  // pthread calls return their error code instead of setting errno.
  if (const int error = ::pthread_key_create(&key, destroy); error != 0) {
    throw RuntimeError("无法创建线程局部存储（" + errno_text(error) + "）");
  }
  return static_cast<unsigned long>(key);
}

// Null until this thread has set a value, which is how ThreadSlot::get() knows to make the object.
void* get(unsigned long slot) noexcept { return ::pthread_getspecific(static_cast<pthread_key_t>(slot)); }

void set(unsigned long slot, void* value) {
  // On a throw the object still belongs to ThreadSlot::get(), which releases its unique_ptr only
  // after this returns.
  if (const int error = ::pthread_setspecific(static_cast<pthread_key_t>(slot), value); error != 0) {
    throw RuntimeError("无法写入线程局部存储（" + errno_text(error) + "）");
  }
}

}  // namespace rovuqx::thread_slot_detail
