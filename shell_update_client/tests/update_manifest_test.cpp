/*
 * Tests version comparison, the update address rules, manifest parsing, the installer check and
 * the HTTPS request loop. The parsing and checking functions run over tables of inputs, and
 * failures are compared as text through error_of, which yields "(no error)" when nothing is
 * thrown. The request tests queue answers in a ScriptedServer, run HttpsRequest against it, then
 * look at the error, the bytes received and the addresses asked for. Accepted addresses are built
 * from UpdateHost, so they follow the host the build uses.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"
#include "shell_update_support/testing/scratch.h"
#include "shell_update_client/tests/update_fakes.h"
#include "shell_update_client/shell_update_client.h"
#include "shell_update_support/shell_update_support.h"

namespace rovuqx::shell {
namespace {

using rovuqx::testing::error_of;
using testing::ScriptedAnswer;
using testing::ScriptedServer;
using testing::body;
using testing::redirect_to;

std::wstring W(std::string_view utf8) { return Utf8ToWide(utf8).value(); }

const std::wstring kHost = UpdateHost();
// Reads kHost during static initialisation, so it has to stay below it in this file.
const std::wstring kBare = kHost.substr(4);  // the build's host starts with www.
// Sixty-four hex digits, the length of a SHA-256 written as text.
const std::wstring kSha = std::wstring(64, L'a');

TEST(CompareSemver, FollowsThePrecedenceChain) {
  // Each sorts before the next.
  const wchar_t* chain[] = {L"1.0.0-alpha", L"1.0.0-alpha.1", L"1.0.0-alpha.beta", L"1.0.0-beta",
                            L"1.0.0-beta.2", L"1.0.0-beta.11", L"1.0.0-rc.1",      L"1.0.0",
                            L"1.9.9",       L"1.10.0",        L"2.0.0"};
  // Every pair is compared in both orders and each version with itself, which checks antisymmetry
  // and equality as well as the order. For i = 4 and j = 5, beta.2 against beta.11 must give -1,
  // and the swapped pair 1.
  for (std::size_t i = 0; i < std::size(chain); ++i) {
    for (std::size_t j = 0; j < std::size(chain); ++j) {
      // Starts as the opposite of the expected value, so the check below fails if CompareSemver
      // leaves the flag alone.
      bool valid = false;
      EXPECT_EQ(CompareSemver(chain[i], chain[j], &valid), i < j ? -1 : i > j ? 1 : 0) << i << " " << j;
      EXPECT_TRUE(valid);
    }
  }
  // Numeric identifiers compare as numbers: 2 is below 11, although as text "11" would sort before
  // "2".
  EXPECT_EQ(CompareSemver(L"1.2.3-2", L"1.2.3-11"), -1);
  // Build metadata after the plus sign takes no part in the order, whether one side has it or both
  // sides differ in it.
  EXPECT_EQ(CompareSemver(L"1.2.3+5", L"1.2.3"), 0);
  EXPECT_EQ(CompareSemver(L"1.2.3-a+x", L"1.2.3-a+y"), 0);
}

TEST(CompareSemver, RefusesWhatIsNotAVersion) {
  // The prefix "1.2.3-" has 6 characters, so 6 + 122 = 128, the first length that is refused.
  const std::wstring long_version = L"1.2.3-" + std::wstring(122, L'a');  // 128 characters
  ASSERT_EQ(long_version.size(), 128u);
  for (const std::wstring& text : {std::wstring(L"01.2.3"), std::wstring(L"1.2"), std::wstring(L"1.2.3-"),
                                   std::wstring(L"1.2.3-01a.."), std::wstring(L"v1.2.3"), std::wstring(L""),
                                   std::wstring(L"1.2.3 "), long_version}) {
    bool valid = true;
    // An invalid version gives 0, the same result as two equal ones; only the flag tells the two
    // cases apart.
    EXPECT_EQ(CompareSemver(text, L"0.0.1", &valid), 0);
    EXPECT_FALSE(valid) << WideToUtf8(text);
  }
  // One character less, 6 + 121 = 127, is still accepted, which pins the limit from both sides.
  EXPECT_TRUE(IsValidSemver(L"1.2.3-" + std::wstring(121, L'a')));
}

TEST(UpdateUrls, OnlyTheUpdateHostsPathsOverHttps) {
  // Most refused rows differ from an accepted one in a single part. A scheme in capitals and an
  // explicit :443 pass, while a query, a fragment, another port, a user name or a longer host name
  // fails. The file name is case-sensitive: .exe passes and .EXE does not. The kind matters too,
  // as the manifest's own address is refused as an installer.
  const struct {
    std::wstring url;
    UpdateUrlKind kind;
    bool allowed;
  } cases[] = {
      {L"https://" + kHost + L"/downloads/manifest.json", UpdateUrlKind::Manifest, true},
      {L"https://" + kBare + L"/downloads/manifest.json", UpdateUrlKind::Manifest, true},
      {L"HTTPS://" + kHost + L":443/downloads/manifest.json", UpdateUrlKind::Manifest, true},
      {L"https://" + kHost + L"/downloads/manifest.json?x=1", UpdateUrlKind::Manifest, false},
      {L"https://" + kHost + L"/downloads/manifest.json#top", UpdateUrlKind::Manifest, false},
      {L"http://" + kHost + L"/downloads/manifest.json", UpdateUrlKind::Manifest, false},
      {L"https://" + kHost + L":8443/downloads/manifest.json", UpdateUrlKind::Manifest, false},
      {L"https://user@" + kHost + L"/downloads/manifest.json", UpdateUrlKind::Manifest, false},
      {L"https://evil.test/downloads/manifest.json", UpdateUrlKind::Manifest, false},
      {L"https://" + kHost + L".evil.test/downloads/manifest.json", UpdateUrlKind::Manifest, false},
      {L"https://cdn." + kBare + L"/downloads/manifest.json", UpdateUrlKind::Manifest, false},
      {L"https://" + kHost + L"/downloads/RovuQX-1.2.3_x64.msi", UpdateUrlKind::Installer, true},
      {L"https://" + kBare + L"/downloads/RovuQX-setup.exe", UpdateUrlKind::Installer, true},
      {L"https://" + kHost + L"/downloads/RovuQX-setup.EXE", UpdateUrlKind::Installer, false},
      {L"https://" + kHost + L"/downloads/RovuQX-setup.exe?v=2", UpdateUrlKind::Installer, false},
      {L"https://" + kHost + L"/downloads/Other-setup.exe", UpdateUrlKind::Installer, false},
      {L"https://" + kHost + L"/downloads/RovuQX-a/b.exe", UpdateUrlKind::Installer, false},
      {L"https://" + kHost + L"/downloads/manifest.json", UpdateUrlKind::Installer, false},
      {L"ftp://" + kHost + L"/downloads/RovuQX-setup.exe", UpdateUrlKind::Installer, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsAllowedUpdateUrl(c.url, c.kind), c.allowed) << WideToUtf8(c.url);

  // The host is lowercased and a missing path becomes "/", so later code can compare hosts
  // directly and always has a path to send.
  const HttpsUrl root = ParseHttpsUrl(L"https://WWW.Example.Test");
  EXPECT_EQ(root.host, L"www.example.test");
  EXPECT_EQ(root.path, L"/");
  // Parsing keeps the query as part of the path; it is the allow-list check above that refuses
  // one.
  EXPECT_EQ(ParseHttpsUrl(L"https://a.test/p?q=1").path, L"/p?q=1");
  // Another port already fails in the parser, with a message different from the allow-list error
  // that HttpsRequest gives.
  EXPECT_EQ(error_of([] { ParseHttpsUrl(L"https://a.test:444/"); }), "更新地址必须是官方 HTTPS 地址");
}

TEST(ParseUpdateManifest, FindsTheProductInItsLookupOrder) {
  // The order is products.rovu-qx, products.qx, the top-level rovu-qx, then updates.rovu-qx. An
  // entry that is not an object is passed over: in the third row the string "1.0.0" is skipped and
  // the top-level 1.0.3 is taken. An unknown product or a version that is not a string leaves the
  // version empty and raises no error.
  const struct {
    const char* json;
    const wchar_t* version;
  } cases[] = {
      {R"({"products":{"rovu-qx":{"version":"1.0.1"},"qx":{"version":"1.0.2"}},"rovu-qx":{"version":"1.0.3"}})",
       L"1.0.1"},
      {R"({"products":{"qx":{"version":"1.0.2"}},"rovu-qx":{"version":"1.0.3"}})", L"1.0.2"},
      {R"({"products":{"rovu-qx":"1.0.0"},"rovu-qx":{"version":"1.0.3"},"updates":{"rovu-qx":{"version":"1.0.4"}}})",
       L"1.0.3"},
      {R"({"updates":{"rovu-qx":{"version":"1.0.4"}}})", L"1.0.4"},
      {R"({"other":{"version":"9.9.9"}})", L""},
      {R"({"rovu-qx":{"version":7}})", L""},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseUpdateManifest(W(c.json)).version, c.version) << c.json;
}

TEST(ParseUpdateManifest, ReadsTheReleaseAndItsInstaller) {
  // Empty and zero values do not count as present: the empty announcement gives way to
  // release_notes, and bytes of 0 to size, hence 1024 below. The digest is given in capitals to
  // show that it is lowercased.
  const UpdateRelease full = ParseUpdateManifest(W(R"({"ok":true,"rovu-qx":{"version":"2.0.0","announcement":"",
      "release_notes":"新功能","installer":{"url":"https://x.test/downloads/RovuQX-2.msi","sha256":"ABCDEF",
      "appId":"RovuQX.CPU.Offline","bytes":0,"size":1024}}})"));
  EXPECT_EQ(full.releaseNotes, L"新功能");
  EXPECT_EQ(full.installerUrl, L"https://x.test/downloads/RovuQX-2.msi");
  EXPECT_EQ(full.installerSha256, L"abcdef");
  EXPECT_EQ(full.appId, L"RovuQX.CPU.Offline");
  EXPECT_EQ(full.installerSize, 1024u);
  EXPECT_TRUE(full.published);

  // The product is its own installer object; a path under downloads/ is an address on the host.
  const UpdateRelease flat = ParseUpdateManifest(
      W(R"({"rovu-qx":{"version":"2.0.0","path":"downloads/RovuQX-2.exe","bytes":"1024","ready":true,"published":false}})"));
  EXPECT_EQ(flat.installerUrl, L"https://" + kHost + L"/downloads/RovuQX-2.exe");
  EXPECT_EQ(flat.installerSize, 1024u);
  // One false flag is enough: here published is false although ready is true, and the check two
  // lines down has them the other way round.
  EXPECT_FALSE(flat.published);
  // A relative path outside downloads/ yields no address, rather than an error.
  EXPECT_TRUE(ParseUpdateManifest(W(R"({"rovu-qx":{"path":"files/RovuQX-2.exe"}})")).installerUrl.empty());
  EXPECT_FALSE(ParseUpdateManifest(W(R"({"rovu-qx":{"ready":false,"published":true}})")).published);
  // A boolean of another type is the default.
  EXPECT_TRUE(ParseUpdateManifest(W(R"({"ok":"no","rovu-qx":{"ready":0}})")).published);
}

TEST(ParseUpdateManifest, SizesTakeWholePositiveNumbersOrDigitStrings) {
  // A bare number that is fractional, negative or above 34359738368 (32 GiB) reads as 0, meaning
  // no size. A string must hold digits only: an empty one is 0, while "12a", "-1" or 21 digits
  // raise an error. The 32 GiB ceiling does not apply to strings, so the largest 64-bit value
  // comes through unchanged.
  const struct {
    const char* value;
    std::uint64_t size;
    const char* error;
  } cases[] = {
      {"1024", 1024, nullptr},          {"\"1024\"", 1024, nullptr},   {"1.5", 0, nullptr},
      {"1024.0", 1024, nullptr},        {"-5", 0, nullptr},            {"34359738368", 34359738368ULL, nullptr},
      {"34359738369", 0, nullptr},      {"\"\"", 0, nullptr},          {"true", 0, nullptr},
      {"\"12a\"", 0, "数字字段无效"}, {"\"-1\"", 0, "数字字段无效"}, {"\"123456789012345678901\"", 0, "数字字段无效"},
      {"\"18446744073709551615\"", 18446744073709551615ULL, nullptr},
  };
  for (const auto& c : cases) {
    // The value is pasted in as raw JSON, so the quotes inside a table entry decide whether the
    // parser sees a string or a number.
    const std::wstring text = W(std::string(R"({"rovu-qx":{"bytes":)") + c.value + "}}");
    if (c.error != nullptr) {
      EXPECT_EQ(error_of([&] { ParseUpdateManifest(text); }), c.error) << c.value;
    } else {
      EXPECT_EQ(ParseUpdateManifest(text).installerSize, c.size) << c.value;
    }
  }
  // This is 2^64, one more than the last accepted row. Only the fact that it fails is checked, not
  // the wording of the error.
  EXPECT_NE(error_of([] { ParseUpdateManifest(W(R"({"rovu-qx":{"bytes":"18446744073709551616"}})")); }),
            "(no error)");
}

TEST(ParseUpdateManifest, RefusesBadManifests) {
  // The notes may have 131072 characters; the next text has one more and must be refused.
  const std::wstring notes_ok = W(R"({"rovu-qx":{"release_notes":")") + std::wstring(131072, L'x') + L"\"}}";
  const std::wstring notes_long = W(R"({"rovu-qx":{"release_notes":")") + std::wstring(131073, L'x') + L"\"}}";
  // The second row wraps 1048576 characters in 8 more of JSON, so its size is refused although the
  // JSON is well formed. An empty text gets the same error.
  const struct {
    std::wstring text;
    const char* error;
  } cases[] = {
      {L"", "更新清单大小无效"},
      {L"{\"a\":\"" + std::wstring(1048576, L'x') + L"\"}", "更新清单大小无效"},
      {L"[1,2]", "更新清单不是有效 JSON"},
      {L"{\"rovu-qx\":", "更新清单不是有效 JSON"},
      {L"{\"ok\":false}", "更新服务器拒绝请求"},
      {notes_long, "更新说明超过大小限制"},
      {L"{\"rovu-qx\":{\"version\":\"1.0\"}}", "更新版本号无效"},
      {notes_ok, "(no error)"},
  };
  for (const auto& c : cases) {
    // Only the first 40 characters are printed on failure, since some of these texts run to a
    // million.
    EXPECT_EQ(error_of([&] { ParseUpdateManifest(c.text); }), c.error) << WideToUtf8(c.text.substr(0, 40));
  }
}

// Builds a release that passes the check, for the test below to spoil one part at a time.
// published stays at its default, which has to be true for the unspoiled release to pass.
UpdateRelease verifiable() {
  UpdateRelease release;
  release.version = L"2.0.0";
  release.appId = kAppId;
  release.installerSize = 10;
  release.installerSha256 = kSha;
  release.installerUrl = L"https://" + kHost + L"/downloads/RovuQX-2.0.0.exe";
  return release;
}

TEST(IsVerifiableInstaller, NeedsEveryPartOfTheInstaller) {
  EXPECT_TRUE(IsVerifiableInstaller(verifiable()));
  // Each entry spoils one part, among them a size one byte over the maximum, a digest of 63 digits
  // and a digest with a letter that is not hex.
  const std::function<void(UpdateRelease&)> breaks[] = {
      [](UpdateRelease& r) { r.published = false; },
      [](UpdateRelease& r) { r.version = L"2.0"; },
      [](UpdateRelease& r) { r.appId = L"RovuQX.GPU"; },
      [](UpdateRelease& r) { r.installerSize = 0; },
      [](UpdateRelease& r) { r.installerSize = kInstallerMaxBytes + 1; },
      [](UpdateRelease& r) { r.installerSha256.pop_back(); },
      [](UpdateRelease& r) { r.installerSha256[0] = L'g'; },
      [](UpdateRelease& r) { r.installerUrl = L"https://evil.test/downloads/RovuQX-2.0.0.exe"; },
  };
  for (std::size_t i = 0; i < std::size(breaks); ++i) {
    // A fresh release for each round, so that a refusal can only come from the one part spoiled in
    // it.
    UpdateRelease release = verifiable();
    breaks[i](release);
    EXPECT_FALSE(IsVerifiableInstaller(release)) << i;
  }
}

// --- HttpsRequest over a scripted server ---

struct Fetch {
  // Holds "(no error)" when the request ended normally.
  std::string error;
  // Keeps whatever reached the sink, even if the request failed later.
  std::string body;
  std::vector<std::wstring> requests;
};

// Runs one HttpsRequest against the given answers and returns what came of it, turning an
// exception into text. With cancelled set, the flag is already up before the request starts.
Fetch fetch(std::vector<ScriptedAnswer> answers, const std::wstring& url,
            UpdateUrlKind kind = UpdateUrlKind::Manifest, bool cancelled = false) {
  ScriptedServer server;
  for (auto& answer : answers) server.add(std::move(answer));
  std::atomic<bool> cancel{cancelled};
  Fetch result;
  result.error = error_of([&] {
    // The first call returns the factory and the second makes the transport, which is gone before
    // the server it refers to.
    auto transport = server.transport()();
    HttpsRequest(*transport, url, kind, cancel,
                 [&](const std::byte* bytes, std::size_t n) { result.body.append(reinterpret_cast<const char*>(bytes), n); });
  });
  // Needs no lock, because the request ran on this thread and has ended.
  result.requests = server.requests;
  return result;
}

ScriptedAnswer status(DWORD code) {
  ScriptedAnswer answer;
  answer.status = code;
  return answer;
}

ScriptedAnswer encoded(const wchar_t* encoding) {
  ScriptedAnswer answer = body({"x"});
  answer.headers[L"Content-Encoding"] = encoding;
  return answer;
}

ScriptedAnswer failing_read() {
  ScriptedAnswer answer = body({"x"});
  // Fails at the first Read, so the status and headers have already been accepted by then.
  answer.before_read = [] { throw RuntimeError("更新数据读取失败"); };
  return answer;
}

TEST(HttpsRequest, FollowsAtMostThreeRedirectsWithinTheWhitelist) {
  const std::wstring manifest = L"https://" + kHost + L"/downloads/manifest.json";
  const std::wstring bare = L"https://" + kBare + L"/downloads/manifest.json";
  const std::wstring path = kHost + L"/downloads/manifest.json";

  // The second redirect is relative and resolves against the host that sent it, so the third
  // request still goes to the bare host. The last one leads back to the full host, whose body
  // arrives in two chunks.
  Fetch three = fetch({redirect_to(bare, 301), redirect_to(L"/downloads/manifest.json", 307), redirect_to(manifest),
                       body({"ab", "cd"})},
                      manifest);
  EXPECT_EQ(three.error, "(no error)");
  EXPECT_EQ(three.body, "abcd");
  EXPECT_EQ(three.requests, (std::vector<std::wstring>{path, kBare + L"/downloads/manifest.json",
                                                       kBare + L"/downloads/manifest.json", path}));

  // Three redirects are followed, which makes four requests; the fourth answer is a redirect again
  // and ends the request, leaving the body unasked for.
  Fetch four = fetch({redirect_to(manifest), redirect_to(manifest), redirect_to(manifest), redirect_to(manifest),
                      body({"x"})},
                     manifest);
  EXPECT_EQ(four.error, "更新重定向次数过多");
  EXPECT_EQ(four.requests.size(), 4u);

  // An empty Location has its own error, apart from a target that is not allowed. The encoding
  // "identity" is accepted in any case, while gzip is refused.
  const struct {
    ScriptedAnswer answer;
    const char* error;
  } refusals[] = {
      {redirect_to(L"https://mirror.test/downloads/manifest.json"), "更新地址不在官方 HTTPS 白名单"},
      {redirect_to(L"http://" + kHost + L"/downloads/manifest.json"), "更新地址不在官方 HTTPS 白名单"},
      {redirect_to(L"/downloads/other.json"), "更新地址不在官方 HTTPS 白名单"},
      {redirect_to(L""), "更新服务器返回不支持的重定向"},
      {status(404), "官方更新暂未提供可用数据"},
      {status(0), "官方更新暂未提供可用数据"},
      {encoded(L"gzip"),
       "更新响应编码不符合校验要求"},
      {encoded(L"IDENTITY"), "(no error)"},
      {failing_read(), "更新数据读取失败"},
  };
  for (const auto& c : refusals) {
    // The spare answer lets a redirect followed by mistake succeed, so it shows up as a wrong
    // result and not as an empty queue.
    Fetch result = fetch({c.answer, body({"late"})}, manifest);
    EXPECT_EQ(result.error, c.error) << c.error;
    // A refused redirect target is never asked for.
    if (std::string(c.error) == "更新地址不在官方 HTTPS 白名单") {
      EXPECT_EQ(result.requests.size(), 1u);
    }
  }

  // The starting address goes through the same check as a redirect target.
  EXPECT_EQ(fetch({body({"x"})}, L"https://" + kHost + L"/other").error, "更新地址不在官方 HTTPS 白名单");
  EXPECT_EQ(fetch({body({"x"})}, manifest, UpdateUrlKind::Manifest, true).error, "更新已取消");
  // A request cancelled beforehand fails without reaching the server at all.
  EXPECT_TRUE(fetch({body({"x"})}, manifest, UpdateUrlKind::Manifest, true).requests.empty());
}

TEST(HttpsRequest, StopsAtTheNextReadOnceCancelled) {
  ScriptedServer server;
  std::atomic<bool> cancel{false};
  server.add(body({"a", "b", "c"}));
  std::string got;
  auto transport = server.transport()();
  EXPECT_EQ(error_of([&] {
              HttpsRequest(*transport, L"https://" + kHost + L"/downloads/manifest.json", UpdateUrlKind::Manifest,
                           cancel, [&](const std::byte* bytes, std::size_t n) {
                             got.append(reinterpret_cast<const char*>(bytes), n);
                             // Raising the flag inside the sink puts the cancel between two Reads
                             // without a second thread or any timing. "a" has been delivered by
                             // then, and "b" and "c" must not follow.
                             cancel = true;
                           });
            }),
            "更新已取消");
  EXPECT_EQ(got, "a");
}

}  // namespace
}  // namespace rovuqx::shell
