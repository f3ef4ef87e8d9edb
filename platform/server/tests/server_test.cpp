/*
 * Runs the server inside the test process and checks its answers over HTTP: who is let in, how
 * large or slow a request may be, what a held lock does to other requests, and how page files come
 * out of a zip archive. A LocalServer test sets options_ first, then calls start(), which runs
 * server::run on another thread and learns port and secret from the runtime file. Requests go
 * through httplib, or through RawConnection where they must be partial, malformed or held open.
 * TearDown kills the owner process, which is what ends the server. The PageArchive test needs no
 * server.
 */
#include "platform/server/server.h"

// httplib.h brings the system's socket headers (the Windows socket layer on Windows).
#include <httplib.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <algorithm>
#include <future>
#include <memory>
#include <thread>

#include "base/errors.h"
#include "base/files.h"
#include "base/locks.h"
#include "base/net.h"
#include "base/process.h"
#include "base/testing/testing.h"
#include "platform/server/pak.h"
#include "platform/server/testing/server_testing.h"

namespace fs = std::filesystem;
using namespace rovuqx;
using namespace std::chrono_literals;

namespace {

struct Answer {
  // Stays 0 when the connection failed or no HTTP/1.1 status line came back, so a lost answer
  // cannot match an expected status.
  int status = 0;
  std::string body;
};

#ifdef SOCK_CLOEXEC
// Close-on-exec keeps these sockets out of child processes, where an inherited copy would hold the
// connection open after the test has closed its own.
constexpr int kStreamSocket = SOCK_STREAM | SOCK_CLOEXEC;
#else
constexpr int kStreamSocket = SOCK_STREAM;
#endif

// A connection that writes a request byte for byte and reads the answer until the server closes
// it (each read waits at most 5 s), so a test can send headers whose body never follows.
class RawConnection {
 public:
  // Connects and sends in one go. A failed socket() throws, while a failed connect or a short send
  // just clears sent_, which answer() then turns into status 0.
  RawConnection(int port, const std::string& request)
      : fd_(static_cast<net::Socket>(::socket(AF_INET, kStreamSocket, 0))) {
    if (fd_ == static_cast<net::Socket>(INVALID_SOCKET)) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sent_ = ::connect(static_cast<socket_t>(fd_), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    send(request);
  }
  ~RawConnection() { net::close_socket(fd_); }
  void send(const std::string& more) {
    // After one failure later sends are skipped, and a partly written piece counts as a failure.
    sent_ = sent_ && net::send(fd_, more.data(), more.size()) == static_cast<std::ptrdiff_t>(more.size());
  }
  // The object owns the descriptor, so a copy would close it a second time.
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  // A timeout is not reported as such: whatever has arrived by then is parsed. If the server keeps
  // the connection open, the call therefore lasts one full read wait longer.
  Answer answer() {
    std::string text;
    char buffer[4096];
    for (std::ptrdiff_t n; sent_ && net::wait_ready(fd_, false, 5s) && (n = net::receive(fd_, buffer, sizeof buffer)) > 0;)
      text.append(buffer, static_cast<std::size_t>(n));
    Answer answer;
    // "HTTP/1.1 " is 9 characters long, so the status digits start at index 9: "HTTP/1.1 403
    // Forbidden" gives 403.
    if (text.starts_with("HTTP/1.1 ")) answer.status = std::stoi(text.substr(9, 3));
    // The body starts 4 bytes after the start of the blank line's \r\n\r\n. It is taken as it
    // came, without decoding chunks or comparing Content-Length.
    if (std::size_t end = text.find("\r\n\r\n"); end != std::string::npos) answer.body = text.substr(end + 4);
    return answer;
  }

 private:
  net::Socket fd_;
  bool sent_ = false;
};

// The temporary connection lives until the answer has been read, then closes its socket.
Answer raw_exchange(int port, const std::string& request) { return RawConnection(port, request).answer(); }

// A body without an "error" field comes back whole behind a marker, so that a failed comparison
// shows what the server sent.
std::string error_of(const std::string& body) {
  Json parsed = json::parse(body);
  return parsed.is_object() && parsed.contains("error") ? parsed["error"].get<std::string>() : "(no error field) " + body;
}

class LocalServer : public ::testing::Test {
 protected:
  // Set options_ before calling this, because the server's thread takes them from the fixture as
  // soon as it starts. The owner is spawned first, since its pid is one of the options.
  void start(std::vector<server::Route> extra = {}, std::optional<fs::path> runtime = std::nullopt) {
    process::SpawnOptions owner;
#ifdef _WIN32
    // Windows has no sleep program: base's probe program sleeps until it is ended.
    owner.argv = {files::utf8(rovuqx::testing::binary_dir() / "win32_probe.exe"), "sleep"};
#else
    // The server is to live as long as this process. The 120 s bound a run in which TearDown does
    // not get to kill it.
    owner.argv = {"sleep", "120"};
#endif
    owner_ = process::spawn(owner);
    options_.runtime_file = runtime.value_or(dir_ / "runtime-1.ini");
    options_.owner_pid = owner_.pid();
    // Short intervals keep the tests quick: TearDown waits for the owner's end to be noticed, and
    // the lock test waits for its saves to be refused.
    options_.owner_poll = 20ms;
    options_.lock_wait = 100ms;
    // The echo routes return what the server parsed, so a test can see it. /api/size returns just
    // the length, so that a body at the limit is not sent back.
    options_.routes = {
        {"GET", "/api/echo", [](const server::Request& r) { return Json{{"query", r.query}}; }},
        {"POST", "/api/echo", [](const server::Request& r) { return Json{{"query", r.query}, {"body", r.body}}; }},
        {"POST", "/api/size",
         [](const server::Request& r) { return Json{{"length", r.body["text"].get<std::string>().size()}}; }},
    };
    for (auto& route : extra) options_.routes.push_back(std::move(route));
    // run() does not return until the server ends, so it needs its own thread. The async policy
    // matters: a deferred task would not start before get(), and the wait for the runtime file
    // below would be in vain.
    served_ = std::async(std::launch::async, [this] { return server::run(options_); });
    // The runtime file is both the sign that the server is up and the source of its port and
    // secret.
    auto started = server::testing::wait_for_runtime_file(options_.runtime_file);
    ASSERT_TRUE(started) << "runtime file not written";
    port_ = started->port;
    token_ = started->token;
  }
  // The owner has to die before the future is waited for, as nothing else here tells the server to
  // stop. The future is not valid in a test that was skipped before start().
  void TearDown() override {
    owner_.kill();
    owner_.wait(10s);
    if (served_.valid()) {
      ASSERT_EQ(served_.wait_for(10s), std::future_status::ready) << "server outlived its owner";
      // get() also rethrows an exception that left run(), so a crash of the server thread by
      // exception fails the test here.
      EXPECT_EQ(served_.get(), 0);
    }
  }
  // Sends the secret with each request by default. Tests of the refusal build a plain
  // httplib::Client instead.
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port_);
    c.set_default_headers({{"X-RovuQX-Token", token_}});
    c.set_read_timeout(5, 0);
    return c;
  }
  // The Host value for requests written by hand; a request under a foreign host name is refused
  // even with the right secret.
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

  // Members are destroyed in reverse order. The future from std::async blocks until its thread has
  // ended, so with served_ declared after them, dir_ and options_ outlive the server thread.
  rovuqx::testing::TempDir dir_{false};
  server::Options options_;
  process::Process owner_;
  std::future<int> served_;
  int port_ = 0;
  std::string token_;
};

TEST_F(LocalServer, WritesItsUrlAndSecretIntoAFileOnlyTheUserCanRead) {
  // Neither "made" nor "here" exists yet, so the server has to create the folders as well as the
  // file.
  const fs::path runtime = dir_ / "made" / "here" / "runtime-1.ini";
  start({}, runtime);
#ifndef _WIN32  // Windows keeps them private by their access lists (base/files_win32.cpp), not by mode bits.
  // The file must end up as 0600 and its folder as 0700; the mask drops bits beyond the nine
  // permission bits.
  EXPECT_EQ(fs::status(runtime).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(runtime.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
  // One entry means that no temporary file was left beside the runtime file.
  EXPECT_EQ(std::count_if(fs::directory_iterator(runtime.parent_path()), fs::directory_iterator(), [](auto&) { return true; }), 1);
}

TEST_F(LocalServer, ReplacesAnOpenRuntimeFileWithAPrivateOne) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows has no mode bits to widen: a file's privacy there is its access list";
#endif
  const fs::path runtime = dir_ / "runtime-1.ini";
  rovuqx::testing::write_file(runtime, "[runtime]\nurl = http://127.0.0.1:1/\n");
  // The file starts as 0644. Writing new text into it would keep that mode, so the check below
  // fails unless the mode is narrowed or the file replaced.
  fs::permissions(runtime, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  start({}, runtime);
  EXPECT_EQ(fs::status(runtime).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LocalServer, ServesOnlyRequestsThatCarryThisStartsSecret) {
  start();
  // Browsers do not separate cookies by port, so the port is part of the name; otherwise two
  // servers on this machine would overwrite each other's cookie.
  const std::string cookie = "rovuqx_token_" + std::to_string(port_);
  const std::string wrong(64, '0');
  struct Case {
    const char* name;
    std::string target;
    httplib::Headers headers;
    int status;
  };
  // The short header is a true prefix of the secret, which a comparison over the given length
  // alone would accept. The other server's cookie holds the right secret under the name for port
  // 1, and the name alone must rule it out.
  const std::vector<Case> cases = {
      {"no secret", "/api/echo", {}, 403},
      {"wrong header", "/api/echo", {{"X-RovuQX-Token", wrong}}, 403},
      {"short header", "/api/echo", {{"X-RovuQX-Token", token_.substr(0, 10)}}, 403},
      {"wrong query", "/api/echo?token=" + wrong, {}, 403},
      {"another server's cookie", "/api/echo", {{"Cookie", "rovuqx_token_1=" + token_}}, 403},
      {"header", "/api/echo", {{"X-RovuQX-Token", token_}}, 200},
      {"query", "/api/echo?token=" + token_ + "&page=2", {}, 303},
      {"cookie", "/api/echo", {{"Cookie", "theme=dark; " + cookie + "=" + token_ + "; x=1"}}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This client sends no default headers, and httplib does not follow redirects unless told to,
    // so the 303 itself is seen.
    httplib::Client plain("127.0.0.1", port_);
    auto got = plain.Get(c.target, c.headers);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, c.status);
    // The text is the same for a missing, wrong or shortened secret, so the answer does not tell
    // which it was.
    if (c.status == 403) {
      EXPECT_EQ(error_of(got->body), "拒绝未携带本次启动访问令牌的请求");
    } else if (c.status == 303) {
      // The secret is used once: the browser goes on to the same target without it.
      EXPECT_EQ(got->get_header_value("Location"), "/api/echo?page=2");
    } else {
      EXPECT_EQ(json::parse(got->body)["query"], Json::object());
    }
    // Checked for refusals and the redirect too, since the redirected url carried the secret.
    EXPECT_EQ(got->get_header_value("Cache-Control"), "no-store");
    EXPECT_EQ(got->get_header_value("Referrer-Policy"), "no-referrer");
    // Only the url as written hands the secret on to a page, as a cookie scripts cannot read.
    EXPECT_EQ(got->get_header_value("Set-Cookie"),
              std::string(c.name) == "query" ? cookie + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict" : "");
  }
}

TEST_F(LocalServer, RefusesOnTheHeadersAloneWithoutWaitingForTheBody) {
  start();
  // Each request announces 99 MB that never come: the answer must not wait for them.
  struct Case {
    const char* name;
    std::string host, origin, token;
    const char* error;
  };
  // Each case breaks one condition: the foreign origin and the foreign host come with the right
  // secret, and the request without a secret has the right host and no origin.
  const std::vector<Case> cases = {
      {"foreign origin", host(), "https://evil.example", token_, "拒绝来自其他网页的请求"},
      {"foreign host", "attacker.example:" + std::to_string(port_), "", token_, "拒绝来自其他主机名的请求"},
      {"no secret", host(), "", "", "拒绝未携带本次启动访问令牌的请求"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string request = "POST /api/echo HTTP/1.1\r\nHost: " + c.host + "\r\n";
    if (!c.origin.empty()) request += "Origin: " + c.origin + "\r\n";
    if (!c.token.empty()) request += "X-RovuQX-Token: " + c.token + "\r\n";
    // Six of the 99,000,000 announced bytes are sent, then the connection just stays open.
    request += "Content-Type: application/json\r\nContent-Length: 99000000\r\n\r\n{\"a\": ";
    const auto begun = std::chrono::steady_clock::now();
    Answer answer = raw_exchange(port_, request);
    // answer() reads until the server closes, and a silent open connection would cost it a 5 s
    // wait. Staying under 2 s thus shows that the server both answered and closed.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(error_of(answer.body), c.error);
  }
  // The abandoned bodies must not disturb the requests that follow.
  auto after = client().Get("/api/echo");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(LocalServer, KeepsNoBodyOverTheLimit) {
  start();
  // Builds a JSON body of exactly `total` bytes. The frame takes 12 of them, so a total of 20
  // gives 8 letters; a total below 12 would wrap around in the unsigned subtraction.
  auto text_body = [](std::size_t total) {
    const std::string frame = R"({"text": ""})";
    return R"({"text": ")" + std::string(total - frame.size(), 'a') + R"("})";
  };
  auto c = client();
  auto at_limit = c.Post("/api/size", text_body(server::MAX_BODY_BYTES), "application/json");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->status, 200);
  // The whole body was read: the text is the limit less the 12 bytes of the frame.
  EXPECT_EQ(json::parse(at_limit->body)["length"], server::MAX_BODY_BYTES - 12);

  // One byte more than the body accepted above, which pins the limit from both sides.
  auto over = c.Post("/api/size", text_body(server::MAX_BODY_BYTES + 1), "application/json");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->status, 413);
  EXPECT_EQ(error_of(over->body), "请求内容过大");

  // Without a declared length the body is counted as it comes.
  std::string request = "POST /api/size HTTP/1.1\r\nHost: " + host() + "\r\nX-RovuQX-Token: " + token_ +
                        "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string piece(64 * 1024, 'a');
  // Hexadecimal 10000 is 65536, the size of a piece. Because the loop also runs when sent equals
  // the limit, the total always ends above it: a limit of 131072 would give three pieces, 196608
  // bytes.
  for (std::size_t sent = 0; sent <= server::MAX_BODY_BYTES; sent += piece.size()) request += "10000\r\n" + piece + "\r\n";
  // The zero-length chunk ends the body properly, so the size is the one thing wrong with this
  // request.
  Answer chunked = raw_exchange(port_, request + "0\r\n\r\n");
  EXPECT_EQ(chunked.status, 413);
  EXPECT_EQ(error_of(chunked.body), "请求内容过大");
  auto after = c.Get("/api/echo");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(LocalServer, AnswersEveryRefusalWithAJsonError) {
  start();
  auto c = client();
  struct Case {
    const char* name;
    httplib::Result result;
    int status;
    std::string error;
  };
  // The requests are sent while the array is being filled, in the order written, and each result
  // is kept for the loop below.
  Case cases[] = {
      {"unknown path", c.Get("/api/nothing-here"), 404, "未找到请求的接口：/api/nothing-here"},
      {"unknown method", c.Patch("/api/echo", "{}", "application/json"), 404, "未找到请求的接口：/api/echo"},
      {"form body over 8 KB", c.Post("/api/echo", std::string(9000, 'x'), "application/x-www-form-urlencoded"), 400,
       "请求内容不是有效的 JSON"},
      {"broken JSON", c.Post("/api/echo", "{not json", "application/json"), 400, "请求内容不是有效的 JSON"},
  };
  for (Case& refusal : cases) {
    SCOPED_TRACE(refusal.name);
    ASSERT_TRUE(refusal.result);
    EXPECT_EQ(refusal.result->status, refusal.status);
    EXPECT_EQ(refusal.result->get_header_value("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(error_of(refusal.result->body), refusal.error);
  }
  // Sent raw because httplib would not produce such a line. It carries no secret either, yet the
  // answer is 400 and not 403: the format is judged first.
  Answer malformed = raw_exchange(port_, "NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(error_of(malformed.body), "请求格式无效");
}

// Connections that send nothing, or a request line and no end of headers, hold no server thread:
// with twice as many of them waiting as the server has threads, an authorised request is still
// answered while they wait.
TEST_F(LocalServer, IdleConnectionsDoNotKeepAuthorisedRequestsWaiting) {
  // Far longer than the test runs, so that no idle connection is ended by its timeout. Otherwise
  // the requests below could succeed merely because the waiting ones had been dropped.
  options_.header_wait = 10min;
  start();
  const std::string partial = "GET /api/echo HTTP/1.1\r\nHost: " + host() + "\r\n";
  std::vector<std::unique_ptr<RawConnection>> idle;
  // Odd numbers send a partial request, even ones nothing. With 8 hardware threads this makes 36
  // connections; where hardware_concurrency() is unknown and returns 0, 20 remain.
  for (unsigned i = 0; i < 2 * std::thread::hardware_concurrency() + 20; ++i)
    idle.push_back(std::make_unique<RawConnection>(port_, i % 2 ? partial : ""));
  httplib::Client c = client();  // waits up to 5 s for an answer, as long as the library holds an idle connection
  for (int i = 0; i < 3; ++i) {
    auto got = c.Get("/api/echo");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
  }
}

TEST_F(LocalServer, AConnectionThatDoesNotFinishItsHeadersInTimeIsAnswered408) {
  options_.header_wait = 100ms;
  start();
  // Covers both ways to stall: no byte at all, and a request line and Host without the closing
  // blank line.
  for (const std::string& request : {std::string(), "GET /api/echo HTTP/1.1\r\nHost: " + host() + "\r\n"}) {
    SCOPED_TRACE(request);
    Answer answer = RawConnection(port_, request).answer();
    EXPECT_EQ(answer.status, 408);
    EXPECT_EQ(error_of(answer.body), "请求头未在限定时间内送达");
  }
  // A request whose headers come in pieces within the wait is served.
  RawConnection slow(port_, "GET /api/echo HTTP/1.1\r\n");
  // Follows directly on the first piece, well within the 100 ms, and brings the blank line that
  // completes the headers.
  slow.send("Host: " + host() + "\r\nX-RovuQX-Token: " + token_ + "\r\n\r\n");
  EXPECT_EQ(slow.answer().status, 200);
}

TEST_F(LocalServer, AStuckLockHolderGets503AndOtherRequestsAreStillServed) {
  const fs::path target = dir_ / "settings.json";
  // While the test holds the lock this handler cannot get it, and the failure is expected to reach
  // the client as a 503.
  start({{"POST", "/api/locked", [&](const server::Request&) {
            locks::FileLock lock(target);
            return Json{{"saved", true}};
          }}});
  // Another open file description holds the lock, as another process would.
  auto holder = locks::ByteLock::try_acquire(locks::FileLock::lock_path(target));
  ASSERT_TRUE(holder);
  // More waiting saves than the server has threads. The connections are opened one after the
  // other: the library's listen queue is short.
  const std::string save = "POST /api/locked HTTP/1.1\r\nHost: " + host() + "\r\nX-RovuQX-Token: " + token_ +
                           "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  std::vector<std::unique_ptr<RawConnection>> saves;
  // With 8 hardware threads this makes 16 waiting saves. They are sent at once, but their answers
  // are not read until the unrelated request has been served.
  for (unsigned i = 0; i < std::thread::hardware_concurrency() + 8; ++i)
    saves.push_back(std::make_unique<RawConnection>(port_, save));
  auto unrelated = client().Get("/api/echo");
  ASSERT_TRUE(unrelated);
  EXPECT_EQ(unrelated->status, 200);
  for (auto& connection : saves) {
    Answer answer = connection->answer();
    EXPECT_EQ(answer.status, 503) << answer.body;
    if (answer.status == 503) {
      EXPECT_EQ(error_of(answer.body), "设置正被其他窗口保存，请稍后重试");
    }
  }
  // After the release the same save must go through, which shows that the refused ones left no
  // lock behind.
  holder->release();
  auto saved = client().Post("/api/locked", "{}", "application/json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200);
}

}  // namespace

// An archive of the page's kind, written with libzip.
void write_archive(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& members) {
  int error = 0;
  // ZIP_TRUNCATE drops an existing archive's members, so a second call for the same path replaces
  // the file instead of adding to it.
  zip_t* zip = zip_open(files::utf8(file).c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(zip, nullptr);
  for (const auto& [name, bytes] : members) {
    // The final 0 leaves the buffer with the caller: libzip neither copies nor frees it and reads
    // it during zip_close, so `members` must stay unchanged until then.
    zip_source_t* source = zip_source_buffer(zip, bytes.data(), bytes.size(), 0);
    // A negative index means failure; on success the archive takes over the source.
    ASSERT_GE(zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8), 0);
  }
  // The file is written here and not before, so this result decides whether there is an archive at
  // all.
  ASSERT_EQ(zip_close(zip), 0);
}

TEST_F(LocalServer, ServesThePageFromItsArchiveAndNeverItsPrivateMembers) {
  options_.pak = dir_ / "ui.pak";
  write_archive(options_.pak, {{"index.html", "<p>main</p>"}, {"print.html", "<p>print</p>"},
                               {"js/main.js", "export {};"}, {"_private/math.cjs", "secret();"}});
  options_.pages = {{"/", "index.html"}, {"/print/document", "print.html"}};
  // The JSON handler is null and the second one returns raw content with its own type. The byte
  // 0x89 is not valid UTF-8, so the body could not have passed through JSON.
  start({{"GET", "/api/image", nullptr, [](const server::Request&) { return server::Content{"\x89PNG", "image/png"}; }}});
  struct Case {
    std::string path;
    int status;
    std::string body;  // the whole body of a 200 answer
    std::string type;
  };
  // "/js//main.js" and "/./index.html" would name existing members once tidied up, and
  // "/js/../_private/math.cjs" a private one. All three get 404, so a path has to match a member
  // as written.
  const std::vector<Case> cases = {
      {"/", 200, "<p>main</p>", "text/html; charset=utf-8"},
      {"/print/document?path=x", 200, "<p>print</p>", "text/html; charset=utf-8"},
      {"/js/main.js", 200, "export {};", "text/javascript; charset=utf-8"},
      {"/api/image", 200, "\x89PNG", "image/png"},
      {"/_private/math.cjs", 404, "", ""},
      {"/js/../_private/math.cjs", 404, "", ""},
      {"/js//main.js", 404, "", ""},
      {"/./index.html", 404, "", ""},
      {"/missing.js", 404, "", ""},
  };
  for (const Case& c : cases) {
    auto answer = client().Get(c.path);
    ASSERT_TRUE(answer) << c.path;
    EXPECT_EQ(answer->status, c.status) << c.path;
    EXPECT_EQ(answer->get_header_value("X-Content-Type-Options"), c.status == 200 ? "nosniff" : "") << c.path;
    if (c.status != 200) {
      EXPECT_TRUE(json::parse(answer->body).contains("error")) << c.path;
      continue;
    }
    EXPECT_EQ(answer->body, c.body) << c.path;
    EXPECT_EQ(answer->get_header_value("Content-Type"), c.type) << c.path;
    const std::string policy = answer->get_header_value("Content-Security-Policy");
    if (c.type.starts_with("text/html")) {
      // The semicolon right after 'self' is part of the check: a policy with a further script
      // source, such as 'self' 'unsafe-inline';, would not match.
      EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
    } else {
      EXPECT_EQ(policy, "") << c.path;
    }
  }
}

TEST_F(LocalServer, AMissingArchiveIsNamedInTheAnswer) {
  // The server must start even so; the absent archive shows up at the first request for a page.
  options_.pak = dir_ / "absent" / "ui.pak";
  options_.pages = {{"/", "index.html"}};
  start();
  auto answer = client().Get("/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(json::parse(answer->body)["error"], "无法读取网页资源包：" + options_.pak.string());
}

TEST_F(LocalServer, AnswersARepeatedRequestForAMemberBy304AndARebuiltArchiveAtOnce) {
  options_.pak = dir_ / "ui.pak";
  write_archive(options_.pak, {{"index.html", "<p>main</p>"}, {"js/main.js", "export {};"}});
  options_.pages = {{"/", "index.html"}};
  start();
  auto first = client().Get("/js/main.js");
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 200);
  const std::string etag = first->get_header_value("ETag");
  // Two quotes and 32 characters between them.
  ASSERT_EQ(etag.size(), 34u) << etag;
  EXPECT_NE(client().Get("/")->get_header_value("ETag"), etag);
  struct Case {
    std::string if_none_match;
    int status;
  };
  // A weak tag, a tag further down a list and "*" count as a match. An empty string here means
  // that the header is not sent.
  const std::vector<Case> cases = {
      {etag, 304}, {"W/" + etag, 304}, {"\"other\", " + etag, 304}, {"*", 304}, {"\"other\"", 200}, {"", 200},
  };
  for (const Case& c : cases) {
    httplib::Headers headers;
    if (!c.if_none_match.empty()) headers.emplace("If-None-Match", c.if_none_match);
    auto answer = client().Get("/js/main.js", headers);
    ASSERT_TRUE(answer) << c.if_none_match;
    EXPECT_EQ(answer->status, c.status) << c.if_none_match;
    // A 304 has no body but repeats the tag and the cache rule. "no-cache" lets a browser keep the
    // member but makes it ask again before each use.
    EXPECT_EQ(answer->body, c.status == 200 ? "export {};" : "") << c.if_none_match;
    EXPECT_EQ(answer->get_header_value("ETag"), etag) << c.if_none_match;
    EXPECT_EQ(answer->get_header_value("Cache-Control"), "no-cache") << c.if_none_match;
  }

  // The page's build replaces the archive: its next request gets the new bytes and a new tag.
  write_archive(options_.pak, {{"index.html", "<p>main</p>"}, {"js/main.js", "export const rebuilt = 1;"}});
  auto rebuilt = client().Get("/js/main.js", {{"If-None-Match", etag}});
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(rebuilt->status, 200);
  EXPECT_EQ(rebuilt->body, "export const rebuilt = 1;");
  EXPECT_NE(rebuilt->get_header_value("ETag"), etag);

  // Nothing kept is served from an archive that is gone.
  fs::remove(options_.pak);
  // Must give an error, neither a 304 nor bytes kept in memory.
  auto gone = client().Get("/js/main.js", {{"If-None-Match", etag}});
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 500);
  EXPECT_EQ(error_of(gone->body), "无法读取网页资源包：" + options_.pak.string());
}

TEST(PageArchive, InflatesAMemberOncePerStateOfTheArchive) {
  rovuqx::testing::TempDir dir{false};
  const fs::path pak = dir / "ui.pak";
  write_archive(pak, {{"a.js", "first"}});
  server::PageArchive archive(pak);
  // Holding this result keeps its bytes alive, so the pointer comparison below cannot be fooled by
  // a freed address being used again.
  const std::optional<server::ArchiveMember> before = archive.member("a.js");
  ASSERT_TRUE(before);
  EXPECT_EQ(*before->bytes, "first");
  EXPECT_FALSE(archive.member("b.js"));

  // Same size and time of last change: what was inflated is served again, not read anew.
  const fs::file_time_type changed = fs::last_write_time(pak);
  const std::uintmax_t size = fs::file_size(pak);
  // "other" is as long as "first", and the old time is put back afterwards. The archive then looks
  // unchanged although its content is not, and the assertion on the size guards this setup.
  write_archive(pak, {{"a.js", "other"}});
  fs::last_write_time(pak, changed);
  ASSERT_EQ(fs::file_size(pak), size);
  const std::optional<server::ArchiveMember> kept = archive.member("a.js");
  ASSERT_TRUE(kept);
  // Compares addresses, not text: the very same inflated bytes must be handed out.
  EXPECT_EQ(kept->bytes.get(), before->bytes.get());

  // The size stays and the time alone moves, which must be enough for a new read and a new tag.
  fs::last_write_time(pak, changed + std::chrono::seconds(1));
  const std::optional<server::ArchiveMember> fresh = archive.member("a.js");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(*fresh->bytes, "other");
  EXPECT_NE(fresh->etag, before->etag);
}
