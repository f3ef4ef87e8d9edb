// A COM object with one Invoke method that forwards to a std::function: the completion and event
// handlers handed to WebView2. Reference-counted; created with one reference, which the creator
// releases after handing it over.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <functional>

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

}  // namespace rovuqx::shell
