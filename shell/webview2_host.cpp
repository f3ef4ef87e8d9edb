/*
 * Turns a WebView2 controller and its view into a WebViewHost, reached through two chained
 * completions: the environment arrives first, and its handler asks for the controller. The
 * caller's callbacks sit in one shared block, because both completions run after CreateMainWebView
 * has returned. Once a host exists, its script and event handlers reach the caller only through a
 * liveness flag that the destructor clears, so a late COM callback finds the flag down and does
 * nothing. Events are wired before the host is handed over.
 */
#include "shell/webview2_host.h"

#include <cmath>

#include "shell/webview2_handlers.h"

namespace rovuqx::shell {
namespace {

class WebView2Host final : public WebViewHost {
 public:
  // Both pointers are borrowed from the controller completion, so the host adds a reference of its
  // own to each; the Ref members give them back.
  WebView2Host(ICoreWebView2Controller* controller, ICoreWebView2* view) : controller_(controller), view_(view) {
    controller_->AddRef();
    view_->AddRef();
  }
  // The flag goes down before Close, because alive_ itself still exists while Close runs: a
  // handler called from inside it could still lock the weak pointer and must read false.
  ~WebView2Host() override {
    *alive_ = false;
    controller_->Close();
  }

  bool ExecuteScript(const std::wstring& script, ScriptDone done) override {
    std::weak_ptr<bool> alive = alive_;
    // The handler captures the flag and `done` but not `this`, since WebView2 may hold it longer
    // than the host lives. The local Ref ends with this method; WebView2 keeps its own reference
    // until completion.
    Ref<ScriptDoneHandler> handler = MakeHandler<ScriptDoneHandler>([alive, done](HRESULT error, LPCWSTR json) -> HRESULT {
      const std::shared_ptr<bool> live = alive.lock();
      if (!live || !*live || !done) return S_OK;
      const bool ok = SUCCEEDED(error) && json != nullptr;
      done(ok, ok ? std::wstring(json) : std::wstring());
      return S_OK;
    });
    return SUCCEEDED(view_->ExecuteScript(script.c_str(), handler.get()));
  }
  void Navigate(const std::wstring& url) override { view_->Navigate(url.c_str()); }
  bool SetCookie(const PageCookie& cookie) override {
    Ref<ICoreWebView2_2> view2;
    Ref<ICoreWebView2CookieManager> manager;
    Ref<ICoreWebView2Cookie> made;
    // The cookie manager hangs off ICoreWebView2_2, which an older runtime does not offer. The
    // chain stops at its first failure, so no later call touches a null pointer.
    if (FAILED(view_->QueryInterface(IID_ICoreWebView2_2, reinterpret_cast<void**>(view2.put()))) || !view2 ||
        FAILED(view2->get_CookieManager(manager.put())) || !manager ||
        FAILED(manager->CreateCookie(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(), cookie.path.c_str(),
                                     made.put())) ||
        !made) {
      return false;
    }
    // Attributes are set before the cookie is stored, and a failure in either one keeps it out of
    // the store. No expiry is set, which leaves it a session cookie.
    return SUCCEEDED(made->put_IsHttpOnly(TRUE)) && SUCCEEDED(made->put_SameSite(COREWEBVIEW2_COOKIE_SAME_SITE_KIND_STRICT)) &&
           SUCCEEDED(manager->AddOrUpdateCookie(made.get()));
  }
  void PostJson(const std::wstring& json) override { view_->PostWebMessageAsJson(json.c_str()); }
  void SetBounds(const RECT& bounds) override { controller_->put_Bounds(bounds); }

  // Settings, the zoom lock and the page's events; the handlers live as long as the web view.
  void SetUp(const WebViewEvents& events) {
    // Later interfaces such as this one and ICoreWebView2Settings3 are asked for by
    // QueryInterface; a runtime without them just skips the setting.
    Ref<ICoreWebView2Controller3> controller3;
    if (SUCCEEDED(controller_->QueryInterface(IID_ICoreWebView2Controller3, reinterpret_cast<void**>(controller3.put()))) &&
        controller3) {
      controller3->put_ShouldDetectMonitorScaleChanges(TRUE);
    }
    Ref<ICoreWebView2Settings> settings;
    if (SUCCEEDED(view_->get_Settings(settings.put())) && settings) {
      settings->put_AreDevToolsEnabled(FALSE);
      settings->put_IsStatusBarEnabled(FALSE);
      settings->put_IsZoomControlEnabled(FALSE);
      settings->put_AreDefaultContextMenusEnabled(FALSE);
      Ref<ICoreWebView2Settings3> settings3;
      if (SUCCEEDED(settings->QueryInterface(IID_ICoreWebView2Settings3, reinterpret_cast<void**>(settings3.put()))) &&
          settings3) {
        settings3->put_AreBrowserAcceleratorKeysEnabled(FALSE);
      }
    }
    controller_->put_ZoomFactor(1.0);

    std::weak_ptr<bool> alive = alive_;
    // Copied into each handler that calls back to the caller. It holds only a weak pointer, so a
    // handler doesn't prolong the flag's life.
    auto live = [alive] {
      const std::shared_ptr<bool> flag = alive.lock();
      return flag && *flag;
    };
    // Each add_ call overwrites this token. Nothing unregisters a handler, so the value isn't
    // kept.
    EventRegistrationToken token{};
    // Putting the factor back can raise the event again: at 1.25 the first pass writes 1.0, the
    // next reads 1.0 and stops, which ends the loop. It works on `sender` alone and so needs no
    // liveness check.
    Ref<ZoomChanged> zoom = MakeHandler<ZoomChanged>([](ICoreWebView2Controller* sender, IUnknown*) -> HRESULT {
      double factor = 0;
      // A NaN is not 1.0 either.
      if (sender != nullptr && SUCCEEDED(sender->get_ZoomFactor(&factor)) && !(factor == 1.0)) sender->put_ZoomFactor(1.0);
      return S_OK;
    });
    controller_->add_ZoomFactorChanged(zoom.get(), &token);

    Ref<NavigationStarting> starting = MakeHandler<NavigationStarting>(
        [live, allow = events.allow_navigation](ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs* args) -> HRESULT {
          if (args == nullptr) return S_OK;
          LPWSTR uri = nullptr;
          const std::wstring target = SUCCEEDED(args->get_Uri(&uri)) ? TakeString(uri) : std::wstring();
          // Refusal is the default: a destroyed host, an empty callback or a false answer all
          // cancel. An unreadable URI reaches the callback as an empty string, so the callback
          // must decide on that too.
          if (!live() || !allow || !allow(target)) args->put_Cancel(TRUE);
          return S_OK;
        });
    view_->add_NavigationStarting(starting.get(), &token);

    Ref<NavigationCompleted> completed = MakeHandler<NavigationCompleted>(
        [live, done = events.navigation_completed](ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*) -> HRESULT {
          // The arguments are ignored, so this also reports navigations that ended in an error.
          if (live() && done) done();
          return S_OK;
        });
    view_->add_NavigationCompleted(completed.get(), &token);

    Ref<MessageReceived> received = MakeHandler<MessageReceived>(
        [live, message = events.web_message](ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs* args) -> HRESULT {
          if (args == nullptr || !live() || !message) return S_OK;
          LPWSTR source = nullptr;
          LPWSTR text = nullptr;
          // If the source can't be read it is passed on empty; judging the sender is left to the
          // callback.
          const std::wstring from = SUCCEEDED(args->get_Source(&source)) ? TakeString(source) : std::wstring();
          // A message that is not a string reads as the empty string.
          const std::wstring body = SUCCEEDED(args->TryGetWebMessageAsString(&text)) ? TakeString(text) : std::wstring();
          message(body, from);
          return S_OK;
        });
    view_->add_WebMessageReceived(received.get(), &token);
  }

 private:
  Ref<ICoreWebView2Controller> controller_{nullptr};
  Ref<ICoreWebView2> view_{nullptr};
  // Shared so that handlers can watch it through weak pointers; true from construction until the
  // destructor starts.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace

HRESULT CreateMainWebView(void* create_environment, const std::wstring& user_data_folder, HWND window,
                          MainWebViewStart start) {
  if (create_environment == nullptr) return E_POINTER;
  auto create = reinterpret_cast<CreateCoreWebView2EnvironmentWithOptionsFunction>(create_environment);
  // Held by shared_ptr because the outer handler and the nested one both need the callbacks, after
  // this function's own parameter is gone.
  auto shared = std::make_shared<MainWebViewStart>(std::move(start));
  Ref<EnvironmentDone> environment_done =
      MakeHandler<EnvironmentDone>([shared, window](HRESULT error, ICoreWebView2Environment* environment) -> HRESULT {
        if (FAILED(error) || environment == nullptr) {
          shared->environment_created(nullptr);
          return FAILED(error) ? error : E_FAIL;
        }
        environment->AddRef();
        // The environment is only lent for the duration of the callback. The added reference is
        // handed to a shared_ptr whose deleter releases it, so the receiver can keep the
        // environment as long as it likes.
        std::shared_ptr<IUnknown> kept(environment, [](IUnknown* object) { object->Release(); });
        // After a false answer no controller is requested, and controller_created is not called.
        if (!shared->environment_created(kept)) return E_ABORT;
        Ref<ControllerDone> controller_done =
            MakeHandler<ControllerDone>([shared](HRESULT result, ICoreWebView2Controller* controller) -> HRESULT {
              Ref<ICoreWebView2> view;
              if (FAILED(result) || controller == nullptr || FAILED(controller->get_CoreWebView2(view.put())) || !view) {
                shared->controller_created(nullptr);
                return FAILED(result) ? result : E_FAIL;
              }
              auto host = std::make_unique<WebView2Host>(controller, view.get());
              // Must come before the hand-over: the receiver may navigate at once, and that
              // navigation has to meet the handlers and settings already in place.
              host->SetUp(shared->events);
              shared->controller_created(std::move(host));
              return S_OK;
            });
        return environment->CreateCoreWebView2Controller(window, controller_done.get());
      });
  return create(nullptr, user_data_folder.c_str(), nullptr, environment_done.get());
}

}  // namespace rovuqx::shell
