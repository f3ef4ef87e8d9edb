// A per-thread object, made on a thread's first use and destroyed when that thread ends: for
// per-thread state with a destructor (a regex engine's match stack, a random device). Not a C++
// thread_local: mingw-w64 may run a thread_local's destructor after the thread's storage is freed.
// The OS's own thread-exit hook runs it instead (a pthread key; a fiber-local slot on Windows).
// The OS parts are in thread_slot_posix.cpp and thread_slot_win32.cpp. Thread-safe.
#pragma once

#include <memory>

namespace rovuqx {

namespace thread_slot_detail {
using Destroy = void (*)(void*);
// A new slot whose values `destroy` gets when their threads end; slots are never freed.
unsigned long make(Destroy destroy);
void* get(unsigned long slot) noexcept;
void set(unsigned long slot, void* value);
}  // namespace thread_slot_detail

// Meant to live as long as the process (a function-local static made with new): a slot destroyed
// while threads still hold objects would leave them to their threads' ends.
template <class T>
class ThreadSlot {
 public:
  ThreadSlot() : slot_(thread_slot_detail::make([](void* object) { delete static_cast<T*>(object); })) {}
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  // This thread's object, made with T's default constructor on first use.
  T& get() {
    if (void* object = thread_slot_detail::get(slot_)) return *static_cast<T*>(object);
    auto made = std::make_unique<T>();
    thread_slot_detail::set(slot_, made.get());
    return *made.release();
  }

 private:
  unsigned long slot_;
};

}  // namespace rovuqx
