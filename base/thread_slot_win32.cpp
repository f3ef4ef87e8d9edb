// The Windows side of base/thread_slot.h: fiber-local slots, whose callback runs when the thread
// ends, while its storage is still there.
#include "base/thread_slot.h"

#include <windows.h>

#include "base/errors.h"
#include "base/win32_internal.h"

namespace rovuqx::thread_slot_detail {

static_assert(sizeof(void*) == 8, "x64 has one calling convention: a Destroy serves as the FLS callback");

unsigned long make(Destroy destroy) {
  const DWORD slot = ::FlsAlloc(reinterpret_cast<PFLS_CALLBACK_FUNCTION>(destroy));
  if (slot == FLS_OUT_OF_INDEXES) {
    throw RuntimeError("无法创建线程局部存储（" + win32::system_text(::GetLastError()) + "）");
  }
  return slot;
}

void* get(unsigned long slot) noexcept { return ::FlsGetValue(slot); }

void set(unsigned long slot, void* value) {
  if (!::FlsSetValue(slot, value)) {
    throw RuntimeError("无法写入线程局部存储（" + win32::system_text(::GetLastError()) + "）");
  }
}

}  // namespace rovuqx::thread_slot_detail
