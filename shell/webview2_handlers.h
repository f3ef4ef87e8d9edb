// The WebView2 completion and event handlers the adapters create, each a ComCallback over its
// interface.
#pragma once

#include "shell/com_callback.h"
#include "shell/webview2_api.h"

namespace rovuqx::shell {

using EnvironmentDone = ComCallback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                    IID_ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                    ICoreWebView2Environment*>;
using ControllerDone = ComCallback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                   IID_ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                   ICoreWebView2Controller*>;
using ScriptDoneHandler =
    ComCallback<ICoreWebView2ExecuteScriptCompletedHandler, IID_ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;
using ZoomChanged = ComCallback<ICoreWebView2ZoomFactorChangedEventHandler, IID_ICoreWebView2ZoomFactorChangedEventHandler,
                                ICoreWebView2Controller*, IUnknown*>;
using NavigationStarting =
    ComCallback<ICoreWebView2NavigationStartingEventHandler, IID_ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*,
                ICoreWebView2NavigationStartingEventArgs*>;
using NavigationCompleted =
    ComCallback<ICoreWebView2NavigationCompletedEventHandler, IID_ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*,
                ICoreWebView2NavigationCompletedEventArgs*>;
using MessageReceived =
    ComCallback<ICoreWebView2WebMessageReceivedEventHandler, IID_ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*,
                ICoreWebView2WebMessageReceivedEventArgs*>;
using ProcessFailed = ComCallback<ICoreWebView2ProcessFailedEventHandler, IID_ICoreWebView2ProcessFailedEventHandler,
                                  ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;
using PrintToPdfDone =
    ComCallback<ICoreWebView2PrintToPdfCompletedHandler, IID_ICoreWebView2PrintToPdfCompletedHandler, HRESULT, BOOL>;
using DevToolsDone = ComCallback<ICoreWebView2CallDevToolsProtocolMethodCompletedHandler,
                                 IID_ICoreWebView2CallDevToolsProtocolMethodCompletedHandler, HRESULT, LPCWSTR>;

}  // namespace rovuqx::shell
