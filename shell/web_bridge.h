// The web-message bridge between the main window's page and the desktop program.
//
// A web message is a string of TAB-separated fields without quoting or escaping. Scripts into the
// page quote their arguments with JsonQuote; query values in URLs use PercentEncodeUtf8. Only the
// root page of the worker runtime's origin (its address alone, or with a query or a fragment) is a
// trusted sender; other pages of the same origin (a print page, say) are not.
//
// OnMainWebMessage takes the first rule that matches: "close\t..." (the close handshake's answer),
// "update\t..." (the update client), then, from a trusted sender only, "title\t...",
// "system-task-manager", "documents-ready", "preview..." (posted to the window as
// WM_PREVIEW_REQUEST) and "print\t<id>\t<url>\t<path>" (an export of a print page to a PDF that
// the user confirms in this program's own save dialog: the page only suggests the path). Anything
// else is ignored silently.
//
// Everything here runs on the UI thread; nothing throws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

namespace rovuqx::shell {

// The message cut at every TAB; empty fields stay; a message without TAB is one field.
std::vector<std::wstring> SplitTabFields(std::wstring_view message);

// The text as a JSON string literal, written by base's JSON writer with non-ASCII characters kept
// (an unpaired surrogate becomes U+FFFD).
std::wstring JsonQuote(std::wstring_view text);

// The UTF-8 bytes (invalid surrogates as U+FFFD) with all but A-Z, a-z, 0-9, '-', '.' and '_'
// written as %XX (upper-case hexadecimal).
std::wstring PercentEncodeUtf8(std::wstring_view text);

// The runtime URL up to the first '/' at or after index 7, or the whole URL when it has none.
std::wstring PageOrigin(std::wstring_view runtime_url);

// True when `runtime_url` is not empty and `source` is the root page (origin + "/"), alone or
// followed by '?' or '#'.
bool IsTrustedSource(std::wstring_view runtime_url, std::wstring_view source);

// Navigations of the main web view stay on the origin (origin + "/...") or go to about:blank.
bool IsAllowedNavigation(std::wstring_view runtime_url, std::wstring_view uri);

// The script of the close handshake for request `id` (it posts "close\t<id>\t<choice>").
std::wstring CloseScript(unsigned id, bool force);

// The script that hands one document path to the page; it evaluates to true when the page took it.
std::wstring OpenAssociatedScript(std::wstring_view path);

// The handler of the main web view's messages (`source` is the sender's URI).
void OnMainWebMessage(HWND window, std::wstring_view message, std::wstring_view source);

// Runs "window.<page object>?.nativeFinished(<id>,true|false)" in the main web view, not waiting
// for a result; nothing without a web view.
void NotifyPrintFinished(std::wstring_view page_object, std::wstring_view id, bool ok);

}  // namespace rovuqx::shell
