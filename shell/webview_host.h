// The main web view as the main window uses it: scripts, navigation, JSON messages and its bounds.
// The WebView2 adapter (webview2_host.h) is the real one; tests put a double in its place.
//
// Every call and every completion runs on the UI thread. A completion is never called after the
// host has been destroyed.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

namespace rovuqx::shell {

// A cookie that the program puts into the web view's profile itself, for this session only,
// HttpOnly and SameSite=Strict.
struct PageCookie {
  std::wstring name;
  std::wstring value;
  std::wstring domain;
  std::wstring path;
};

class WebViewHost {
 public:
  // `ok` is false when the script failed or gave no result; `json` is its result as JSON text.
  using ScriptDone = std::function<void(bool ok, const std::wstring& json)>;

  virtual ~WebViewHost() = default;
  // Starts the script; false when it cannot be started (`done` is then never called). `done` may
  // be empty when nobody waits for the result.
  virtual bool ExecuteScript(const std::wstring& script, ScriptDone done) = 0;
  virtual void Navigate(const std::wstring& url) = 0;
  // Sets `cookie` before later navigations; false when this web view has no cookie store to set it
  // in (an older runtime), or refuses it.
  virtual bool SetCookie(const PageCookie& cookie) = 0;
  virtual void PostJson(const std::wstring& json) = 0;
  virtual void SetBounds(const RECT& bounds) = 0;
};

// What the web view reports to the main window.
struct WebViewEvents {
  // Whether a navigation to `uri` may go on.
  std::function<bool(const std::wstring& uri)> allow_navigation;
  std::function<void()> navigation_completed;
  // A web message (a non-string message arrives as the empty string) and its sender's URI.
  std::function<void(const std::wstring& message, const std::wstring& source)> web_message;
};

}  // namespace rovuqx::shell
