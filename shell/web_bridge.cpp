/*
 * Sorts the page's web messages by their first field and builds the scripts that go back into the
 * page. OnMainWebMessage judges the sender once, against the runtime URL in the shared globals,
 * before it looks at the message. A print message passes the URL check and the save dialog before
 * the export starts, and its outcome returns through NotifyPrintFinished. The close handshake is a
 * round trip: CloseScript carries a request id out, and the answer counts only while a close is
 * under way and that id is still current.
 */
#include "shell/web_bridge.h"

#include <cwctype>
#include <memory>

#include "base/json.h"
#include "shell/main_window.h"
#include "shell_update_support/shell_update_support.h"

namespace rovuqx::shell {
namespace {

constexpr std::size_t kTitleMax = 400;

bool StartsWith(std::wstring_view text, std::wstring_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool EndsWithPdf(std::wstring_view path) {
  if (path.size() < 4) return false;
  std::wstring tail(path.substr(path.size() - 4));
  for (wchar_t& c : tail) c = static_cast<wchar_t>(std::towlower(c));
  return tail == L".pdf";
}

// At most `limit` UTF-16 units, never half of a surrogate pair.
std::wstring CutTitle(std::wstring_view text, std::size_t limit) {
  if (text.size() <= limit) return std::wstring(text);
  std::size_t end = limit;
  // A high surrogate in the last kept place has its partner beyond the cut, so it is dropped too;
  // with the limit of 400 the title then has 399 units.
  if (end > 0 && text[end - 1] >= 0xD800 && text[end - 1] <= 0xDBFF) --end;
  return std::wstring(text.substr(0, end));
}

void OnPrintMessage(HWND window, std::wstring_view message) {
  const std::vector<std::wstring> fields = SplitTabFields(message);
  if (fields.size() != 4) return;
  const std::wstring& id = fields[1];
  const std::wstring& url = fields[2];
  if (!StartsWith(url, PageOrigin(Globals().runtimeUrl) + L"/print/document?") || !EndsWithPdf(fields[3])) return;
  // The page's path is only a suggestion: the file is the one the user picks in our dialog.
  const std::optional<std::wstring> chosen = WindowEnvironment().choose_export_path(window, fields[3]);
  // From here on each early exit reports false under the page's id, unlike the malformed messages
  // above, which are dropped without an answer.
  if (!chosen || !EndsWithPdf(*chosen)) return NotifyPrintFinished(L"RovuExport", id, false);
  if (!WindowEnvironment().start_print_document) return NotifyPrintFinished(L"RovuExport", id, false);
  // The lambda holds its own copy of id, because the fields are gone once this function returns
  // and the export may finish later.
  WindowEnvironment().start_print_document(window, url, *chosen, [id](bool ok) { NotifyPrintFinished(L"RovuExport", id, ok); });
}

}  // namespace

std::vector<std::wstring> SplitTabFields(std::wstring_view message) {
  std::vector<std::wstring> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = message.find(L'\t', start);
    if (tab == std::wstring_view::npos) break;
    fields.emplace_back(message.substr(start, tab - start));
    start = tab + 1;
  }
  fields.emplace_back(message.substr(start));
  return fields;
}

std::wstring JsonQuote(std::wstring_view text) { return JsonText(Json(WideToUtf8Lossy(text))); }

std::wstring PercentEncodeUtf8(std::wstring_view text) {
  static constexpr wchar_t kHex[] = L"0123456789ABCDEF";
  std::wstring encoded;
  for (const char c : WideToUtf8Lossy(text)) {
    // Without the unsigned cast a byte above 0x7F could be negative and index kHex out of range.
    // U+00E9 becomes the bytes C3 A9 and so "%C3%A9".
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                       byte == '-' || byte == '.' || byte == '_';
    if (plain) {
      encoded += static_cast<wchar_t>(byte);
    } else {
      encoded += L'%';
      encoded += kHex[byte >> 4];
      encoded += kHex[byte & 0xF];
    }
  }
  return encoded;
}

std::wstring PageOrigin(std::wstring_view runtime_url) {
  const std::size_t slash = runtime_url.size() > 7 ? runtime_url.find(L'/', 7) : std::wstring_view::npos;
  return std::wstring(runtime_url.substr(0, slash));
}

bool IsTrustedSource(std::wstring_view runtime_url, std::wstring_view source) {
  if (runtime_url.empty()) return false;
  // The closing slash ends the host and port, so an origin on port 80 does not match a source on
  // port 8080.
  const std::wstring root = PageOrigin(runtime_url) + L"/";
  if (!StartsWith(source, root)) return false;
  return source.size() == root.size() || source[root.size()] == L'?' || source[root.size()] == L'#';
}

bool IsAllowedNavigation(std::wstring_view runtime_url, std::wstring_view uri) {
  if (uri == L"about:blank") return true;
  return !runtime_url.empty() && StartsWith(uri, PageOrigin(runtime_url) + L"/");
}

// The choice comes from a promise, so it is posted as a message and the script's own value only
// tells whether the page has the function. A throw or rejection in rovuRequestClose is sent as
// 'cancel'.
std::wstring CloseScript(unsigned id, bool force) {
  return L"(()=>{if(typeof rovuRequestClose!=='function')return false;const send=v=>window.chrome.webview.postMessage('close\\t" +
         std::to_wstring(id) + L"\\t'+v);Promise.resolve().then(()=>rovuRequestClose(" + (force ? L"true" : L"false") +
         L")).then(send,()=>send('cancel'));return true})()";
}

std::wstring OpenAssociatedScript(std::wstring_view path) {
  return L"typeof window.rovuOpenAssociated==='function'&&(window.rovuOpenAssociated(" + JsonQuote(path) + L"),true)";
}

void OnMainWebMessage(HWND window, std::wstring_view message, std::wstring_view source) {
  ShellGlobals& globals = Globals();
  const bool trusted = IsTrustedSource(globals.runtimeUrl, source);
  if (StartsWith(message, L"close\t")) {
    // The TAB after the number keeps request 3 from accepting an answer meant for 31, and a late
    // answer to an earlier request fails the match.
    const std::wstring prefix = L"close\t" + std::to_wstring(globals.closeRequestId) + L"\t";
    if (globals.closing && trusted && StartsWith(message, prefix)) {
      FinishCloseRequest(window, std::wstring(message.substr(prefix.size())));
    }
    return;
  }
  if (message.size() >= 7 && StartsWith(message, L"update\t")) {
    if (globals.updater && trusted) globals.updater->HandleUpdateCommand(std::wstring(message.substr(7)));
    return;
  }
  if (!trusted) return;
  if (StartsWith(message, L"title\t")) {
    ::SetWindowTextW(window, CutTitle(message.substr(6), kTitleMax).c_str());
  } else if (message == L"system-task-manager") {
    OpenTaskManager(window);
  } else if (message == L"documents-ready") {
    globals.documentsReady = true;
    DeliverPendingOpen();
  } else if (StartsWith(message, L"preview")) {
    auto fields = std::make_unique<std::vector<std::wstring>>(SplitTabFields(message));
    // Ownership passes to the receiver of the message only when the post succeeds; otherwise the
    // unique_ptr still frees the fields.
    if (::PostMessageW(window, WM_PREVIEW_REQUEST, 0, reinterpret_cast<LPARAM>(fields.get()))) fields.release();
  } else if (StartsWith(message, L"print\t")) {
    OnPrintMessage(window, message);
  }
}

void NotifyPrintFinished(std::wstring_view page_object, std::wstring_view id, bool ok) {
  ShellGlobals& globals = Globals();
  if (!globals.mainWebView) return;
  globals.mainWebView->ExecuteScript(L"window." + std::wstring(page_object) + L"?.nativeFinished(" + JsonQuote(id) + L"," +
                                         (ok ? L"true" : L"false") + L")",
                                     nullptr);
}

}  // namespace rovuqx::shell
