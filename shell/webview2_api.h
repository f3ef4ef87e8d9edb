// The part of the WebView2 COM interfaces that the desktop program calls, declared from the
// published reference: interface ids, and every vtable slot up to the last one used (slots the
// program never calls are placeholders that keep the layout). With ROVUQX_WEBVIEW2_SDK defined
// the SDK's own WebView2.h is used instead; both name the called methods alike.
//
// Included only by the WebView2 adapters (webview2_host.cpp, print_document.cpp, through
// webview2_handlers.h), the tests' fake loader and the test of the declared ids.
#pragma once

#include <windows.h>
#include <objbase.h>

#if defined(ROVUQX_WEBVIEW2_SDK)
#include <WebView2.h>
#else

#include <cstdint>

// COM calls a method by its place in the vtable, not by its name, so an uncalled method still has
// to take up its place. The number is the zero-based slot: IUnknown holds 0 to 2 and an
// interface's own methods start at 3. As n becomes part of the name, a number may occur only once
// along an inheritance chain; a repeated one would override the base's placeholder instead of
// adding a slot, and the later methods would move up by one. The placeholders are pure virtual, so
// a class that implements such an interface has to define them too.
#define ROVUQX_WV2_SLOT(n) virtual HRESULT STDMETHODCALLTYPE Unused##n() = 0

// An add_ method fills this in and the matching remove_ method takes it back by value, so the
// caller keeps it for as long as it may want to unregister the handler. The number itself has no
// meaning to the caller.
struct EventRegistrationToken {
  std::int64_t value;
};

struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;

// Handler interfaces run in the opposite direction: the program implements them and WebView2 calls
// Invoke, in slot 3. The string belongs to the caller, so an implementation that needs result_json
// after Invoke returns has to copy it.
struct ICoreWebView2ExecuteScriptCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, LPCWSTR result_json) = 0;
};

// Creation is asynchronous. The environment is usable only when error is a success code, and an
// implementation that keeps the pointer beyond Invoke has to take its own reference with AddRef.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Environment* environment) = 0;
};

// The second step of the start: the controller requested from the environment arrives here, and
// its get_CoreWebView2 then yields the web view. The same reference rule holds as for the
// environment.
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, ICoreWebView2Controller* controller) = 0;
};

// The sender is the controller, not the web view, and args carries no data, so a handler reads the
// new factor with get_ZoomFactor.
struct ICoreWebView2ZoomFactorChangedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2Controller* sender, IUnknown* args) = 0;
};

struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  // The returned string is allocated for the caller, who frees it with CoTaskMemFree; get_Source
  // and TryGetWebMessageAsString follow the same rule.
  virtual HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* uri) = 0;
  ROVUQX_WV2_SLOT(4);  // get_IsUserInitiated
  ROVUQX_WV2_SLOT(5);  // get_IsRedirected
  ROVUQX_WV2_SLOT(6);  // get_RequestHeaders
  ROVUQX_WV2_SLOT(7);  // get_Cancel
  // Four placeholders put this in slot 8. TRUE stops the navigation, but only when it is set
  // before Invoke returns, so a decision such as IsAllowedNavigation's has to be made
  // synchronously.
  virtual HRESULT STDMETHODCALLTYPE put_Cancel(BOOL cancel) = 0;
};

struct ICoreWebView2NavigationStartingEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationStartingEventArgs* args) = 0;
};

struct ICoreWebView2NavigationCompletedEventArgs : IUnknown {
  // The event is raised for failed loads as well, so its arrival alone does not prove that the
  // page is there; this value tells the two apart.
  virtual HRESULT STDMETHODCALLTYPE get_IsSuccess(BOOL* success) = 0;
};

struct ICoreWebView2NavigationCompletedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2NavigationCompletedEventArgs* args) = 0;
};

struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* source) = 0;
  ROVUQX_WV2_SLOT(4);  // get_WebMessageAsJson
  // Fails when the page posted something other than a string, such as an object, so the HRESULT
  // has to be tested before the message is used.
  virtual HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* message) = 0;
};

struct ICoreWebView2WebMessageReceivedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2WebMessageReceivedEventArgs* args) = 0;
};

// No member is declared, so a handler learns that a process failed but cannot read the kind of
// failure through this type.
struct ICoreWebView2ProcessFailedEventArgs : IUnknown {};

struct ICoreWebView2ProcessFailedEventHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(ICoreWebView2* sender, ICoreWebView2ProcessFailedEventArgs* args) = 0;
};

struct ICoreWebView2CallDevToolsProtocolMethodCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, LPCWSTR result_json) = 0;
};

struct ICoreWebView2PrintToPdfCompletedHandler : IUnknown {
  // Both values count: error tells whether the operation itself failed, and succeeded whether the
  // PDF was written.
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT error, BOOL succeeded) = 0;
};

// Lengths in inches.
struct ICoreWebView2PrintSettings : IUnknown {
  // Getter and setter alternate, so a property takes two slots: orientation 3 and 4, scale factor
  // 5 and 6, page width 7 and 8. The placeholder for a getter is what puts the named setter after
  // it in the right place.
  ROVUQX_WV2_SLOT(3);  // get_Orientation
  ROVUQX_WV2_SLOT(4);  // put_Orientation
  ROVUQX_WV2_SLOT(5);  // get_ScaleFactor
  ROVUQX_WV2_SLOT(6);  // put_ScaleFactor
  ROVUQX_WV2_SLOT(7);  // get_PageWidth
  // A caller that has millimetres divides by 25.4: the A4 width of 210 mm becomes about 8.27
  // inches and the height of 297 mm about 11.69.
  virtual HRESULT STDMETHODCALLTYPE put_PageWidth(double width) = 0;
  ROVUQX_WV2_SLOT(9);  // get_PageHeight
  virtual HRESULT STDMETHODCALLTYPE put_PageHeight(double height) = 0;
  ROVUQX_WV2_SLOT(11);  // get_MarginTop
  virtual HRESULT STDMETHODCALLTYPE put_MarginTop(double margin) = 0;
  ROVUQX_WV2_SLOT(13);  // get_MarginBottom
  virtual HRESULT STDMETHODCALLTYPE put_MarginBottom(double margin) = 0;
  ROVUQX_WV2_SLOT(15);  // get_MarginLeft
  virtual HRESULT STDMETHODCALLTYPE put_MarginLeft(double margin) = 0;
  ROVUQX_WV2_SLOT(17);  // get_MarginRight
  virtual HRESULT STDMETHODCALLTYPE put_MarginRight(double margin) = 0;
  ROVUQX_WV2_SLOT(19);  // get_ShouldPrintBackgrounds
  // The default is FALSE, which leaves background colours and images out of the PDF.
  virtual HRESULT STDMETHODCALLTYPE put_ShouldPrintBackgrounds(BOOL print) = 0;
  ROVUQX_WV2_SLOT(21);  // get_ShouldPrintSelectionOnly
  ROVUQX_WV2_SLOT(22);  // put_ShouldPrintSelectionOnly
  ROVUQX_WV2_SLOT(23);  // get_ShouldPrintHeaderAndFooter
  virtual HRESULT STDMETHODCALLTYPE put_ShouldPrintHeaderAndFooter(BOOL print) = 0;
};

struct ICoreWebView2Settings : IUnknown {
  ROVUQX_WV2_SLOT(3);  // get_IsScriptEnabled
  ROVUQX_WV2_SLOT(4);  // put_IsScriptEnabled
  ROVUQX_WV2_SLOT(5);  // get_IsWebMessageEnabled
  ROVUQX_WV2_SLOT(6);  // put_IsWebMessageEnabled
  ROVUQX_WV2_SLOT(7);  // get_AreDefaultScriptDialogsEnabled
  ROVUQX_WV2_SLOT(8);  // put_AreDefaultScriptDialogsEnabled
  ROVUQX_WV2_SLOT(9);  // get_IsStatusBarEnabled
  // BOOL is a 32-bit integer and not the C++ bool, so the parameter type has to stay as it is.
  // Some settings reach a page only with its next top-level navigation; making them before the
  // first Navigate covers those too.
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL enabled) = 0;
  ROVUQX_WV2_SLOT(11);  // get_AreDevToolsEnabled
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL enabled) = 0;
  ROVUQX_WV2_SLOT(13);  // get_AreDefaultContextMenusEnabled
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL enabled) = 0;
  ROVUQX_WV2_SLOT(15);  // get_AreHostObjectsAllowed
  ROVUQX_WV2_SLOT(16);  // put_AreHostObjectsAllowed
  ROVUQX_WV2_SLOT(17);  // get_IsZoomControlEnabled
  // FALSE takes zooming by Ctrl and the wheel or the plus and minus keys away from the user, while
  // put_ZoomFactor keeps working for the program.
  virtual HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL enabled) = 0;
  ROVUQX_WV2_SLOT(19);  // get_IsBuiltInErrorPageEnabled
  ROVUQX_WV2_SLOT(20);  // put_IsBuiltInErrorPageEnabled
};

// Offers nothing to call but keeps slots 21 and 22 occupied between its neighbours. Without it
// put_AreBrowserAcceleratorKeysEnabled would fall from slot 24 to 22, and the call would reach
// put_UserAgent with a BOOL where a string pointer belongs.
struct ICoreWebView2Settings2 : ICoreWebView2Settings {
  ROVUQX_WV2_SLOT(21);  // get_UserAgent
  ROVUQX_WV2_SLOT(22);  // put_UserAgent
};

// An extended interface has to be asked for with QueryInterface. A runtime that predates it
// answers E_NOINTERFACE, whereas a plain cast from the base type would call past the end of the
// object's vtable.
struct ICoreWebView2Settings3 : ICoreWebView2Settings2 {
  ROVUQX_WV2_SLOT(23);  // get_AreBrowserAcceleratorKeysEnabled
  // FALSE turns off browser keys such as F5 or Ctrl+P; editing keys such as Ctrl+C are not
  // affected.
  virtual HRESULT STDMETHODCALLTYPE put_AreBrowserAcceleratorKeysEnabled(BOOL enabled) = 0;
};

// The last named method is in slot 36, yet the placeholders run on to 60, because ICoreWebView2_2
// derives from this type and its own slots have to begin at 61.
struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  ROVUQX_WV2_SLOT(4);  // get_Source
  // Only starts the load and returns before it is done; the outcome comes with
  // NavigationCompleted. Handlers that must see the first page are therefore added before this
  // call.
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
  ROVUQX_WV2_SLOT(6);  // NavigateToString
  virtual HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  ROVUQX_WV2_SLOT(8);   // remove_NavigationStarting
  ROVUQX_WV2_SLOT(9);   // add_ContentLoading
  ROVUQX_WV2_SLOT(10);  // remove_ContentLoading
  ROVUQX_WV2_SLOT(11);  // add_SourceChanged
  ROVUQX_WV2_SLOT(12);  // remove_SourceChanged
  ROVUQX_WV2_SLOT(13);  // add_HistoryChanged
  ROVUQX_WV2_SLOT(14);  // remove_HistoryChanged
  virtual HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                            EventRegistrationToken* token) = 0;
  // The web view holds a reference to a registered handler, so a handler that points to an object
  // with a shorter life has to be removed before that object goes.
  virtual HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) = 0;
  ROVUQX_WV2_SLOT(17);  // add_FrameNavigationStarting
  ROVUQX_WV2_SLOT(18);  // remove_FrameNavigationStarting
  ROVUQX_WV2_SLOT(19);  // add_FrameNavigationCompleted
  ROVUQX_WV2_SLOT(20);  // remove_FrameNavigationCompleted
  ROVUQX_WV2_SLOT(21);  // add_ScriptDialogOpening
  ROVUQX_WV2_SLOT(22);  // remove_ScriptDialogOpening
  ROVUQX_WV2_SLOT(23);  // add_PermissionRequested
  ROVUQX_WV2_SLOT(24);  // remove_PermissionRequested
  virtual HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                      EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) = 0;
  ROVUQX_WV2_SLOT(27);  // AddScriptToExecuteOnDocumentCreated
  ROVUQX_WV2_SLOT(28);  // RemoveScriptToExecuteOnDocumentCreated
  // Returns before the script has run; its value reaches the handler as JSON, and the handler may
  // be null when nobody needs it. A promise is not waited for, which is why CloseScript sends the
  // user's choice as a web message instead of returning it.
  virtual HRESULT STDMETHODCALLTYPE ExecuteScript(LPCWSTR script, ICoreWebView2ExecuteScriptCompletedHandler* handler) = 0;
  ROVUQX_WV2_SLOT(30);  // CapturePreview
  ROVUQX_WV2_SLOT(31);  // Reload
  // The argument has to be one complete JSON text; the page receives the parsed value as the
  // event's data, not the string.
  virtual HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR json) = 0;
  ROVUQX_WV2_SLOT(33);  // PostWebMessageAsString
  virtual HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                           EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) = 0;
  // The parameters are the text of a JSON object, "{}" for a method that takes none. An error of
  // the protocol method itself is reported to the handler, not by the return value.
  virtual HRESULT STDMETHODCALLTYPE CallDevToolsProtocolMethod(LPCWSTR method, LPCWSTR parameters_json,
                                                               ICoreWebView2CallDevToolsProtocolMethodCompletedHandler* handler) = 0;
  ROVUQX_WV2_SLOT(37);  // get_BrowserProcessId
  ROVUQX_WV2_SLOT(38);  // get_CanGoBack
  ROVUQX_WV2_SLOT(39);  // get_CanGoForward
  ROVUQX_WV2_SLOT(40);  // GoBack
  ROVUQX_WV2_SLOT(41);  // GoForward
  ROVUQX_WV2_SLOT(42);  // GetDevToolsProtocolEventReceiver
  ROVUQX_WV2_SLOT(43);  // Stop
  ROVUQX_WV2_SLOT(44);  // add_NewWindowRequested
  ROVUQX_WV2_SLOT(45);  // remove_NewWindowRequested
  ROVUQX_WV2_SLOT(46);  // add_DocumentTitleChanged
  ROVUQX_WV2_SLOT(47);  // remove_DocumentTitleChanged
  ROVUQX_WV2_SLOT(48);  // get_DocumentTitle
  ROVUQX_WV2_SLOT(49);  // AddHostObjectToScript
  ROVUQX_WV2_SLOT(50);  // RemoveHostObjectFromScript
  ROVUQX_WV2_SLOT(51);  // OpenDevToolsWindow
  ROVUQX_WV2_SLOT(52);  // add_ContainsFullScreenElementChanged
  ROVUQX_WV2_SLOT(53);  // remove_ContainsFullScreenElementChanged
  ROVUQX_WV2_SLOT(54);  // get_ContainsFullScreenElement
  ROVUQX_WV2_SLOT(55);  // add_WebResourceRequested
  ROVUQX_WV2_SLOT(56);  // remove_WebResourceRequested
  ROVUQX_WV2_SLOT(57);  // AddWebResourceRequestedFilter
  ROVUQX_WV2_SLOT(58);  // RemoveWebResourceRequestedFilter
  ROVUQX_WV2_SLOT(59);  // add_WindowCloseRequested
  ROVUQX_WV2_SLOT(60);  // remove_WindowCloseRequested
};

// The numbers are the contract here, since only the integer crosses the COM boundary.
enum COREWEBVIEW2_COOKIE_SAME_SITE_KIND {
  COREWEBVIEW2_COOKIE_SAME_SITE_KIND_NONE = 0,
  COREWEBVIEW2_COOKIE_SAME_SITE_KIND_LAX = 1,
  COREWEBVIEW2_COOKIE_SAME_SITE_KIND_STRICT = 2,
};

struct ICoreWebView2Cookie : IUnknown {
  ROVUQX_WV2_SLOT(3);  // get_Name
  ROVUQX_WV2_SLOT(4);  // get_Value
  ROVUQX_WV2_SLOT(5);  // put_Value
  ROVUQX_WV2_SLOT(6);  // get_Domain
  ROVUQX_WV2_SLOT(7);  // get_Path
  ROVUQX_WV2_SLOT(8);  // get_Expires
  ROVUQX_WV2_SLOT(9);  // put_Expires
  ROVUQX_WV2_SLOT(10);  // get_IsHttpOnly
  // TRUE hides the cookie from the page's scripts, while requests to its domain still carry it.
  virtual HRESULT STDMETHODCALLTYPE put_IsHttpOnly(BOOL http_only) = 0;
  ROVUQX_WV2_SLOT(12);  // get_SameSite
  // In slot 13, as the getter's placeholder before it holds 12. With STRICT the browser sends the
  // cookie only with requests that start from the same site.
  virtual HRESULT STDMETHODCALLTYPE put_SameSite(COREWEBVIEW2_COOKIE_SAME_SITE_KIND same_site) = 0;
  ROVUQX_WV2_SLOT(14);  // get_IsSecure
  ROVUQX_WV2_SLOT(15);  // put_IsSecure
  ROVUQX_WV2_SLOT(16);  // get_IsSession
};

struct ICoreWebView2CookieManager : IUnknown {
  // A session cookie, not yet added.
  virtual HRESULT STDMETHODCALLTYPE CreateCookie(LPCWSTR name, LPCWSTR value, LPCWSTR domain, LPCWSTR path,
                                                 ICoreWebView2Cookie** cookie) = 0;
  ROVUQX_WV2_SLOT(4);  // CopyCookie
  ROVUQX_WV2_SLOT(5);  // GetCookies
  // The put_ calls on a cookie change only that object; this call stores it in the browser, so it
  // comes last. A stored cookie with the same name, domain and path is replaced.
  virtual HRESULT STDMETHODCALLTYPE AddOrUpdateCookie(ICoreWebView2Cookie* cookie) = 0;
  ROVUQX_WV2_SLOT(7);   // DeleteCookie
  ROVUQX_WV2_SLOT(8);   // DeleteCookies
  ROVUQX_WV2_SLOT(9);   // DeleteCookiesWithDomainAndPath
  ROVUQX_WV2_SLOT(10);  // DeleteAllCookies
};

// The extensions up to print-to-PDF, each adding its slots after its base's.
struct ICoreWebView2_2 : ICoreWebView2 {
  ROVUQX_WV2_SLOT(61);  // add_WebResourceResponseReceived
  ROVUQX_WV2_SLOT(62);  // remove_WebResourceResponseReceived
  ROVUQX_WV2_SLOT(63);  // NavigateWithWebResourceRequest
  ROVUQX_WV2_SLOT(64);  // add_DOMContentLoaded
  ROVUQX_WV2_SLOT(65);  // remove_DOMContentLoaded
  // In slot 66. A cookie that the first request has to carry must be stored through this manager
  // before Navigate is called.
  virtual HRESULT STDMETHODCALLTYPE get_CookieManager(ICoreWebView2CookieManager** manager) = 0;
  ROVUQX_WV2_SLOT(67);  // get_Environment
};

// Folds several published extensions into one: slots 68 to 72 belong to ICoreWebView2_3, 73 to 76
// to ICoreWebView2_4, 77 and 78 to ICoreWebView2_5 and 79 to ICoreWebView2_6. PrintToPdf in slot
// 80 is this version's own method.
struct ICoreWebView2_7 : ICoreWebView2_2 {
  ROVUQX_WV2_SLOT(68);  // TrySuspend
  ROVUQX_WV2_SLOT(69);  // Resume
  ROVUQX_WV2_SLOT(70);  // get_IsSuspended
  ROVUQX_WV2_SLOT(71);  // SetVirtualHostNameToFolderMapping
  ROVUQX_WV2_SLOT(72);  // ClearVirtualHostNameToFolderMapping
  ROVUQX_WV2_SLOT(73);  // add_FrameCreated
  ROVUQX_WV2_SLOT(74);  // remove_FrameCreated
  ROVUQX_WV2_SLOT(75);  // add_DownloadStarting
  ROVUQX_WV2_SLOT(76);  // remove_DownloadStarting
  ROVUQX_WV2_SLOT(77);  // add_ClientCertificateRequested
  ROVUQX_WV2_SLOT(78);  // remove_ClientCertificateRequested
  ROVUQX_WV2_SLOT(79);  // OpenTaskManagerWindow
  // Prints the document that is loaded at the moment, so the caller waits for NavigationCompleted
  // first. Null settings mean the defaults, an existing file at path is overwritten, and a web
  // view runs only one such print at a time.
  virtual HRESULT STDMETHODCALLTYPE PrintToPdf(LPCWSTR path, ICoreWebView2PrintSettings* settings,
                                               ICoreWebView2PrintToPdfCompletedHandler* handler) = 0;
};

struct ICoreWebView2Controller : IUnknown {
  ROVUQX_WV2_SLOT(3);  // get_IsVisible
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) = 0;
  ROVUQX_WV2_SLOT(5);  // get_Bounds
  // The rectangle is relative to the parent window's client area. The web view does not follow
  // that window by itself, so the bounds have to be set again whenever its size changes.
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double* factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double factor) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(ICoreWebView2ZoomFactorChangedEventHandler* handler,
                                                          EventRegistrationToken* token) = 0;
  ROVUQX_WV2_SLOT(10);  // remove_ZoomFactorChanged
  ROVUQX_WV2_SLOT(11);  // SetBoundsAndZoomFactor
  ROVUQX_WV2_SLOT(12);  // MoveFocus
  ROVUQX_WV2_SLOT(13);  // add_MoveFocusRequested
  ROVUQX_WV2_SLOT(14);  // remove_MoveFocusRequested
  ROVUQX_WV2_SLOT(15);  // add_GotFocus
  ROVUQX_WV2_SLOT(16);  // remove_GotFocus
  ROVUQX_WV2_SLOT(17);  // add_LostFocus
  ROVUQX_WV2_SLOT(18);  // remove_LostFocus
  ROVUQX_WV2_SLOT(19);  // add_AcceleratorKeyPressed
  ROVUQX_WV2_SLOT(20);  // remove_AcceleratorKeyPressed
  ROVUQX_WV2_SLOT(21);  // get_ParentWindow
  ROVUQX_WV2_SLOT(22);  // put_ParentWindow
  ROVUQX_WV2_SLOT(23);  // NotifyParentWindowPositionChanged
  // Shuts the web view down now instead of at the last Release. Most calls on the controller and
  // its web view fail afterwards, so work that still needs them comes first.
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** web_view) = 0;
};

// A bridge like ICoreWebView2Settings2: it holds slots 26 and 27 so that the next extension starts
// at 28.
struct ICoreWebView2Controller2 : ICoreWebView2Controller {
  ROVUQX_WV2_SLOT(26);  // get_DefaultBackgroundColor
  ROVUQX_WV2_SLOT(27);  // put_DefaultBackgroundColor
};

struct ICoreWebView2Controller3 : ICoreWebView2Controller2 {
  ROVUQX_WV2_SLOT(28);  // get_RasterizationScale
  ROVUQX_WV2_SLOT(29);  // put_RasterizationScale
  ROVUQX_WV2_SLOT(30);  // get_ShouldDetectMonitorScaleChanges
  // In slot 31. TRUE, the default, lets the rendering scale follow the DPI of the monitor the
  // window is on; FALSE keeps it from changing by itself.
  virtual HRESULT STDMETHODCALLTYPE put_ShouldDetectMonitorScaleChanges(BOOL detect) = 0;
};

struct ICoreWebView2Environment : IUnknown {
  // Has to be called on a single-threaded apartment thread that pumps messages, because the
  // handler is called back on that same thread; a thread that blocks while it waits for the
  // controller never gets it.
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
  ROVUQX_WV2_SLOT(4);  // CreateWebResourceResponse
  ROVUQX_WV2_SLOT(5);  // get_BrowserVersionString
  ROVUQX_WV2_SLOT(6);  // add_NewBrowserVersionAvailable
  ROVUQX_WV2_SLOT(7);  // remove_NewBrowserVersionAvailable
};

// The extensions up to the print settings' factory.
struct ICoreWebView2Environment6 : ICoreWebView2Environment {
  ROVUQX_WV2_SLOT(8);   // CreateWebResourceRequest
  ROVUQX_WV2_SLOT(9);   // CreateCoreWebView2CompositionController
  ROVUQX_WV2_SLOT(10);  // CreateCoreWebView2PointerInfo
  ROVUQX_WV2_SLOT(11);  // GetAutomationProviderForWindow
  ROVUQX_WV2_SLOT(12);  // add_BrowserProcessExited
  ROVUQX_WV2_SLOT(13);  // remove_BrowserProcessExited
  // The base ends at slot 7 and the placeholders fill 8 to 13, so this is slot 14. Print settings
  // come from the environment, although PrintToPdf on the web view consumes them.
  virtual HRESULT STDMETHODCALLTYPE CreatePrintSettings(ICoreWebView2PrintSettings** settings) = 0;
};

// Stays an incomplete type, because the loader's function type below needs only a pointer to it;
// null there asks for the default options.
struct ICoreWebView2EnvironmentOptions;

#undef ROVUQX_WV2_SLOT

// The interface ids, as published.
inline constexpr IID IID_ICoreWebView2 = {0x76eceacb, 0x0462, 0x4d94, {0xac, 0x83, 0x42, 0x3a, 0x67, 0x93, 0x77, 0x5e}};
// An id stands for one exact slot order. QueryInterface with it is what makes the struct of the
// same name a valid view of the object, so id and declaration have to be changed together.
inline constexpr IID IID_ICoreWebView2Controller = {0x4d00c0d1, 0x9434, 0x4eb6, {0x80, 0x78, 0x86, 0x97, 0xa5, 0x60, 0x33, 0x4f}};
// The bridging types ICoreWebView2Controller2 and ICoreWebView2Settings2 have no id here, since a
// query can ask for the later version directly.
inline constexpr IID IID_ICoreWebView2Controller3 = {0xf9614724, 0x5d2b, 0x41dc, {0xae, 0xf7, 0x73, 0xd6, 0x2b, 0x51, 0x54, 0x3b}};
inline constexpr IID IID_ICoreWebView2Environment = {0xb96d755e, 0x0319, 0x4e92, {0xa2, 0x96, 0x23, 0x43, 0x6f, 0x46, 0xa1, 0xfc}};
inline constexpr IID IID_ICoreWebView2Settings = {0xe562e4f0, 0xd7fa, 0x43ac, {0x8d, 0x71, 0xc0, 0x51, 0x50, 0x49, 0x9f, 0x00}};
inline constexpr IID IID_ICoreWebView2Settings3 = {0xfdb5ab74, 0xaf33, 0x4854, {0x84, 0xf0, 0x0a, 0x63, 0x1d, 0xeb, 0x5e, 0xba}};
inline constexpr IID IID_ICoreWebView2NavigationStartingEventArgs = {0x5b495469, 0xe119, 0x438a, {0x9b, 0x18, 0x76, 0x04, 0xf2, 0x5f, 0x2e, 0x49}};
inline constexpr IID IID_ICoreWebView2WebMessageReceivedEventArgs = {0x0f99a40c, 0xe962, 0x4207, {0x9e, 0x92, 0xe3, 0xd5, 0x42, 0xef, 0xf8, 0x49}};
// Handler ids serve the other direction: the program's own object has to answer a QueryInterface
// for its handler id and for IUnknown.
inline constexpr IID IID_ICoreWebView2ExecuteScriptCompletedHandler = {0x49511172, 0xcc67, 0x4bca, {0x99, 0x23, 0x13, 0x71, 0x12, 0xf4, 0xc4, 0xcc}};
inline constexpr IID IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler = {0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
inline constexpr IID IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler = {0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr IID IID_ICoreWebView2ZoomFactorChangedEventHandler = {0xb52d71d6, 0xc4df, 0x4543, {0xa9, 0x0c, 0x64, 0xa3, 0xe6, 0x0f, 0x38, 0xcb}};
inline constexpr IID IID_ICoreWebView2NavigationStartingEventHandler = {0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr IID IID_ICoreWebView2NavigationCompletedEventHandler = {0xd33a35bf, 0x1c49, 0x4f98, {0x93, 0xab, 0x00, 0x6e, 0x05, 0x33, 0xfe, 0x1c}};
inline constexpr IID IID_ICoreWebView2_2 = {0x9e8f0cf8, 0xe670, 0x4b5e, {0xb2, 0xbc, 0x73, 0xe0, 0x61, 0xe3, 0x18, 0x4c}};
inline constexpr IID IID_ICoreWebView2CookieManager = {0x177cd9e7, 0xb6f5, 0x451a, {0x94, 0xa0, 0x5d, 0x7a, 0x3a, 0x4c, 0x41, 0x41}};
inline constexpr IID IID_ICoreWebView2Cookie = {0xad26d6be, 0x1486, 0x43e6, {0xbf, 0x87, 0xa2, 0x03, 0x40, 0x06, 0xca, 0x21}};
inline constexpr IID IID_ICoreWebView2_7 = {0x79c24d83, 0x09a3, 0x45ae, {0x94, 0x18, 0x48, 0x7f, 0x32, 0xa5, 0x87, 0x40}};
// Creating print settings needs this version of the environment and printing needs ICoreWebView2_7
// of the web view; they are separate objects, so each takes its own query.
inline constexpr IID IID_ICoreWebView2Environment6 = {0xe59ee362, 0xacbd, 0x4857, {0x9a, 0x8e, 0xd3, 0x64, 0x4d, 0x94, 0x59, 0xa9}};
inline constexpr IID IID_ICoreWebView2PrintSettings = {0x377f3721, 0xc74e, 0x48ca, {0x8d, 0xb1, 0xdf, 0x68, 0xe5, 0x1d, 0x60, 0xe2}};
inline constexpr IID IID_ICoreWebView2NavigationCompletedEventArgs = {0x30d68b7d, 0x20d9, 0x4752, {0xa9, 0xca, 0xec, 0x84, 0x48, 0xfb, 0xb5, 0xc1}};
inline constexpr IID IID_ICoreWebView2PrintToPdfCompletedHandler = {0xccf1ef04, 0xfd8e, 0x4d5f, {0xb2, 0xde, 0x09, 0x83, 0xe4, 0x1b, 0x8c, 0x36}};
inline constexpr IID IID_ICoreWebView2CallDevToolsProtocolMethodCompletedHandler = {0x5c4889f0, 0x5ef6, 0x4c5a, {0x95, 0x2c, 0xd8, 0xf1, 0xb9, 0x2d, 0x05, 0x74}};
inline constexpr IID IID_ICoreWebView2ProcessFailedEventHandler = {0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};
inline constexpr IID IID_ICoreWebView2WebMessageReceivedEventHandler = {0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};

#endif  // ROVUQX_WEBVIEW2_SDK

// The loader's entry point that creates the environment.
using CreateCoreWebView2EnvironmentWithOptionsFunction =
    HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, PCWSTR user_data_folder, ICoreWebView2EnvironmentOptions* options,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);
