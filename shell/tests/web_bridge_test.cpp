// The bridge's encoders against goldens made with python3, its message splitting, and the origin
// rules for senders and navigations.
#include "shell/web_bridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell_update_support/shell_update_support.h"

namespace rovuqx::shell {
namespace {

std::wstring Units(const std::vector<unsigned>& units) { return std::wstring(units.begin(), units.end()); }

TEST(WebBridge, EncodersMatchTheGoldens) {
  const struct {
    std::vector<unsigned> text;
    std::vector<unsigned> json;
    const wchar_t* percent;
  } golden[] = {
#include "shell/tests/golden/web_bridge_encoders.inc"
  };
  for (const auto& c : golden) {
    const std::wstring text = Units(c.text);
    EXPECT_EQ(JsonQuote(text), Units(c.json)) << WideToUtf8(PercentEncodeUtf8(text));
    EXPECT_EQ(PercentEncodeUtf8(text), c.percent);
  }
}

TEST(WebBridge, SplitsAtEveryTabAndKeepsEmptyFields) {
  const struct {
    const wchar_t* message;
    std::vector<std::wstring> fields;
  } cases[] = {
      {L"", {L""}},
      {L"documents-ready", {L"documents-ready"}},
      {L"print\t7\thttp://x/print\tC:\\a.pdf", {L"print", L"7", L"http://x/print", L"C:\\a.pdf"}},
      {L"\t\t", {L"", L"", L""}},
      {L"close\t1\tsave\t", {L"close", L"1", L"save", L""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitTabFields(c.message), c.fields) << WideToUtf8(c.message);
}

TEST(WebBridge, TrustsOnlyTheRootPageOfTheRuntimeOrigin) {
  const wchar_t* url = L"http://127.0.0.1:8765/?token=abc";
  const struct {
    const wchar_t* runtime_url;
    const wchar_t* source;
    bool trusted;
  } cases[] = {
      {url, L"http://127.0.0.1:8765/", true},
      {url, L"http://127.0.0.1:8765/?token=abc", true},
      {url, L"http://127.0.0.1:8765/#reader", true},
      {url, L"http://127.0.0.1:8765/print/document?id=1", false},
      {url, L"http://127.0.0.1:8765", false},
      {url, L"http://127.0.0.1:87650/", false},
      {url, L"http://127.0.0.1:8765.evil.example/", false},
      {url, L"http://127.0.0.1:8765@evil.example/", false},
      {url, L"https://127.0.0.1:8765/", false},
      {url, L"", false},
      {L"", L"http://127.0.0.1:8765/", false},
      // A URL without a path: the origin is the whole URL.
      {L"http://127.0.0.1:8765", L"http://127.0.0.1:8765/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsTrustedSource(c.runtime_url, c.source), c.trusted) << WideToUtf8(c.source);
  }
}

TEST(WebBridge, NavigationsStayOnTheOriginOrGoToAboutBlank) {
  const wchar_t* url = L"http://127.0.0.1:8765/?token=abc";
  const struct {
    const wchar_t* uri;
    bool allowed;
  } cases[] = {
      {L"http://127.0.0.1:8765/", true},
      {L"http://127.0.0.1:8765/print/document?id=1", true},
      {L"about:blank", true},
      {L"about:blank#x", false},
      {L"http://127.0.0.1:8765", false},
      {L"http://127.0.0.1:87650/", false},
      {L"http://127.0.0.1:8765@evil.example/", false},
      {L"https://example.org/", false},
      {L"file:///C:/Users/paper.pdf", false},
      {L"javascript:alert(1)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAllowedNavigation(url, c.uri), c.allowed) << WideToUtf8(c.uri);
  EXPECT_FALSE(IsAllowedNavigation(L"", L"http://127.0.0.1:8765/"));
  EXPECT_TRUE(IsAllowedNavigation(L"", L"about:blank"));
}

// The page relies on these texts word for word.
TEST(WebBridge, ScriptsCarryTheirArgumentsQuoted) {
  EXPECT_EQ(CloseScript(7, false),
            L"(()=>{if(typeof rovuRequestClose!=='function')return false;const send=v=>window.chrome.webview.postMessage("
            L"'close\\t7\\t'+v);Promise.resolve().then(()=>rovuRequestClose(false)).then(send,()=>send('cancel'));return true})()");
  EXPECT_EQ(OpenAssociatedScript(L"C:\\论文\\a\"b.md"),
            L"typeof window.rovuOpenAssociated==='function'&&(window.rovuOpenAssociated(\"C:\\\\论文\\\\a\\\"b.md\"),true)");
}

}  // namespace
}  // namespace rovuqx::shell
