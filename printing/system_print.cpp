/*
 * Runs one system print dialog for a window, from registering for the print task to reporting how
 * it ended. StartSystemPrint creates a Session, whose Setup shows the dialog; Start then reads a
 * PDF on a thread of its own and publishes it as a snapshot. Source takes that snapshot when
 * Windows asks for the page count, a preview page or the print job. The job waits for an event
 * that is set once the whole document is ready or a result exists. Failures travel as exceptions
 * inside and become HRESULTs where Windows calls in.
 */
#include "printing/system_print.h"

#include <d3d11.h>
#include <roapi.h>
#include <wincodec.h>
#include <wrl/client.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "printing/pdf_document.h"
#include "printing/winrt_print_api.h"

namespace rovuqx::printing {

namespace {

using Microsoft::WRL::ComPtr;
namespace rt = rovuqx::printing::rt;

// IAgileObject has no methods of its own. An object that answers for it tells COM that it may be
// called directly from any apartment, without a proxy.
constexpr GUID kIidAgileObject = rt::Iid(0x94ea2b94, 0xe9cc, 0x49e0, 0xc0ffee64ca8f5b90);

// These texts accompany result status 2; statuses 0 and 1 are reported here without a message.
const wchar_t kNoDialog[] = L"Windows 无法显示打印窗口。";
const wchar_t kNoTask[] = L"Windows 无法创建这次打印任务。";
const wchar_t kTaskFailed[] = L"Windows 未能完成打印。";
const wchar_t kNoReader[] = L"无法启动打印文档的读取任务。";
const wchar_t kUnreadable[] = L"Windows 无法读取完整的打印文档。";

// Carries a failed HRESULT as an exception. It does not derive from std::exception, so a handler
// for that type lets it pass and catch (...) is needed.
struct HrError {
  HRESULT code;
};
// Throws for failure codes only; a success code such as S_FALSE passes unnoticed.
void Check(HRESULT hr) {
  if (FAILED(hr)) throw HrError{hr};
}
// Call this only inside a catch block: the bare throw raises the exception in flight again so that
// the handlers can sort it by type, and with none in flight it would terminate the process.
HRESULT CurrentHresult() {
  try {
    throw;
  } catch (const HrError& error) {
    return error.code;
  } catch (const PrintError& error) {
    return error.code;
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

// Owns one HSTRING. Null is a valid HSTRING that means the empty string, so a default object needs
// no special case when it is read or deleted.
class HString {
 public:
  HString() = default;
  explicit HString(std::wstring_view text) {
    Check(::WindowsCreateString(text.data(), static_cast<UINT32>(text.size()), &value_));
  }
  ~HString() { ::WindowsDeleteString(value_); }
  HString(const HString&) = delete;
  HString& operator=(const HString&) = delete;
  HSTRING get() const { return value_; }
  // Frees the string held so far before giving out the slot as an output parameter, so that an
  // object can be filled more than once without a leak.
  HSTRING* put() {
    ::WindowsDeleteString(value_);
    // Cleared so that a call which fails without writing its output leaves no freed handle for the
    // destructor.
    value_ = nullptr;
    return &value_;
  }
  std::wstring str() const {
    UINT32 length = 0;
    // The length comes from the HSTRING itself, so embedded null characters survive the copy.
    const wchar_t* text = ::WindowsGetStringRawBuffer(value_, &length);
    return std::wstring(text, length);
  }

 private:
  HSTRING value_ = nullptr;
};

// Gets the object that carries a runtime class's static methods. `iid` must belong to Interface:
// the pointer is written through a void**, and nothing checks that the two match.
template <class Interface>
ComPtr<Interface> Factory(const wchar_t* runtimeClass, const GUID& iid) {
  HString name(runtimeClass);
  ComPtr<Interface> factory;
  Check(::RoGetActivationFactory(name.get(), iid, reinterpret_cast<void**>(factory.GetAddressOf())));
  return factory;
}

// Takes over the one reference `object` comes with. Not ComPtr::Attach, which in the mingw-w64
// headers adds a reference of its own (the Windows SDK's does not) and so leaks the object: a
// print source with its Direct3D device, a handler, a boxed value.
template <class Interface>
ComPtr<Interface> Adopt(Interface* object) {
  ComPtr<Interface> owner;
  *owner.GetAddressOf() = object;
  return owner;
}

// Returns a reference of its own and leaves the caller's reference to `object` alone. A null
// object becomes E_POINTER instead of a crash.
template <class Interface>
ComPtr<Interface> Query(IUnknown* object, const GUID& iid) {
  ComPtr<Interface> result;
  if (object == nullptr) throw HrError{E_POINTER};
  Check(object->QueryInterface(iid, reinterpret_cast<void**>(result.GetAddressOf())));
  return result;
}

// A reference-counted, agile COM object: AddRef/Release and a QueryInterface over the listed
// interface ids, plus IAgileObject, since Windows calls handlers on threads of its choosing.
class AgileUnknown {
 protected:
  // ReleaseImpl deletes through this base, so the destructor must be virtual to reach the derived
  // object.
  virtual ~AgileUnknown() = default;
  ULONG AddRefImpl() { return static_cast<ULONG>(++references_); }
  ULONG ReleaseImpl() {
    // The new count is kept in a local, because after the delete the member can no longer be read.
    const long left = --references_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  // Starts at one for the creator, which is the reference that Adopt takes over.
  std::atomic<long> references_{1};
};

// An event or completion handler that forwards Invoke to a function.
template <class Interface, const GUID& kIid, class... Args>
class Callback final : public Interface, private AgileUnknown {
 public:
  explicit Callback(std::function<HRESULT(Args...)> function) : function_(std::move(function)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == kIid || iid == kIidAgileObject) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
  ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    // No C++ exception may cross into Windows, so whatever the function throws is returned as an
    // HRESULT. That is why OnOptionChanged can use Check without a try block of its own.
    try {
      return function_(args...);
    } catch (...) {
      return CurrentHresult();
    }
  }

 private:
  std::function<HRESULT(Args...)> function_;
};

// The caller names Args, and they must match the parameters of Interface's Invoke, or the override
// in Callback does not compile. Function is deduced from the lambda.
template <class Interface, const GUID& kIid, class... Args, class Function>
ComPtr<Interface> MakeCallback(Function function) {
  return Adopt<Interface>(new Callback<Interface, kIid, Args...>(std::function<HRESULT(Args...)>(std::move(function))));
}

// A boxed value as the Windows Runtime boxes a string or an enumeration: IPropertyValue and the
// matching IReference<T>.
class BoxedValue final : public rt::IPropertyValue, private AgileUnknown {
 public:
  // The constructor chosen fixes the kind of value for good: a text answers GetString and a number
  // answers GetInt32, while the other getter returns TYPE_E_TYPEMISMATCH.
  BoxedValue(const GUID& referenceIid, std::wstring text) : referenceIid_(referenceIid), text_(std::move(text)), isString_(true) {}
  BoxedValue(const GUID& referenceIid, INT32 number) : referenceIid_(referenceIid), number_(number) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    // COM compares objects by their IUnknown pointer, so these ids must all lead to the same base
    // face. The IReference face has its own address but forwards QueryInterface here, and so leads
    // back to that same IUnknown.
    if (iid == IID_IUnknown || iid == __uuidof(IInspectable) || iid == rt::kIidPropertyValue || iid == kIidAgileObject) {
      *object = static_cast<rt::IPropertyValue*>(this);
    } else if (iid == referenceIid_) {
      *object = isString_ ? static_cast<void*>(&stringReference_) : static_cast<void*>(&numberReference_);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    // The count belongs to the whole box, whichever face was handed out.
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
  ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
  // Reports no interface ids; a caller still reaches the interfaces through QueryInterface.
  HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) override {
    *count = 0;
    *iids = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override {
    // 31 is the length of the name without its terminating null and must change together with the
    // text.
    return ::WindowsCreateString(L"Windows.Foundation.IReference`1", 31, name);
  }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) override {
    *level = BaseTrust;
    return S_OK;
  }
  // An enumeration also reports Int32 here; its real type shows only in referenceIid_.
  HRESULT STDMETHODCALLTYPE get_Type(rt::PropertyType* type) override {
    *type = isString_ ? rt::kPropertyString : rt::kPropertyInt32;
    return S_OK;
  }
  // The number in the name is the method's slot in the interface: IInspectable fills 0 to 5,
  // get_Type is 6, GetInt32 is 11 and GetString is 19. A box holds a string or a 32-bit number, so
  // the getters for other types are not implemented.
  HRESULT STDMETHODCALLTYPE Unused7() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unused8() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unused9() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unused10() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetInt32(INT32* value) override {
    if (isString_) return TYPE_E_TYPEMISMATCH;
    *value = number_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Unused12() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unused13() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unused14() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unused15() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unused16() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unused17() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Unused18() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetString(HSTRING* value) override {
    if (!isString_) return TYPE_E_TYPEMISMATCH;
    return ::WindowsCreateString(text_.data(), static_cast<UINT32>(text_.size()), value);
  }

 private:
  // The IReference<T> faces share the object's identity and count.
  template <class T>
  struct Reference final : rt::IReference<T> {
    explicit Reference(BoxedValue* owner) : owner(owner) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override { return owner->QueryInterface(iid, object); }
    ULONG STDMETHODCALLTYPE AddRef() override { return owner->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return owner->Release(); }
    HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) override { return owner->GetIids(count, iids); }
    HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override { return owner->GetRuntimeClassName(name); }
    HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) override { return owner->GetTrustLevel(level); }
    HRESULT STDMETHODCALLTYPE get_Value(T* value) override;
    // A plain pointer is enough, since the face is a member of the box and lives exactly as long
    // as it.
    BoxedValue* owner;
  };

  GUID referenceIid_;
  std::wstring text_;
  INT32 number_ = 0;
  bool isString_ = false;
  // Each box carries both faces, but QueryInterface gives out only the one that fits isString_.
  Reference<HSTRING> stringReference_{this};
  Reference<INT32> numberReference_{this};
};

// Reading through IReference and through IPropertyValue gives the same value, as both end in the
// same getter. The string is a new HSTRING that the caller must delete.
template <>
HRESULT BoxedValue::Reference<HSTRING>::get_Value(HSTRING* value) {
  return owner->GetString(value);
}
template <>
HRESULT BoxedValue::Reference<INT32>::get_Value(INT32* value) {
  return owner->GetInt32(value);
}

ComPtr<IInspectable> Box(std::wstring text) {
  return Adopt<IInspectable>(new BoxedValue(rt::kIidReferenceString, std::move(text)));
}
// `referenceIid` must be the IReference id of the enumeration meant, since the number alone does
// not tell an orientation from a duplex setting.
ComPtr<IInspectable> Box(const GUID& referenceIid, INT32 number) {
  return Adopt<IInspectable>(new BoxedValue(referenceIid, number));
}

// The string in a boxed value; empty for a missing or non-string value.
std::wstring Unbox(IInspectable* value) {
  if (value == nullptr) return {};
  ComPtr<rt::IPropertyValue> property;
  if (FAILED(value->QueryInterface(rt::kIidPropertyValue, reinterpret_cast<void**>(property.GetAddressOf())))) return {};
  // The type is checked before the string is read. Every failure here gives an empty text, so a
  // caller can't tell it from a boxed empty string.
  rt::PropertyType type = rt::kPropertyEmpty;
  if (FAILED(property->get_Type(&type)) || type != rt::kPropertyString) return {};
  HString text;
  if (FAILED(property->GetString(text.put()))) return {};
  return text.str();
}

// A reference to a COM object that any thread can resolve: the process's global interface table,
// the same mechanism the Windows Runtime's agile references rest on.
class AgileRef {
 public:
  AgileRef() = default;
  AgileRef(IUnknown* object, const GUID& iid) : iid_(iid) {
    Check(::CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                             reinterpret_cast<void**>(table_.GetAddressOf())));
    // If this throws, the destructor does not run, but there is no cookie to revoke yet and table_
    // releases itself.
    Check(table_->RegisterInterfaceInGlobal(object, iid, &cookie_));
  }
  ~AgileRef() {
    // A default-made reference has neither a cookie nor a table, so this test also keeps the null
    // table from being used.
    if (cookie_ != 0) table_->RevokeInterfaceFromGlobal(cookie_);
  }
  AgileRef(const AgileRef&) = delete;
  AgileRef& operator=(const AgileRef&) = delete;

  // Gives a pointer for the calling thread's apartment, which may be a proxy. Pass the AgileRef
  // between threads and resolve it again there, rather than passing the returned pointer.
  template <class Interface>
  ComPtr<Interface> Resolve() const {
    ComPtr<Interface> object;
    Check(table_->GetInterfaceFromGlobal(cookie_, iid_, reinterpret_cast<void**>(object.GetAddressOf())));
    return object;
  }

 private:
  ComPtr<IGlobalInterfaceTable> table_;
  DWORD cookie_ = 0;
  GUID iid_{};
};

// Initialises the Windows Runtime on a thread of the session's own, in the multithreaded apartment.
class RuntimeThread {
 public:
  // S_FALSE, for a thread that was already initialised, counts as success and needs its own
  // RoUninitialize too. A failure, such as a thread already in a single-threaded apartment, must
  // not be balanced, which is what ok_ records.
  RuntimeThread() : ok_(SUCCEEDED(::RoInitialize(RO_INIT_MULTITHREADED))) {}
  ~RuntimeThread() {
    if (ok_) ::RoUninitialize();
  }

 private:
  bool ok_;
};

// Waits on this thread for an asynchronous operation and returns its result.
template <class T>
T Await(rt::IAsyncOperation<T>* operation, const GUID& handlerIid) {
  // Shared by this thread and the handler, because the operation may keep its handler after the
  // wait is over; the event is closed by whichever lets go last.
  struct State {
    HANDLE done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ~State() { ::CloseHandle(done); }
  };
  auto state = std::make_shared<State>();
  if (state->done == nullptr) throw HrError{HRESULT_FROM_WIN32(::GetLastError())};
  struct Handler final : rt::IAsyncOperationCompletedHandler<T>, private AgileUnknown {
    Handler(std::shared_ptr<State> state, const GUID& iid) : state(std::move(state)), iid(iid) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
      if (riid == IID_IUnknown || riid == iid || riid == kIidAgileObject) {
        *object = this;
        AddRef();
        return S_OK;
      }
      *object = nullptr;
      return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
    // The status is not examined: the event is set for an error or a cancellation too, and
    // GetResults then returns the failure.
    HRESULT STDMETHODCALLTYPE Invoke(rt::IAsyncOperation<T>*, rt::AsyncStatus) override {
      ::SetEvent(state->done);
      return S_OK;
    }
    std::shared_ptr<State> state;
    GUID iid;
  };
  const ComPtr<rt::IAsyncOperationCompletedHandler<T>> handler =
      Adopt<rt::IAsyncOperationCompletedHandler<T>>(new Handler(state, handlerIid));
  // A handler set after the operation has finished is still called, so a quick completion is not
  // lost. The wait that follows has no time limit; use this function only on a thread that may
  // block.
  Check(operation->put_Completed(handler.Get()));
  ::WaitForSingleObject(state->done, INFINITE);
  T result{};
  // When T is an interface pointer, the result comes with one reference that the caller must take
  // over, as SystemPrintThread does with Adopt and with a deleter.
  Check(operation->GetResults(&result));
  return result;
}

// Holds a replacement for creating the print control. It starts empty, and RenderDocument then
// asks the Direct2D device itself. Access is not locked, so it has to be set before a job can
// render.
PrintControlFactory& PrintControlHook() {
  static PrintControlFactory hook;
  return hook;
}

class Source;

// One system print session; see system_print.h. Every Windows handler and the source hold it
// only weakly; a reading thread and a running source call hold it strongly.
class Session final : public SystemPrintPreview, public std::enable_shared_from_this<Session> {
 public:
  Session(int initialPage, unsigned dpi, std::wstring pdfiumPath, std::function<void(SystemPrintResult)> onResult);
  ~Session() override;

  void Start(const std::wstring& pdfPath, bool complete) override;
  // Both go through Finish, which besides recording the result cancels the Windows print target.
  void Fail(const std::wstring& message) override { Finish(2, message); }
  void Cancel() override { Finish(1, {}); }

  void Setup(HWND hwnd, const std::wstring& title);
  // Finish ends a session that Windows may still be working on. SetResult alone is for the cases
  // where Windows itself reports that the dialog was not shown or the task has ended.
  void Finish(int status, const std::wstring& message);
  void SetResult(int status, std::wstring message);
  void DeliverResult(bool releaseOne) { core_->DeliverResult(releaseOne); }
  void InvalidateSystemPreview();
  bool Acquire() { return core_->Acquire(); }

  SessionCore& core() { return *core_; }
  const std::wstring& pdfiumPath() const { return pdfiumPath_; }
  HANDLE documentReady() const { return documentReady_; }
  // Wakes a waiting MakeDocument; it is called for a complete document and for a result alike.
  void SignalDocumentReady() { ::SetEvent(documentReady_); }

  std::mutex mutex;  // guards the targets, the page description and the task options below
  // Shared pointers let a method copy a target under the mutex and call it after unlocking, even
  // if another thread puts a new target in its place meanwhile.
  std::shared_ptr<AgileRef> previewTarget;
  std::shared_ptr<AgileRef> previewDocumentTarget;
  std::shared_ptr<AgileRef> printDocumentTarget;
  // Stands in until the first Paginate: 816 / 96 = 8.5 by 1056 / 96 = 11 inches, with the whole
  // page imageable.
  rt::PrintPageDescription pageDescription{{816, 1056}, {0, 0, 816, 1056}, 96, 96};
  ComPtr<rt::IPrintTaskOptionsCore> printTaskOptions;

 private:
  HRESULT OnPrintTaskRequested(rt::IPrintTaskRequestedEventArgs* args, const std::wstring& title);
  void AddCustomOptions(rt::IPrintTaskOptionsCore* options);
  HRESULT OnOptionChanged(rt::IPrintTaskOptionDetails* details, rt::IPrintTaskOptionChangedEventArgs* args);

  std::shared_ptr<SessionCore> core_;
  std::wstring pdfiumPath_;
  // A manual-reset event that nothing resets: once it is set, every later MakeDocument passes
  // without waiting.
  HANDLE documentReady_ = nullptr;
  // The session owns its source, while the source points back weakly, so the two don't keep each
  // other alive.
  ComPtr<Source> source_;
  ComPtr<rt::IPrintManager> printManager_;
  EventRegistrationToken taskRequestedToken_{};
  // Tells the destructor whether the token is valid, since Setup can throw before the handler is
  // registered.
  bool taskRequestedRegistered_ = false;
  ComPtr<rt::IAsyncOperation<boolean>> showOperation_;

  friend class Source;
};

// The print task's orientation and duplex, read through its options and set through its option
// details, for the booklet page setup.
class TaskOrientation final : public PrintTaskOrientation {
 public:
  explicit TaskOrientation(ComPtr<rt::IPrintTaskOptionsCore> options) : options_(std::move(options)) {}
  Values Read() override {
    auto properties = Query<rt::IPrintTaskOptionsCoreProperties>(options_.Get(), rt::kIidPrintTaskOptionsCoreProperties);
    rt::PrintOrientation orientation{};
    rt::PrintDuplex duplex{};
    Check(properties->get_Orientation(&orientation));
    Check(properties->get_Duplex(&duplex));
    // Enumeration values leave as plain ints; the setters take ints and box them again under the
    // matching reference id.
    return {static_cast<int>(orientation), static_cast<int>(duplex)};
  }
  void SetOrientation(int orientation) override { Set(false, Box(rt::kIidReferenceOrientation, orientation)); }
  void SetDuplex(int duplex) override { Set(true, Box(rt::kIidReferenceDuplex, duplex)); }

 private:
  // Goes from the standard option's id to the task's option details, then to the option in their
  // map, and sets the boxed value there. Each call fetches these objects afresh, so nothing but
  // the task options is kept.
  void Set(bool duplex, const ComPtr<IInspectable>& value) {
    auto standard = Factory<rt::IStandardPrintTaskOptionsStatic>(rt::kStandardOptionsClass, rt::kIidStandardPrintTaskOptionsStatic);
    HString id;
    Check(duplex ? standard->get_Duplex(id.put()) : standard->get_Orientation(id.put()));
    auto statics = Factory<rt::IPrintTaskOptionDetailsStatic>(rt::kOptionDetailsClass, rt::kIidPrintTaskOptionDetailsStatic);
    ComPtr<rt::IPrintTaskOptionDetails> details;
    Check(statics->GetFromPrintTaskOptions(options_.Get(), details.GetAddressOf()));
    ComPtr<rt::IOptionMapView> map;
    Check(details->get_Options(map.GetAddressOf()));
    boolean found = false;
    Check(map->HasKey(id.get(), &found));
    // A task without this option is left as it is, and that is not an error.
    if (!found) return;
    ComPtr<rt::IPrintOptionDetails> option;
    Check(map->Lookup(id.get(), option.GetAddressOf()));
    boolean done = false;
    // A refused value is reported in `done` and changes nothing here; only a failed call throws.
    Check(option->TrySetValue(value.Get(), &done));
  }
  ComPtr<rt::IPrintTaskOptionsCore> options_;
};

// A one-shot timer on the thread pool.
void ThreadPoolTimer(int delayMs, std::function<void()> fire) {
  // Moved to the heap because it must outlive this call. The timer callback takes ownership, or
  // the branch for a failed creation deletes it.
  auto* call = new std::function<void()>(std::move(fire));
  PTP_TIMER timer = ::CreateThreadpoolTimer(
      [](PTP_CALLBACK_INSTANCE, void* context, PTP_TIMER self) {
        std::unique_ptr<std::function<void()>> owned(static_cast<std::function<void()>*>(context));
        // The uninitialise call must pair with a successful initialise only, so the outcome is
        // remembered.
        const bool com = SUCCEEDED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        (*owned)();
        if (com) ::CoUninitialize();
        ::CloseThreadpoolTimer(self);
      },
      call, nullptr);
  if (timer == nullptr) {
    delete call;
    return;
  }
  FILETIME due;
  // A negative due time is relative to now and counts 100 ns steps: 250 ms gives -2500000. The
  // period of 0 passed below makes the timer fire once.
  const LONGLONG relative = -static_cast<LONGLONG>(delayMs) * 10000;
  due.dwLowDateTime = static_cast<DWORD>(relative);
  due.dwHighDateTime = static_cast<DWORD>(static_cast<ULONGLONG>(relative) >> 32);
  ::SetThreadpoolTimer(timer, &due, 0, 0);
}

// The print document source Windows calls to paginate, draw the preview and make the print job.
class Source final : public rt::IPrintDocumentSource,
                     public rt::IPrintDocumentPageSource,
                     public rt::IPrintPreviewPageCollection,
                     public rt::IWeakReferenceSource {
 public:
  explicit Source(std::weak_ptr<Session> session) : session_(std::move(session)), weak_(std::make_shared<WeakState>()) {
    // A plain back pointer that Release clears when the last reference goes, so the shared state
    // never points to a deleted source.
    weak_->source = this;
    ::CoCreateFreeThreadedMarshaler(static_cast<rt::IPrintDocumentSource*>(this), marshaler_.GetAddressOf());
  }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == __uuidof(IInspectable) || iid == rt::kIidPrintDocumentSource || iid == kIidAgileObject) {
      *object = static_cast<rt::IPrintDocumentSource*>(this);
    } else if (iid == rt::kIidPrintDocumentPageSource) {
      *object = static_cast<rt::IPrintDocumentPageSource*>(this);
    } else if (iid == rt::kIidPrintPreviewPageCollection) {
      *object = static_cast<rt::IPrintPreviewPageCollection*>(this);
    } else if (iid == rt::kIidWeakReferenceSource) {
      *object = static_cast<rt::IWeakReferenceSource*>(this);
    } else if (iid == IID_IMarshal && marshaler_) {
      return marshaler_->QueryInterface(iid, object);
    } else {
      *object = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++weak_->references); }
  ULONG STDMETHODCALLTYPE Release() override {
    // As soon as the lock is free, another thread may drop the last reference and delete this
    // object with its weak_ member. The local copy keeps the mutex alive until this thread has
    // finished unlocking it.
    std::shared_ptr<WeakState> weak = weak_;
    long left;
    {
      std::lock_guard lock(weak->mutex);
      // Counting down and clearing the pointer happen under one lock. WeakReference::Resolve
      // therefore sees either a source with a live reference or null, and can't bring back a
      // source that is about to be deleted.
      left = --weak->references;
      if (left == 0) weak->source = nullptr;
    }
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) override {
    // The caller frees this array, so it must come from the COM task allocator.
    static const IID list[] = {rt::kIidPrintDocumentSource, rt::kIidWeakReferenceSource, rt::kIidPrintDocumentPageSource,
                               rt::kIidPrintPreviewPageCollection};
    *iids = static_cast<IID*>(::CoTaskMemAlloc(sizeof(list)));
    if (*iids == nullptr) return E_OUTOFMEMORY;
    std::copy(std::begin(list), std::end(list), *iids);
    *count = static_cast<ULONG>(std::size(list));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override {
    static const wchar_t kName[] = L"RovuQX.SystemPrintSource";
    return ::WindowsCreateString(kName, static_cast<UINT32>(std::size(kName) - 1), name);
  }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) override {
    *level = BaseTrust;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE GetWeakReference(rt::IWeakReference** weak) override;

  HRESULT STDMETHODCALLTYPE GetPreviewPageCollection(IPrintDocumentPackageTarget* target,
                                                     rt::IPrintPreviewPageCollection** collection) override {
    return Call([&](Session& session) {
      if (target == nullptr || collection == nullptr) throw HrError{E_POINTER};
      ComPtr<rt::IPrintPreviewDxgiPackageTarget> preview;
      Check(target->GetPackageTarget(rt::kIidPrintPreviewDxgiPackageTarget, rt::kIidPrintPreviewDxgiPackageTarget,
                                     reinterpret_cast<void**>(preview.GetAddressOf())));
      // Both references are made before either is stored, so a failure in the second leaves the
      // session's earlier pair in place. The preview target serves drawing and invalidating; the
      // document target is what Finish cancels.
      auto previewRef = std::make_shared<AgileRef>(preview.Get(), rt::kIidPrintPreviewDxgiPackageTarget);
      auto documentRef = std::make_shared<AgileRef>(target, __uuidof(IPrintDocumentPackageTarget));
      {
        std::lock_guard lock(session.mutex);
        session.previewTarget = std::move(previewRef);
        session.previewDocumentTarget = std::move(documentRef);
      }
      *collection = static_cast<rt::IPrintPreviewPageCollection*>(this);
      // The collection is this same object, so the reference handed to the caller has to be
      // counted here.
      AddRef();
    });
  }

  HRESULT STDMETHODCALLTYPE MakeDocument(IInspectable* options, IPrintDocumentPackageTarget* target) override;

  HRESULT STDMETHODCALLTYPE Paginate(UINT32, IInspectable* options) override {
    return Call([&](Session& session) {
      auto core = Query<rt::IPrintTaskOptionsCore>(options, rt::kIidPrintTaskOptionsCore);
      rt::PrintPageDescription description{};
      // The preview uses the description of job page 1 for every sheet; RenderDocument asks again
      // for each page it prints.
      Check(core->GetPageDescription(1, &description));
      // Written as a negated comparison so that NaN is refused as well; MakePage later divides by
      // this width.
      if (!(description.PageSize.Width > 0) || !(description.PageSize.Height > 0)) throw HrError{E_FAIL};
      std::shared_ptr<AgileRef> previewRef;
      {
        std::lock_guard lock(session.mutex);
        session.pageDescription = description;
        previewRef = session.previewTarget;
      }
      const std::shared_ptr<Snapshot> snapshot = session.core().snapshot();
      const SheetLayout layout = session.core().layout();
      // Without a snapshot the dialog is told of one page, as an intermediate count. The count
      // stays intermediate for a partial document and becomes final with the complete one.
      int count = 1;
      bool final = false;
      if (snapshot) {
        count = layout.CountSheets(snapshot->pdfium->PageCount());
        final = snapshot->complete;
      }
      if (!previewRef) throw HrError{E_UNEXPECTED};
      auto preview = previewRef->Resolve<rt::IPrintPreviewDxgiPackageTarget>();
      Check(preview->SetJobPageCount(final ? rt::kFinalPageCount : rt::kIntermediatePageCount, static_cast<UINT32>(count)));
    });
  }

  HRESULT STDMETHODCALLTYPE MakePage(UINT32 desiredJobPage, FLOAT width, FLOAT height) override {
    return Call([&](Session& session) {
      // The shared pointer keeps this document alive for the whole call, even if the reading
      // thread publishes another one meanwhile.
      const std::shared_ptr<Snapshot> snapshot = session.core().snapshot();
      const SheetLayout layout = session.core().layout();
      std::shared_ptr<AgileRef> previewRef;
      rt::PrintPageDescription description;
      {
        std::lock_guard lock(session.mutex);
        previewRef = session.previewTarget;
        description = session.pageDescription;
      }
      // With no document yet the call succeeds without drawing; SystemPrintThread invalidates the
      // preview after it has published one.
      if (!snapshot) return;
      PageDescription page;
      page.width = description.PageSize.Width;
      page.height = description.PageSize.Height;
      page.imageable = {description.ImageableRect.X, description.ImageableRect.Y, description.ImageableRect.Width,
                        description.ImageableRect.Height};
      SheetBitmap bitmap;
      const int j = static_cast<int>(desiredJobPage);  // the application-defined page is -1 here too
      Check(RasterizeSheet(*snapshot->pdfium, layout, page, session.core().previewScale(), session.core().initialPage(), j,
                           width, height, bitmap));
      // Pixels per page unit. A bitmap 1632 pixels wide for an 816 unit page gives k = 2, so it is
      // handed over at 192 dpi and covers exactly the page.
      const double k = static_cast<double>(bitmap.width) / page.width;
      ComPtr<IDXGISurface> surface = Texture(bitmap);
      if (!previewRef) throw HrError{E_UNEXPECTED};
      // DrawPage needs a real page number, so -1 is replaced by the sheet that holds the initial
      // page: PDF page 5 at four pages per sheet is job page 2.
      const int shown = j == -1 ? layout.JobPageForPdfPage(session.core().initialPage(), snapshot->pdfium->PageCount()) : j;
      auto preview = previewRef->Resolve<rt::IPrintPreviewDxgiPackageTarget>();
      Check(preview->DrawPage(static_cast<UINT32>(shown), surface.Get(), static_cast<FLOAT>(96 * k), static_cast<FLOAT>(96 * k)));
    });
  }

 private:
  // Holds the reference count outside the source itself, so that a weak reference can outlive the
  // source and still find out that it is gone.
  struct WeakState {
    std::mutex mutex;
    // The first reference is the one Setup adopts.
    std::atomic<long> references{1};
    Source* source = nullptr;
  };
  class WeakReference;

  // Private, so that code outside can't delete or stack-allocate a source; Release does the
  // deleting.
  ~Source() = default;

  // Runs a source call for a live session without a result: E_ABORT otherwise; counted as one
  // running operation, whose end may deliver the result on this thread.
  template <class Body>
  HRESULT Call(Body&& body) {
    std::shared_ptr<Session> session = session_.lock();
    // A successful Acquire must be matched by the DeliverResult(true) below. Exceptions from the
    // body are caught in between, so the match holds on every path.
    if (!session || !session->Acquire()) return E_ABORT;
    HRESULT hr = S_OK;
    try {
      body(*session);
    } catch (...) {
      hr = CurrentHresult();
    }
    session->DeliverResult(true);
    return hr;
  }

  ComPtr<IDXGISurface> Texture(const SheetBitmap& bitmap) {
    // One lock covers both creating the device on first use and using it, so concurrent page
    // requests share a single device.
    std::lock_guard lock(deviceMutex_);
    if (!device_) device_ = CreateDevice();
    D3D11_TEXTURE2D_DESC desc{};
    desc.Width = static_cast<UINT>(bitmap.width);
    desc.Height = static_cast<UINT>(bitmap.height);
    desc.MipLevels = 1;
    desc.ArraySize = 1;
    desc.Format = DXGI_FORMAT_B8G8R8A8_UNORM;
    desc.SampleDesc.Count = 1;
    desc.Usage = D3D11_USAGE_DEFAULT;
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_RENDER_TARGET;
    // The second value is the row pitch in bytes: 1000 pixels of four bytes make 4000. Direct3D
    // copies the pixels while creating the texture, so the bitmap may go away afterwards.
    D3D11_SUBRESOURCE_DATA data{bitmap.pixels.data(), static_cast<UINT>(bitmap.width * 4), 0};
    ComPtr<ID3D11Texture2D> texture;
    Check(device_->CreateTexture2D(&desc, &data, texture.GetAddressOf()));
    return Query<IDXGISurface>(texture.Get(), __uuidof(IDXGISurface));
  }

 public:
  // Tries the graphics hardware first and then WARP, the software renderer, so a machine without a
  // usable adapter still gets a device. BGRA support is required for Direct2D to work on the same
  // device, as it does in RenderDocument.
  static ComPtr<ID3D11Device> CreateDevice() {
    ComPtr<ID3D11Device> device;
    for (D3D_DRIVER_TYPE type : {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}) {
      if (SUCCEEDED(::D3D11CreateDevice(nullptr, type, nullptr, D3D11_CREATE_DEVICE_BGRA_SUPPORT, nullptr, 0,
                                        D3D11_SDK_VERSION, device.ReleaseAndGetAddressOf(), nullptr, nullptr)))
        return device;
    }
    throw HrError{E_FAIL};
  }

 private:
  std::weak_ptr<Session> session_;
  std::shared_ptr<WeakState> weak_;
  ComPtr<IUnknown> marshaler_;
  std::mutex deviceMutex_;
  ComPtr<ID3D11Device> device_;
};

// Shares the state and not the source, so holding one does not keep the source alive.
class Source::WeakReference final : public rt::IWeakReference, private AgileUnknown {
 public:
  explicit WeakReference(std::shared_ptr<WeakState> state) : state_(std::move(state)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == rt::kIidWeakReference || iid == kIidAgileObject) {
      *object = this;
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return AddRefImpl(); }
  ULONG STDMETHODCALLTYPE Release() override { return ReleaseImpl(); }
  HRESULT STDMETHODCALLTYPE Resolve(REFIID iid, IInspectable** object) override {
    *object = nullptr;
    // Held until QueryInterface has added its reference, so Release can't reach zero between the
    // test and the new reference.
    std::lock_guard lock(state_->mutex);
    // A source that is gone is no error for a weak reference: the caller gets S_OK with a null
    // object.
    if (state_->source == nullptr) return S_OK;
    return state_->source->QueryInterface(iid, reinterpret_cast<void**>(object));
  }

 private:
  std::shared_ptr<WeakState> state_;
};

HRESULT Source::GetWeakReference(rt::IWeakReference** weak) {
  if (weak == nullptr) return E_POINTER;
  *weak = new (std::nothrow) WeakReference(weak_);
  return *weak ? S_OK : E_OUTOFMEMORY;
}

// The print job: every requested job page as a Direct2D command list of the sheet's PDF pages,
// drawn by the Windows PDF renderer into the print control.
void RenderDocument(Session& session, rt::IPdfDocument* pdf, IInspectable* options, IPrintDocumentPackageTarget* target) {
  // The job gets a device of its own and so neither waits for the preview's device lock nor holds
  // it.
  ComPtr<ID3D11Device> d3d = Source::CreateDevice();
  auto dxgi = Query<IDXGIDevice>(d3d.Get(), __uuidof(IDXGIDevice));
  ComPtr<ID2D1Factory1> factory;
  D2D1_FACTORY_OPTIONS factoryOptions{};
  Check(::D2D1CreateFactory(D2D1_FACTORY_TYPE_MULTI_THREADED, __uuidof(ID2D1Factory1), &factoryOptions,
                            reinterpret_cast<void**>(factory.GetAddressOf())));
  ComPtr<ID2D1Device> device;
  Check(factory->CreateDevice(dxgi.Get(), device.GetAddressOf()));
  ComPtr<ID2D1DeviceContext> context;
  Check(device->CreateDeviceContext(D2D1_DEVICE_CONTEXT_OPTIONS_NONE, context.GetAddressOf()));
  ComPtr<IWICImagingFactory> wic;
  Check(::CoCreateInstance(CLSID_WICImagingFactory2, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                           reinterpret_cast<void**>(wic.GetAddressOf())));
  // Declared before `renderer` and therefore destroyed after it: the DLL must stay loaded until
  // the renderer has been released. A DLL or entry point that can't be found ends the job with
  // E_NOINTERFACE.
  struct Library {
    HMODULE module = ::LoadLibraryExW(L"Windows.Data.Pdf.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ~Library() {
      if (module != nullptr) ::FreeLibrary(module);
    }
  } library;
  if (library.module == nullptr) throw HrError{E_NOINTERFACE};
  auto create = reinterpret_cast<rt::PdfCreateRendererFn>(
      reinterpret_cast<void*>(::GetProcAddress(library.module, "PdfCreateRenderer")));
  if (create == nullptr) throw HrError{E_NOINTERFACE};
  ComPtr<rt::IPdfRendererNative> renderer;
  Check(create(dxgi.Get(), renderer.GetAddressOf()));
  // 600 is the resolution in dpi for content that has to be rasterised; the rest reaches the
  // printer as vectors.
  D2D1_PRINT_CONTROL_PROPERTIES properties{D2D1_PRINT_FONT_SUBSET_MODE_DEFAULT, 600.0f, D2D1_COLOR_SPACE_SRGB};
  ComPtr<ID2D1PrintControl> control;
  if (PrintControlHook()) {
    Check(PrintControlHook()(device.Get(), wic.Get(), target, properties, control.GetAddressOf()));
  } else {
    Check(device->CreatePrintControl(wic.Get(), target, &properties, control.GetAddressOf()));
  }

  // Read once, so the whole job is laid out alike even if an option changes while it runs.
  const SheetLayout layout = session.core().layout();
  UINT32 count = 0;
  Check(pdf->get_PageCount(&count));
  const int n = static_cast<int>(count);
  const int jobPages = layout.CountSheets(n);

  auto optionsCore = Query<rt::IPrintTaskOptionsCore>(options, rt::kIidPrintTaskOptionsCore);
  auto options2 = Query<rt::IPrintTaskOptions2>(options, rt::kIidPrintTaskOptions2);
  ComPtr<rt::IVectorPageRange> rangeVector;
  Check(options2->get_CustomPageRanges(rangeVector.GetAddressOf()));
  UINT32 rangeCount = 0;
  Check(rangeVector->get_Size(&rangeCount));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> given;
  for (UINT32 r = 0; r < rangeCount; ++r) {
    ComPtr<rt::IPrintPageRange> range;
    Check(rangeVector->GetAt(r, range.GetAddressOf()));
    INT32 first = 0, last = 0;
    Check(range->get_FirstPageNumber(&first));
    Check(range->get_LastPageNumber(&last));
    // Tested while still signed, since the cast below would turn -1 into page 4294967295.
    if (first <= 0 || last <= 0) throw HrError{kBounds};
    given.emplace_back(static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(last));
  }
  // The ranges count job pages, not PDF pages: ten PDF pages at four per sheet make jobPages 3.
  const std::vector<std::pair<int, int>> ranges = CheckPageRanges(given, jobPages);

  const int cells = layout.SheetGrid().cells;
  for (const auto& [first, last] : ranges) {
    for (int j = first; j <= last; ++j) {
      // Looked at before every page, so that a cancellation or failure recorded on another thread
      // stops the job. MakeDocument then cancels the target.
      if (session.core().result()) throw HrError{E_ABORT};
      rt::PrintPageDescription description{};
      Check(optionsCore->GetPageDescription(static_cast<UINT32>(j), &description));
      ComPtr<ID2D1CommandList> commands;
      Check(context->CreateCommandList(commands.GetAddressOf()));
      // Drawing is recorded into the command list, which keeps vectors and text as such, and
      // AddPage later hands it over as one sheet.
      context->SetTarget(commands.Get());
      context->BeginDraw();
      // Between BeginDraw and EndDraw, failures of the page calls are kept here instead of thrown,
      // so that drawing is ended and the target detached before the error leaves the function.
      HRESULT drawn = S_OK;
      for (int i = 0; i < cells && SUCCEEDED(drawn); ++i) {
        const int p = layout.PageForCell(j, i, n);
        // The cell stays blank, as at the end of a document that doesn't fill its last sheet.
        if (p < 0) continue;
        ComPtr<rt::IPdfPage> page;
        drawn = pdf->GetPage(static_cast<UINT32>(p), page.GetAddressOf());
        if (FAILED(drawn)) break;
        rt::Size size{};
        drawn = page->get_Size(&size);
        if (FAILED(drawn)) break;
        if (!(size.Width > 0) || !(size.Height > 0)) {
          drawn = E_FAIL;
          break;
        }
        const RectF cell = layout.CellRect({description.ImageableRect.X, description.ImageableRect.Y,
                                            description.ImageableRect.Width, description.ImageableRect.Height},
                                           description.PageSize.Width, description.PageSize.Height, i);
        const double s = layout.FitScale(cell.width, cell.height, size.Width, size.Height);
        const float dw = static_cast<float>(s * size.Width), dh = static_cast<float>(s * size.Height);
        // A clip rectangle is interpreted under the transform in force when it is pushed. Without
        // this reset, the previous cell's scale and offset would distort it.
        context->SetTransform(D2D1::Matrix3x2F::Identity());
        context->PushAxisAlignedClip(D2D1::RectF(cell.x, cell.y, cell.x + cell.width, cell.y + cell.height),
                                     D2D1_ANTIALIAS_MODE_ALIASED);
        // Scales first, then moves the page to the middle of its cell: a page drawn 300 wide in a
        // 408 wide cell starts 54 units from the cell's left edge.
        context->SetTransform(D2D1::Matrix3x2F::Scale(dw / size.Width, dh / size.Height) *
                              D2D1::Matrix3x2F::Translation((cell.width - dw) * 0.5f + cell.x, (cell.height - dh) * 0.5f + cell.y));
        rt::PdfRenderParams params{D2D1::RectF(0, 0, 0, 0), 0, 0, D2D1::ColorF(1, 1, 1, 1), FALSE};
        drawn = renderer->RenderPageToDeviceContext(page.Get(), context.Get(), &params);
        // Popped before the render result is examined, because pushes and pops must balance by
        // EndDraw.
        context->PopAxisAlignedClip();
        ComPtr<rt::IClosable> closable;
        // Closing frees the page's resources now instead of at some later release, which matters
        // in long jobs.
        if (SUCCEEDED(page->QueryInterface(rt::kIidClosable, reinterpret_cast<void**>(closable.GetAddressOf())))) closable->Close();
      }
      const HRESULT ended = context->EndDraw();
      // The context lets go of the command list before the list is closed and passed on.
      context->SetTarget(nullptr);
      // Reported ahead of EndDraw's result, as it is the earlier failure and usually the cause.
      Check(drawn);
      Check(ended);
      Check(commands->Close());
      Check(control->AddPage(commands.Get(), D2D1::SizeF(description.PageSize.Width, description.PageSize.Height), nullptr,
                             nullptr, nullptr));
    }
  }
  // Completes the job after the last page. An exception before this point leaves the job open for
  // MakeDocument to cancel.
  Check(control->Close());
}

HRESULT Source::MakeDocument(IInspectable* options, IPrintDocumentPackageTarget* target) {
  return Call([&](Session& session) {
    if (target == nullptr) throw HrError{E_POINTER};
    auto targetRef = std::make_shared<AgileRef>(target, __uuidof(IPrintDocumentPackageTarget));
    {
      std::lock_guard lock(session.mutex);
      // Stored before the wait, so that Finish can cancel this very job while the call is still
      // waiting.
      session.printDocumentTarget = targetRef;
    }
    HANDLE ready = session.documentReady();
    DWORD index = 0;
    // Waits without a time limit but goes on dispatching COM calls and window messages, so a
    // single-threaded caller isn't frozen while the PDF is being read.
    Check(::CoWaitForMultipleHandles(COWAIT_DISPATCH_CALLS | COWAIT_DISPATCH_WINDOW_MESSAGES, INFINITE, 1, &ready, &index));
    const std::shared_ptr<Snapshot> snapshot = session.core().snapshot();
    // The event is also set when a result is recorded, so waking up does not prove that there is a
    // document to print.
    if (session.core().result() || !snapshot || !snapshot->complete) throw HrError{E_ABORT};
    try {
      RenderDocument(session, static_cast<rt::IPdfDocument*>(snapshot->pdfDocument.get()), options, target);
    } catch (...) {
      // Tells Windows to drop the pages sent so far; the exception then goes on to Call, which
      // returns it as an HRESULT.
      target->Cancel();
      throw;
    }
  });
}

// The reading thread of one Start: the PDF opened with PDFium for the preview and, for the whole
// document, by Windows for the print job.
void SystemPrintThread(std::shared_ptr<Session> session, int generation, bool complete, std::wstring pdfPath) {
  // Declared outside the try block so that the apartment also lasts through the handler's Finish
  // and the final DeliverResult, after the block's own COM objects have been released.
  std::optional<RuntimeThread> runtime;
  try {
    runtime.emplace();
    auto snapshot = std::make_shared<Snapshot>();
    snapshot->pdfium = std::make_shared<PrintPdfDocument>(session->pdfiumPath(), pdfPath);
    // Published before Windows opens the file, so the preview can already draw from PDFium while
    // the slower steps for printing run.
    session->core().Publish(generation, snapshot);
    session->InvalidateSystemPreview();
    if (complete) {
      auto files = Factory<rt::IStorageFileStatics>(rt::kStorageFileClass, rt::kIidStorageFileStatics);
      HString path(pdfPath);
      ComPtr<rt::IAsyncOperation<rt::IStorageFile*>> fileOperation;
      Check(files->GetFileFromPathAsync(path.get(), fileOperation.GetAddressOf()));
      const ComPtr<rt::IStorageFile> file = Adopt(Await<rt::IStorageFile*>(fileOperation.Get(), rt::kIidAsyncStorageFileHandler));
      auto pdfs = Factory<rt::IPdfDocumentStatics>(rt::kPdfDocumentClass, rt::kIidPdfDocumentStatics);
      ComPtr<rt::IAsyncOperation<rt::IPdfDocument*>> pdfOperation;
      Check(pdfs->LoadFromFileAsync(file.Get(), pdfOperation.GetAddressOf()));
      rt::IPdfDocument* pdf = Await<rt::IPdfDocument*>(pdfOperation.Get(), rt::kIidAsyncPdfDocumentHandler);
      // The snapshot holds the document as a void pointer and this deleter knows its type. What
      // goes in must be exactly an IPdfDocument pointer, because MakeDocument casts it straight
      // back to that.
      std::shared_ptr<void> document(pdf, [](void* p) {
        if (p != nullptr) static_cast<rt::IPdfDocument*>(p)->Release();
      });
      UINT32 count = 0;
      if (pdf == nullptr) throw HrError{E_FAIL};
      Check(pdf->get_PageCount(&count));
      // The preview is laid out with PDFium's page count and the job with the one from Windows. If
      // they differed, the printed sheets would not match those shown, so the document is refused.
      if (static_cast<int>(count) != snapshot->pdfium->PageCount()) throw HrError{E_FAIL};
      // The waiting job is released only if the core accepts the document for this generation.
      if (session->core().Complete(generation, snapshot, std::move(document))) session->SignalDocumentReady();
      session->InvalidateSystemPreview();
    }
  } catch (...) {
    // A partial document that can't be read does not end the session; a failure with the whole
    // document does.
    if (complete) session->Finish(2, kUnreadable);
  }
  // Runs after success and failure alike. Start makes the same call itself when the thread can't
  // be created.
  session->DeliverResult(true);
}

Session::Session(int initialPage, unsigned dpi, std::wstring pdfiumPath, std::function<void(SystemPrintResult)> onResult)
    : core_(SessionCore::Create(
          initialPage, dpi,
          [onResult = std::move(onResult)](const SystemPrintResult& result) { onResult(result); }, ThreadPoolTimer)),
      pdfiumPath_(std::move(pdfiumPath)),
      documentReady_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  if (documentReady_ == nullptr) throw HrError{HRESULT_FROM_WIN32(::GetLastError())};
}

Session::~Session() {
  // Setup may have failed before the manager was obtained or the handler registered, so both are
  // checked.
  if (printManager_ && taskRequestedRegistered_) printManager_->remove_PrintTaskRequested(taskRequestedToken_);
  if (documentReady_ != nullptr) ::CloseHandle(documentReady_);
}

void Session::Setup(HWND hwnd, const std::wstring& title) {
  // weak_from_this gives a usable pointer only once a shared_ptr owns the session, which is why
  // this work is not done in the constructor.
  source_ = Adopt(new Source(weak_from_this()));
  auto interop = Factory<rt::IPrintManagerInterop>(rt::kPrintManagerClass, rt::kIidPrintManagerInterop);
  Check(interop->GetForWindow(hwnd, rt::kIidPrintManager, reinterpret_cast<void**>(printManager_.GetAddressOf())));
  std::weak_ptr<Session> weak = weak_from_this();
  auto requested = MakeCallback<rt::IPrintTaskRequestedHandler, rt::kIidPrintTaskRequestedHandler, rt::IPrintManager*,
                                rt::IPrintTaskRequestedEventArgs*>(
      [weak, title](rt::IPrintManager*, rt::IPrintTaskRequestedEventArgs* args) -> HRESULT {
        const std::shared_ptr<Session> session = weak.lock();
        return session ? session->OnPrintTaskRequested(args, title) : S_OK;
      });
  // Must come before the dialog is shown, because showing it is what raises the request for a
  // print task.
  Check(printManager_->add_PrintTaskRequested(requested.Get(), &taskRequestedToken_));
  taskRequestedRegistered_ = true;
  Check(interop->ShowPrintUIForWindowAsync(hwnd, rt::kIidAsyncBool, reinterpret_cast<void**>(showOperation_.GetAddressOf())));
  auto shown = MakeCallback<rt::IAsyncOperationCompletedHandler<boolean>, rt::kIidAsyncBoolHandler,
                            rt::IAsyncOperation<boolean>*, rt::AsyncStatus>(
      [weak](rt::IAsyncOperation<boolean>* operation, rt::AsyncStatus) -> HRESULT {
        const std::shared_ptr<Session> session = weak.lock();
        if (!session) return S_OK;
        boolean result = false;
        // A failed call is reported with a message, and a plain false with status 1, the same as a
        // cancellation. True is no result yet: the task's completion handler reports how it ends.
        if (FAILED(operation->GetResults(&result))) {
          session->Finish(2, kNoDialog);
        } else if (!result) {
          session->SetResult(1, {});
        }
        return S_OK;
      });
  Check(showOperation_->put_Completed(shown.Get()));
}

HRESULT Session::OnPrintTaskRequested(rt::IPrintTaskRequestedEventArgs* args, const std::wstring& title) {
  try {
    ComPtr<rt::IPrintTaskRequest> request;
    Check(args->get_Request(request.GetAddressOf()));
    std::weak_ptr<Session> weak = weak_from_this();
    auto sourceRequested = MakeCallback<rt::IPrintTaskSourceRequestedHandler, rt::kIidPrintTaskSourceRequestedHandler,
                                        rt::IPrintTaskSourceRequestedArgs*>(
        [weak](rt::IPrintTaskSourceRequestedArgs* sourceArgs) -> HRESULT {
          const std::shared_ptr<Session> session = weak.lock();
          // With the session gone no source is set, and the handler still reports success.
          if (!session) return S_OK;
          return sourceArgs->SetSource(static_cast<rt::IPrintDocumentSource*>(session->source_.Get()));
        });
    HString name(title);
    ComPtr<rt::IPrintTask> task;
    Check(request->CreatePrintTask(name.get(), sourceRequested.Get(), task.GetAddressOf()));
    auto completed = MakeCallback<rt::IPrintTaskCompletedHandler, rt::kIidPrintTaskCompletedHandler, rt::IPrintTask*,
                                  rt::IPrintTaskCompletedEventArgs*>(
        [weak](rt::IPrintTask*, rt::IPrintTaskCompletedEventArgs* completion) -> HRESULT {
          const std::shared_ptr<Session> session = weak.lock();
          if (!session) return S_OK;
          rt::PrintTaskCompletion value{};
          const HRESULT hr = completion->get_Completion(&value);
          if (FAILED(hr)) return hr;
          // Submitted gives status 0. Whatever is neither failed nor submitted, such as a
          // cancelled or abandoned task, counts as status 1.
          if (value == rt::kCompletionFailed) {
            session->SetResult(2, kTaskFailed);
          } else if (value == rt::kCompletionSubmitted) {
            session->SetResult(0, {});
          } else {
            session->SetResult(1, {});
          }
          return S_OK;
        });
    EventRegistrationToken token{};
    Check(task->add_Completed(completed.Get(), &token));
    ComPtr<rt::IPrintTaskOptionsCore> options;
    Check(task->get_Options(options.GetAddressOf()));
    auto options2 = Query<rt::IPrintTaskOptions2>(options.Get(), rt::kIidPrintTaskOptions2);
    ComPtr<rt::IPrintPageRangeOptions> ranges;
    Check(options2->get_PageRangeOptions(ranges.GetAddressOf()));
    Check(ranges->put_AllowAllPages(true));
    Check(ranges->put_AllowCurrentPage(true));
    Check(ranges->put_AllowCustomSetOfPages(true));
    auto ui = Query<rt::IPrintTaskOptionsCoreUIConfiguration>(options.Get(), rt::kIidPrintTaskOptionsCoreUIConfiguration);
    ComPtr<rt::IVectorString> displayed;
    Check(ui->get_DisplayedOptions(displayed.GetAddressOf()));
    auto standard = Factory<rt::IStandardPrintTaskOptionsStatic>(rt::kStandardOptionsClass, rt::kIidStandardPrintTaskOptionsStatic);
    auto standard3 = Query<rt::IStandardPrintTaskOptionsStatic3>(standard.Get(), rt::kIidStandardPrintTaskOptionsStatic3);
    HString duplex, customRanges;
    Check(standard->get_Duplex(duplex.put()));
    Check(standard3->get_CustomPageRanges(customRanges.put()));
    // Both options are added only if they are not in the list yet, so neither appears twice.
    for (HSTRING id : {duplex.get(), customRanges.get()}) {
      UINT32 index = 0;
      boolean found = false;
      Check(displayed->IndexOf(id, &index, &found));
      if (!found) Check(displayed->Append(id));
    }
    AddCustomOptions(options.Get());
  } catch (...) {
    // The failure is reported through the session's result, while Windows still gets S_OK below.
    Finish(2, kNoTask);
  }
  return S_OK;
}

// Shows or hides one option in the dialog's list of displayed options.
void ShowOption(rt::IPrintTaskOptionsCore* options, std::wstring_view id, bool visible) {
  auto ui = Query<rt::IPrintTaskOptionsCoreUIConfiguration>(options, rt::kIidPrintTaskOptionsCoreUIConfiguration);
  ComPtr<rt::IVectorString> displayed;
  Check(ui->get_DisplayedOptions(displayed.GetAddressOf()));
  HString name(id);
  UINT32 index = 0;
  boolean found = false;
  Check(displayed->IndexOf(name.get(), &index, &found));
  // Asking for the state that already holds changes nothing, so calls can be repeated freely. A
  // newly shown option goes to the end of the list.
  if (visible && !found) Check(displayed->Append(name.get()));
  if (!visible && found) Check(displayed->RemoveAt(index));
}

// RovuPrintMode is missing from this list because it stays visible in every mode.
void ApplyModeVisibility(rt::IPrintTaskOptionsCore* options, int mode) {
  for (const wchar_t* id : {L"RovuPrintScale", L"RovuPagesPerSheet", L"RovuBookletBinding", L"RovuBookletSides"}) {
    ShowOption(options, id, OptionShownInMode(id, mode));
  }
}

void Session::AddCustomOptions(rt::IPrintTaskOptionsCore* options) {
  struct Item {
    const wchar_t* value;
    const wchar_t* label;
  };
  struct Option {
    const wchar_t* id;
    const wchar_t* title;
    std::vector<Item> items;
  };
  // The ids and values must equal the strings that ApplyLayoutOption compares. The first item of
  // each option is preselected below, so it has to mean the same as the initial value in
  // SheetLayout: single, shrink, 2, left and both.
  const Option list[] = {
      {L"RovuPrintMode", L"打印方式", {{L"single", L"页面大小"}, {L"multiple", L"一张多页"}, {L"booklet", L"小册子"}}},
      {L"RovuPrintScale", L"页面缩放", {{L"shrink", L"缩小过大页面"}, {L"fit", L"适合打印边距"}, {L"actual", L"实际大小"}}},
      {L"RovuPagesPerSheet", L"每张纸的页数", {{L"2", L"2 页"}, {L"4", L"4 页"}, {L"6", L"6 页"}, {L"9", L"9 页"}}},
      {L"RovuBookletBinding", L"小册子装订", {{L"left", L"左侧装订"}, {L"right", L"右侧装订"}}},
      {L"RovuBookletSides", L"小册子子集", {{L"both", L"双面"}, {L"front", L"仅正面"}, {L"back", L"仅背面"}}},
  };
  auto statics = Factory<rt::IPrintTaskOptionDetailsStatic>(rt::kOptionDetailsClass, rt::kIidPrintTaskOptionDetailsStatic);
  ComPtr<rt::IPrintTaskOptionDetails> details;
  Check(statics->GetFromPrintTaskOptions(options, details.GetAddressOf()));
  for (const Option& option : list) {
    HString id(option.id), title(option.title);
    ComPtr<rt::IPrintOptionDetails> created;
    Check(details->CreateItemListOption(id.get(), title.get(), created.GetAddressOf()));
    auto itemList = Query<rt::IPrintCustomItemListOptionDetails>(created.Get(), rt::kIidPrintCustomItemListOptionDetails);
    for (const Item& item : option.items) {
      HString value(item.value), label(item.label);
      Check(itemList->AddItem(value.get(), label.get()));
    }
    boolean set = false;
    // Set before the change handler is registered at the end, so these first values don't arrive
    // in OnOptionChanged.
    Check(created->TrySetValue(Box(option.items.front().value).Get(), &set));
  }
  // The visibility that goes with the preselected single mode: the scale is offered, the settings
  // for several pages and booklets are not.
  ShowOption(options, L"RovuPrintMode", true);
  ShowOption(options, L"RovuPrintScale", true);
  ShowOption(options, L"RovuPagesPerSheet", false);
  ShowOption(options, L"RovuBookletBinding", false);
  ShowOption(options, L"RovuBookletSides", false);
  {
    std::lock_guard lock(mutex);
    printTaskOptions = options;
  }
  core_->set_task(std::make_shared<TaskOrientation>(options));
  std::weak_ptr<Session> weak = weak_from_this();
  auto changed = MakeCallback<rt::IOptionChangedHandler, rt::kIidOptionChangedHandler, rt::IPrintTaskOptionDetails*,
                              rt::IPrintTaskOptionChangedEventArgs*>(
      [weak](rt::IPrintTaskOptionDetails* sender, rt::IPrintTaskOptionChangedEventArgs* args) -> HRESULT {
        const std::shared_ptr<Session> session = weak.lock();
        return session ? session->OnOptionChanged(sender, args) : S_OK;
      });
  EventRegistrationToken token{};
  Check(details->add_OptionChanged(changed.Get(), &token));
}

HRESULT Session::OnOptionChanged(rt::IPrintTaskOptionDetails* details, rt::IPrintTaskOptionChangedEventArgs* args) {
  ComPtr<IInspectable> boxedId;
  Check(args->get_OptionId(boxedId.GetAddressOf()));
  const std::wstring id = Unbox(boxedId.Get());
  // Changes to Windows' own options arrive here as well. An id is handled if it is the mode itself
  // or is shown in at least one of the three modes; others are ignored with S_OK.
  if (id != L"RovuPrintMode" && !OptionShownInMode(id, 0) && !OptionShownInMode(id, 1) && !OptionShownInMode(id, 2)) return S_OK;
  ComPtr<rt::IOptionMapView> map;
  Check(details->get_Options(map.GetAddressOf()));
  HString key(id);
  ComPtr<rt::IPrintOptionDetails> option;
  Check(map->Lookup(key.get(), option.GetAddressOf()));
  ComPtr<IInspectable> value;
  Check(option->get_Value(value.GetAddressOf()));
  if (!value) return E_UNEXPECTED;
  // The core decides what follows from the change; this method only carries out its answer, the
  // option list first and then the preview.
  const SessionCore::OptionChange change = core_->OnOptionChanged(id, Unbox(value.Get()));
  if (change.showModeOptions) {
    ComPtr<rt::IPrintTaskOptionsCore> options;
    {
      std::lock_guard lock(mutex);
      // Copied out so that the calls into Windows below run without the mutex.
      options = printTaskOptions;
    }
    if (options) ApplyModeVisibility(options.Get(), *change.showModeOptions);
  }
  if (change.invalidate) InvalidateSystemPreview();
  return S_OK;
}

void Session::Start(const std::wstring& pdfPath, bool complete) {
  // No generation means that the core has turned this start down, so no thread is made.
  const std::optional<int> generation = core_->BeginStart(complete);
  if (!generation) return;
  try {
    std::thread(SystemPrintThread, shared_from_this(), *generation, complete, pdfPath).detach();
  } catch (...) {
    // No reading thread exists to do its closing steps, so they are done here.
    Finish(2, kNoReader);
    DeliverResult(true);
  }
}

void Session::Finish(int status, const std::wstring& message) {
  std::shared_ptr<AgileRef> target;
  {
    std::lock_guard lock(mutex);
    // Once a job has begun its target is the one to cancel; before that it is the preview's, if
    // the dialog has asked for one.
    target = printDocumentTarget ? printDocumentTarget : previewDocumentTarget;
  }
  // Recorded before cancelling, so that whatever the cancel sets off already finds a result. It
  // also wakes a MakeDocument that is still waiting for the document.
  SetResult(status, message);
  if (!target) return;
  try {
    target->Resolve<IPrintDocumentPackageTarget>()->Cancel();
  } catch (...) {
    // A target that can no longer be reached has nothing left to cancel.
  }
}

void Session::SetResult(int status, std::wstring message) {
  core_->SetResult(status, std::move(message));
  // A job waiting for a document that will never come must be let go, so the event is set for
  // every result.
  SignalDocumentReady();
}

void Session::InvalidateSystemPreview() {
  // A session with a result is ending and needs no redraw.
  if (core_->result()) return;
  std::shared_ptr<AgileRef> target;
  {
    std::lock_guard lock(mutex);
    target = previewTarget;
  }
  // The reading thread can be quicker than the dialog; until Windows has asked for the preview
  // pages there is nothing to invalidate.
  if (!target) return;
  try {
    target->Resolve<rt::IPrintPreviewDxgiPackageTarget>()->InvalidatePreview();
  } catch (...) {
    // The dialog redraws on its own next time; nothing is lost.
  }
}

}  // namespace

void SetPrintControlFactory(PrintControlFactory factory) { PrintControlHook() = std::move(factory); }

std::shared_ptr<SystemPrintPreview> StartSystemPrint(HWND owner, const std::wstring& title,
                                                     const std::wstring& pdfiumPath, int initialPage,
                                                     std::function<void(SystemPrintResult)> onResult) {
  try {
    // GetDpiForWindow returns 0 for an invalid window; that case and a missing owner both count as
    // 96 dpi.
    const unsigned dpi = owner != nullptr ? ::GetDpiForWindow(owner) : 96;
    auto session = std::make_shared<Session>(initialPage, dpi == 0 ? 96 : dpi, pdfiumPath, std::move(onResult));
    session->Setup(owner, title);
    return session;
  } catch (...) {
    // Null tells the caller that the start failed. The half-built session is released on the way
    // here, and its destructor removes the task handler if it was registered.
    return nullptr;
  }
}

}  // namespace rovuqx::printing
