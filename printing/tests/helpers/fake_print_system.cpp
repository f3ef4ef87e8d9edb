// A stand-in for the Windows print system, so that the system print session runs under wine
// against a scripted print dialog. The test registers this DLL as the activatable classes
// Windows.Graphics.Printing.PrintManager, ...StandardPrintTaskOptions, ...OptionDetails.
// PrintTaskOptionDetails, Windows.Storage.StorageFile and Windows.Data.Pdf.PdfDocument, and copies
// it to the system folder as Windows.Data.Pdf.dll, whose PdfCreateRenderer it also exports.
//
// The dialog is scripted through the FakePrint* exports (tests find them with GetProcAddress):
//   FakePrintConfigure(key, value): "page" = "<w>x<h>" the page description (1/96 inch) of every
//     job page; "duplex" = "none" (a printer without duplex) | a number (the current duplex);
//     "pdf-load" = "fail" (LoadFromFileAsync fails) | "extra-page" (one page more than the file).
//   FakePrintShowDialog(): the dialog appears: it asks for a print task, then for its source, then
//     for the preview page collection; the HRESULT of the first failing step.
//   FakePrintPaginate(), FakePrintMakePage(page, width, height), FakePrintMakeDocument(): the
//     dialog calls the source; their HRESULTs. MakeDocument runs on the calling thread.
//   FakePrintCompleteDialog(result): the dialog operation completes (1 true, 0 false, -1 error).
//   FakePrintCompleteTask(completion): the print task completes (0 abandoned .. 3 submitted).
//   FakePrintChangeOption(id, value): the user chooses a value of an option.
//   FakePrintSetRanges(pairs, count): the custom page ranges (first, last) of the next job.
//   FakePrintHandlers(): how many PrintTaskRequested handlers are registered.
//   FakePrintLog(buffer, size): what the program did, one line each; its length.
//   FakePrintClearLog(): an empty log.
//   FakePrintReset(): a fresh dialog with an empty log.
//   FakePrintLiveObjects(): how many of the fake's objects are not freed yet.
//   FakePrintLiveSources(): how many of the print document sources the program gave the dialog
//     are not freed yet (each watched through its weak reference).
//   FakePrintCreatePrintControl(...): the print control of a job (the program's print control
//     seam), recording its pages: each page's command list is replayed into a sink of the fake's.
//     Wine's Direct2D records command lists but answers E_NOTIMPL when drawing into one ends;
//     the first print control makes the device contexts of its Direct2D end that drawing as
//     Windows does, so that a job draws all its pages.
//   FakePrintSetWindowDpi(dpi): the DPI the program reads for its windows (GetDpiForWindow,
//     answered in its place in the calling program's imports); 0: the system's again.
//   FakePrintHoldOpening(name): the program's opening of a file of that name (CreateFileW, in its
//     imports) waits until FakePrintReleaseOpening(); logs "opening held <name>" when it waits.
// Log lines: "job-pages final|intermediate <n>", "draw <page> <w>x<h> <dpi>", "invalidate",
//   "cancel preview|print", "displayed <ids, comma-separated>", "orientation <v>", "duplex <v>",
//   "render <pdf page> <m11> <m12> <m21> <m22> <dx> <dy>", "clip <l> <t> <r> <b>",
//   "add-page <w>x<h>" followed by the page's drawing as its command list holds it, one
//   "fill <pdf page> <w>x<h> <m11> <m12> <m21> <m22> <dx> <dy> clip <l> <t> <r> <b>" per PDF page
//   (the renderer fills the page's size; the transform and clip in force), "close-control",
//   "title <text>", "held preview|print" (the program first keeps a document package target for
//   use from other threads), "opening held <name>".
#include <windows.h>
#include <activation.h>
#include <objbase.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "printing/winrt_print_api.h"

namespace {

namespace rt = rovuqx::printing::rt;

constexpr GUID kIidAgileObject = rt::Iid(0x94ea2b94, 0xe9cc, 0x49e0, 0xc0ffee64ca8f5b90);
// Private: the fake's own page object behind an IPdfPage.
constexpr GUID kIidFakePage = rt::Iid(0x2b0c1f7e, 0x5d2a, 0x4c1e, 0x9a3b6f0d1e2c3b4a);

// Guards both the log and the configuration map, so a caller that reads or writes either must hold
// it. It is not recursive: Log and Get take it themselves and must not be called while it is held.
// HeldCreateFileW logs while holding the opening's mutex, so the lock order is the opening's mutex
// first, then this one.
std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}
// Returns a bare reference and takes no lock itself; callers hold LogMutex for as long as they use
// it. Being a function-local static, it is built at first use.
std::vector<std::wstring>& TheLog() {
  static std::vector<std::wstring> log;
  return log;
}
void Log(const std::wstring& line) {
  std::lock_guard lock(LogMutex());
  TheLog().push_back(line);
}
// Shares LogMutex with the log. A key that has not been configured is absent here, and Get reports
// it as an empty string.
std::map<std::wstring, std::wstring>& Config() {
  static std::map<std::wstring, std::wstring> config;
  return config;
}
// Returns a copy, so the value stays valid after the lock is gone. An unset key and a key set to
// an empty string look the same to callers, which then take their default, such as 816x1056 for
// "page".
std::wstring Get(const std::wstring& key) {
  std::lock_guard lock(LogMutex());
  const auto found = Config().find(key);
  return found == Config().end() ? std::wstring() : found->second;
}

// Borrows the string: the caller still owns the HSTRING. A null HSTRING is WinRT's empty string
// and gives an empty result; taking the length from the call rather than looking for a terminator
// keeps embedded nulls.
std::wstring Text(HSTRING value) {
  UINT32 length = 0;
  const wchar_t* text = ::WindowsGetStringRawBuffer(value, &length);
  return std::wstring(text, length);
}
// The caller owns the new HSTRING and must delete it or hand it out as an output value. Empty text
// gives a null HSTRING, which Text reads back as an empty string.
HSTRING Make(const std::wstring& text) {
  HSTRING value = nullptr;
  ::WindowsCreateString(text.data(), static_cast<UINT32>(text.size()), &value);
  return value;
}

// Counts Base objects between constructor and destructor. Objects that the static dialog still
// holds count too, so a test that expects zero has to call FakePrintReset first and have the
// program drop its own references.
std::atomic<long> liveObjects{0};

// A free-threaded COM object answering for the interfaces `Find` names.
class Base {
 public:
  // A new object already has one reference, which belongs to whoever called new. Wrap it with
  // Attach, or write it straight to an output parameter; an extra AddRef there would keep it alive
  // for good.
  Base() { ++liveObjects; }
  // Virtual because Drop deletes through a Base pointer. The marshaler is the aggregated inner
  // object, held by a reference of its own, so it is released here and not through the normal
  // count.
  virtual ~Base() {
    if (marshaler_ != nullptr) marshaler_->Release();
    --liveObjects;
  }
  ULONG Add() { return static_cast<ULONG>(++references_); }
  // The decision to delete uses the value the decrement returned, not a second read of the
  // counter. With two threads releasing at once, one of them alone sees zero.
  ULONG Drop() {
    const long left = --references_;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
  }
  // The common QueryInterface. Find returns a borrowed pointer that is already cast to the
  // requested interface, and the reference is added here. The cast has to happen in Find because a
  // void pointer can no longer be adjusted to another base class.
  HRESULT Query(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = Find(iid);
    // An object whose Find does not know IMarshal gets the free-threaded marshaler, created at the
    // first request with the object itself as outer. Other threads then use the direct pointer and
    // need no proxy. This branch returns early because the marshaler's own QueryInterface has
    // already added the caller's reference.
    if (*object == nullptr && iid == IID_IMarshal) {
      OnMarshal();
      if (!marshaler_) ::CoCreateFreeThreadedMarshaler(Identity(), &marshaler_);
      return marshaler_ ? marshaler_->QueryInterface(iid, object) : E_NOINTERFACE;
    }
    if (*object == nullptr) return E_NOINTERFACE;
    Add();
    return S_OK;
  }

 protected:
  // Must return the pointer of the exact interface asked for, without adding a reference, or null.
  // IID_IUnknown has to give the same pointer on each call, since COM compares that pointer to
  // decide whether two interfaces belong to one object.
  virtual void* Find(REFIID iid) = 0;
  // The outer object for the marshaler. Classes with several interfaces name one base here,
  // because a plain conversion to IUnknown would be ambiguous for them.
  virtual IUnknown* Identity() = 0;
  // Runs at each request for IMarshal that reaches the marshaler branch, before the marshaler
  // exists. DocumentTarget uses it to notice that the program prepares to use the target from
  // other threads.
  virtual void OnMarshal() {}

 private:
  std::atomic<long> references_{1};
  IUnknown* marshaler_ = nullptr;
};

// Base is no COM interface itself, so each concrete class forwards the three IUnknown methods to
// it. One set of overrides serves all the interfaces a class derives from, and they therefore
// share one reference count.
#define FAKE_UNKNOWN                                                                                  \
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override { return Query(iid, object); } \
  ULONG STDMETHODCALLTYPE AddRef() override { return Add(); }                                         \
  ULONG STDMETHODCALLTYPE Release() override { return Drop(); }
// The IInspectable part reports no interface list and a null class name with S_OK. A caller that
// looks at the runtime class of a fake object sees an empty name, not an error.
#define FAKE_INSPECTABLE                                                                             \
  FAKE_UNKNOWN                                                                                       \
  HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** iids) override {                             \
    *count = 0;                                                                                      \
    *iids = nullptr;                                                                                 \
    return S_OK;                                                                                     \
  }                                                                                                  \
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override {                            \
    *name = nullptr;                                                                                 \
    return S_OK;                                                                                     \
  }                                                                                                  \
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) override {                              \
    *level = BaseTrust;                                                                              \
    return S_OK;                                                                                     \
  }
// Fills a method the fake does not script. The number is the vtable index: IUnknown takes 0 to 2
// and IInspectable 3 to 5, so the first method of a WinRT interface is 6. The override keyword
// makes a number that no interface declares a compile error.
#define FAKE_SLOT(n) \
  HRESULT STDMETHODCALLTYPE Unused##n() override { return E_NOTIMPL; }

// A minimal owning pointer: copying adds a reference and destruction drops one. The attach flag of
// the constructor says whether the reference is taken over (true) or a new one is added (false);
// Attach and Hold below give the two cases names.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  Ref(T* value, bool attach) : p(value) {
    if (!attach && p) p->AddRef();
  }
  Ref(const Ref& other) : p(other.p) {
    if (p) p->AddRef();
  }
  // The new pointer gains its reference before the old one is released. In the other order,
  // assigning a Ref to itself could free the object between the two steps.
  Ref& operator=(const Ref& other) {
    if (other.p) other.p->AddRef();
    if (p) p->Release();
    p = other.p;
    return *this;
  }
  ~Ref() {
    if (p) p->Release();
  }
  T* operator->() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};
// For a reference the caller already owns: a fresh new, or the output of QueryInterface. Using it
// on a borrowed pointer would release a reference that belongs to someone else.
template <class T>
Ref<T> Attach(T* value) {
  return Ref<T>(value, true);
}
// For a borrowed pointer, such as a handler passed as an argument, which has to outlive the call.
// Using it on a pointer already owned would leave one reference too many.
template <class T>
Ref<T> Hold(T* value) {
  return Ref<T>(value, false);
}

// ---- boxed strings ----

class BoxedString final : public rt::IPropertyValue, public Base {
 public:
  // The string is fixed at construction and copied into a new HSTRING at each GetString, so a
  // change of the option afterwards does not reach a box that was already handed out.
  explicit BoxedString(std::wstring text) : text_(std::move(text)) {}
  FAKE_INSPECTABLE
  HRESULT STDMETHODCALLTYPE get_Type(rt::PropertyType* type) override {
    *type = rt::kPropertyString;
    return S_OK;
  }
  // These fill vtable indices 7 to 10, so GetInt32 sits at 11 and GetString, after seven more, at
  // 19. GetInt32 answers with a type mismatch instead of E_NOTIMPL: the method exists, but the box
  // holds a string.
  FAKE_SLOT(7) FAKE_SLOT(8) FAKE_SLOT(9) FAKE_SLOT(10)
  HRESULT STDMETHODCALLTYPE GetInt32(INT32*) override { return TYPE_E_TYPEMISMATCH; }
  FAKE_SLOT(12) FAKE_SLOT(13) FAKE_SLOT(14) FAKE_SLOT(15) FAKE_SLOT(16) FAKE_SLOT(17) FAKE_SLOT(18)
  HRESULT STDMETHODCALLTYPE GetString(HSTRING* value) override {
    *value = Make(text_);
    return S_OK;
  }

 private:
  void* Find(REFIID iid) override {
    return iid == IID_IUnknown || iid == __uuidof(IInspectable) || iid == rt::kIidPropertyValue ? static_cast<rt::IPropertyValue*>(this) : nullptr;
  }
  IUnknown* Identity() override { return static_cast<rt::IPropertyValue*>(this); }
  std::wstring text_;
};

// The string or number in a value the program boxed.
bool Unbox(IInspectable* value, std::wstring* text, INT32* number) {
  // A null value is a failed unboxing, not an empty string. On false the outputs keep what they
  // held, apart from what a failing property call may write.
  if (value == nullptr) return false;
  rt::IPropertyValue* property = nullptr;
  if (FAILED(value->QueryInterface(rt::kIidPropertyValue, reinterpret_cast<void**>(&property)))) return false;
  auto held = Attach(property);
  rt::PropertyType type{};
  property->get_Type(&type);
  // The output pointers also select the accepted type. A caller that passes null for text refuses
  // strings: a boxed string "2" with only number given returns false, and SetValue then takes its
  // text branch.
  if (type == rt::kPropertyString && text != nullptr) {
    HSTRING s = nullptr;
    if (FAILED(property->GetString(&s))) return false;
    *text = Text(s);
    ::WindowsDeleteString(s);
    return true;
  }
  if (type == rt::kPropertyInt32 && number != nullptr) return SUCCEEDED(property->GetInt32(number));
  return false;
}

// ---- asynchronous operations ----

template <class T>
class AsyncOperation final : public rt::IAsyncOperation<T>, public IAsyncInfo, public Base {
 public:
  // Each WinRT instantiation of the generic operation has its own IID, which cannot be derived
  // from T here. The creator passes the one that fits T, and Find compares against it.
  AsyncOperation(const GUID& iid) : iid_(iid) {}
  ~AsyncOperation() override {
    if (handler_) handler_->Release();
    Clear();
  }
  FAKE_INSPECTABLE
  HRESULT STDMETHODCALLTYPE put_Completed(rt::IAsyncOperationCompletedHandler<T>* handler) override {
    bool done;
    {
      // Storing the handler and reading the status happen under one lock, as does the matching
      // step in Complete. Whichever comes second sees the other's work and invokes the handler, so
      // a handler registered around the moment of completion is called once and not lost.
      std::lock_guard lock(mutex_);
      handler_ = handler;
      handler->AddRef();
      done = status_ != Started;
    }
    // The operation was finished before the program registered, as with the file and PDF
    // operations below, so the handler runs right here, inside put_Completed. It runs after the
    // lock has ended and may call back into the operation.
    if (done) handler->Invoke(this, status_);
    return S_OK;
  }
  FAKE_SLOT(7)
  HRESULT STDMETHODCALLTYPE GetResults(T* results) override {
    // A failed operation gives its error and leaves the output untouched. For a pointer type the
    // caller receives a reference of its own, while the operation keeps its reference until it is
    // destroyed.
    if (status_ == Error) return error_;
    *results = result_;
    if constexpr (std::is_pointer_v<T>) {
      if (result_) result_->AddRef();
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Id(unsigned int* id) override {
    *id = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Status(AsyncStatus* status) override {
    *status = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* code) override {
    *code = error_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Cancel() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }

  // Takes over the caller's reference to a pointer result: it is stored without AddRef and
  // released by the destructor. A caller that wants to keep using the object has to add a
  // reference. A failing error code turns the status into Error, and the result passed with it is
  // null or false.
  void Complete(T result, HRESULT error) {
    rt::IAsyncOperationCompletedHandler<T>* handler;
    {
      std::lock_guard lock(mutex_);
      result_ = result;
      error_ = error;
      status_ = FAILED(error) ? Error : Completed;
      handler = handler_;
      // The handler is called outside the lock, so it gets a reference for that time. Without it,
      // the operation could be destroyed during the call and take the handler with it.
      if (handler) handler->AddRef();
    }
    if (handler) {
      handler->Invoke(this, status_);
      handler->Release();
    }
  }

 private:
  void Clear() {
    // Resolved at compile time: a boolean result has no Release, so the call must not even be
    // compiled for it.
    if constexpr (std::is_pointer_v<T>) {
      if (result_) result_->Release();
    }
  }
  // Both base interfaces derive from IInspectable, so the shared IIDs are pinned to the
  // IAsyncOperation side. IAsyncInfo needs its own cast because its vtable pointer sits at another
  // address in the object.
  void* Find(REFIID iid) override {
    if (iid == IID_IUnknown || iid == __uuidof(IInspectable) || iid == iid_) return static_cast<rt::IAsyncOperation<T>*>(this);
    if (iid == __uuidof(IAsyncInfo)) return static_cast<IAsyncInfo*>(this);
    return nullptr;
  }
  IUnknown* Identity() override { return static_cast<rt::IAsyncOperation<T>*>(this); }
  GUID iid_;
  std::mutex mutex_;
  rt::IAsyncOperationCompletedHandler<T>* handler_ = nullptr;
  AsyncStatus status_ = Started;
  HRESULT error_ = S_OK;
  T result_{};
};

// ---- the dialog's options ----

class StringVector final : public rt::IVectorString, public Base {
 public:
  FAKE_INSPECTABLE
  HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, HSTRING* item) override {
    std::lock_guard lock(mutex_);
    if (index >= items_.size()) return E_BOUNDS;
    *item = Make(items_[index]);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) override {
    std::lock_guard lock(mutex_);
    *size = static_cast<UINT32>(items_.size());
    return S_OK;
  }
  FAKE_SLOT(8)
  HRESULT STDMETHODCALLTYPE IndexOf(HSTRING value, UINT32* index, boolean* found) override {
    std::lock_guard lock(mutex_);
    // A value that is missing gives found = false and the number of items as its index. With the
    // items A and B, looking for B gives index 1 and true; looking for C gives 2 and false. The
    // comparison is exact, including case.
    const auto at = std::find(items_.begin(), items_.end(), Text(value));
    *found = at != items_.end();
    *index = static_cast<UINT32>(at - items_.begin());
    return S_OK;
  }
  FAKE_SLOT(10) FAKE_SLOT(11)
  HRESULT STDMETHODCALLTYPE RemoveAt(UINT32 index) override {
    std::lock_guard lock(mutex_);
    if (index >= items_.size()) return E_BOUNDS;
    items_.erase(items_.begin() + index);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Append(HSTRING item) override {
    std::lock_guard lock(mutex_);
    items_.push_back(Text(item));
    return S_OK;
  }
  // Builds the text of the "displayed" log line. The separator is added when something has already
  // been joined, so one item gives just its id and an empty list gives an empty string.
  std::wstring Joined() {
    std::lock_guard lock(mutex_);
    std::wstring joined;
    for (const std::wstring& item : items_) joined += (joined.empty() ? L"" : L",") + item;
    return joined;
  }

 private:
  void* Find(REFIID iid) override {
    return iid == IID_IUnknown || iid == __uuidof(IInspectable) || iid == rt::kIidVectorString ? static_cast<rt::IVectorString*>(this) : nullptr;
  }
  IUnknown* Identity() override { return static_cast<rt::IVectorString*>(this); }
  std::mutex mutex_;
  std::vector<std::wstring> items_;
};

// Declared early because an option points to its owner while the owner stores its options. The
// methods that reach into the owner are therefore defined after the full class.
class Options;

// One option of the dialog: the program's item lists and the standard orientation and duplex.
class OptionDetail final : public rt::IPrintCustomItemListOptionDetails, public rt::IPrintOptionDetails, public Base {
 public:
  // The owner is a plain pointer without a reference. Options holds its OptionDetail objects, so a
  // counted pointer back would form a cycle and neither would be freed. An option's TrySetValue
  // may be called while its Options is alive.
  OptionDetail(Options* owner, std::wstring id) : owner_(owner), id_(std::move(id)) {}
  FAKE_INSPECTABLE
  HRESULT STDMETHODCALLTYPE AddItem(HSTRING id, HSTRING) override {
    // Keeps the id and drops the display name, the second argument, which has no part in the
    // fake's behaviour.
    items.push_back(Text(id));
    return S_OK;
  }
  FAKE_SLOT(6) FAKE_SLOT(7) FAKE_SLOT(8) FAKE_SLOT(9) FAKE_SLOT(10) FAKE_SLOT(11)
  HRESULT STDMETHODCALLTYPE get_Value(IInspectable** value) override {
    *value = new BoxedString(value_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE TrySetValue(IInspectable* value, boolean* succeeded) override;

  std::vector<std::wstring> items;
  // The text the option currently has, boxed afresh by get_Value. It is written by SetValue when
  // the program sets a text value, and by FakePrintChangeOption when the test plays the user.
  std::wstring value_;

 private:
  void* Find(REFIID iid) override {
    // The class has two interfaces that both derive from IInspectable. The shared IIDs give the
    // item list side in each case, to keep the object's COM identity stable; the option side is
    // answered with its own cast.
    if (iid == IID_IUnknown || iid == __uuidof(IInspectable) || iid == rt::kIidPrintCustomItemListOptionDetails)
      return static_cast<rt::IPrintCustomItemListOptionDetails*>(this);
    if (iid == rt::kIidPrintOptionDetails) return static_cast<rt::IPrintOptionDetails*>(this);
    return nullptr;
  }
  IUnknown* Identity() override { return static_cast<rt::IPrintCustomItemListOptionDetails*>(this); }
  Options* owner_;
  std::wstring id_;
};

class OptionMap final : public rt::IOptionMapView, public Base {
 public:
  FAKE_INSPECTABLE
  HRESULT STDMETHODCALLTYPE Lookup(HSTRING key, rt::IPrintOptionDetails** value) override;
  FAKE_SLOT(7)
  HRESULT STDMETHODCALLTYPE HasKey(HSTRING key, boolean* found) override;
  // Set by get_Options straight after construction, and not counted. The map stores nothing
  // itself: each lookup goes to the owner's current options, so an option created after the map
  // was fetched is found too.
  Options* owner = nullptr;

 private:
  void* Find(REFIID iid) override {
    return iid == IID_IUnknown || iid == __uuidof(IInspectable) || iid == rt::kIidOptionMapView ? static_cast<rt::IOptionMapView*>(this) : nullptr;
  }
  IUnknown* Identity() override { return static_cast<rt::IOptionMapView*>(this); }
};

class OptionChangedArgs final : public rt::IPrintTaskOptionChangedEventArgs, public Base {
 public:
  explicit OptionChangedArgs(std::wstring id) : id_(std::move(id)) {}
  FAKE_INSPECTABLE
  HRESULT STDMETHODCALLTYPE get_OptionId(IInspectable** id) override {
    *id = new BoxedString(id_);
    return S_OK;
  }

 private:
  void* Find(REFIID iid) override {
    return iid == IID_IUnknown || iid == __uuidof(IInspectable) || iid == rt::kIidPrintTaskOptionChangedEventArgs
               ? static_cast<rt::IPrintTaskOptionChangedEventArgs*>(this)
               : nullptr;
  }
  IUnknown* Identity() override { return static_cast<rt::IPrintTaskOptionChangedEventArgs*>(this); }
  std::wstring id_;
};

class OptionDetails final : public rt::IPrintTaskOptionDetails, public Base {
 public:
  // The owner is not counted, since Options holds this object and a reference back would keep both
  // alive. The constructor just stores the pointer, which is why Options may pass itself before
  // its own construction has finished.
  explicit OptionDetails(Options* owner) : owner_(owner) {}
  // Gives back the references that add_OptionChanged took for the handlers.
  ~OptionDetails() override {
    for (rt::IOptionChangedHandler* handler : handlers_) handler->Release();
  }
  FAKE_INSPECTABLE
  HRESULT STDMETHODCALLTYPE get_Options(rt::IOptionMapView** options) override {
    // A new map per call, handed over with its first reference. That costs nothing in consistency,
    // because the map is a window on the owner's options and not a copy.
    auto* map = new OptionMap;
    map->owner = owner_;
    *options = map;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CreateItemListOption(HSTRING id, HSTRING, rt::IPrintOptionDetails** option) override;
  FAKE_SLOT(8)
  HRESULT STDMETHODCALLTYPE add_OptionChanged(rt::IOptionChangedHandler* handler, EventRegistrationToken* token) override {
    handler->AddRef();
    handlers_.push_back(handler);
    token->value = static_cast<INT64>(handlers_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_OptionChanged(EventRegistrationToken) override { return S_OK; }
  // Calls each handler with its own arguments object and carries on after a failure; the last
  // failing HRESULT is returned, or S_OK. The loop runs over a copy of the list, so a handler that
  // registers another one does not invalidate the iteration; the new one is first called at the
  // next change.
  HRESULT Fire(const std::wstring& id) {
    HRESULT hr = S_OK;
    for (rt::IOptionChangedHandler* handler : std::vector<rt::IOptionChangedHandler*>(handlers_)) {
      auto args = Attach(new OptionChangedArgs(id));
      const HRESULT one = handler->Invoke(this, args.p);
      if (FAILED(one)) hr = one;
    }
    return hr;
  }

 private:
  void* Find(REFIID iid) override {
    return iid == IID_IUnknown || iid == __uuidof(IInspectable) || iid == rt::kIidPrintTaskOptionDetails
               ? static_cast<rt::IPrintTaskOptionDetails*>(this)
               : nullptr;
  }
  IUnknown* Identity() override { return static_cast<rt::IPrintTaskOptionDetails*>(this); }
  Options* owner_;
  std::vector<rt::IOptionChangedHandler*> handlers_;
};

class PageRange final : public rt::IPrintPageRange, public Base {
 public:
  PageRange(int first, int last) : first_(first), last_(last) {}
  FAKE_INSPECTABLE
  HRESULT STDMETHODCALLTYPE get_FirstPageNumber(INT32* value) override {
    *value = first_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_LastPageNumber(INT32* value) override {
    *value = last_;
    return S_OK;
  }

 private:
  void* Find(REFIID iid) override {
    return iid == IID_IUnknown || iid == __uuidof(IInspectable) || iid == rt::kIidPrintPageRange ? static_cast<rt::IPrintPageRange*>(this) : nullptr;
  }
  IUnknown* Identity() override { return static_cast<rt::IPrintPageRange*>(this); }
  int first_, last_;
};

// One list for the whole process, filled by FakePrintSetRanges and emptied by FakePrintReset. The
// accessor takes no lock, so set the ranges before the job reads them.
std::vector<std::pair<int, int>>& Ranges() {
  static std::vector<std::pair<int, int>> ranges;
  return ranges;
}

// Holds no ranges itself and reads the shared list at each call. A vector the program fetched
// earlier therefore shows ranges the test sets later.
class RangeVector final : public rt::IVectorPageRange, public Base {
 public:
  FAKE_INSPECTABLE
  HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, rt::IPrintPageRange** item) override {
    if (index >= Ranges().size()) return E_BOUNDS;
    *item = new PageRange(Ranges()[index].first, Ranges()[index].second);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) override {
    *size = static_cast<UINT32>(Ranges().size());
    return S_OK;
  }

 private:
  void* Find(REFIID iid) override {
    return iid == IID_IUnknown || iid == __uuidof(IInspectable) || iid == rt::kIidVectorPageRange ? static_cast<rt::IVectorPageRange*>(this) : nullptr;
  }
  IUnknown* Identity() override { return static_cast<rt::IVectorPageRange*>(this); }
};

// Accepts the program's choices without storing them; the log is their one trace. Allowing a
// custom set of pages gives the line "allow-custom 1", refusing it "allow-custom 0".
class PageRangeOptions final : public rt::IPrintPageRangeOptions, public Base {
 public:
  FAKE_INSPECTABLE
  HRESULT STDMETHODCALLTYPE put_AllowAllPages(boolean value) override { return Note(L"allow-all", value); }
  FAKE_SLOT(7)
  HRESULT STDMETHODCALLTYPE put_AllowCurrentPage(boolean value) override { return Note(L"allow-current", value); }
  FAKE_SLOT(9)
  HRESULT STDMETHODCALLTYPE put_AllowCustomSetOfPages(boolean value) override { return Note(L"allow-custom", value); }

 private:
  HRESULT Note(const wchar_t* what, boolean value) {
    Log(std::wstring(what) + L" " + (value ? L"1" : L"0"));
    return S_OK;
  }
  void* Find(REFIID iid) override {
    return iid == IID_IUnknown || iid == __uuidof(IInspectable) || iid == rt::kIidPrintPageRangeOptions ? static_cast<rt::IPrintPageRangeOptions*>(this) : nullptr;
  }
  IUnknown* Identity() override { return static_cast<rt::IPrintPageRangeOptions*>(this); }
};

// The options of one print task, with its option details.
class Options final : public rt::IPrintTaskOptionsCore,
                      public rt::IPrintTaskOptionsCoreProperties,
                      public rt::IPrintTaskOptionsCoreUIConfiguration,
                      public rt::IPrintTaskOptions2,
                      public Base {
 public:
  // Reads the "duplex" configuration once, when the program creates its print task. A test has to
  // configure it before FakePrintShowDialog; a later change does not touch a task that exists.
  Options() {
    displayed_ = Attach(new StringVector);
    details_ = Attach(new OptionDetails(this));
    const std::wstring duplex = Get(L"duplex");
    // "none" gives 1, an unset key gives 5, and other text is read as a number, so "7" gives 7.
    // Text that is no number makes std::stoi throw, so a test must configure one of these forms.
    duplex_ = duplex == L"none" ? 1 : duplex.empty() ? 5 : std::stoi(duplex);
    for (const wchar_t* id : {L"PageOrientation", L"Duplex"}) {
      // Without duplex the option has no entry at all: HasKey then answers false and Lookup
      // E_BOUNDS, which is how the program learns about it. Configuring "1" has the same effect as
      // "none", since the test is on the resulting value.
      if (std::wstring(id) == L"Duplex" && duplex_ == 1) continue;
      options_[id] = Attach(new OptionDetail(this, id));
    }
  }
  FAKE_INSPECTABLE
  HRESULT STDMETHODCALLTYPE GetPageDescription(UINT32, rt::PrintPageDescription* description) override {
    // The default is 816/96 = 8.5 by 1056/96 = 11 inches. The configuration is read at each call,
    // so a test can change the page between two paginations. swscanf leaves a number it cannot
    // read at its default. The printable area is the whole page, and the page argument is ignored.
    float w = 816, h = 1056;
    const std::wstring page = Get(L"page");
    if (!page.empty()) swscanf(page.c_str(), L"%fx%f", &w, &h);
    *description = {{w, h}, {0, 0, w, h}, 96, 96};
    return S_OK;
  }
  FAKE_SLOT(6) FAKE_SLOT(7) FAKE_SLOT(8) FAKE_SLOT(9)
  HRESULT STDMETHODCALLTYPE put_Orientation(rt::PrintOrientation value) override {
    // Stored without a log line. An "orientation" line in the log therefore means that the value
    // came through the option details (SetValue), not through this property.
    orientation_ = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Orientation(rt::PrintOrientation* value) override {
    *value = static_cast<rt::PrintOrientation>(orientation_);
    return S_OK;
  }
  FAKE_SLOT(12) FAKE_SLOT(13) FAKE_SLOT(14) FAKE_SLOT(15)
  HRESULT STDMETHODCALLTYPE put_Duplex(rt::PrintDuplex value) override {
    // Silent like put_Orientation; the "duplex" log line is written in SetValue.
    duplex_ = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Duplex(rt::PrintDuplex* value) override {
    *value = static_cast<rt::PrintDuplex>(duplex_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DisplayedOptions(rt::IVectorString** options) override {
    *options = displayed_.p;
    // The program gets the very vector the task keeps, with a reference of its own. What it
    // removes or appends is what FakePrintShowDialog joins for the "displayed" line.
    displayed_->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_PageRangeOptions(rt::IPrintPageRangeOptions** options) override {
    *options = new PageRangeOptions;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CustomPageRanges(rt::IVectorPageRange** ranges) override {
    *ranges = new RangeVector;
    return S_OK;
  }

  // The user (or the program) sets an option's value.
  void SetValue(const std::wstring& id, IInspectable* value, const std::wstring& text) {
    // The one caller is TrySetValue. The value arrives twice, as the boxed object and as its text,
    // because numbers and strings go different ways: a boxed Int32 for orientation or duplex is
    // stored as a number and logged, and anything else becomes the option's text.
    INT32 number = 0;
    if (id == L"PageOrientation" && Unbox(value, nullptr, &number)) {
      orientation_ = number;
      Log(L"orientation " + std::to_wstring(number));
    } else if (id == L"Duplex" && Unbox(value, nullptr, &number)) {
      duplex_ = number;
      Log(L"duplex " + std::to_wstring(number));
    } else {
      // Indexing does not create an empty entry here: the id comes from an OptionDetail, and each
      // of those is put into the map under its id when it is made.
      options_[id]->value_ = text;
    }
  }

  Ref<StringVector> displayed_;
  Ref<OptionDetails> details_;
  // The owning list of options by id. FakePrintChangeOption, the option map and
  // CreateItemListOption all work on it, so its keys must be the ids that the standard options
  // factory reports.
  std::map<std::wstring, Ref<OptionDetail>> options_;
  INT32 orientation_ = 3;
  INT32 duplex_ = 5;

 private:
  void* Find(REFIID iid) override {
    // Four interfaces share the object. The IUnknown and IInspectable requests are tied to the
    // core interface so that they give one pointer whichever interface was asked.
    if (iid == IID_IUnknown || iid == __uuidof(IInspectable) || iid == rt::kIidPrintTaskOptionsCore) return static_cast<rt::IPrintTaskOptionsCore*>(this);
    if (iid == rt::kIidPrintTaskOptionsCoreProperties) return static_cast<rt::IPrintTaskOptionsCoreProperties*>(this);
    if (iid == rt::kIidPrintTaskOptionsCoreUIConfiguration) return static_cast<rt::IPrintTaskOptionsCoreUIConfiguration*>(this);
    if (iid == rt::kIidPrintTaskOptions2) return static_cast<rt::IPrintTaskOptions2*>(this);
    return nullptr;
  }
  IUnknown* Identity() override { return static_cast<rt::IPrintTaskOptionsCore*>(this); }
};

// The result of Unbox is ignored on purpose of the flow: a value that is no string leaves the text
// empty, and SetValue looks at the boxed object itself for a number. Success is reported in each
// case.
HRESULT OptionDetail::TrySetValue(IInspectable* value, boolean* succeeded) {
  std::wstring text;
  Unbox(value, &text, nullptr);
  owner_->SetValue(id_, value, text);
  *succeeded = true;
  return S_OK;
}

HRESULT OptionMap::Lookup(HSTRING key, rt::IPrintOptionDetails** value) {
  // The map is searched with the exact id. The static_cast selects the option's second base class,
  // whose address differs from the object's start, before the reference for the caller is added.
  const auto found = owner->options_.find(Text(key));
  if (found == owner->options_.end()) return E_BOUNDS;
  *value = static_cast<rt::IPrintOptionDetails*>(found->second.p);
  (*value)->AddRef();
  return S_OK;
}
HRESULT OptionMap::HasKey(HSTRING key, boolean* found) {
  *found = owner->options_.count(Text(key)) != 0;
  return S_OK;
}

// As Windows does, the option comes back as its class's default interface, IPrintOptionDetails.
HRESULT OptionDetails::CreateItemListOption(HSTRING id, HSTRING, rt::IPrintOptionDetails** option) {
  auto created = Attach(new OptionDetail(owner_, Text(id)));
  // Three references exist on return: the map's, the caller's and this local one, which ends here.
  // Creating an option under an id already in use replaces the earlier entry; the program's
  // pointer to the old object stays valid through its own reference.
  owner_->options_[Text(id)] = created;
  *option = static_cast<rt::IPrintOptionDetails*>(created.p);
  created->AddRef();
  return S_OK;
}

// ---- the print task and the dialog ----

class CompletedArgs final : public rt::IPrintTaskCompletedEventArgs, public Base {
 public:
  explicit CompletedArgs(rt::PrintTaskCompletion completion) : completion_(completion) {}
  FAKE_INSPECTABLE
  HRESULT STDMETHODCALLTYPE get_Completion(rt::PrintTaskCompletion* completion) override {
    *completion = completion_;
    return S_OK;
  }

 private:
  void* Find(REFIID iid) override {
    return iid == IID_IUnknown || iid == __uuidof(IInspectable) || iid == rt::kIidPrintTaskCompletedEventArgs ? static_cast<rt::IPrintTaskCompletedEventArgs*>(this) : nullptr;
  }
  IUnknown* Identity() override { return static_cast<rt::IPrintTaskCompletedEventArgs*>(this); }
  rt::PrintTaskCompletion completion_;
};

// Keeps what the program supplied until the test needs it: the source handler is called by
// FakePrintShowDialog and the completion handler by FakePrintCompleteTask. The options are built
// with the task, so the configuration of that moment applies.
class Task final : public rt::IPrintTask, public Base {
 public:
  explicit Task(rt::IPrintTaskSourceRequestedHandler* handler) : sourceRequested(Hold(handler)), options(Attach(new Options)) {}
  FAKE_INSPECTABLE
  FAKE_SLOT(6) FAKE_SLOT(7)
  HRESULT STDMETHODCALLTYPE get_Options(rt::IPrintTaskOptionsCore** value) override {
    *value = options.p;
    options->AddRef();
    return S_OK;
  }
  FAKE_SLOT(9) FAKE_SLOT(10) FAKE_SLOT(11) FAKE_SLOT(12) FAKE_SLOT(13) FAKE_SLOT(14)
  HRESULT STDMETHODCALLTYPE add_Completed(rt::IPrintTaskCompletedHandler* handler, EventRegistrationToken* token) override {
    // One handler is kept, and a later registration replaces an earlier one. Without a
    // registration it stays empty, and FakePrintCompleteTask answers E_UNEXPECTED.
    completed = Hold(handler);
    token->value = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_Completed(EventRegistrationToken) override { return S_OK; }

  Ref<rt::IPrintTaskSourceRequestedHandler> sourceRequested;
  Ref<rt::IPrintTaskCompletedHandler> completed;
  Ref<Options> options;

 private:
  void* Find(REFIID iid) override {
    return iid == IID_IUnknown || iid == __uuidof(IInspectable) || iid == rt::kIidPrintTask ? static_cast<rt::IPrintTask*>(this) : nullptr;
  }
  IUnknown* Identity() override { return static_cast<rt::IPrintTask*>(this); }
};

// Plays two roles in one object: the event arguments the handler receives, and the request those
// arguments give out. get_Request therefore returns the object itself with a new reference.
class TaskRequest final : public rt::IPrintTaskRequest, public rt::IPrintTaskRequestedEventArgs, public Base {
 public:
  FAKE_INSPECTABLE
  FAKE_SLOT(6)
  HRESULT STDMETHODCALLTYPE CreatePrintTask(HSTRING title, rt::IPrintTaskSourceRequestedHandler* handler, rt::IPrintTask** task) override {
    Log(L"title " + Text(title));
    // The task is kept here as well as returned, since the dialog has to find it again after the
    // program's handler is done. A second call in the same request replaces the first task.
    created = Attach(new Task(handler));
    *task = created.p;
    created->AddRef();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Request(rt::IPrintTaskRequest** request) override {
    *request = this;
    AddRef();
    return S_OK;
  }
  // Empty until the program calls CreatePrintTask. A handler that returns without creating a task
  // leaves it empty, and FakePrintShowDialog then fails with E_UNEXPECTED.
  Ref<Task> created;

 private:
  void* Find(REFIID iid) override {
    if (iid == IID_IUnknown || iid == __uuidof(IInspectable) || iid == rt::kIidPrintTaskRequest) return static_cast<rt::IPrintTaskRequest*>(this);
    if (iid == rt::kIidPrintTaskRequestedEventArgs) return static_cast<rt::IPrintTaskRequestedEventArgs*>(this);
    return nullptr;
  }
  IUnknown* Identity() override { return static_cast<rt::IPrintTaskRequest*>(this); }
};

// Lives for one request for the source. The source it collects is empty until SetSource succeeds,
// which FakePrintShowDialog checks even when the program's handler reported success.
class SourceRequestedArgs final : public rt::IPrintTaskSourceRequestedArgs, public Base {
 public:
  FAKE_INSPECTABLE
  FAKE_SLOT(6)
  HRESULT STDMETHODCALLTYPE SetSource(rt::IPrintDocumentSource* value) override;
  Ref<rt::IPrintDocumentSource> source;

 private:
  void* Find(REFIID iid) override {
    return iid == IID_IUnknown || iid == __uuidof(IInspectable) || iid == rt::kIidPrintTaskSourceRequestedArgs ? static_cast<rt::IPrintTaskSourceRequestedArgs*>(this) : nullptr;
  }
  IUnknown* Identity() override { return static_cast<rt::IPrintTaskSourceRequestedArgs*>(this); }
};

// Weak references to the sources the program gave, until each is found freed.
struct Watched {
  std::mutex mutex;
  // One entry per successful SetSource. Weak references do not keep the sources alive; entries are
  // removed in FakePrintLiveSources once their source is gone, and FakePrintReset leaves them in
  // place so that leaks across dialogs remain countable.
  std::vector<Ref<rt::IWeakReference>> sources;
};
Watched& TheWatched() {
  static Watched watched;
  return watched;
}

HRESULT SourceRequestedArgs::SetSource(rt::IPrintDocumentSource* value) {
  // The source must support weak references, or it is refused with E_INVALIDARG: without one, its
  // end could not be observed. A null source gets the same answer.
  rt::IWeakReferenceSource* weakSource = nullptr;
  if (value == nullptr || FAILED(value->QueryInterface(rt::kIidWeakReferenceSource, reinterpret_cast<void**>(&weakSource))))
    return E_INVALIDARG;
  auto heldSource = Attach(weakSource);
  rt::IWeakReference* weak = nullptr;
  const HRESULT hr = weakSource->GetWeakReference(&weak);
  // Nothing has been stored so far, so a source whose weak reference fails is neither watched nor
  // held.
  if (FAILED(hr)) return hr;
  {
    std::lock_guard lock(TheWatched().mutex);
    TheWatched().sources.push_back(Attach(weak));
  }
  // The strong reference for the dialog. FakePrintShowDialog copies it into the dialog when all
  // its steps succeed; otherwise it ends with these arguments.
  source = Hold(value);
  return S_OK;
}

// The preview's package target and the document package targets of the preview and the job.
class PreviewTarget final : public rt::IPrintPreviewDxgiPackageTarget, public Base {
 public:
  FAKE_UNKNOWN
  HRESULT STDMETHODCALLTYPE SetJobPageCount(rt::PageCountType type, UINT32 count) override {
    // Whatever is not the final count type is logged as intermediate. A final count of 12 gives
    // "job-pages final 12".
    Log(std::wstring(L"job-pages ") + (type == rt::kFinalPageCount ? L"final " : L"intermediate ") + std::to_wstring(count));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE DrawPage(UINT32 page, IDXGISurface* image, FLOAT dpiX, FLOAT) override {
    // The size in the log is the surface's own, in pixels, not something the program states. Page
    // 1 on a surface of 816 by 1056 at 96 DPI gives "draw 1 816x1056 96.0"; the vertical DPI is
    // ignored.
    DXGI_SURFACE_DESC desc{};
    image->GetDesc(&desc);
    wchar_t line[128];
    swprintf(line, 128, L"draw %u %ux%u %.1f", page, desc.Width, desc.Height, dpiX);
    Log(line);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE InvalidatePreview() override {
    Log(L"invalidate");
    return S_OK;
  }

 private:
  void* Find(REFIID iid) override {
    return iid == IID_IUnknown || iid == rt::kIidPrintPreviewDxgiPackageTarget ? static_cast<rt::IPrintPreviewDxgiPackageTarget*>(this) : nullptr;
  }
  IUnknown* Identity() override { return this; }
};

// One class serves the preview and the job; the name passed in, "preview" or "print", ends its
// "cancel" and "held" lines and tells them apart in the log.
class DocumentTarget final : public IPrintDocumentPackageTarget, public Base {
 public:
  explicit DocumentTarget(const wchar_t* name) : name_(name) {}
  FAKE_UNKNOWN
  HRESULT STDMETHODCALLTYPE GetPackageTargetTypes(UINT32* count, GUID** types) override {
    *count = 0;
    *types = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetPackageTarget(REFGUID type, REFIID iid, void** target) override {
    // The preview target is the one kind that can be fetched, and another type gives
    // E_NOINTERFACE. It is created at the first request and reused, so the program sees the same
    // object each time.
    if (type != rt::kIidPrintPreviewDxgiPackageTarget) return E_NOINTERFACE;
    if (!preview_) preview_ = Attach(new PreviewTarget);
    return preview_->QueryInterface(iid, target);
  }
  HRESULT STDMETHODCALLTYPE Cancel() override {
    Log(L"cancel " + name_);
    return S_OK;
  }

 private:
  void* Find(REFIID iid) override {
    return iid == IID_IUnknown || iid == __uuidof(IPrintDocumentPackageTarget) ? static_cast<IPrintDocumentPackageTarget*>(this) : nullptr;
  }
  IUnknown* Identity() override { return this; }
  // Preparing a COM pointer for use from other threads asks the object for IMarshal, which lands
  // here. It can happen several times for one target; the exchange lets the first through, so
  // three requests give one "held" line.
  void OnMarshal() override {
    if (!marshaled_.exchange(true)) Log(L"held " + name_);
  }
  std::wstring name_;
  std::atomic<bool> marshaled_{false};
  Ref<PreviewTarget> preview_;
};

class PrintManager;

// The one dialog of the process.
struct Dialog {
  // Guards the fields below and is not recursive. The exports copy what they need under it and
  // call the program after letting go, because the program may call back into methods that lock
  // it, such as add_PrintTaskRequested.
  std::mutex mutex;
  PrintManager* manager = nullptr;  // not held: the program holds it
  // Keyed by token. Tokens rise and the map is ordered, so the first entry is the handler
  // registered earliest, which is the one FakePrintShowDialog calls.
  std::map<INT64, Ref<rt::IPrintTaskRequestedHandler>> handlers;
  // Starts at 1, so a registration does not get the token 0 that a zeroed EventRegistrationToken
  // holds. The count continues through FakePrintReset, which keeps tokens unique for the process.
  INT64 nextToken = 1;
  // The operation of the latest ShowPrintUIForWindowAsync, pending until FakePrintCompleteDialog.
  // It exists apart from the request: showing the dialog and asking for a task are separate steps
  // of the script.
  Ref<AsyncOperation<boolean>> show;
  Ref<TaskRequest> request;
  Ref<rt::IPrintDocumentSource> source;
  Ref<rt::IPrintPreviewPageCollection> collection;
};
Dialog& TheDialog() {
  static Dialog dialog;
  return dialog;
}

// Has no state of its own. Registrations go to the process-wide dialog, so a handler added through
// one manager can be removed through another with its token.
class PrintManager final : public rt::IPrintManager, public Base {
 public:
  FAKE_INSPECTABLE
  HRESULT STDMETHODCALLTYPE add_PrintTaskRequested(rt::IPrintTaskRequestedHandler* handler, EventRegistrationToken* token) override {
    std::lock_guard lock(TheDialog().mutex);
    token->value = TheDialog().nextToken++;
    TheDialog().handlers[token->value] = Hold(handler);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_PrintTaskRequested(EventRegistrationToken token) override {
    std::lock_guard lock(TheDialog().mutex);
    // Drops the dialog's reference to the handler. A token that is not registered changes nothing
    // and still gives S_OK.
    TheDialog().handlers.erase(token.value);
    return S_OK;
  }

 private:
  void* Find(REFIID iid) override {
    return iid == IID_IUnknown || iid == __uuidof(IInspectable) || iid == rt::kIidPrintManager ? static_cast<rt::IPrintManager*>(this) : nullptr;
  }
  IUnknown* Identity() override { return static_cast<rt::IPrintManager*>(this); }
};

// ---- activation factories ----

class ManagerFactory final : public IActivationFactory, public rt::IPrintManagerInterop, public Base {
 public:
  FAKE_INSPECTABLE
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** instance) override {
    *instance = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetForWindow(HWND, REFIID iid, void** manager) override {
    // Each call makes a new manager, whatever the window. The query adds the program's reference
    // and the local one ends on return, so when the interface is not supported the object is freed
    // at once.
    auto created = Attach(new PrintManager);
    return created->QueryInterface(iid, manager);
  }
  HRESULT STDMETHODCALLTYPE ShowPrintUIForWindowAsync(HWND, REFIID iid, void** operation) override {
    // Returned in the started state: nothing completes it until the test calls
    // FakePrintCompleteDialog. The dialog holds a second reference, so the operation is still
    // there even if the program has released its own.
    auto show = Attach(new AsyncOperation<boolean>(rt::kIidAsyncBool));
    {
      std::lock_guard lock(TheDialog().mutex);
      TheDialog().show = show;
    }
    return show->QueryInterface(iid, operation);
  }

 private:
  void* Find(REFIID iid) override {
    if (iid == IID_IUnknown || iid == __uuidof(IInspectable) || iid == __uuidof(IActivationFactory)) return static_cast<IActivationFactory*>(this);
    if (iid == rt::kIidPrintManagerInterop) return static_cast<rt::IPrintManagerInterop*>(this);
    return nullptr;
  }
  IUnknown* Identity() override { return static_cast<IActivationFactory*>(this); }
};

// The ids returned here are the keys under which Options stores the standard options. The program
// passes them on to HasKey and Lookup, so changing one here without the other makes the option
// seem to be missing.
class StandardOptionsFactory final : public IActivationFactory,
                                     public rt::IStandardPrintTaskOptionsStatic,
                                     public rt::IStandardPrintTaskOptionsStatic3,
                                     public Base {
 public:
  FAKE_INSPECTABLE
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** instance) override {
    *instance = nullptr;
    return E_NOTIMPL;
  }
  FAKE_SLOT(6) FAKE_SLOT(7) FAKE_SLOT(9) FAKE_SLOT(10)
  HRESULT STDMETHODCALLTYPE get_Orientation(HSTRING* id) override {
    *id = Make(L"PageOrientation");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Duplex(HSTRING* id) override {
    *id = Make(L"Duplex");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CustomPageRanges(HSTRING* id) override {
    *id = Make(L"CustomPageRanges");
    return S_OK;
  }

 private:
  void* Find(REFIID iid) override {
    if (iid == IID_IUnknown || iid == __uuidof(IInspectable) || iid == __uuidof(IActivationFactory)) return static_cast<IActivationFactory*>(this);
    if (iid == rt::kIidStandardPrintTaskOptionsStatic) return static_cast<rt::IStandardPrintTaskOptionsStatic*>(this);
    if (iid == rt::kIidStandardPrintTaskOptionsStatic3) return static_cast<rt::IStandardPrintTaskOptionsStatic3*>(this);
    return nullptr;
  }
  IUnknown* Identity() override { return static_cast<IActivationFactory*>(this); }
};

class OptionDetailsFactory final : public IActivationFactory, public rt::IPrintTaskOptionDetailsStatic, public Base {
 public:
  FAKE_INSPECTABLE
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** instance) override {
    *instance = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetFromPrintTaskOptions(rt::IPrintTaskOptionsCore* options, rt::IPrintTaskOptionDetails** details) override {
    // The program hands back the options this fake made.
    auto* own = static_cast<Options*>(options);
    *details = own->details_.p;
    // Repeated calls for one task give the same details object. Handlers registered through one
    // pointer are therefore reached by Fire, which FakePrintChangeOption calls on the task's own
    // details.
    own->details_->AddRef();
    return S_OK;
  }

 private:
  void* Find(REFIID iid) override {
    if (iid == IID_IUnknown || iid == __uuidof(IInspectable) || iid == __uuidof(IActivationFactory)) return static_cast<IActivationFactory*>(this);
    if (iid == rt::kIidPrintTaskOptionDetailsStatic) return static_cast<rt::IPrintTaskOptionDetailsStatic*>(this);
    return nullptr;
  }
  IUnknown* Identity() override { return static_cast<IActivationFactory*>(this); }
};

// ---- Windows.Storage and Windows.Data.Pdf ----

class StorageFile final : public rt::IStorageFile, public Base {
 public:
  explicit StorageFile(std::wstring path) : path(std::move(path)) {}
  FAKE_INSPECTABLE
  std::wstring path;

 private:
  void* Find(REFIID iid) override {
    return iid == IID_IUnknown || iid == __uuidof(IInspectable) || iid == rt::kIidStorageFile ? static_cast<rt::IStorageFile*>(this) : nullptr;
  }
  IUnknown* Identity() override { return static_cast<rt::IStorageFile*>(this); }
};

class PdfPage final : public rt::IPdfPage, public rt::IClosable, public Base {
 public:
  PdfPage(UINT32 index, rt::Size size) : index(index), size_(size) {}
  FAKE_INSPECTABLE
  FAKE_SLOT(6) FAKE_SLOT(7) FAKE_SLOT(8) FAKE_SLOT(9)
  HRESULT STDMETHODCALLTYPE get_Size(rt::Size* size) override {
    *size = size_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }
  UINT32 index;

 private:
  void* Find(REFIID iid) override {
    if (iid == IID_IUnknown || iid == __uuidof(IInspectable) || iid == rt::kIidPdfPage) return static_cast<rt::IPdfPage*>(this);
    if (iid == rt::kIidClosable) return static_cast<rt::IClosable*>(this);
    // Gives the PdfPage pointer itself, not one of its interfaces, so whoever asks must read it as
    // a PdfPage. Renderer relies on this to reach the index. The reference is added as for any
    // interface and has to be released.
    if (iid == kIidFakePage) return this;
    return nullptr;
  }
  IUnknown* Identity() override { return static_cast<rt::IPdfPage*>(this); }
  rt::Size size_;
};

class PdfDocument final : public rt::IPdfDocument, public Base {
 public:
  explicit PdfDocument(std::vector<rt::Size> pages) : pages_(std::move(pages)) {}
  FAKE_INSPECTABLE
  HRESULT STDMETHODCALLTYPE GetPage(UINT32 index, rt::IPdfPage** page) override {
    // Page indices start at 0, so a document of three pages accepts 0 to 2. Each call makes a new
    // page object that belongs to the caller.
    if (index >= pages_.size()) return E_BOUNDS;
    *page = new PdfPage(index, pages_[index]);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_PageCount(UINT32* count) override {
    *count = static_cast<UINT32>(pages_.size());
    return S_OK;
  }

 private:
  void* Find(REFIID iid) override {
    return iid == IID_IUnknown || iid == __uuidof(IInspectable) || iid == rt::kIidPdfDocument ? static_cast<rt::IPdfDocument*>(this) : nullptr;
  }
  IUnknown* Identity() override { return static_cast<rt::IPdfDocument*>(this); }
  std::vector<rt::Size> pages_;
};

// The page sizes (1/96 inch) of the tests' simple PDFs, from their media boxes.
std::vector<rt::Size> ReadPages(const std::wstring& path) {
  // A file that cannot be opened gives empty content and thus no pages, which LoadFromFileAsync
  // turns into a failure. Binary mode keeps the bytes as they are, without line-end conversion.
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string content = text.str();
  std::vector<rt::Size> pages;
  // Matches a page object whose type is directly followed by its parent, and takes the first
  // bracket after that, which must be a box starting at 0 0. The page tree node is "/Type /Pages"
  // and does not match. Pages are found in the order they have in the file, not in page tree
  // order.
  const std::regex box("/Type /Page /Parent[^\\[]*\\[0 0 ([0-9.]+) ([0-9.]+)\\]");
  for (auto it = std::sregex_iterator(content.begin(), content.end(), box); it != std::sregex_iterator(); ++it) {
    // Media boxes are in points of 1/72 inch, and the result is in 1/96 inch. A box of 612 by 792
    // gives 612 * 96 / 72 = 816 by 1056.
    pages.push_back({std::stof((*it)[1]) * 96 / 72, std::stof((*it)[2]) * 96 / 72});
  }
  return pages;
}

class StorageFactory final : public IActivationFactory, public rt::IStorageFileStatics, public Base {
 public:
  FAKE_INSPECTABLE
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** instance) override {
    *instance = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetFileFromPathAsync(HSTRING path, rt::IAsyncOperation<rt::IStorageFile*>** operation) override {
    // The operation is completed before the program sees it, so a handler registered later is
    // invoked straight from put_Completed. The first reference of the operation goes to the
    // caller.
    auto* op = new AsyncOperation<rt::IStorageFile*>(rt::kIidAsyncStorageFile);
    const std::wstring file = Text(path);
    if (::GetFileAttributesW(file.c_str()) == INVALID_FILE_ATTRIBUTES) {
      // A missing path is reported through the operation, not by the call, which itself gives
      // S_OK. The program has to look at the status or the result of GetResults.
      op->Complete(nullptr, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
    } else {
      auto created = Attach(new StorageFile(file));
      // Complete stores the pointer without AddRef, hence the extra reference on the next line;
      // the local one ends with this block. No handler can be registered at this point, so nobody
      // uses the result in between.
      op->Complete(created.p, S_OK);
      created->AddRef();  // the operation's reference
    }
    *operation = op;
    return S_OK;
  }

 private:
  void* Find(REFIID iid) override {
    if (iid == IID_IUnknown || iid == __uuidof(IInspectable) || iid == __uuidof(IActivationFactory)) return static_cast<IActivationFactory*>(this);
    if (iid == rt::kIidStorageFileStatics) return static_cast<rt::IStorageFileStatics*>(this);
    return nullptr;
  }
  IUnknown* Identity() override { return static_cast<IActivationFactory*>(this); }
};

class PdfFactory final : public IActivationFactory, public rt::IPdfDocumentStatics, public Base {
 public:
  FAKE_INSPECTABLE
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** instance) override {
    *instance = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE LoadFromFileAsync(rt::IStorageFile* file, rt::IAsyncOperation<rt::IPdfDocument*>** operation) override {
    auto* op = new AsyncOperation<rt::IPdfDocument*>(rt::kIidAsyncPdfDocument);
    // The cast relies on the file being one of this fake's StorageFile objects. The document is
    // read in full here, so later changes to the file do not affect it.
    std::vector<rt::Size> pages = ReadPages(static_cast<StorageFile*>(file)->path);
    const std::wstring mode = Get(L"pdf-load");
    // The extra page is added before the check for an empty list. A file with three pages then
    // loads as four, the last being 816 by 1056, which lets a test see a page count that differs
    // from the file's.
    if (mode == L"extra-page") pages.push_back({816, 1056});
    if (mode == L"fail" || pages.empty()) {
      op->Complete(nullptr, E_FAIL);
    } else {
      // The new document's first reference goes to the operation, which is what Complete expects,
      // so no AddRef follows as there is for the storage file.
      op->Complete(new PdfDocument(std::move(pages)), S_OK);
    }
    *operation = op;
    return S_OK;
  }

 private:
  void* Find(REFIID iid) override {
    if (iid == IID_IUnknown || iid == __uuidof(IInspectable) || iid == __uuidof(IActivationFactory)) return static_cast<IActivationFactory*>(this);
    if (iid == rt::kIidPdfDocumentStatics) return static_cast<rt::IPdfDocumentStatics*>(this);
    return nullptr;
  }
  IUnknown* Identity() override { return static_cast<IActivationFactory*>(this); }
};

// ---- the PDF renderer and the print control ----

class Renderer final : public rt::IPdfRendererNative, public Base {
 public:
  FAKE_UNKNOWN
  HRESULT STDMETHODCALLTYPE Unused3() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RenderPageToDeviceContext(IUnknown* page, ID2D1DeviceContext* context, const rt::PdfRenderParams*) override {
    PdfPage* own = nullptr;
    // Accepts the fake's own pages and refuses others with E_INVALIDARG. The pointer is a counted
    // reference, released below after the last use of the index and size.
    if (FAILED(page->QueryInterface(kIidFakePage, reinterpret_cast<void**>(&own)))) return E_INVALIDARG;
    // The transform the program set on the context is the interesting part: it tells where and how
    // the page is placed. The render parameters are not looked at.
    D2D1_MATRIX_3X2_F m{};
    context->GetTransform(&m);
    wchar_t line[160];
    swprintf(line, 160, L"render %u %.3f %.3f %.3f %.3f %.1f %.1f", own->index, m._11, m._12, m._21, m._22, m._31, m._32);
    Log(line);
    // The page's drawing: a rectangle of its size, whose brush's opacity tells the page.
    rt::Size size{};
    own->get_Size(&size);
    // Drawing calls carry no page number, so it travels in the brush's opacity: page 0 gives
    // 1/256, page 2 gives 3/256. The added one keeps page 0 from being fully transparent. Index
    // 255 reaches opacity 1 and is the last that fits. PageSink::FillRectangle reads it back.
    const D2D1_BRUSH_PROPERTIES properties{static_cast<float>(own->index + 1) / 256, D2D1::Matrix3x2F::Identity()};
    own->Release();
    ID2D1SolidColorBrush* brush = nullptr;
    const HRESULT hr = context->CreateSolidColorBrush(D2D1::ColorF(0, 0, 0, 1), properties, &brush);
    if (FAILED(hr)) return hr;
    // Drawn in the page's own units from the origin; the context's transform and clip apply to it.
    // When the target is a command list, this is the rectangle the sink later sees.
    context->FillRectangle(D2D1::RectF(0, 0, size.Width, size.Height), brush);
    brush->Release();
    return S_OK;
  }

 private:
  void* Find(REFIID iid) override {
    return iid == IID_IUnknown || iid == rt::kIidPdfRendererNative ? static_cast<rt::IPdfRendererNative*>(this) : nullptr;
  }
  IUnknown* Identity() override { return this; }
};

// Logs the drawing a command list replays: each filled rectangle with the transform and the
// clip in force.
class PageSink final : public ID2D1CommandSink, public Base {
 public:
  FAKE_UNKNOWN
  HRESULT STDMETHODCALLTYPE BeginDraw() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EndDraw() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetAntialiasMode(D2D1_ANTIALIAS_MODE) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetTags(D2D1_TAG, D2D1_TAG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetTextAntialiasMode(D2D1_TEXT_ANTIALIAS_MODE) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetTextRenderingParams(IDWriteRenderingParams*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetTransform(const D2D1_MATRIX_3X2_F* transform) override {
    // Remembers the latest transform, since a command list sets it separately from the drawing it
    // applies to. Until the first call it is the identity.
    transform_ = *transform;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetPrimitiveBlend(D2D1_PRIMITIVE_BLEND) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SetUnitMode(D2D1_UNIT_MODE) override { return S_OK; }
  // The renderer draws pages with FillRectangle alone. Other drawing calls log "unexpected" with
  // their kind and fail, so a page that contains something else stands out in the log.
  HRESULT STDMETHODCALLTYPE Clear(const D2D1_COLOR_F*) override { return Unexpected(L"clear"); }
  HRESULT STDMETHODCALLTYPE DrawGlyphRun(D2D1_POINT_2F, const DWRITE_GLYPH_RUN*, const DWRITE_GLYPH_RUN_DESCRIPTION*, ID2D1Brush*,
                                         DWRITE_MEASURING_MODE) override {
    return Unexpected(L"glyphs");
  }
  HRESULT STDMETHODCALLTYPE DrawLine(D2D1_POINT_2F, D2D1_POINT_2F, ID2D1Brush*, FLOAT, ID2D1StrokeStyle*) override {
    return Unexpected(L"line");
  }
  HRESULT STDMETHODCALLTYPE DrawGeometry(ID2D1Geometry*, ID2D1Brush*, FLOAT, ID2D1StrokeStyle*) override {
    return Unexpected(L"geometry");
  }
  HRESULT STDMETHODCALLTYPE DrawRectangle(const D2D1_RECT_F*, ID2D1Brush*, FLOAT, ID2D1StrokeStyle*) override {
    return Unexpected(L"rectangle");
  }
  HRESULT STDMETHODCALLTYPE DrawBitmap(ID2D1Bitmap*, const D2D1_RECT_F*, FLOAT, D2D1_INTERPOLATION_MODE, const D2D1_RECT_F*,
                                       const D2D1_MATRIX_4X4_F*) override {
    return Unexpected(L"bitmap");
  }
  HRESULT STDMETHODCALLTYPE DrawImage(ID2D1Image*, const D2D1_POINT_2F*, const D2D1_RECT_F*, D2D1_INTERPOLATION_MODE,
                                      D2D1_COMPOSITE_MODE) override {
    return Unexpected(L"image");
  }
  HRESULT STDMETHODCALLTYPE DrawGdiMetafile(ID2D1GdiMetafile*, const D2D1_POINT_2F*) override { return Unexpected(L"metafile"); }
  HRESULT STDMETHODCALLTYPE FillMesh(ID2D1Mesh*, ID2D1Brush*) override { return Unexpected(L"mesh"); }
  HRESULT STDMETHODCALLTYPE FillOpacityMask(ID2D1Bitmap*, ID2D1Brush*, const D2D1_RECT_F*, const D2D1_RECT_F*) override {
    return Unexpected(L"mask");
  }
  HRESULT STDMETHODCALLTYPE FillGeometry(ID2D1Geometry*, ID2D1Brush*, ID2D1Brush*) override { return Unexpected(L"fill-geometry"); }
  HRESULT STDMETHODCALLTYPE FillRectangle(const D2D1_RECT_F* rect, ID2D1Brush* brush) override {
    const D2D1_MATRIX_3X2_F& m = transform_;
    // The clip pushed last is reported as it was given, without intersecting it with outer ones or
    // applying a transform. With no clip in force the line ends in four zeros.
    const D2D1_RECT_F clip = clips_.empty() ? D2D1::RectF(0, 0, 0, 0) : clips_.back();
    wchar_t line[200];
    // Reverses the renderer's opacity code: 3/256 * 256 + 0.5 = 3.5, cut to 3, less 1 gives page
    // 2. Adding 0.5 before the cut absorbs small float errors. The size is the untransformed
    // rectangle's, and the matrix is printed beside it.
    swprintf(line, 200, L"fill %d %.0fx%.0f %.3f %.3f %.3f %.3f %.1f %.1f clip %.1f %.1f %.1f %.1f",
             static_cast<int>(brush->GetOpacity() * 256 + 0.5f) - 1, rect->right - rect->left, rect->bottom - rect->top, m._11,
             m._12, m._21, m._22, m._31, m._32, clip.left, clip.top, clip.right, clip.bottom);
    Log(line);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PushAxisAlignedClip(const D2D1_RECT_F* rect, D2D1_ANTIALIAS_MODE) override {
    clips_.push_back(*rect);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PushLayer(const D2D1_LAYER_PARAMETERS1*, ID2D1Layer*) override { return Unexpected(L"layer"); }
  HRESULT STDMETHODCALLTYPE PopAxisAlignedClip() override {
    // A pop without a push counts as unexpected drawing; without this check, pop_back on an empty
    // vector would be undefined behaviour.
    if (clips_.empty()) return Unexpected(L"pop-clip");
    clips_.pop_back();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PopLayer() override { return Unexpected(L"pop-layer"); }

  // Asked by AddPage after the replay: true when each clip that was pushed has been popped again.
  bool balanced() const { return clips_.empty(); }

 private:
  HRESULT Unexpected(const wchar_t* what) {
    Log(std::wstring(L"unexpected ") + what);
    return E_UNEXPECTED;
  }
  void* Find(REFIID iid) override {
    return iid == IID_IUnknown || iid == __uuidof(ID2D1CommandSink) ? static_cast<ID2D1CommandSink*>(this) : nullptr;
  }
  IUnknown* Identity() override { return this; }
  D2D1_MATRIX_3X2_F transform_ = D2D1::Matrix3x2F::Identity();
  std::vector<D2D1_RECT_F> clips_;
};

// Stands in for Direct2D's print control and keeps no pages. AddPage replays the list while it is
// called, so the log holds the page's drawing before the program adds the next page.
class PrintControl final : public ID2D1PrintControl, public Base {
 public:
  FAKE_UNKNOWN
  HRESULT STDMETHODCALLTYPE AddPage(ID2D1CommandList* commands, D2D_SIZE_F size, IStream*, D2D1_TAG*, D2D1_TAG*) override {
    wchar_t line[64];
    // Logged before the replay, so the "fill" lines of a page follow its own "add-page" line. The
    // size is rounded to whole units, as in "add-page 816x1056".
    swprintf(line, 64, L"add-page %.0fx%.0f", size.width, size.height);
    Log(line);
    auto sink = Attach(new PageSink);
    // A new sink for each page starts with the identity transform and no clips, so nothing carries
    // over from the page before. A failing replay becomes the result of AddPage.
    const HRESULT hr = commands->Stream(sink.p);
    if (FAILED(hr)) return hr;
    if (!sink->balanced()) Log(L"unbalanced clips");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override {
    Log(L"close-control");
    return S_OK;
  }

 private:
  void* Find(REFIID iid) override {
    return iid == IID_IUnknown || iid == __uuidof(ID2D1PrintControl) ? static_cast<ID2D1PrintControl*>(this) : nullptr;
  }
  IUnknown* Identity() override { return this; }
};

// ---- what the fake answers in the program's place ----

// Points one import of `module` from `dll` at `replacement`; the previous target, or null.
void* PatchImport(HMODULE module, const char* dll, const char* function, void* replacement) {
  // A module handle is the address where the image is loaded, and the offsets in the PE headers
  // count from there. That is why base is added to each one before it is read as a pointer.
  auto* base = reinterpret_cast<BYTE*>(module);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  // The list of imported DLLs ends with a descriptor whose name is zero. DLL names are compared
  // without case, since their spelling varies between linkers, and function names exactly.
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress); d->Name != 0; ++d) {
    if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0) continue;
    // Two parallel tables: this one keeps the names, while the loader has overwritten the other
    // with the resolved addresses. They advance together, so the position of the name gives the
    // slot to change.
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      // An import by ordinal has no name, and its value would be misread as an offset to one.
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* name = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(name->Name), function) != 0) continue;
      void** slot = reinterpret_cast<void**>(&slots->u1.Function);
      DWORD protection = 0;
      // Import tables are commonly mapped read-only after loading. If the protection cannot be
      // changed, nothing has been written yet and null is returned. After the write, the old
      // protection is put back.
      if (!::VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &protection)) return nullptr;
      void* previous = *slot;
      *slot = replacement;
      ::VirtualProtect(slot, sizeof(void*), protection, &protection);
      return previous;
    }
  }
  // Reached when the module does not import the function. The saved system pointer is then null,
  // but the replacement that would call it has not been installed either.
  return nullptr;
}

// Zero means that the system answers. It is atomic because the test sets it while window code of
// the program may read it on another thread.
std::atomic<UINT> windowDpi{0};
UINT(WINAPI* systemGetDpiForWindow)(HWND) = nullptr;
UINT WINAPI ScriptedGetDpiForWindow(HWND window) {
  // Read once, so that the comparison and the returned value are the same even when the test
  // changes it in between.
  const UINT dpi = windowDpi;
  return dpi != 0 ? dpi : systemGetDpiForWindow(window);
}

// The meeting point of the test and the program's thread: HeldCreateFileW waits on the condition
// variable, and FakePrintReleaseOpening empties the name and wakes it.
struct Opening {
  std::mutex mutex;
  std::condition_variable released;
  std::wstring held;  // the file name whose opening waits; empty: none
};
Opening& TheOpening() {
  static Opening opening;
  return opening;
}
decltype(&::CreateFileW) systemCreateFileW = nullptr;
HANDLE WINAPI HeldCreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD disposition,
                              DWORD flags, HANDLE templateFile) {
  Opening& opening = TheOpening();
  // Compares the last path component alone, with case, so a hold on "job.pdf" matches that name in
  // whatever folder it lies. A null path gives an empty name, which is not held.
  const std::wstring name = path != nullptr ? std::filesystem::path(path).filename().wstring() : std::wstring();
  std::unique_lock lock(opening.mutex);
  if (!name.empty() && name == opening.held) {
    Log(L"opening held " + name);
    // Waiting gives up the mutex, so the test can take it to release the name. The condition is
    // checked again after each wake-up, which covers spurious ones and a release that comes before
    // the wait begins.
    opening.released.wait(lock, [&] { return opening.held != name; });
  }
  // Unlocked before the real call, so one slow opening does not block the others or the test's
  // exports. The file is opened with the arguments exactly as the program gave them.
  lock.unlock();
  return systemCreateFileW(path, access, share, security, disposition, flags, templateFile);
}

// Both replace the calling program's imports once, for the rest of the process.
void PatchProgramImports() {
  static std::once_flag once;
  // Patching twice would be fatal: the second pass would find the replacement in the slot and save
  // it as the system's function, which would then call itself without end.
  std::call_once(once, [] {
    // A null name gives the executable of the process. Imports of other DLLs, this one included,
    // keep calling the system directly.
    HMODULE program = ::GetModuleHandleW(nullptr);
    systemGetDpiForWindow = reinterpret_cast<UINT(WINAPI*)(HWND)>(
        PatchImport(program, "user32.dll", "GetDpiForWindow", reinterpret_cast<void*>(&ScriptedGetDpiForWindow)));
    systemCreateFileW = reinterpret_cast<decltype(&::CreateFileW)>(
        PatchImport(program, "kernel32.dll", "CreateFileW", reinterpret_cast<void*>(&HeldCreateFileW)));
  });
}

// Ending the drawing into a command list as Windows does: wine's device context records the
// list but answers E_NOTIMPL. Its vtable's EndDraw entry is replaced once.
using EndDrawFn = HRESULT(STDMETHODCALLTYPE*)(ID2D1DeviceContext*, D2D1_TAG*, D2D1_TAG*);
// The original entry, saved before the table is changed. EndDrawIntoCommandList needs it for each
// call, so it must be set by the time the replacement can run.
EndDrawFn wineEndDraw = nullptr;
HRESULT STDMETHODCALLTYPE EndDrawIntoCommandList(ID2D1DeviceContext* context, D2D1_TAG* tag1, D2D1_TAG* tag2) {
  // The original runs first and its answer stands unless it is E_NOTIMPL. A real drawing error, or
  // success on an ordinary target, passes through unchanged.
  const HRESULT hr = wineEndDraw(context, tag1, tag2);
  if (hr != E_NOTIMPL) return hr;
  ID2D1Image* target = nullptr;
  context->GetTarget(&target);
  if (target == nullptr) return hr;
  ID2D1CommandList* list = nullptr;
  // E_NOTIMPL becomes S_OK when the context's target is a command list; with another target, or
  // none, it is passed on. The query just tests the type, so its reference is dropped at once.
  const bool isList = SUCCEEDED(target->QueryInterface(__uuidof(ID2D1CommandList), reinterpret_cast<void**>(&list)));
  if (list != nullptr) list->Release();
  target->Release();
  return isList ? S_OK : hr;
}
void EndDrawIntoCommandLists(ID2D1Device* device) {
  static std::once_flag once;
  // Contexts of one implementation share a vtable, so changing it through this temporary context
  // reaches those the program makes before or after. A second pass would save the replacement as
  // the original and recurse.
  std::call_once(once, [device] {
    ID2D1DeviceContext* context = nullptr;
    if (FAILED(device->CreateDeviceContext(D2D1_DEVICE_CONTEXT_OPTIONS_NONE, &context))) return;
    // The slot of EndDraw, from the member pointer (the compiler's ABI: vtable offset + 1).
    const auto member = &ID2D1RenderTarget::EndDraw;
    std::uintptr_t raw = 0;
    std::memcpy(&raw, &member, sizeof(raw));
    // For a virtual method the first word of the member pointer is its byte offset in the vtable
    // plus one. With 8-byte pointers, entry 3 is stored as 25, and (25 - 1) / 8 = 3. The outer
    // dereference fetches the vtable, which is the object's first field.
    void** slot = *reinterpret_cast<void***>(context) + (raw - 1) / sizeof(void*);
    DWORD protection = 0;
    if (::VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &protection)) {
      wineEndDraw = reinterpret_cast<EndDrawFn>(*slot);
      *slot = reinterpret_cast<void*>(&EndDrawIntoCommandList);
      ::VirtualProtect(slot, sizeof(void*), protection, &protection);
    }
    context->Release();
  });
}

// Copies the collection under the lock and calls the program without it, so the program can use
// the fake freely during the call. The copy also keeps the collection alive if the dialog is reset
// meanwhile. With no shown dialog the answer is E_UNEXPECTED.
HRESULT CallSource(const std::function<HRESULT(rt::IPrintPreviewPageCollection*)>& call) {
  Ref<rt::IPrintPreviewPageCollection> collection;
  {
    std::lock_guard lock(TheDialog().mutex);
    collection = TheDialog().collection;
  }
  if (!collection) return E_UNEXPECTED;
  return call(collection.p);
}

// Returns a counted copy, so the caller can use the task without the lock. It is empty when no
// dialog was shown since the last reset and when the program's handler created no task.
Ref<Task> CurrentTask() {
  std::lock_guard lock(TheDialog().mutex);
  return TheDialog().request ? TheDialog().request->created : Ref<Task>();
}

}  // namespace

// A new factory per call, whose first reference goes to the caller. The output is cleared first,
// so an unknown class leaves null and CLASS_E_CLASSNOTAVAILABLE.
extern "C" __declspec(dllexport) HRESULT WINAPI DllGetActivationFactory(HSTRING classId, IActivationFactory** factory) {
  const std::wstring name = Text(classId);
  *factory = nullptr;
  if (name == rt::kPrintManagerClass) *factory = new ManagerFactory;
  if (name == rt::kStandardOptionsClass) *factory = new StandardOptionsFactory;
  if (name == rt::kOptionDetailsClass) *factory = new OptionDetailsFactory;
  if (name == rt::kStorageFileClass) *factory = new StorageFactory;
  if (name == rt::kPdfDocumentClass) *factory = new PdfFactory;
  return *factory ? S_OK : CLASS_E_CLASSNOTAVAILABLE;
}

// The answer is fixed, so that COM keeps the DLL loaded: the program's imports and the Direct2D
// vtable may point to functions in it, and its static state has to last between the tests' calls.
extern "C" __declspec(dllexport) HRESULT WINAPI DllCanUnloadNow() { return S_FALSE; }

extern "C" __declspec(dllexport) HRESULT WINAPI PdfCreateRenderer(IDXGIDevice*, rt::IPdfRendererNative** renderer) {
  *renderer = new Renderer;
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT FakePrintCreatePrintControl(ID2D1Device* device, IWICImagingFactory*, IPrintDocumentPackageTarget*,
                                                                     const D2D1_PRINT_CONTROL_PROPERTIES&, ID2D1PrintControl** control) {
  // Happens before the control is handed out, so that the drawing of the job's pages, which the
  // program does afterwards, ends with success under Wine. The package target and the properties
  // are not used.
  EndDrawIntoCommandLists(device);
  *control = new PrintControl;
  return S_OK;
}

extern "C" __declspec(dllexport) void FakePrintSetWindowDpi(UINT dpi) {
  // The first call, whatever the value, redirects the program's import for the rest of the
  // process. From then on setting 0 restores the system's answer through the replacement, not by
  // undoing the patch.
  PatchProgramImports();
  windowDpi = dpi;
}

// Call it before the program opens the file; an opening already past the check is not stopped. One
// name is held at a time, a new one replacing the old, and an empty one holds nothing. The log
// line "opening held" tells the test that the program has arrived.
extern "C" __declspec(dllexport) void FakePrintHoldOpening(const wchar_t* name) {
  PatchProgramImports();
  std::lock_guard lock(TheOpening().mutex);
  TheOpening().held = name;
}

extern "C" __declspec(dllexport) void FakePrintReleaseOpening() {
  {
    std::lock_guard lock(TheOpening().mutex);
    TheOpening().held.clear();
  }
  // Notified after the lock has ended, so the woken thread can take the mutex at once instead of
  // blocking on it again. With nobody waiting this has no effect.
  TheOpening().released.notify_all();
}

// When a value takes effect depends on its reader: "duplex" when a print task is created, "page"
// at each page description and "pdf-load" at each load. Values stay until they are overwritten or
// FakePrintReset clears them.
extern "C" __declspec(dllexport) void FakePrintConfigure(const wchar_t* key, const wchar_t* value) {
  std::lock_guard lock(LogMutex());
  Config()[key] = value;
}

extern "C" __declspec(dllexport) HRESULT FakePrintShowDialog() {
  std::vector<Ref<rt::IPrintTaskRequestedHandler>> handlers;
  {
    std::lock_guard lock(TheDialog().mutex);
    // Copies the handlers with references, so one that is removed during the call stays alive, and
    // the program's code runs without the dialog's lock.
    for (auto& [token, handler] : TheDialog().handlers) handlers.push_back(handler);
  }
  if (handlers.empty()) return E_UNEXPECTED;
  auto request = Attach(new TaskRequest);
  {
    std::lock_guard lock(TheDialog().mutex);
    TheDialog().request = request;
  }
  // The earliest registered handler alone is asked, with a null sender. The request was stored
  // before this, so after a failure in a later step CurrentTask still finds the task that was
  // created.
  HRESULT hr = handlers.front()->Invoke(nullptr, request.p);
  if (FAILED(hr)) return hr;
  if (!request->created) return E_UNEXPECTED;
  // Joined after the handler has returned, so the line shows the list as the program left it: its
  // own options included, and removed ones gone.
  Log(L"displayed " + request->created->options->displayed_->Joined());
  auto args = Attach(new SourceRequestedArgs);
  hr = request->created->sourceRequested->Invoke(args.p);
  if (FAILED(hr)) return hr;
  if (!args->source) return E_UNEXPECTED;
  rt::IPrintDocumentPageSource* pages = nullptr;
  hr = args->source->QueryInterface(rt::kIidPrintDocumentPageSource, reinterpret_cast<void**>(&pages));
  if (FAILED(hr)) return hr;
  auto held = Attach(pages);
  auto target = Attach(new DocumentTarget(L"preview"));
  rt::IPrintPreviewPageCollection* collection = nullptr;
  hr = pages->GetPreviewPageCollection(target.p, &collection);
  if (FAILED(hr)) return hr;
  // The source and the collection are stored when all steps have succeeded; after a failure those
  // of the dialog before remain. The lock is the last local declared and therefore ends first, so
  // the other references held here are dropped without it.
  std::lock_guard lock(TheDialog().mutex);
  TheDialog().source = args->source;
  TheDialog().collection = Attach(collection);
  return S_OK;
}

// The program gets the task's own options, so it sees values the test has changed since the dialog
// appeared. The local task reference keeps them alive for the whole call.
extern "C" __declspec(dllexport) HRESULT FakePrintPaginate() {
  Ref<Task> task = CurrentTask();
  if (!task) return E_UNEXPECTED;
  return CallSource([&](rt::IPrintPreviewPageCollection* c) {
    return c->Paginate(0, static_cast<rt::IPrintTaskOptionsCore*>(task->options.p));
  });
}

extern "C" __declspec(dllexport) HRESULT FakePrintMakePage(UINT32 page, float width, float height) {
  return CallSource([&](rt::IPrintPreviewPageCollection* c) { return c->MakePage(page, width, height); });
}

// Uses the source kept by FakePrintShowDialog and a new target named "print", so lines from the
// job differ from those of the preview. The target is released after the call unless the program
// keeps it. The call returns when the program's MakeDocument does.
extern "C" __declspec(dllexport) HRESULT FakePrintMakeDocument() {
  Ref<Task> task = CurrentTask();
  Ref<rt::IPrintDocumentSource> source;
  {
    std::lock_guard lock(TheDialog().mutex);
    source = TheDialog().source;
  }
  if (!task || !source) return E_UNEXPECTED;
  rt::IPrintDocumentPageSource* pages = nullptr;
  HRESULT hr = source->QueryInterface(rt::kIidPrintDocumentPageSource, reinterpret_cast<void**>(&pages));
  if (FAILED(hr)) return hr;
  auto held = Attach(pages);
  auto target = Attach(new DocumentTarget(L"print"));
  return pages->MakeDocument(static_cast<rt::IPrintTaskOptionsCore*>(task->options.p), target.p);
}

// 1 completes with true, 0 with false, and -1 with E_FAIL, which sets the status to Error. The
// handler runs on the calling thread, outside the dialog's lock. Without an operation from the
// program this does nothing.
extern "C" __declspec(dllexport) void FakePrintCompleteDialog(int result) {
  Ref<AsyncOperation<boolean>> show;
  {
    std::lock_guard lock(TheDialog().mutex);
    show = TheDialog().show;
  }
  if (show) show->Complete(result > 0, result < 0 ? E_FAIL : S_OK);
}

// The handler gets the task as its sender and runs on the calling thread; its result is returned.
// The task stays current afterwards, until a reset or the next dialog.
extern "C" __declspec(dllexport) HRESULT FakePrintCompleteTask(int completion) {
  Ref<Task> task = CurrentTask();
  if (!task || !task->completed) return E_UNEXPECTED;
  auto args = Attach(new CompletedArgs(static_cast<rt::PrintTaskCompletion>(completion)));
  return task->completed->Invoke(task.p, args.p);
}

// The value is written before the handlers run, so a handler that reads the option sees the new
// one. An id without an option still fires the event, with nothing stored, which lets a test
// announce a change of something the fake does not model.
extern "C" __declspec(dllexport) HRESULT FakePrintChangeOption(const wchar_t* id, const wchar_t* value) {
  Ref<Task> task = CurrentTask();
  if (!task) return E_UNEXPECTED;
  auto found = task->options->options_.find(id);
  if (found != task->options->options_.end()) found->second->value_ = value;
  return task->options->details_->Fire(id);
}

// The count is the number of pairs, so the array holds twice as many numbers. {1, 3, 5, 5} with a
// count of 2 gives the ranges 1 to 3 and 5 to 5. Earlier ranges are replaced, and a count of 0
// leaves none.
extern "C" __declspec(dllexport) void FakePrintSetRanges(const int* pairs, int count) {
  Ranges().clear();
  for (int i = 0; i < count; ++i) Ranges().emplace_back(pairs[2 * i], pairs[2 * i + 1]);
}

extern "C" __declspec(dllexport) int FakePrintHandlers() {
  std::lock_guard lock(TheDialog().mutex);
  return static_cast<int>(TheDialog().handlers.size());
}

// Returns the orientation and writes the duplex value through the pointer. Without a task the
// result is -1 and the output is left as it was.
extern "C" __declspec(dllexport) int FakePrintOrientation(int* duplex) {
  Ref<Task> task = CurrentTask();
  if (!task) return -1;
  *duplex = task->options->duplex_;
  return task->options->orientation_;
}

// The result is the full length without the terminator, even when the buffer is too small. A null
// buffer therefore measures, and one of length + 1 holds everything. For "ab", "cd" the log is 6
// characters with its line ends; a buffer of 4 gets "ab" with its line end and the terminator.
extern "C" __declspec(dllexport) int FakePrintLog(wchar_t* buffer, int size) {
  std::lock_guard lock(LogMutex());
  std::wstring joined;
  for (const std::wstring& line : TheLog()) joined += line + L"\n";
  if (buffer != nullptr && size > 0) {
    const int n = std::min(size - 1, static_cast<int>(joined.size()));
    std::copy_n(joined.data(), n, buffer);
    buffer[n] = 0;
  }
  return static_cast<int>(joined.size());
}

extern "C" __declspec(dllexport) int FakePrintLiveObjects() { return static_cast<int>(liveObjects.load()); }

// Counts by trying: a weak reference whose object is gone resolves successfully to null, and its
// entry is dropped. A live source gives a strong reference, released at once. A failed resolve
// keeps the entry and counts as alive, so an error cannot hide a leak.
extern "C" __declspec(dllexport) int FakePrintLiveSources() {
  std::lock_guard lock(TheWatched().mutex);
  auto& sources = TheWatched().sources;
  sources.erase(std::remove_if(sources.begin(), sources.end(),
                               [](const Ref<rt::IWeakReference>& weak) {
                                 IInspectable* source = nullptr;
                                 if (FAILED(weak->Resolve(__uuidof(IInspectable), &source))) return false;
                                 if (source == nullptr) return true;
                                 source->Release();
                                 return false;
                               }),
                sources.end());
  return static_cast<int>(sources.size());
}

extern "C" __declspec(dllexport) void FakePrintClearLog() {
  std::lock_guard lock(LogMutex());
  TheLog().clear();
}

extern "C" __declspec(dllexport) void FakePrintReset() {
  Dialog& dialog = TheDialog();
  // These take over the dialog's references, so that the last release happens after both locks
  // have ended. Freeing them can run the program's destructors, which may call back into the fake
  // and would block on a mutex this thread still held.
  Ref<TaskRequest> request;
  Ref<rt::IPrintDocumentSource> source;
  Ref<rt::IPrintPreviewPageCollection> collection;
  Ref<AsyncOperation<boolean>> show;
  {
    std::lock_guard lock(dialog.mutex);
    request = dialog.request;
    source = dialog.source;
    collection = dialog.collection;
    show = dialog.show;
    dialog.request = {};
    dialog.source = {};
    dialog.collection = {};
    dialog.show = {};
  }
  // Comes before LogMutex is taken: this call locks the opening's mutex, and HeldCreateFileW takes
  // the two in that order. It also frees a thread of the program that still waits.
  FakePrintReleaseOpening();
  windowDpi = 0;
  // The configuration and the page ranges go together with the log, so the next test starts from
  // the defaults. Registered handlers, the watched sources and the patched imports stay: the
  // program owns the first, and the others belong to the process.
  std::lock_guard lock(LogMutex());
  TheLog().clear();
  Config().clear();
  Ranges().clear();
}
