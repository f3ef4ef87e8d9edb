/*
 * Runs a headless Chromium as a child process and exchanges JSON messages with it over two pipes,
 * each message closed by a zero byte. Sending writes a command and files its callback under a
 * fresh id; pumping reads the replies, cuts the stream into messages and runs the callback filed
 * under the id. Replies are read nowhere but in the pump, so callbacks run on the thread that
 * pumps and while it does so. The blocking calls that set up a page are a send followed by a pump,
 * and page loads are counted from events that arrive in the same stream.
 */
#include "printing/tests/chromium_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

extern char** environ;

namespace rovuqx::printing::testing {
namespace {

std::filesystem::path FindChromium() {
  const char* path = std::getenv("PATH");
  std::string list = path ? path : "/usr/bin";
  std::size_t start = 0;
  // The `<=` gives the text after the last colon its turn even when it is empty. For "/a:" the
  // entries are "/a" and "", and the empty one yields a name relative to the current directory.
  while (start <= list.size()) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    for (const char* name : {"chromium", "chromium-browser"}) {
      std::filesystem::path candidate = std::filesystem::path(list.substr(start, end - start)) / name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return {};
}

// A descriptor of the pair moved above the standard and the pipe's own numbers.
int Above(int fd) {
  // F_DUPFD_CLOEXEC takes the lowest free number from 10 up, and the copy closes itself on exec,
  // so the browser does not inherit the parent's ends.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
  ::close(fd);
  return moved;
}

}  // namespace

std::unique_ptr<ChromiumPipe> ChromiumPipe::Start(const std::filesystem::path& profile) {
  const std::filesystem::path chromium = FindChromium();
  if (chromium.empty()) return nullptr;
  int commands[2], replies[2];
  if (::pipe(commands) != 0 || ::pipe(replies) != 0) throw std::runtime_error("pipe");
  // The pipes may themselves have been given 3 or 4; without the move, the dup2 onto 3 or 4 in the
  // child could overwrite a descriptor that is still needed.
  for (int* fd : {&commands[0], &commands[1], &replies[0], &replies[1]}) *fd = Above(*fd);

  std::vector<std::string> args = {chromium.string(),
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--remote-debugging-pipe",
                                   "--user-data-dir=" + profile.string()};
  if (::geteuid() == 0) args.push_back("--no-sandbox");  // Chromium refuses root otherwise
  args.push_back("about:blank");
  // argv points into the strings of args, so args must not change from here until the spawn.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // The dup2 copies lack the close-on-exec flag, so 3 and 4 are what survives into the browser.
  posix_spawn_file_actions_adddup2(&actions, commands[0], 3);  // the browser reads commands on 3
  posix_spawn_file_actions_adddup2(&actions, replies[1], 4);   // and writes replies on 4
  pid_t pid = -1;
  // posix_spawn does not search PATH, hence the full path in argv[0], and it returns the error
  // number itself.
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  // The parent then drops the child's ends. While it held replies[1] open, a read would not report
  // the end of the stream after the browser had gone.
  posix_spawn_file_actions_destroy(&actions);
  ::close(commands[0]);
  ::close(replies[1]);
  if (spawned != 0) {
    ::close(commands[1]);
    ::close(replies[0]);
    throw std::runtime_error("cannot start chromium");
  }
  std::unique_ptr<ChromiumPipe> pipe(new ChromiumPipe());
  pipe->pid_ = pid;
  pipe->toBrowser_ = commands[1];
  pipe->fromBrowser_ = replies[0];
  return pipe;
}

ChromiumPipe::~ChromiumPipe() {
  if (toBrowser_ >= 0) ::close(toBrowser_);
  if (fromBrowser_ >= 0) ::close(fromBrowser_);
  // The test matters because kill with -1 would signal all processes the user may signal. The wait
  // then collects the child's exit status.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

// Puts the command together as text because the parameters come already serialised; empty ones
// become {}. Without a session the command goes to the browser itself.
int ChromiumPipe::Send(const std::string& method, const std::string& paramsJson,
                       const std::string& session, DevToolsChannel::Completion done) {
  const int id = nextId_++;
  std::string message = R"({"id":)" + std::to_string(id) + R"(,"method":)" + Json(method).dump() +
                        R"(,"params":)" + (paramsJson.empty() ? "{}" : paramsJson);
  if (!session.empty()) message += R"(,"sessionId":)" + Json(session).dump();
  message += "}";
  message.push_back('\0');
  std::size_t sent = 0;
  while (sent < message.size()) {
    const ssize_t n = ::write(toBrowser_, message.data() + sent, message.size() - sent);
    if (n <= 0) throw std::runtime_error("chromium pipe closed");
    sent += static_cast<std::size_t>(n);
  }
  // Filing the callback after the write loses no reply, since replies are read in PumpUntil alone,
  // and a write that throws leaves no entry behind.
  waiting_[id] = std::move(done);
  return id;
}

void ChromiumPipe::Dispatch(const std::string& message) {
  const Json reply = Json::parse(message);
  if (reply.contains("id")) {
    auto found = waiting_.find(reply["id"].get<int>());
    if (found == waiting_.end()) return;
    // The callback leaves the map before it runs, since it may call Send, which changes the map.
    DevToolsChannel::Completion done = std::move(found->second);
    waiting_.erase(found);
    if (reply.contains("error")) {
      // This is E_FAIL; the browser's own error text is not passed on.
      done(static_cast<std::int32_t>(0x80004005u), std::string());
    } else {
      done(0, reply.value("result", Json::object()).dump());
    }
  } else if (reply.value("method", "") == "Page.loadEventFired") {
    ++loads_[reply.value("sessionId", "")];
  }
}

bool ChromiumPipe::PumpUntil(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char chunk[65536];
  while (!ready()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{fromBrowser_, POLLIN, 0};
    // Time-out and interruption both go round again, where `ready` and the deadline are checked
    // anew.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::read(fromBrowser_, chunk, sizeof chunk);
    if (n <= 0) return false;
    pending_.append(chunk, static_cast<std::size_t>(n));
    std::size_t end;
    // One read may bring several messages or part of one; an unfinished tail stays in pending_ for
    // the next read, even in a later call.
    while ((end = pending_.find('\0')) != std::string::npos) {
      const std::string message = pending_.substr(0, end);
      // The message is taken off the buffer before it is dispatched, so a callback that pumps
      // again does not meet it twice.
      pending_.erase(0, end + 1);
      Dispatch(message);
    }
  }
  return true;
}

Json ChromiumPipe::Call(const std::string& method, const Json& params, const std::string& session) {
  bool answered = false;
  std::int32_t code = 0;
  std::string result;
  Send(method, params.dump(), session, [&](std::int32_t c, const std::string& r) {
    answered = true;
    code = c;
    result = r;
  });
  if (!PumpUntil([&] { return answered; })) throw std::runtime_error(method + ": no answer");
  if (code != 0) throw std::runtime_error(method + ": failed");
  return Json::parse(result);
}

std::string ChromiumPipe::OpenPage(const std::string& url) {
  const std::string target =
      Call("Target.createTarget", {{"url", "about:blank"}}).at("targetId").get<std::string>();
  const std::string session =
      Call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})
          .at("sessionId")
          .get<std::string>();
  Call("Page.enable", Json::object(), session);
  // Earlier loads of the session are counted first, so they don't pass for the new page's. The
  // event may arrive while Page.navigate is still being answered, and the comparison sees it then
  // too.
  const int before = loads_[session];
  Call("Page.navigate", {{"url", url}}, session);
  if (!PumpUntil([&] { return loads_[session] > before; })) throw std::runtime_error("page did not load");
  return session;
}

std::int32_t ChromiumChannel::CallMethod(const std::string& method, const std::string& paramsJson,
                                         Completion done) {
  // Keeps the order of the calls for the tests; a failure reaches the caller through `done` or an
  // exception, as the return value is always 0.
  methods.push_back(method);
  pipe_.Send(method, paramsJson, session_, std::move(done));
  return 0;
}

}  // namespace rovuqx::printing::testing
