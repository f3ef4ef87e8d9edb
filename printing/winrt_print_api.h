// The part of the Windows Runtime print system that the system print session calls, declared from
// the published reference: Windows.Graphics.Printing with its option details, the print manager's
// window interop, the print preview's document source and package target, Windows.Data.Pdf with
// its native renderer, the storage file, weak and agile references and the boxed values. Every
// vtable slot up to the last one used is declared (slots never called are placeholders keeping the
// layout); the IIDs of parameterised interfaces are those their type signatures give. The tests
// check every IID and the slot of every used method against the published definitions. The
// toolchain supplies the rest (IInspectable, HSTRING, IAsyncInfo, IPrintDocumentPackageTarget,
// Direct2D).
//
// With ROVUQX_WINDOWS_SDK defined (the build setting ROVUQX_WINDOWS_SDK_INCLUDE) the names below
// are those of an installed Windows SDK's headers instead; both name the called methods and the
// structures' fields alike. The boxed values stay the program's own: it implements them.
//
// Included only by the system print session and the tests' fake print system.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <inspectable.h>
#include <asyncinfo.h>
#include <documenttarget.h>
#include <dxgi.h>
#include <d2d1_1.h>
#include <eventtoken.h>
#include <winstring.h>

#include <cstdint>

#ifndef E_BOUNDS
// Defined only when the included headers have not done so, so the value never clashes with theirs.
// The cast gives it type HRESULT, and its high bit makes FAILED() true.
#define E_BOUNDS _HRESULT_TYPEDEF_(0x8000000BL)
#endif

// Declares a pure virtual that holds one vtable position. n is the slot index counted from
// IUnknown's first method, and it also makes the name unique: two equal names in one interface
// would not compile, and a name repeated from a base interface would override that slot instead of
// adding one. The empty parameter list does not match the real method, so a placeholder must not
// be called. A class implementing the interface still has to define it.
#define ROVUQX_RT_SLOT(n) virtual HRESULT STDMETHODCALLTYPE Unused##n() = 0

namespace rovuqx::printing::rt {

// {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}, spelled as the reference spells it.
constexpr GUID Iid(std::uint32_t a, std::uint16_t b, std::uint16_t c, std::uint64_t d) {
  // d joins the last two groups, 4 and 12 hex digits, into 64 bits. The shifts take its bytes from
  // the highest down, because the GUID's last field is a byte array in written order; copying the
  // integer's memory on a little-endian machine would reverse it. For 0xc000000000000046 the first
  // byte is 0xc0 (shift 56) and the last 0x46. The casts keep the braces free of narrowing
  // conversions.
  return GUID{a, b, c,
              {static_cast<unsigned char>(d >> 56), static_cast<unsigned char>(d >> 48),
               static_cast<unsigned char>(d >> 40), static_cast<unsigned char>(d >> 32),
               static_cast<unsigned char>(d >> 24), static_cast<unsigned char>(d >> 16),
               static_cast<unsigned char>(d >> 8), static_cast<unsigned char>(d)}};
}

// Runtime classes.
inline constexpr wchar_t kPrintManagerClass[] = L"Windows.Graphics.Printing.PrintManager";
// The runtime finds a class by this exact string, namespace included. The static interfaces
// further down are reached through the class's activation factory, not through an instance.
inline constexpr wchar_t kStandardOptionsClass[] = L"Windows.Graphics.Printing.StandardPrintTaskOptions";
inline constexpr wchar_t kOptionDetailsClass[] = L"Windows.Graphics.Printing.OptionDetails.PrintTaskOptionDetails";
inline constexpr wchar_t kStorageFileClass[] = L"Windows.Storage.StorageFile";
inline constexpr wchar_t kPdfDocumentClass[] = L"Windows.Data.Pdf.PdfDocument";

// Enumerations and values that the program and the print system share.
enum PropertyType : std::int32_t { kPropertyEmpty = 0, kPropertyInt32 = 4, kPropertyString = 12 };
// This is the largest UINT32, so it has to be compared for before any arithmetic or range check on
// a job page: adding one wraps it to 0, and a test against the page count would take it for a page
// far past the end.
inline constexpr std::uint32_t kJobPageApplicationDefined = 0xFFFFFFFFu;

// Interface ids.
inline constexpr GUID kIidWeakReference = Iid(0x00000037, 0x0000, 0x0000, 0xc000000000000046);
inline constexpr GUID kIidWeakReferenceSource = Iid(0x00000038, 0x0000, 0x0000, 0xc000000000000046);
inline constexpr GUID kIidClosable = Iid(0x30d5a829, 0x7fa4, 0x4026, 0x83bbd75bae4ea99e);
inline constexpr GUID kIidPropertyValue = Iid(0x4bd682dd, 0x7554, 0x40e9, 0x9a9b82654ede7e62);
// IReference<T> is one template here, but each T has its own interface id, so a string, an
// orientation and a duplex box answer to three different ids. QueryInterface on a box must compare
// with the id of the T it really holds.
inline constexpr GUID kIidReferenceString = Iid(0xfd416dfb, 0x2a07, 0x52eb, 0xaae3dfce14116c05);
inline constexpr GUID kIidReferenceOrientation = Iid(0xbba7602a, 0xd9b1, 0x5356, 0x9338fc565ffd732f);
inline constexpr GUID kIidReferenceDuplex = Iid(0x56b6465a, 0x4fb3, 0x53e1, 0x92649434ea24b8a4);
inline constexpr GUID kIidVectorString = Iid(0x98b9acc1, 0x4b56, 0x532e, 0xac7303d5291cca90);
inline constexpr GUID kIidAsyncBool = Iid(0xcdb5efb3, 0x5788, 0x509d, 0x9be171ccb8a3362a);
// An operation and its completion handler are separate parameterised interfaces with separate ids.
// The handler object has to answer to this one, not to the operation's.
inline constexpr GUID kIidAsyncBoolHandler = Iid(0xc1d3d1a2, 0xae17, 0x5a5f, 0xb5a2bdcc8844889a);
inline constexpr GUID kIidPrintDocumentSource = Iid(0xdedc0c30, 0xf1eb, 0x47df, 0xaae6ed5427511f01);
inline constexpr GUID kIidPrintTaskOptionsCore = Iid(0x1bdbb474, 0x4ed1, 0x41eb, 0xbe3c72d18ed67337);
inline constexpr GUID kIidPrintTaskOptionsCoreProperties = Iid(0xc1b71832, 0x9e93, 0x4e55, 0x814b3326a59efce1);
inline constexpr GUID kIidPrintTaskOptionsCoreUIConfiguration = Iid(0x62e69e23, 0x9a1e, 0x4336, 0xb74f3cc7f4cff709);
inline constexpr GUID kIidPrintPageRangeOptions = Iid(0xce6db728, 0x1357, 0x46b2, 0xa92379f995f448fc);
inline constexpr GUID kIidPrintPageRange = Iid(0xf8a06c54, 0x6e7c, 0x51c5, 0x57fd0660c2d71513);
inline constexpr GUID kIidVectorPageRange = Iid(0x1d314a18, 0x2a16, 0x542f, 0xa9861b7841b878aa);
inline constexpr GUID kIidPrintTaskOptions2 = Iid(0xeb9b1606, 0x9a36, 0x4b59, 0x8617b217849262e1);
inline constexpr GUID kIidStandardPrintTaskOptionsStatic = Iid(0xb4483d26, 0x0dd0, 0x4cd4, 0xbaff930fc7d6a574);
inline constexpr GUID kIidStandardPrintTaskOptionsStatic3 = Iid(0xbbf68e86, 0x3858, 0x41b3, 0xa79955dd9888d475);
inline constexpr GUID kIidPrintTaskCompletedEventArgs = Iid(0x5bcd34af, 0x24e9, 0x4c10, 0x8d0714c346ba3fce);
inline constexpr GUID kIidPrintTaskCompletedHandler = Iid(0xb0b02549, 0xb9ad, 0x5226, 0x898a7b563b46640c);
inline constexpr GUID kIidPrintTask = Iid(0x61d80247, 0x6cf6, 0x4fad, 0x84e2a5e82e2d4ceb);
inline constexpr GUID kIidPrintTaskSourceRequestedArgs = Iid(0xf9f067be, 0xf456, 0x41f0, 0x9c985ce73e851410);
inline constexpr GUID kIidPrintTaskSourceRequestedHandler = Iid(0x6c109fa8, 0x5cb6, 0x4b3a, 0x8663f39cb02dc9b4);
inline constexpr GUID kIidPrintTaskRequest = Iid(0x6ff61e2e, 0x2722, 0x4240, 0xa67cf364849a17f3);
inline constexpr GUID kIidPrintTaskRequestedEventArgs = Iid(0xd0aff924, 0xa31b, 0x454c, 0xa7b65d0cc522fc16);
inline constexpr GUID kIidPrintTaskRequestedHandler = Iid(0x8a8cb877, 0x70c5, 0x54ce, 0x8b42d790e2914859);
inline constexpr GUID kIidPrintManager = Iid(0xff2a9694, 0x8c99, 0x44fd, 0xae4a19d9aa9a0f0a);
inline constexpr GUID kIidPrintManagerInterop = Iid(0xc5435a42, 0x8d43, 0x4e7b, 0xa68aef311e392087);
inline constexpr GUID kIidPrintOptionDetails = Iid(0x390686cf, 0xd682, 0x495f, 0xadfed7333f5c1808);
inline constexpr GUID kIidPrintCustomItemListOptionDetails = Iid(0xa5fafd88, 0x58f2, 0x4ebd, 0xb90f51e4f2944c5d);
inline constexpr GUID kIidOptionMapView = Iid(0x79e5168f, 0x702a, 0x5030, 0xbd44ef23d8887aed);
inline constexpr GUID kIidPrintTaskOptionChangedEventArgs = Iid(0x65197d05, 0xa5ee, 0x4307, 0x94079acad147679c);
inline constexpr GUID kIidOptionChangedHandler = Iid(0x1b1f456b, 0x8821, 0x592e, 0xb4a79b4c3712518e);
inline constexpr GUID kIidPrintTaskOptionDetails = Iid(0xf5720af1, 0xa89e, 0x42a6, 0x81aff8e010b38a68);
inline constexpr GUID kIidPrintTaskOptionDetailsStatic = Iid(0x135da193, 0x0961, 0x4b6e, 0x8766f13b7fbccd58);
inline constexpr GUID kIidPrintDocumentPageSource = Iid(0xa96bb1db, 0x172e, 0x4667, 0x82b5ad97a252318f);
inline constexpr GUID kIidPrintPreviewPageCollection = Iid(0x0b31cc62, 0xd7ec, 0x4747, 0x9d6ef2537d870f2b);
// Also the package target type ID_PREVIEWPACKAGETARGET_DXGI.
inline constexpr GUID kIidPrintPreviewDxgiPackageTarget = Iid(0x1a6dd0ad, 0x1e2a, 0x4e99, 0xa5ba91f17818290e);
inline constexpr GUID kIidStorageFile = Iid(0xfa3f6186, 0x4214, 0x428c, 0xa64c14c9ac7315ea);
inline constexpr GUID kIidAsyncStorageFile = Iid(0x5e52f8ce, 0xaced, 0x5a42, 0x95b4f674dd84885e);
inline constexpr GUID kIidAsyncStorageFileHandler = Iid(0xe521c894, 0x2c26, 0x5946, 0x9e612b5e188d01ed);
inline constexpr GUID kIidStorageFileStatics = Iid(0x5984c710, 0xdaf2, 0x43c8, 0x8bb4a4d3eacfd03f);
inline constexpr GUID kIidPdfPage = Iid(0x9db4b0c8, 0x5320, 0x4cfc, 0xad76493fdad0e594);
inline constexpr GUID kIidPdfDocument = Iid(0xac7ebedd, 0x80fa, 0x4089, 0x846e81b77ff5a86c);
inline constexpr GUID kIidAsyncPdfDocument = Iid(0xd6b166ec, 0x099a, 0x5ee2, 0xad2ef4c88614aabb);
inline constexpr GUID kIidAsyncPdfDocumentHandler = Iid(0x8d4950b3, 0x629d, 0x5d7d, 0x84cc04c0dcf7942b);
inline constexpr GUID kIidPdfDocumentStatics = Iid(0x433a0b5f, 0xc007, 0x4788, 0x90f208143d922599);
inline constexpr GUID kIidPdfRendererNative = Iid(0x7d9dcd91, 0xd277, 0x4947, 0x852707a0daeda94a);

// ---- The boxed values ----

struct IPropertyValue : IInspectable {
  // Slot 6: IUnknown takes slots 0 to 2 and IInspectable 3 to 5, so the first method of an
  // interface derived from IInspectable is number 6, and the placeholder numbers go on from there.
  // The type read here selects the getter that fits: 4 goes with GetInt32, 12 with GetString.
  virtual HRESULT STDMETHODCALLTYPE get_Type(PropertyType* type) = 0;
  ROVUQX_RT_SLOT(7);   // get_IsNumericScalar
  ROVUQX_RT_SLOT(8);   // GetUInt8
  ROVUQX_RT_SLOT(9);   // GetInt16
  ROVUQX_RT_SLOT(10);  // GetUInt16
  // Slot 11, between the placeholders 10 and 12. Dropping or adding one placeholder above would
  // silently turn this call into a call of a neighbouring method.
  virtual HRESULT STDMETHODCALLTYPE GetInt32(INT32* value) = 0;
  ROVUQX_RT_SLOT(12);  // GetUInt32
  ROVUQX_RT_SLOT(13);  // GetInt64
  ROVUQX_RT_SLOT(14);  // GetUInt64
  ROVUQX_RT_SLOT(15);  // GetSingle
  ROVUQX_RT_SLOT(16);  // GetDouble
  ROVUQX_RT_SLOT(17);  // GetChar16
  ROVUQX_RT_SLOT(18);  // GetBoolean
  // As with other HSTRING results in the Windows Runtime, the caller owns the string it gets and
  // releases it with WindowsDeleteString.
  virtual HRESULT STDMETHODCALLTYPE GetString(HSTRING* value) = 0;
};
// IReference<T>: its one method after IInspectable.
template <typename T>
struct IReference : IInspectable {
  // Slot 6 for any T, so the layout is the same for strings and enumerations; only the type of the
  // result differs. The template stands outside the conditional part and therefore serves both
  // sets of declarations.
  virtual HRESULT STDMETHODCALLTYPE get_Value(T* value) = 0;
};

#if defined(ROVUQX_WINDOWS_SDK)
}  // namespace rovuqx::printing::rt

#include <weakreference.h>
#include <windows.foundation.h>
#include <windows.foundation.collections.h>
#include <windows.graphics.printing.h>
#include <windows.graphics.printing.optiondetails.h>
#include <windows.storage.h>
#include <windows.data.pdf.h>
#include <windows.data.pdf.interop.h>
#include <printmanagerinterop.h>
#include <documentsource.h>
#include <printpreview.h>

namespace rovuqx::printing::rt {

namespace wf = ABI::Windows::Foundation;
namespace wfc = ABI::Windows::Foundation::Collections;
namespace wgp = ABI::Windows::Graphics::Printing;
namespace wgpo = ABI::Windows::Graphics::Printing::OptionDetails;

using AsyncStatus = wf::AsyncStatus;
using PrintTaskCompletion = wgp::PrintTaskCompletion;
// The SDK's enumerators are renamed to the constants that the other branch declares, so code using
// them compiles unchanged with either set.
inline constexpr PrintTaskCompletion kCompletionAbandoned = wgp::PrintTaskCompletion_Abandoned;
inline constexpr PrintTaskCompletion kCompletionCanceled = wgp::PrintTaskCompletion_Canceled;
inline constexpr PrintTaskCompletion kCompletionFailed = wgp::PrintTaskCompletion_Failed;
inline constexpr PrintTaskCompletion kCompletionSubmitted = wgp::PrintTaskCompletion_Submitted;
using PageCountType = ::PageCountType;
inline constexpr PageCountType kFinalPageCount = ::FinalPageCount;
inline constexpr PageCountType kIntermediatePageCount = ::IntermediatePageCount;
using Size = wf::Size;
using Rect = wf::Rect;
using PrintPageDescription = wgp::PrintPageDescription;
using PdfRenderParams = ::PDF_RENDER_PARAMS;
using PrintOrientation = wgp::PrintOrientation;
using PrintDuplex = wgp::PrintDuplex;

using IWeakReference = ::IWeakReference;
using IWeakReferenceSource = ::IWeakReferenceSource;
using IClosable = wf::IClosable;
using IVectorString = wfc::IVector<HSTRING>;

using IStorageFile = ABI::Windows::Storage::IStorageFile;
using IStorageFileStatics = ABI::Windows::Storage::IStorageFileStatics;
using IPdfPage = ABI::Windows::Data::Pdf::IPdfPage;
using IPdfDocument = ABI::Windows::Data::Pdf::IPdfDocument;
using IPdfDocumentStatics = ABI::Windows::Data::Pdf::IPdfDocumentStatics;
using IPdfRendererNative = ::IPdfRendererNative;
using PdfCreateRendererFn = ::PFN_PDF_CREATE_RENDERER;

// The program names an operation by the interface its result comes as; the SDK by the runtime
// class (or bool).
template <typename Logical>
struct AsyncOf {
  using Operation = wf::IAsyncOperation<Logical>;
  using Handler = wf::IAsyncOperationCompletedHandler<Logical>;
};
// Left without a definition, so that an operation on a type with no specialisation below fails to
// compile instead of naming a wrong interface. A new kind of asynchronous result needs its own
// specialisation here.
template <typename T>
struct AsyncTypes;
// boolean is the one-byte type that GetResults writes, while the SDK's operation is named by the
// logical type bool. They are distinct C++ types, hence the mapping.
template <>
struct AsyncTypes<boolean> : AsyncOf<bool> {};
// Thus IAsyncOperation<IStorageFile*> becomes the SDK's operation on StorageFile*, whose
// GetResults still delivers an IStorageFile*. An operation on IStorageFile* itself would be an
// unrelated type with another id.
template <>
struct AsyncTypes<IStorageFile*> : AsyncOf<ABI::Windows::Storage::StorageFile*> {};
template <>
struct AsyncTypes<IPdfDocument*> : AsyncOf<ABI::Windows::Data::Pdf::PdfDocument*> {};
// T cannot be deduced through this alias, since it names a member of AsyncTypes<T>. A function
// template taking an IAsyncOperation<T>* has to be given T explicitly to compile in this branch,
// though deduction would work with the structures of the other one.
template <typename T>
using IAsyncOperation = typename AsyncTypes<T>::Operation;
template <typename T>
using IAsyncOperationCompletedHandler = typename AsyncTypes<T>::Handler;

using IPrintDocumentSource = wgp::IPrintDocumentSource;
using IPrintTaskOptionsCore = wgp::IPrintTaskOptionsCore;
using IPrintTaskOptionsCoreProperties = wgp::IPrintTaskOptionsCoreProperties;
using IPrintTaskOptionsCoreUIConfiguration = wgp::IPrintTaskOptionsCoreUIConfiguration;
using IPrintPageRangeOptions = wgp::IPrintPageRangeOptions;
using IPrintPageRange = wgp::IPrintPageRange;
using IVectorPageRange = wfc::IVector<wgp::PrintPageRange*>;
using IPrintTaskOptions2 = wgp::IPrintTaskOptions2;
using IStandardPrintTaskOptionsStatic = wgp::IStandardPrintTaskOptionsStatic;
using IStandardPrintTaskOptionsStatic3 = wgp::IStandardPrintTaskOptionsStatic3;
using IPrintTaskCompletedEventArgs = wgp::IPrintTaskCompletedEventArgs;
using IPrintTask = wgp::IPrintTask;
using IPrintTaskCompletedHandler = wf::ITypedEventHandler<wgp::PrintTask*, wgp::PrintTaskCompletedEventArgs*>;
using IPrintTaskSourceRequestedArgs = wgp::IPrintTaskSourceRequestedArgs;
using IPrintTaskSourceRequestedHandler = wgp::IPrintTaskSourceRequestedHandler;
using IPrintTaskRequest = wgp::IPrintTaskRequest;
using IPrintTaskRequestedEventArgs = wgp::IPrintTaskRequestedEventArgs;
using IPrintManager = wgp::IPrintManager;
using IPrintTaskRequestedHandler = wf::ITypedEventHandler<wgp::PrintManager*, wgp::PrintTaskRequestedEventArgs*>;
using IPrintManagerInterop = ::IPrintManagerInterop;

using IPrintOptionDetails = wgpo::IPrintOptionDetails;
using IPrintCustomItemListOptionDetails = wgpo::IPrintCustomItemListOptionDetails;
using IOptionMapView = wfc::IMapView<HSTRING, wgpo::IPrintOptionDetails*>;
using IPrintTaskOptionChangedEventArgs = wgpo::IPrintTaskOptionChangedEventArgs;
using IPrintTaskOptionDetails = wgpo::IPrintTaskOptionDetails;
using IOptionChangedHandler = wf::ITypedEventHandler<wgpo::PrintTaskOptionDetails*, wgpo::PrintTaskOptionChangedEventArgs*>;
using IPrintTaskOptionDetailsStatic = wgpo::IPrintTaskOptionDetailsStatic;

using IPrintDocumentPageSource = ::IPrintDocumentPageSource;
using IPrintPreviewPageCollection = ::IPrintPreviewPageCollection;
using IPrintPreviewDxgiPackageTarget = ::IPrintPreviewDxgiPackageTarget;
#else

using AsyncStatus = ::AsyncStatus;
// Enumerations.
enum PrintTaskCompletion : std::int32_t { kCompletionAbandoned = 0, kCompletionCanceled = 1, kCompletionFailed = 2, kCompletionSubmitted = 3 };
// The fixed 32-bit base keeps the enumeration the size the interface expects when it is passed or
// written through a pointer.
enum PageCountType : std::int32_t { kFinalPageCount = 0, kIntermediatePageCount = 1 };

// The published structures, with their published field names.
struct Size {
  float Width;
  float Height;
};
// Holds an origin and an extent, not two corners. The right edge is X + Width: X 10 and Width 200
// end at 210. D2D1_RECT_F, used by PdfRenderParams, stores the edges themselves, so copying field
// by field between the two gives a wrong rectangle.
struct Rect {
  float X;
  float Y;
  float Width;
  float Height;
};
// Filled in by the print system through a pointer, so the order and types of the fields are its
// binary layout: 8 bytes of size, 16 of rectangle and two 4-byte resolutions, 32 in all. The right
// margin is PageSize.Width - (ImageableRect.X + ImageableRect.Width): 816 - (24 + 768) = 24.
struct PrintPageDescription {
  Size PageSize;
  Rect ImageableRect;
  std::uint32_t DpiX;
  std::uint32_t DpiY;
};
// Read by the renderer through a pointer, so the layout has to stay as it is. SourceRect is given
// by its edges and the destination by unsigned whole numbers, so a computed float size must be
// rounded and not negative before it is stored.
struct PdfRenderParams {  // PDF_RENDER_PARAMS
  D2D1_RECT_F SourceRect;
  UINT32 DestinationWidth;
  UINT32 DestinationHeight;
  D2D1_COLOR_F BackgroundColor;
  // BOOLEAN is one byte, unlike the four-byte BOOL; changing the type would change the structure's
  // layout.
  BOOLEAN IgnoreHighContrast;
};
// Orientation and duplex values pass through as the print system's numbers.
enum PrintOrientation : std::int32_t {};
// With a fixed base and no enumerators the type can hold every 32-bit value, including ones this
// program does not know. Being a type of its own, it also keeps a duplex value from being passed
// where an orientation is expected.
enum PrintDuplex : std::int32_t {};

// ---- Windows.Foundation and COM ----

struct IWeakReference : IUnknown {
  // When the object is already gone the call succeeds and yields null, so the pointer has to be
  // checked as well as the HRESULT. The pointer comes typed as IInspectable, but it is the
  // interface that riid asked for.
  virtual HRESULT STDMETHODCALLTYPE Resolve(REFIID riid, IInspectable** object) = 0;
};
// Implemented by the object that can be referred to weakly and found on it with QueryInterface. It
// derives from IUnknown, so its method is slot 3, not 6.
struct IWeakReferenceSource : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetWeakReference(IWeakReference** weak) = 0;
};

// Lets an object give up its resources at a chosen moment instead of at its last Release. It is a
// separate interface, asked for with kIidClosable.
struct IClosable : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};

// IVector<HSTRING>
struct IVectorString : IInspectable {
  // Indexes run from 0 to the size less one; beyond that the call fails with E_BOUNDS. The caller
  // releases the string it receives.
  virtual HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, HSTRING* item) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) = 0;
  ROVUQX_RT_SLOT(8);  // GetView
  // Success of the call does not mean that the value is present: found has to be read before
  // index, as 0 is also the position of a real first item.
  virtual HRESULT STDMETHODCALLTYPE IndexOf(HSTRING value, UINT32* index, boolean* found) = 0;
  ROVUQX_RT_SLOT(10);  // SetAt
  ROVUQX_RT_SLOT(11);  // InsertAt
  // The items after the removed one move down by one. After removing index 1 the old item 2 is at
  // index 1, so a loop that removes several has to run from the end or stay at the same index. A
  // size read earlier is out of date as well.
  virtual HRESULT STDMETHODCALLTYPE RemoveAt(UINT32 index) = 0;
  virtual HRESULT STDMETHODCALLTYPE Append(HSTRING item) = 0;
};

// IAsyncOperation<T> and AsyncOperationCompletedHandler<T>, T an interface pointer or boolean.
template <typename T>
struct IAsyncOperation;
// The handler names the operation and the operation names the handler, so the operation is
// declared first and defined after it.
template <typename T>
struct IAsyncOperationCompletedHandler : IUnknown {
  // Slot 3, because delegates derive from IUnknown and not from IInspectable. The status tells
  // completion from cancellation and error, so it has to be looked at before GetResults is called
  // for a value.
  virtual HRESULT STDMETHODCALLTYPE Invoke(IAsyncOperation<T>* operation, AsyncStatus status) = 0;
};
template <typename T>
struct IAsyncOperation : IInspectable {
  // The handler can run on another thread, and for an operation that has already finished it can
  // run before this call returns. Whatever the handler uses must therefore be ready before it is
  // set.
  virtual HRESULT STDMETHODCALLTYPE put_Completed(IAsyncOperationCompletedHandler<T>* handler) = 0;
  ROVUQX_RT_SLOT(7);  // get_Completed
  // Slot 8, valid once the operation has completed. For an interface type the caller receives a
  // reference it must release; for boolean it is a plain value.
  virtual HRESULT STDMETHODCALLTYPE GetResults(T* results) = 0;
};

// ---- Windows.Graphics.Printing ----

struct IPrintDocumentSource : IInspectable {};

// The interface in which a task hands out its options. Orientation and duplex, the displayed
// options and the page ranges are separate interfaces with their own ids, so they are reached by
// QueryInterface and not by a cast.
struct IPrintTaskOptionsCore : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE GetPageDescription(UINT32 jobPage, PrintPageDescription* description) = 0;
};

struct IPrintTaskOptionsCoreProperties : IInspectable {
  ROVUQX_RT_SLOT(6);  // put_MediaSize
  ROVUQX_RT_SLOT(7);  // get_MediaSize
  ROVUQX_RT_SLOT(8);  // put_MediaType
  ROVUQX_RT_SLOT(9);  // get_MediaType
  // Slot 10. In this interface each setter comes directly before its getter; swapping a pair would
  // make a read call the setter with a pointer as its value.
  virtual HRESULT STDMETHODCALLTYPE put_Orientation(PrintOrientation value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Orientation(PrintOrientation* value) = 0;
  ROVUQX_RT_SLOT(12);  // put_PrintQuality
  ROVUQX_RT_SLOT(13);  // get_PrintQuality
  ROVUQX_RT_SLOT(14);  // put_ColorMode
  ROVUQX_RT_SLOT(15);  // get_ColorMode
  virtual HRESULT STDMETHODCALLTYPE put_Duplex(PrintDuplex value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Duplex(PrintDuplex* value) = 0;
};

struct IPrintTaskOptionsCoreUIConfiguration : IInspectable {
  // The list holds option ids as strings, such as those from the static interfaces below, and it
  // is edited in place: RemoveAt and Append change which options the print window shows and in
  // what order.
  virtual HRESULT STDMETHODCALLTYPE get_DisplayedOptions(IVectorString** options) = 0;
};

struct IPrintPageRangeOptions : IInspectable {
  // The three setters are slots 6, 8 and 10, each separated from the next by a getter that is
  // never called but must be counted.
  virtual HRESULT STDMETHODCALLTYPE put_AllowAllPages(boolean value) = 0;
  ROVUQX_RT_SLOT(7);  // get_AllowAllPages
  virtual HRESULT STDMETHODCALLTYPE put_AllowCurrentPage(boolean value) = 0;
  ROVUQX_RT_SLOT(9);  // get_AllowCurrentPage
  virtual HRESULT STDMETHODCALLTYPE put_AllowCustomSetOfPages(boolean value) = 0;
};

// Both ends belong to the range: 3 to 5 is 5 - 3 + 1 = 3 pages. The numbers are signed, while the
// preview and PDF calls take UINT32, so they need a range check before conversion; a negative one
// would become a huge page number.
struct IPrintPageRange : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_FirstPageNumber(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_LastPageNumber(INT32* value) = 0;
};
// IVector<PrintPageRange>
struct IVectorPageRange : IInspectable {
  // Each item comes as a new reference for the caller to release. Only the first two slots of the
  // vector are declared, enough to read the ranges in order.
  virtual HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, IPrintPageRange** item) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) = 0;
};

// Keeps what the user may choose, in the range options, apart from what was chosen, in the custom
// ranges.
struct IPrintTaskOptions2 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_PageRangeOptions(IPrintPageRangeOptions** options) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CustomPageRanges(IVectorPageRange** ranges) = 0;
};

// The ids it returns are the strings that name the standard options in the displayed list and
// serve as keys of the option map. The caller owns each of them.
struct IStandardPrintTaskOptionsStatic : IInspectable {
  ROVUQX_RT_SLOT(6);  // get_MediaSize
  ROVUQX_RT_SLOT(7);  // get_MediaType
  virtual HRESULT STDMETHODCALLTYPE get_Orientation(HSTRING* id) = 0;
  ROVUQX_RT_SLOT(9);   // get_PrintQuality
  ROVUQX_RT_SLOT(10);  // get_ColorMode
  virtual HRESULT STDMETHODCALLTYPE get_Duplex(HSTRING* id) = 0;
};
// A later addition to the same class, with an id of its own. A system without it refuses the
// QueryInterface, so asking for this interface can fail where the one above succeeds.
struct IStandardPrintTaskOptionsStatic3 : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_CustomPageRanges(HSTRING* id) = 0;
};

struct IPrintTaskCompletedEventArgs : IInspectable {
  // Zero is kCompletionAbandoned and not success, so a variable set to zero beforehand does not
  // read as submitted if this call fails.
  virtual HRESULT STDMETHODCALLTYPE get_Completion(PrintTaskCompletion* completion) = 0;
};

// The completion handler takes the task and the task takes the handler; a pointer to the
// incomplete type is enough to break the circle.
struct IPrintTask;
// TypedEventHandler<PrintTask, PrintTaskCompletedEventArgs>
struct IPrintTaskCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(IPrintTask* sender, IPrintTaskCompletedEventArgs* args) = 0;
};

struct IPrintTask : IInspectable {
  ROVUQX_RT_SLOT(6);  // get_Properties
  ROVUQX_RT_SLOT(7);  // get_Source
  virtual HRESULT STDMETHODCALLTYPE get_Options(IPrintTaskOptionsCore** options) = 0;
  ROVUQX_RT_SLOT(9);   // add_Previewing
  ROVUQX_RT_SLOT(10);  // remove_Previewing
  ROVUQX_RT_SLOT(11);  // add_Submitting
  ROVUQX_RT_SLOT(12);  // remove_Submitting
  ROVUQX_RT_SLOT(13);  // add_Progressing
  ROVUQX_RT_SLOT(14);  // remove_Progressing
  // The task keeps a reference to the handler until it is removed, so a handler that itself holds
  // the task forms a cycle. The token is the only way to remove it and has to be kept.
  virtual HRESULT STDMETHODCALLTYPE add_Completed(IPrintTaskCompletedHandler* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_Completed(EventRegistrationToken token) = 0;
};

struct IPrintTaskSourceRequestedArgs : IInspectable {
  ROVUQX_RT_SLOT(6);  // get_Deadline
  // Answers the handler's request for a document. The deadline in slot 6 is only a placeholder, so
  // with these declarations the source has to be set before the handler returns.
  virtual HRESULT STDMETHODCALLTYPE SetSource(IPrintDocumentSource* source) = 0;
};
struct IPrintTaskSourceRequestedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(IPrintTaskSourceRequestedArgs* args) = 0;
};

struct IPrintTaskRequest : IInspectable {
  ROVUQX_RT_SLOT(6);  // get_Deadline
  // Called from the PrintTaskRequested handler on the request its arguments carry. It returns the
  // task at once, while the source handler is kept and invoked later, when the print system wants
  // the document; that handler must not rely on locals of the caller.
  virtual HRESULT STDMETHODCALLTYPE CreatePrintTask(HSTRING title, IPrintTaskSourceRequestedHandler* handler, IPrintTask** task) = 0;
};
struct IPrintTaskRequestedEventArgs : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Request(IPrintTaskRequest** request) = 0;
};

struct IPrintManager;
// TypedEventHandler<PrintManager, PrintTaskRequestedEventArgs>
struct IPrintTaskRequestedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(IPrintManager* sender, IPrintTaskRequestedEventArgs* args) = 0;
};
struct IPrintManager : IInspectable {
  // The order is GetForWindow, then this, then ShowPrintUIForWindowAsync: showing the print window
  // raises the event, and without a registered handler no task would be created. Keep the token
  // for the matching removal.
  virtual HRESULT STDMETHODCALLTYPE add_PrintTaskRequested(IPrintTaskRequestedHandler* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_PrintTaskRequested(EventRegistrationToken token) = 0;
};
struct IPrintManagerInterop : IInspectable {
  // Fetches the manager belonging to one window. riid and the result's type have to agree, as
  // void** checks nothing: kIidPrintManager goes with an IPrintManager pointer.
  virtual HRESULT STDMETHODCALLTYPE GetForWindow(HWND window, REFIID riid, void** printManager) = 0;
  // Here riid is that of the operation, kIidAsyncBool, since the result comes as an
  // IAsyncOperation<boolean>.
  virtual HRESULT STDMETHODCALLTYPE ShowPrintUIForWindowAsync(HWND window, REFIID riid, void** operation) = 0;
};

// ---- Windows.Graphics.Printing.OptionDetails ----

struct IPrintOptionDetails : IInspectable {
  ROVUQX_RT_SLOT(6);   // get_OptionId
  ROVUQX_RT_SLOT(7);   // get_OptionType
  ROVUQX_RT_SLOT(8);   // put_ErrorText
  ROVUQX_RT_SLOT(9);   // get_ErrorText
  ROVUQX_RT_SLOT(10);  // put_State
  ROVUQX_RT_SLOT(11);  // get_State
  // The value comes boxed, and its type depends on the option. Ask the result for IPropertyValue
  // and read get_Type before choosing a getter.
  virtual HRESULT STDMETHODCALLTYPE get_Value(IInspectable** value) = 0;
  // A refused value is no error: the call can succeed with succeeded set to false, so both have to
  // be checked.
  virtual HRESULT STDMETHODCALLTYPE TrySetValue(IInspectable* value, boolean* succeeded) = 0;
};
struct IPrintCustomItemListOptionDetails : IInspectable {
  // CreateItemListOption returns the new option as IPrintOptionDetails, so this interface has to
  // be queried from it before items can be added. The id given here is what get_Value later
  // reports, boxed, when the item is selected.
  virtual HRESULT STDMETHODCALLTYPE AddItem(HSTRING id, HSTRING displayName) = 0;
};
// IMapView<HSTRING, IPrintOptionDetails>
struct IOptionMapView : IInspectable {
  // A key that is not in the map makes this fail. HasKey asks first, for options that a printer
  // may not offer.
  virtual HRESULT STDMETHODCALLTYPE Lookup(HSTRING key, IPrintOptionDetails** value) = 0;
  ROVUQX_RT_SLOT(7);  // get_Size
  virtual HRESULT STDMETHODCALLTYPE HasKey(HSTRING key, boolean* found) = 0;
};
struct IPrintTaskOptionChangedEventArgs : IInspectable {
  // The id is a boxed object and not an HSTRING, so it has to be unboxed before it can be compared
  // with an option's id.
  virtual HRESULT STDMETHODCALLTYPE get_OptionId(IInspectable** id) = 0;
};
struct IPrintTaskOptionDetails;
// TypedEventHandler<PrintTaskOptionDetails, PrintTaskOptionChangedEventArgs>
struct IOptionChangedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(IPrintTaskOptionDetails* sender, IPrintTaskOptionChangedEventArgs* args) = 0;
};
struct IPrintTaskOptionDetails : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Options(IOptionMapView** options) = 0;
  // The option's class answers with its default interface, IPrintOptionDetails.
  virtual HRESULT STDMETHODCALLTYPE CreateItemListOption(HSTRING id, HSTRING displayName, IPrintOptionDetails** option) = 0;
  ROVUQX_RT_SLOT(8);  // CreateTextOption
  // Raised for changes to any of the task's options, so the handler picks out the ones it cares
  // about by the id in the arguments.
  virtual HRESULT STDMETHODCALLTYPE add_OptionChanged(IOptionChangedHandler* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_OptionChanged(EventRegistrationToken token) = 0;
};
struct IPrintTaskOptionDetailsStatic : IInspectable {
  // The way from a task to its option details: get_Options of the task gives the options passed
  // here, and the result gives the map, custom options and change event for that same task.
  virtual HRESULT STDMETHODCALLTYPE GetFromPrintTaskOptions(IPrintTaskOptionsCore* options, IPrintTaskOptionDetails** details) = 0;
};

// ---- The print preview and document source ----

struct IPrintPreviewPageCollection;
// Asked for on the object given to SetSource, which therefore has to offer both
// IPrintDocumentSource and this interface. Preview and printing are separate paths: the first
// method starts the preview, the second makes the document to print.
struct IPrintDocumentPageSource : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetPreviewPageCollection(IPrintDocumentPackageTarget* target, IPrintPreviewPageCollection** collection) = 0;
  virtual HRESULT STDMETHODCALLTYPE MakeDocument(IInspectable* options, IPrintDocumentPackageTarget* target) = 0;
};
struct IPrintPreviewPageCollection : IUnknown {
  // The preview calls this when the layout may have changed, with the options in force. The answer
  // is the page count, reported through SetJobPageCount on the preview target.
  virtual HRESULT STDMETHODCALLTYPE Paginate(UINT32 currentJobPage, IInspectable* options) = 0;
  // Asks for one page's picture, which goes back through DrawPage under a job page number and not
  // as a return value.
  virtual HRESULT STDMETHODCALLTYPE MakePage(UINT32 desiredJobPage, FLOAT width, FLOAT height) = 0;
};
struct IPrintPreviewDxgiPackageTarget : IUnknown {
  // An intermediate count may still be replaced while pages are being counted; a final one says
  // that counting is done.
  virtual HRESULT STDMETHODCALLTYPE SetJobPageCount(PageCountType type, UINT32 count) = 0;
  virtual HRESULT STDMETHODCALLTYPE DrawPage(UINT32 jobPage, IDXGISurface* image, FLOAT dpiX, FLOAT dpiY) = 0;
  // Makes the preview ask for its pages anew, for a change that affects their look but that the
  // print system cannot know of, such as one to a custom option.
  virtual HRESULT STDMETHODCALLTYPE InvalidatePreview() = 0;
};

// ---- Windows.Storage and Windows.Data.Pdf ----

struct IStorageFile : IInspectable {};
// Starts the chain to a PDF page: the path gives a file, LoadFromFileAsync turns the file into a
// document, and GetPage gives the page. The first two steps are asynchronous, so each must
// complete before the next can begin. IStorageFile declares no methods because the file is only
// handed on.
struct IStorageFileStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE GetFileFromPathAsync(HSTRING path, IAsyncOperation<IStorageFile*>** operation) = 0;
};

struct IPdfPage : IInspectable {
  ROVUQX_RT_SLOT(6);  // RenderToStreamAsync
  ROVUQX_RT_SLOT(7);  // RenderWithOptionsToStreamAsync
  ROVUQX_RT_SLOT(8);  // PreparePageAsync
  ROVUQX_RT_SLOT(9);  // get_Index
  virtual HRESULT STDMETHODCALLTYPE get_Size(Size* size) = 0;
};
struct IPdfDocument : IInspectable {
  // The index counts from 0, while job pages count from 1: when a document is printed whole, job
  // page 3 is index 2. Job page 0 would wrap to the largest UINT32 if one were subtracted
  // unchecked.
  virtual HRESULT STDMETHODCALLTYPE GetPage(UINT32 index, IPdfPage** page) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_PageCount(UINT32* count) = 0;
};
struct IPdfDocumentStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE LoadFromFileAsync(IStorageFile* file, IAsyncOperation<IPdfDocument*>** operation) = 0;
};

struct IPdfRendererNative : IUnknown {
  ROVUQX_RT_SLOT(3);  // RenderPageToSurface
  // Slot 4, since this interface derives from IUnknown and one method comes before it. The page is
  // passed as IUnknown, so an IPdfPage pointer converts without a cast, but the compiler cannot
  // catch another object passed in its place.
  virtual HRESULT STDMETHODCALLTYPE RenderPageToDeviceContext(IUnknown* page, ID2D1DeviceContext* context, const PdfRenderParams* params) = 0;
};
using PdfCreateRendererFn = HRESULT(WINAPI*)(IDXGIDevice* device, IPdfRendererNative** renderer);

#endif  // ROVUQX_WINDOWS_SDK

}  // namespace rovuqx::printing::rt

#undef ROVUQX_RT_SLOT
