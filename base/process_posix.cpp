/*
 * Runs child processes on Linux: spawn() turns the options into pipes, file actions and attributes
 * for posix_spawn, and hands the parent's pipe ends to a Process, whose poll() and wait() reap the
 * child and keep its status. Once that status is set, signal() does nothing, because the pid may
 * by then belong to another process. A Process dropped while its child runs puts the pid on a
 * mutex-guarded list, which spawn() sweeps before it starts a child. The /proc readers tell live
 * processes from zombies for end_group(), and the detail functions give the portable code its
 * bounded pipe reads.
 */
#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/errors.h"
#include "base/process_internal.h"

extern char** environ;

namespace rovuqx::process {

using detail::has_nul;
using detail::wait_ms;

namespace {

// Owns one descriptor, so that an exception halfway through spawn() closes whatever was opened
// before it. Copying is deleted because two owners would close the same number twice, and the
// second close could hit an unrelated file.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

// O_CLOEXEC is set in the same call that creates the pipe. Setting it afterwards would leave a
// moment in which another thread's spawn could pass these ends to its own child and keep the pipe
// from ending.
void make_pipe(Fd& read_end, Fd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    throw OSError("无法创建管道（" + errno_text(errno) + "）");
  }
  read_end.fd = ends[0];
  write_end.fd = ends[1];
}

// Children whose Process was destroyed while they ran; reaped by later spawns once they end.
std::mutex& abandoned_mutex() {
  static std::mutex m;
  return m;
}
std::vector<pid_t>& abandoned() {
  static std::vector<pid_t> pids;
  return pids;
}

// Waits for each listed pid by itself. A waitpid(-1) would also collect children that a Process
// still holds, and their statuses would be lost to it.
void reap_abandoned() {
  std::lock_guard lock(abandoned_mutex());
  auto& pids = abandoned();
  pids.erase(std::remove_if(pids.begin(), pids.end(),
                            [](pid_t pid) {
                              int status;
                              pid_t r;
                              do {
                                r = ::waitpid(pid, &status, WNOHANG);
                              } while (r < 0 && errno == EINTR);
                              // 0 means still running, so the pid stays listed. A positive result
                              // or an error takes it off, and either way the number must not be
                              // asked for again.
                              return r != 0;  // reaped, or no longer our child
                            }),
             pids.end());
}

// drop() calls this only after poll() found the child still running. An unreaped pid is not
// reused, so the number stays valid while it is listed.
void abandon(pid_t pid) {
  std::lock_guard lock(abandoned_mutex());
  abandoned().push_back(pid);
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct Attributes {
  posix_spawnattr_t attr;
  Attributes() { posix_spawnattr_init(&attr); }
  ~Attributes() { posix_spawnattr_destroy(&attr); }
};

// The posix_spawn family returns its error number instead of setting errno, so `rc` is what gets
// translated.
void check_action(int rc, const std::string& program) {
  if (rc != 0) throw OSError("无法启动进程：" + program + "（" + errno_text(rc) + "）");
}

int open_output(const fs::path& path, const std::string& program) {
  int fd;
  do {
    // With O_APPEND each write goes to the current end of the file, so earlier content is kept and
    // several writers do not overwrite one another. The umask narrows the 0666.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    throw OSError("无法启动进程：" + program + "（无法打开输出文件：" + path.string() + "，" +
                  errno_text(errno) + "）");
  }
  return fd;
}

// Gives -1 where the system call does not exist, and wait() then sleeps in short steps instead.
// The kernel makes a pidfd close-on-exec by itself, so no flag is needed.
int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace

// An exit with code 3 gives 3, a death by SIGSEGV gives 0xC0000005, and one by SIGHUP (signal 1)
// falls to the default and gives 129.
std::int64_t status_from_wait(int wait_status) {
  if (WIFEXITED(wait_status)) return WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) {
    int signo = WTERMSIG(wait_status);
    switch (signo) {
      case SIGSEGV:
      case SIGBUS:
        return 0xC0000005LL;
      case SIGABRT:
        return 0xC0000409LL;
      case SIGILL:
        return 0xC000001DLL;
      case SIGFPE:
        return 0xC0000094LL;
      case SIGKILL:
      case SIGTERM:
        return 1;
      default:
        return 128 + signo;
    }
  }
  // Stopped or continued: not an end; waits here never ask for these.
  return 128 + (WIFSTOPPED(wait_status) ? WSTOPSIG(wait_status) : 0);
}

namespace {

// The state letter and the process group of /proc/<pid>/stat; none without /proc or the process.
struct StatFields {
  char state;
  long pgrp;
};
// Takes the pid as text so that directory names from /proc can be passed on unchanged. For "42 (a)
// b) S 1 42 ..." the last ')' is the one after "b", and the parse gives state S, parent 1 and
// group 42.
std::optional<StatFields> read_stat(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return std::nullopt;
  // The command name in parentheses may itself hold spaces or ')'; the fields follow the last ')':
  // state, parent, group.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  long parent = 0, pgrp = 0;
  if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &parent, &pgrp) != 3) return std::nullopt;
  return StatFields{state, pgrp};
}

bool is_dead(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

}  // namespace

bool alive(int pid) {
  if (pid <= 0) return false;
  // Signal 0 only tests for existence. Failing with EPERM still means that the process exists
  // under another user, so ESRCH alone counts as gone.
  if (::kill(pid, 0) != 0 && errno == ESRCH) return false;
  const auto fields = read_stat(std::to_string(pid));
  return !fields || !is_dead(fields->state);  // no /proc: kill() is all we know
}

// Goes from cheap to costly: a signal 0 to the group, then the leader's own entry, and only then a
// walk over /proc, which finds members that outlived their leader.
bool group_alive(int pgid) {
  if (pgid <= 0) return false;
  if (::kill(-pgid, 0) != 0 && errno == ESRCH) return false;
  // kill() counts zombies, which only their parent (often init) can remove: look at the leader,
  // then at each process.
  if (const auto leader = read_stat(std::to_string(pgid)); leader && leader->pgrp == pgid && !is_dead(leader->state)) {
    return true;
  }
  DIR* proc = ::opendir("/proc");
  // Without /proc, zombies cannot be told from live members, so the successful kill() decides.
  if (proc == nullptr) return true;
  bool found = false;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const auto fields = read_stat(name);
    if (fields && fields->pgrp == pgid && !is_dead(fields->state)) {
      found = true;
      break;
    }
  }
  ::closedir(proc);
  return found;
}

namespace {

// The bytes of /proc/<pid>/cmdline; nothing when the process is gone or hides them.
std::optional<std::string> read_cmdline(const std::string& pid) {
  const int fd = ::open(("/proc/" + pid + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[4096];
  ssize_t n;
  // A single read may return only part of a long command line, so this reads until end of file and
  // repeats interrupted reads.
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (n < 0) return std::nullopt;  // it ended while being read
  return bytes;
}

}  // namespace

std::vector<Listed> process_table() {
  std::vector<Listed> table;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return table;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::optional<std::string> bytes = read_cmdline(name);
    if (!bytes) continue;
    Listed listed;
    listed.pid = std::stoi(name);
    // Arguments are each ended by a NUL, and empty ones are kept: the bytes "sh", NUL, "-c", NUL,
    // NUL give "sh", "-c" and an empty third argument. A kernel thread or a zombie has no bytes
    // and so gets an empty argv.
    for (std::size_t start = 0; start < bytes->size();) {
      const std::size_t end = bytes->find('\0', start);
      listed.argv.push_back(bytes->substr(start, end == std::string::npos ? std::string::npos : end - start));
      // A process can overwrite its own command line and leave no closing NUL; the rest then
      // counts as the last argument.
      if (end == std::string::npos) break;
      start = end + 1;
    }
    table.push_back(std::move(listed));
  }
  ::closedir(proc);
  std::sort(table.begin(), table.end(), [](const Listed& a, const Listed& b) { return a.pid < b.pid; });
  return table;
}

// Everything that can fail is held by local owners until posix_spawn has succeeded, so an
// exception leaves neither open descriptors nor a half-made Process.
Process spawn(const SpawnOptions& options) {
  detail::check_spawn(options);
  const std::string& program = options.argv[0];
  const bool wants_file = options.stdout_mode == Stream::File || options.stderr_mode == Stream::File;

  reap_abandoned();

  if (options.cwd) {
    // Looked at beforehand because posix_spawn returns one error number for all its steps; this
    // way the message can name the folder.
    struct stat st;
    if (::stat(options.cwd->c_str(), &st) != 0) {
      throw OSError("无法启动进程：" + program + "（工作目录 " + options.cwd->string() + "：" +
                    errno_text(errno) + "）");
    }
    if (!S_ISDIR(st.st_mode)) {
      throw OSError("无法启动进程：" + program + "（工作目录 " + options.cwd->string() + "：" +
                    errno_text(ENOTDIR) + "）");
    }
  }

  FileActions fa;
  // The ends named *_child close when spawn() returns. That is required: while this process held a
  // writing end of the child's stdout, reading it would never reach end of file.
  Fd stdin_child, stdin_parent, stdout_child, stdout_parent, stderr_child, stderr_parent, output;
  if (wants_file) output.fd = open_output(*options.output_file, program);

  // stdin
  if (options.stdin_mode == Stream::Null) {
    check_action(posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0), program);
  } else if (options.stdin_mode == Stream::Pipe) {
    make_pipe(stdin_child, stdin_parent);
    // dup2 gives the child a descriptor 0 without close-on-exec, while the original pipe ends
    // vanish from the child at exec.
    check_action(posix_spawn_file_actions_adddup2(&fa.actions, stdin_child.fd, 0), program);
  }
  // stdout
  switch (options.stdout_mode) {
    case Stream::Null:
      check_action(posix_spawn_file_actions_addopen(&fa.actions, 1, "/dev/null", O_WRONLY, 0), program);
      break;
    case Stream::File:
      check_action(posix_spawn_file_actions_adddup2(&fa.actions, output.fd, 1), program);
      break;
    case Stream::Pipe:
      // make_pipe() takes the reading end first, so for the output streams the parent's end comes
      // first, the reverse of stdin.
      make_pipe(stdout_parent, stdout_child);
      check_action(posix_spawn_file_actions_adddup2(&fa.actions, stdout_child.fd, 1), program);
      break;
    default:
      break;
  }
  // stderr
  switch (options.stderr_mode) {
    case Stream::Null:
      check_action(posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0), program);
      break;
    case Stream::File:
      check_action(posix_spawn_file_actions_adddup2(&fa.actions, output.fd, 2), program);
      break;
    case Stream::Pipe:
      make_pipe(stderr_parent, stderr_child);
      check_action(posix_spawn_file_actions_adddup2(&fa.actions, stderr_child.fd, 2), program);
      break;
    case Stream::Stdout:
      // File actions run in the order they were added. Descriptor 1 already has its final
      // destination here, so this has to come after the stdout switch.
      check_action(posix_spawn_file_actions_adddup2(&fa.actions, 1, 2), program);
      break;
    default:
      break;
  }
  if (options.cwd) {
    // The output file was opened by this process, so a relative path to it refers to the parent's
    // folder. A relative program path containing '/' is resolved in the child after this change,
    // hence against `cwd`.
    check_action(posix_spawn_file_actions_addchdir_np(&fa.actions, options.cwd->c_str()), program);
  }

  Attributes at;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.new_process_group) flags |= POSIX_SPAWN_SETPGROUP;
  check_action(posix_spawnattr_setflags(&at.attr, flags), program);
  // The child starts with no blocked signals, and with SIGPIPE/SIGXFSZ at their defaults even when
  // this process ignores them (ignored signals survive exec).
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  check_action(posix_spawnattr_setsigmask(&at.attr, &none), program);
  check_action(posix_spawnattr_setsigdefault(&at.attr, &defaults), program);
  // Group 0 means a new group whose id is the child's own pid, which is what lets signal() and
  // end_group() address it as -pid_.
  if (options.new_process_group) check_action(posix_spawnattr_setpgroup(&at.attr, 0), program);

  std::vector<char*> argv;
  // The pointers refer into options.argv, which outlives the call. The cast only meets the C
  // signature; posix_spawn does not modify the strings.
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char** env = environ;
  if (options.env || !options.env_changes.empty()) {
    // All strings are complete before pointers to them are taken, since a growing vector would
    // move them. env_strings must live until posix_spawn returns.
    env_strings = detail::child_environment(options);
    for (auto& entry : env_strings) envp.push_back(entry.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  // Only a bare name is searched for on PATH; one with a '/' is used as a path.
  bool search = program.find('/') == std::string::npos;
  int rc = search ? ::posix_spawnp(&pid, program.c_str(), &fa.actions, &at.attr, argv.data(), env)
                  : ::posix_spawn(&pid, program.c_str(), &fa.actions, &at.attr, argv.data(), env);
  if (rc != 0) throw OSError("无法启动进程：" + program + "（" + errno_text(rc) + "）");

  Process process;
  process.pid_ = pid;
  process.program_ = program;
  process.group_ = options.new_process_group;
  // Ownership of the parent's ends passes to the Process only now that the child exists.
  process.stdin_fd_ = stdin_parent.release();
  process.stdout_fd_ = stdout_parent.release();
  process.stderr_fd_ = stderr_parent.release();
  return process;
}

// The source ends up with no pid, status or descriptors, so its destructor closes and reaps
// nothing. A moved-from optional still holds a value, hence the explicit reset of the reader.
Process::Process(Process&& other) noexcept
    : pid_(other.pid_),
      program_(std::move(other.program_)),
      stdout_lines_(std::move(other.stdout_lines_)),
      status_(other.status_),
      signal_(other.signal_),
      group_(other.group_),
      stdin_fd_(other.stdin_fd_),
      stdout_fd_(other.stdout_fd_),
      stderr_fd_(other.stderr_fd_) {
  other.pid_ = -1;
  other.stdout_lines_.reset();
  other.status_.reset();
  other.stdin_fd_ = other.stdout_fd_ = other.stderr_fd_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The child held until now is let go first: its pipes are closed, and it is reaped or put on
    // the abandoned list. Overwriting the members without this would leak both.
    drop();
    pid_ = other.pid_;
    program_ = std::move(other.program_);
    stdout_lines_ = std::move(other.stdout_lines_);
    status_ = other.status_;
    signal_ = other.signal_;
    group_ = other.group_;
    stdin_fd_ = other.stdin_fd_;
    stdout_fd_ = other.stdout_fd_;
    stderr_fd_ = other.stderr_fd_;
    other.pid_ = -1;
    other.stdout_lines_.reset();
    other.status_.reset();
    other.stdin_fd_ = other.stdout_fd_ = other.stderr_fd_ = -1;
  }
  return *this;
}

Process::~Process() { drop(); }

// Asks once, without waiting, whether the child has ended. If it has, poll() reaps it here;
// otherwise its pid goes to the list that later spawns sweep.
void Process::drop() {
  close_pipes();
  if (pid_ > 0 && !status_) {
    try {
      if (!poll()) abandon(pid_);
    } catch (...) {
      // Never thrown out of a destructor; the worst case is a zombie until this process exits.
    }
  }
  pid_ = -1;
  status_.reset();
  signal_.reset();
}

void Process::close_pipes() {
  // The reader goes first because it holds the same descriptor number, which the system may hand
  // out again after the close.
  stdout_lines_.reset();
  for (int* fd : {&stdin_fd_, &stdout_fd_, &stderr_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

std::optional<std::int64_t> Process::poll() {
  // A known status is returned without another waitpid: the pid was released by reaping and may be
  // in use elsewhere.
  if (status_ || pid_ <= 0) return status_;
  int status;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) {
    status_ = status_from_wait(status);
    signal_ = WIFSIGNALED(status) ? std::optional<int>(WTERMSIG(status)) : std::nullopt;
  } else if (r < 0 && errno == ECHILD) {
    // Reaped behind our back (SIGCHLD ignored): the status is lost; count it as a plain exit.
    status_ = 0;
  }
  return status_;
}

std::optional<std::int64_t> Process::wait(std::optional<std::chrono::milliseconds> timeout) {
  if (status_ || pid_ <= 0) return status_;
  if (!timeout) {
    int status;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
      status_ = status_from_wait(status);
      signal_ = WIFSIGNALED(status) ? std::optional<int>(WTERMSIG(status)) : std::nullopt;
    } else {
      status_ = 0;  // ECHILD, as in poll()
    }
    return status_;
  }

  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + *timeout;
  // A pidfd wakes us the moment the child ends; without one, poll in short steps.
  int pidfd = open_pidfd(pid_);
  std::optional<std::int64_t> result;
  for (;;) {
    // Asked before the time is checked, so even a timeout of 0 collects a child that has already
    // ended.
    result = poll();
    if (result) break;
    // Rounded up, so 0.3 ms left gives a wait of 1 ms; rounding down would give 0 and end the wait
    // early.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) break;
    if (pidfd >= 0) {
      // A pidfd becomes readable when its process ends. Each wait is cut to 60 seconds to fit
      // poll()'s int, and the loop goes on from there: 150 seconds take up to three waits.
      struct pollfd pfd{pidfd, POLLIN, 0};
      ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return result;
}

void Process::signal(int signo) {
  if (status_ || pid_ <= 0) return;
  // Until it is reaped the pid (and the group it leads) cannot be reused, so this reaches our child.
  ::kill(group_ ? -pid_ : pid_, signo);
}

bool Process::ended() {
  if (status_ || pid_ <= 0) return true;
  // Zeroed because with WNOHANG a successful call may have nothing to report; si_pid is then 0 and
  // the child counts as running.
  siginfo_t info{};
  int r;
  do {
    // WNOWAIT leaves the ended child as a zombie, which keeps its pid and the id of its group
    // taken.
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return errno == ECHILD && poll().has_value();  // reaped behind our back, as in poll()
  return info.si_pid == pid_;
}

// Works in steps: SIGTERM, up to `grace` of waiting, SIGKILL to what is left, and the reaping
// wait() last. Reaping earlier would free the id while the group is still being signalled.
std::int64_t Process::end_group(std::chrono::milliseconds grace, clock::Clock& clock) noexcept {
  try {
    if (pid_ <= 0) return status_.value_or(0);
    // Until the child is reaped its id names only it and its group; once reaped, the group is
    // signalled only while processes of it are seen (its id stays taken while they live).
    auto left = [&] { return group_ ? group_alive(pid_) : !ended(); };
    // A group is signalled even when its leader has a status already, because helpers may have
    // outlived it. A lone child is signalled only while it has none.
    auto send = [&](int signo) {
      if (group_) {
        ::kill(-pid_, signo);
      } else if (!status_) {
        ::kill(pid_, signo);
      }
    };
    if (left()) {
      send(SIGTERM);
      const auto deadline = clock.now() + grace;
      while (left() && clock.now() < deadline) clock.sleep_for(std::min<clock::Duration>(grace, std::chrono::milliseconds(10)));
      if (left()) {
        send(SIGKILL);
        // SIGKILL cannot be refused; the processes vanish within moments (the child only once reaped).
        const auto settle = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Timed on the real clock, since a fake one would not advance while the kernel takes the
        // processes down. The bound keeps a process stuck in the kernel from holding this up for
        // good; a lone child is left to wait() below.
        while (group_ && group_alive(pid_) && std::chrono::steady_clock::now() < settle) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    }
    return wait().value_or(0);
  } catch (...) {
    // Uses the status if one was obtained before the failure, else 1, the number a killed child
    // also reports.
    return status_.value_or(1);
  }
}

void Process::terminate() { signal(SIGTERM); }
void Process::kill() { signal(SIGKILL); }

void Process::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  // With -1 stored, a second call does nothing and write_stdin() returns false. Closing the last
  // writing end is what shows the child the end of its input.
  stdin_fd_ = -1;
}

// False covers an already closed descriptor and a reader that has gone away; other write errors
// are thrown. The call blocks while the pipe is full, which is why run() gives it a thread of its
// own.
bool Process::write_stdin(std::string_view bytes) {
  if (stdin_fd_ < 0) return false;
  // A write to a pipe whose reader is gone raises SIGPIPE, which would end this process: block it
  // in this thread for the write and swallow the one the write may have raised.
  sigset_t pipe_only, old_mask, pending;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // Blocking comes before the look at pending signals and before the writes, so a SIGPIPE raised
  // here stays pending instead of being delivered.
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);
  sigpending(&pending);
  // A SIGPIPE that was pending beforehand is not ours to take. Standard signals do not queue, so a
  // second one would merge with it, and the signal is then left in place.
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;

  bool ok = true;
  int error = 0;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(stdin_fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      ok = false;
      break;
    }
    // A write may take only part of the bytes: if 65,536 of 100,000 are accepted, the loop
    // continues with the remaining 34,464.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (error == EPIPE && !was_pending) {
    struct timespec zero{0, 0};
    // The zero timeout takes the pending SIGPIPE without waiting; only an interruption repeats the
    // call.
    while (::sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  // The old mask returns only after the signal was taken, since unblocking earlier would deliver
  // it. It also comes before the throw, so an error does not leave SIGPIPE blocked.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  if (!ok && error != EPIPE) throw OSError("无法写入子进程的输入（" + errno_text(error) + "）");
  return ok;
}

// End of file comes only when every process holding the writing end has closed it, including
// helpers that inherited it. On a read error the descriptor stays open and is closed with the
// Process.
std::string Process::read_stdout_all() {
  std::string out;
  if (stdout_fd_ < 0) return out;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(stdout_fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError("无法读取子进程的输出（" + errno_text(errno) + "）");
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(stdout_fd_);
  stdout_fd_ = -1;
  stdout_lines_.reset();
  return out;
}

void Process::end_stdout() {
  if (stdout_fd_ < 0) return;
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) throw OSError("无法打开 /dev/null（" + errno_text(errno) + "）");
  // dup3 closes the pipe's end and puts /dev/null under the same number in one step. Closing and
  // reopening would leave a gap in which another thread could be given that number.
  const int replaced = ::dup3(null, stdout_fd_, O_CLOEXEC);
  // Saved at once, because the close that follows may change errno.
  const int error = errno;
  ::close(null);
  if (replaced < 0) throw OSError("无法关闭子进程的输出：" + program_ + "（" + errno_text(error) + "）");
  // Drops the lines already buffered. stdout_fd_ stays valid, so a later read_line() makes a new
  // reader over /dev/null and gets Ended.
  stdout_lines_.reset();
}

namespace detail {

std::map<std::string, std::string> current_environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // The first '=' separates name and value, so "A=b=c" gives A with the value "b=c".
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    // try_emplace keeps the first of duplicate names, the one getenv() also finds.
    env.try_emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return env;
}

// One poll and at most one read. `max_bytes` must be above 0, because a read of 0 bytes returns 0
// and would be taken for the end of the stream.
Ready read_some(int fd, int wait, std::size_t max_bytes, std::string& out, const std::string& source) {
  auto failed = [&](int error) { return OSError("无法读取 " + source + " 的输出（" + errno_text(error) + "）"); };
  struct pollfd pfd{fd, POLLIN, 0};
  const int ready = ::poll(&pfd, 1, wait);
  // An interrupted wait also gives None, so None does not prove that the whole wait has elapsed;
  // next() checks its deadline itself.
  if (ready < 0 && errno == EINTR) return Ready::None;
  if (ready < 0) throw failed(errno);
  if (ready == 0) return Ready::None;
  char chunk[64 * 1024];
  // A call appends at most 64 KiB, even for a larger `max_bytes`.
  const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, max_bytes));
  if (n > 0) {
    out.append(chunk, static_cast<std::size_t>(n));
    return Ready::Data;
  }
  if (n == 0) return Ready::Ended;
  if (errno == EINTR || errno == EAGAIN) return Ready::None;
  throw failed(errno);
}

}  // namespace detail

int cpu_count() {
  // A machine of more processors than a cpu_set_t holds needs a larger mask: grow it until the
  // kernel's fits.
  for (int size = CPU_SETSIZE; size <= (1 << 16); size *= 2) {
    cpu_set_t* set = CPU_ALLOC(size);
    if (!set) break;
    const std::size_t bytes = CPU_ALLOC_SIZE(size);
    const int rc = ::sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return std::max(count, 1);
    // EINVAL means that the mask is smaller than the kernel's, so the next size is tried: 1024
    // processors, 2048 and so on up to 65536. Other errors would not go away with a larger mask.
    if (errno != EINVAL) break;
  }
  // hardware_concurrency() may return 0 when the number is unknown, so the result is raised to 1.
  return static_cast<int>(std::max(std::thread::hardware_concurrency(), 1u));
}

bool release_free_heap() { return ::malloc_trim(0) != 0; }

namespace detail {

std::array<bool, 2> wait_readable(const std::array<int, 2>& fds, int wait, const std::string& program) {
  // poll() skips a negative descriptor and sets its revents to 0, so a stream that run() has
  // finished with comes back as not ready.
  pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
  const int ready = ::poll(polled, 2, wait);
  if (ready < 0 && errno != EINTR) {
    throw OSError("等待子进程的输出失败：" + program + "（" + errno_text(errno) + "）");
  }
  if (ready <= 0) return {false, false};
  // Any event counts, not only POLLIN: a closed pipe may report POLLHUP alone, and the caller has
  // to read it to see the end.
  return {polled[0].revents != 0, polled[1].revents != 0};
}

}  // namespace detail

std::optional<fs::path> find_program(const std::string& name) {
  auto runnable = [](const fs::path& file) { return ::access(file.c_str(), X_OK) == 0; };
  if (name.find('/') != std::string::npos) return runnable(name) ? std::optional<fs::path>(name) : std::nullopt;
  const char* path = ::getenv("PATH");
  std::string_view rest = path ? path : "";
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // An empty entry becomes ".", so a PATH of "/bin::/usr/bin" tries /bin, the working folder and
    // /usr/bin, in that order.
    const fs::path candidate = fs::path(dir.empty() ? std::string(".") : std::string(dir)) / name;
    if (runnable(candidate)) return candidate;
    // Without a further colon the entry just tried was the last one.
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

int current_pid() { return static_cast<int>(::getpid()); }

void terminate_pid(int pid, bool group) {
  // The test keeps 0 and negative values away from kill(), where they would address whole groups
  // of processes, this one's own included.
  if (pid > 0) ::kill(group ? -pid : pid, SIGTERM);
}

void kill_pid(int pid, bool group) {
  if (pid > 0) ::kill(group ? -pid : pid, SIGKILL);
}

// getpgid() returns -1 for a process that does not exist, which cannot equal a positive pid.
bool leads_group(int pid) { return pid > 0 && ::getpgid(pid) == pid; }

std::string signal_name(int signo) {
  switch (signo) {
    case SIGKILL: return "SIGKILL";
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGABRT: return "SIGABRT";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGHUP: return "SIGHUP";
    case SIGPIPE: return "SIGPIPE";
    default: return "SIG" + std::to_string(signo);
  }
}

std::vector<std::string> arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::optional<fs::path> executable_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
}

std::optional<std::string> environment(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied at once, since a later change to the environment may invalidate the pointer that
  // getenv() returned.
  return std::string(value);
}

void set_environment(const std::string& name, const std::string& value) {
  // The 1 makes setenv replace an existing value; with 0 it would leave the old one and still
  // report success.
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    throw OSError("无法设置环境变量：" + name + "（" + errno_text(errno) + "）");
  }
}

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

std::optional<std::size_t> stdout_columns() {
  winsize size{};
  // A terminal that does not know its size reports 0 columns, which counts as no width so that
  // callers never lay out text to a width of 0.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return std::nullopt;
}

}  // namespace rovuqx::process
