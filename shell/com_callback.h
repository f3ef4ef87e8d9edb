// A COM object with one Invoke method that forwards to a std::function: the completion and event
// handlers handed to WebView2. Reference-counted; created with one reference, which the creator
// releases after handing it over. Also the small reference holder and string taker the WebView2
// adapters share.
#pragma once

#include <windows.h>
#include <unknwn.h>
#include <objbase.h>

#include <functional>
#include <string>

namespace rovuqx::shell {

template <class Interface, const IID& kIid, class... Args>
class ComCallback final : public Interface {
 public:
  explicit ComCallback(std::function<HRESULT(Args...)> function) : function_(std::move(function)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == kIid) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&references_)); }
  ULONG STDMETHODCALLTYPE Release() override {
    const LONG left = ::InterlockedDecrement(&references_);
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return function_ ? function_(args...) : S_OK; }

 private:
  std::function<HRESULT(Args...)> function_;
  LONG references_ = 1;
};

// One reference to a COM object, released when it goes.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* adopted) : pointer_(adopted) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : pointer_(other.pointer_) { other.pointer_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      pointer_ = other.pointer_;
      other.pointer_ = nullptr;
    }
    return *this;
  }
  ~Ref() { reset(); }
  // Takes a reference of its own to `object`.
  static Ref Share(T* object) {
    if (object != nullptr) object->AddRef();
    return Ref(object);
  }
  void reset() {
    if (pointer_ != nullptr) pointer_->Release();
    pointer_ = nullptr;
  }
  T* get() const { return pointer_; }
  T** put() { return &pointer_; }
  T* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

 private:
  T* pointer_ = nullptr;
};

// Hands a new handler over and drops the creator's reference.
template <class Handler, class Function>
Ref<Handler> MakeHandler(Function function) {
  return Ref<Handler>(new Handler(std::move(function)));
}

// A string the callee allocated with the COM task allocator.
inline std::wstring TakeString(LPWSTR text) {
  std::wstring copy = text != nullptr ? std::wstring(text) : std::wstring();
  ::CoTaskMemFree(text);
  return copy;
}

}  // namespace rovuqx::shell
