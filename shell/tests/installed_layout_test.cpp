// RovuQX.exe in an installed layout that scripts/package-windows wrote, run by
// shell/tests/installed_layout_test.sh with the fake WebView2 loader put beside the program:
//   ROVUQX_INSTALL_UNDER_TEST  the layout's folder
//   ROVUQX_TEST_PDF            a PDF for the conversion route
// The program starts runtime\rovuqx-worker.exe, the view navigates to the worker's address and
// the worker answers the page. The PDF, handed to a second start of the program, reaches the page
// once it has posted "documents-ready"; converted through the routes the page's form uses, its
// result is listed and opened as the page opens it, and closing the window asks the page (which
// answers "save") and then ends every process of the installation.
#include <windows.h>
#include <tlhelp32.h>
#include <winhttp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "shell/web_bridge.h"
#include "shell/tests/program_runs.h"
#include "shell_update_support/shell_update_support.h"
#include "shell_update_support/testing/scratch.h"

namespace rovuqx::shell {
namespace {

namespace fs = std::filesystem;
using testing::ScratchFolder;

std::wstring Variable(const wchar_t* name) {
  wchar_t value[4096] = {};
  const DWORD length = ::GetEnvironmentVariableW(name, value, 4096);
  return length > 0 && length < 4096 ? std::wstring(value, length) : std::wstring();
}

std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(::towlower(c));
  return text;
}

// Waits up to `limit` for `done` to hold, looking again every 50 ms.
template <typename Done>
bool WaitFor(Done done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    ::Sleep(50);
  }
  return true;
}

struct Process {
  DWORD pid;
  DWORD parent;
  std::wstring image;  // full path
};

// The running processes whose program file lies in `folder` or below.
std::vector<Process> ProcessesUnder(const fs::path& folder) {
  std::vector<Process> found;
  const std::wstring prefix = Lower(folder.wstring() + L"\\");
  HandleGuard snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snapshot.get() == INVALID_HANDLE_VALUE) return found;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more; more = ::Process32NextW(snapshot.get(), &entry)) {
    HandleGuard process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (!process.valid()) continue;
    wchar_t image[MAX_PATH * 4] = {};
    DWORD size = MAX_PATH * 4;
    if (!::QueryFullProcessImageNameW(process.get(), 0, image, &size)) continue;
    if (Lower(std::wstring(image, size)).starts_with(prefix)) {
      found.push_back({entry.th32ProcessID, entry.th32ParentProcessID, std::wstring(image, size)});
    }
  }
  return found;
}

// What the fake loader logged, one entry a line.
std::vector<std::wstring> LoaderLog(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::wstring text(bytes.size() / sizeof(wchar_t), L'\0');
  memcpy(text.data(), bytes.data(), text.size() * sizeof(wchar_t));
  std::vector<std::wstring> lines;
  for (std::size_t start = 0, end; (end = text.find(L'\n', start)) != std::wstring::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

struct Answer {
  DWORD status = 0;
  std::string body;
};

// One request to the worker's server on 127.0.0.1:`port` with `cookie` (name=value), as the view
// sends it; redirects are not followed.
std::optional<Answer> Request(INTERNET_PORT port, const std::wstring& method, const std::wstring& target,
                              const std::wstring& cookie, const std::string& body = {}) {
  struct Handle {
    HINTERNET value;
    ~Handle() {
      if (value != nullptr) ::WinHttpCloseHandle(value);
    }
  };
  Handle session{::WinHttpOpen(L"installed-layout-test", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0)};
  if (session.value == nullptr) return std::nullopt;
  Handle connection{::WinHttpConnect(session.value, L"127.0.0.1", port, 0)};
  if (connection.value == nullptr) return std::nullopt;
  Handle request{::WinHttpOpenRequest(connection.value, method.c_str(), target.c_str(), nullptr, WINHTTP_NO_REFERER,
                                      WINHTTP_DEFAULT_ACCEPT_TYPES, 0)};
  if (request.value == nullptr) return std::nullopt;
  DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
  ::WinHttpSetOption(request.value, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects);
  std::wstring headers = L"Cookie: " + cookie + L"\r\n";
  if (!body.empty()) headers += L"Content-Type: application/json\r\n";
  if (!::WinHttpSendRequest(request.value, headers.c_str(), static_cast<DWORD>(headers.size()),
                            const_cast<char*>(body.data()), static_cast<DWORD>(body.size()),
                            static_cast<DWORD>(body.size()), 0) ||
      !::WinHttpReceiveResponse(request.value, nullptr)) {
    return std::nullopt;
  }
  Answer answer;
  DWORD size = sizeof answer.status;
  ::WinHttpQueryHeaders(request.value, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                        &answer.status, &size, WINHTTP_NO_HEADER_INDEX);
  for (DWORD available = 0; ::WinHttpQueryDataAvailable(request.value, &available) && available > 0;) {
    std::string chunk(available, '\0');
    DWORD read = 0;
    if (!::WinHttpReadData(request.value, chunk.data(), available, &read) || read == 0) break;
    answer.body.append(chunk, 0, read);
  }
  return answer;
}

TEST(InstalledLayout, TheProgramStartsTheWorkerThatServesThePageConvertsWhatItIsHandedAndClosingEndsEveryProcess) {
  const fs::path root = Variable(L"ROVUQX_INSTALL_UNDER_TEST");
  const fs::path pdf = Variable(L"ROVUQX_TEST_PDF");
  ASSERT_TRUE(fs::is_regular_file(root / L"RovuQX.exe")) << "ROVUQX_INSTALL_UNDER_TEST names no installed layout";
  ASSERT_TRUE(fs::is_regular_file(root / L"runtime" / L"rovuqx-worker.exe"));
  ASSERT_TRUE(fs::is_regular_file(pdf)) << "ROVUQX_TEST_PDF names no PDF";
  ASSERT_TRUE(ProcessesUnder(root).empty()) << "a process of the installation runs already";
  ScratchFolder scratch;
  const fs::path log = scratch / L"webview2.log";
  ::SetEnvironmentVariableW(L"ROVUQX_FAKE_WEBVIEW2_LOG", log.c_str());
  ::SetEnvironmentVariableW(L"ROVUQX_ROOT", (scratch / L"data").c_str());
  // The page says it is ready once loaded and answers the close request with "save".
  const fs::path page = scratch / L"page.txt";
  std::ofstream(page, std::ios::binary) << "close=save\npost documents-ready\n";
  ::SetEnvironmentVariableW(L"ROVUQX_FAKE_WEBVIEW2_PAGE", page.c_str());

  HandleGuard program = Launch(root / L"RovuQX.exe", L"");
  ASSERT_TRUE(program.valid());
  const DWORD pid = ::GetProcessId(program.get());
  const HWND window = MainWindowOf(pid);
  ASSERT_NE(window, nullptr) << "no main window";

  // The worker is the program's child, started from the layout's runtime folder.
  std::vector<Process> workers;
  ASSERT_TRUE(WaitFor(
      [&] {
        workers = ProcessesUnder(root / L"runtime");
        return !workers.empty();
      },
      std::chrono::seconds(20)))
      << "no worker started";
  ASSERT_EQ(workers.size(), 1u);
  EXPECT_EQ(Lower(workers[0].image), Lower((root / L"runtime" / L"rovuqx-worker.exe").wstring()));
  EXPECT_EQ(workers[0].parent, pid);
  HandleGuard worker(::OpenProcess(SYNCHRONIZE, FALSE, workers[0].pid));
  ASSERT_TRUE(worker.valid());

  // The view goes to the address the worker wrote, its secret taken out into the view's cookie.
  std::wstring url, cookie;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const std::wstring& line : LoaderLog(log)) {
          if (line.starts_with(L"navigate ")) url = line.substr(9);
          if (line.starts_with(L"cookie ")) cookie = line.substr(7, line.find(L' ', 7) - 7);
        }
        return !url.empty();
      },
      std::chrono::seconds(60)))
      << "the view navigated nowhere";
  const std::wstring origin = L"http://127.0.0.1:";
  ASSERT_TRUE(url.starts_with(origin)) << WideToUtf8(url);
  EXPECT_EQ(url.find(L"token"), std::wstring::npos) << WideToUtf8(url);
  const std::size_t slash = url.find(L'/', origin.size());
  const auto port = static_cast<INTERNET_PORT>(std::stoul(url.substr(origin.size())));
  ASSERT_TRUE(cookie.starts_with(L"rovuqx_token_" + std::to_wstring(port) + L"=")) << WideToUtf8(cookie);

  // The page at that address, as the view asks for it.
  std::optional<Answer> answer = Request(port, L"GET", url.substr(slash), cookie);
  ASSERT_TRUE(answer) << "the server does not answer";
  EXPECT_EQ(answer->status, 200u);
  EXPECT_NE(answer->body.find("<html"), std::string::npos) << answer->body.substr(0, 200);

  // A second start with the PDF, as its file association does, hands it to this one, which gives
  // it to the page once the page has said it is ready.
  HandleGuard second = Launch(root / L"RovuQX.exe", L" " + QuoteArg(pdf.wstring()));
  ASSERT_TRUE(second.valid());
  ASSERT_EQ(::WaitForSingleObject(second.get(), 30000), WAIT_OBJECT_0) << "the second start did not end";
  DWORD second_exit = 99;
  ::GetExitCodeProcess(second.get(), &second_exit);
  EXPECT_EQ(second_exit, 0u);
  std::string opened;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const std::wstring& line : LoaderLog(log)) {
          if (line.starts_with(L"open ")) opened = json::parse(WideToUtf8(line.substr(5))).get<std::string>();
        }
        return !opened.empty();
      },
      std::chrono::seconds(30)))
      << "the page was given no document";
  EXPECT_EQ(opened, WideToUtf8(pdf.wstring()));

  // The page fills its form with it; the conversion of its first page starts as the form starts it.
  const std::string request =
      json::dumps(Json{{"source", opened}, {"start", 1}, {"end", 1}, {"translate", false}, {"vision", false}});
  answer = Request(port, L"POST", L"/api/conversions", cookie, request);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200u) << answer->body;
  const std::string id = json::text_or_empty(json::parse(answer->body), "id");
  ASSERT_FALSE(id.empty()) << answer->body;
  Json status;
  const bool ended = WaitFor(
      [&] {
        answer = Request(port, L"GET", L"/api/conversions/status?id=" + std::wstring(id.begin(), id.end()), cookie);
        if (!answer || answer->status != 200) return false;
        status = json::parse(answer->body);
        return json::get(status, "terminal") == true;
      },
      std::chrono::seconds(120));
  ASSERT_TRUE(ended) << "the conversion did not end: " << (answer ? answer->body : "no answer");
  EXPECT_EQ(json::text_or_empty(status, "state"), "completed") << answer->body;

  // Its result in the page's list, opened as the page's reader opens it.
  answer = Request(port, L"GET", L"/api/conversions/results", cookie);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200u) << answer->body;
  const Json results = json::parse(answer->body);
  Json result;
  for (const Json& listed : results["results"]) {
    if (json::text_or_empty(listed, "id") == id) result = listed;
  }
  ASSERT_TRUE(result.is_object()) << "the result is not listed: " << answer->body;
  EXPECT_EQ(json::get(result, "readable"), true) << result;
  const std::wstring output = Utf8ToWide(json::text_or_empty(result, "output")).value_or(L"");
  EXPECT_TRUE(fs::is_regular_file(fs::path(output) / L"paper.en.md"));
  answer = Request(port, L"GET", L"/api/paper?path=" + PercentEncodeUtf8(output), cookie);
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200u) << answer->body;
  EXPECT_FALSE(json::text_or_empty(json::parse(answer->body), "en").empty()) << answer->body.substr(0, 300);

  // Closing the window ends the program and, through its job, the worker and all it started.
  ASSERT_TRUE(::PostMessageW(window, WM_CLOSE, 0, 0));
  ASSERT_EQ(::WaitForSingleObject(program.get(), 30000), WAIT_OBJECT_0) << "the program did not end";
  bool asked = false;
  for (const std::wstring& line : LoaderLog(log)) asked = asked || line.starts_with(L"close-request ");
  EXPECT_TRUE(asked) << "the page was not asked before the window closed";
  DWORD exit_code = 99;
  ::GetExitCodeProcess(program.get(), &exit_code);
  EXPECT_EQ(exit_code, 0u);
  EXPECT_EQ(::WaitForSingleObject(worker.get(), 10000), WAIT_OBJECT_0) << "the worker outlived the program";
  std::vector<Process> left;
  EXPECT_TRUE(WaitFor(
      [&] {
        left = ProcessesUnder(root);
        return left.empty();
      },
      std::chrono::seconds(10)))
      << "still running: " << WideToUtf8(left.empty() ? L"" : left[0].image);
}

}  // namespace
}  // namespace rovuqx::shell
