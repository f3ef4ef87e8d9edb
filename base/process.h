// Child processes started from an argument vector, never through a shell.
//
// spawn() uses posix_spawn (Windows: CreateProcessW with CREATE_NO_WINDOW); the child gets its own
// working folder, environment and standard streams (inherited, /dev/null, appended to a file, or
// pipes to this process). Only the three
// standard streams reach the child: every descriptor this module opens is close-on-exec. A
// Process is move-only; destroying one that still runs neither waits for nor kills it (call
// wait/kill): the child runs on, and is reaped by a later spawn() once it has ended, so no zombie
// stays behind. A finished child is reaped by poll/wait or the destructor.
// Exit statuses follow the Windows-compatible rule of status_from_wait(); they are 64-bit because
// Windows statuses such as 0xC0000005 (3221225477) do not fit in an int.
// Lines from a child's output pipe are read with a deadline (Process::read_line, LineReader):
// the next complete line, a time-out, or the end of the stream; a read never blocks past its
// deadline. Output that is no line stream is taken in bounded pieces as it comes
// (Process::read_stdout_available).
// A child that leads its own process group is ended with the whole group (Process::end_group),
// so helpers it started do not outlive it. On Windows a job object named after the child stands
// for its group, and the stop request (SIGTERM's part) is the child's stop event
// (base/interrupts.h); a child that watches none is ended at once, as SIGTERM ends a program
// without a handler.
// run() starts a child, hands it its whole input and collects its output and status
// within a deadline. Deadlines are times of a clock::Clock (clock::current() unless given), so a
// test's fake clock decides when they pass; with a clock other than the real one, waits for a
// pipe are cut into short real slices so that the clock's advance is seen.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace rovuqx::process {

namespace fs = std::filesystem;

enum class Stream {
  Inherit,  // the parent's stream
  Null,     // /dev/null
  File,     // appended to SpawnOptions::output_file (stdout and stderr share it)
  Pipe,     // a pipe readable (stdout/stderr) or writable (stdin) by the parent
  Stdout,   // stderr only: the same destination as stdout
};

// What one line read gave.
struct LineRead {
  enum class Kind {
    Line,      // `text` is the next line, without its '\n' (a '\r' before it is kept)
    TimedOut,  // no complete line came before the deadline; what came stays buffered
    Ended,     // the stream ended and every line was read
  };
  Kind kind;
  std::string text;
};

// The longest line a reader accepts by default (1 MiB).
inline constexpr std::size_t kMaxLineBytes = std::size_t{1} << 20;

// Splits what a pipe delivers into lines. Bytes after the last complete line stay buffered for
// the next call; at the end of the stream an unterminated last line is returned as a line, then
// Ended. A line longer than `max_line_bytes` raises ValueError naming `source`, and so does every
// later call: the reader cannot tell where the next line starts. The descriptor is not owned;
// a given `clock` must outlive the reader (none: clock::current() at each read). Not thread-safe.
class LineReader {
 public:
  explicit LineReader(int fd, std::string source, std::size_t max_line_bytes = kMaxLineBytes,
                      clock::Clock* clock = nullptr);
  // Waits at most until `deadline` of the reader's clock (polls; a deadline in the past still
  // takes what has arrived). A read failure raises OSError naming `source`.
  LineRead next(clock::SteadyTime deadline);

 private:
  int fd_;
  clock::Clock* clock_;  // none: clock::current()
  std::string source_;
  std::size_t max_line_bytes_;
  std::string buffer_;
  bool ended_ = false;
  bool too_long_ = false;
};

struct SpawnOptions {
  std::vector<std::string> argv;        // program first; searched on this process's PATH without a '/'
  std::optional<fs::path> cwd;          // working folder; none: the parent's
  std::optional<std::map<std::string, std::string>> env;  // whole environment; none: the parent's
  std::map<std::string, std::optional<std::string>> env_changes;  // set (value) or unset (none), applied over env
  Stream stdin_mode = Stream::Null;
  Stream stdout_mode = Stream::Inherit;
  Stream stderr_mode = Stream::Inherit;
  std::optional<fs::path> output_file;  // for Stream::File
  bool new_process_group = false;       // child leads its own group, so terminate() reaches its children
};

// What a piped stdout held at one look.
struct Available {
  std::string bytes;   // possibly none
  bool ended = false;  // every writer has closed the pipe: no more bytes will come
};

class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  int pid() const { return pid_; }
  // The exit status when the child has ended, else nothing. Never blocks.
  std::optional<std::int64_t> poll();
  // Waits up to `timeout` (forever when none); the status, or nothing on time-out.
  std::optional<std::int64_t> wait(std::optional<std::chrono::milliseconds> timeout = {});
  // True once the child has ended. Unlike poll() it leaves an ended child unreaped, so its id
  // (and the id of the group it leads) cannot pass to another process yet.
  bool ended();
  // SIGTERM / SIGKILL (to the group when started with new_process_group). No-op once reaped.
  void terminate();
  void kill();
  // Ends the child and, when it leads its own group, every process left in that group, also after
  // the child itself has ended: SIGTERM, then SIGKILL to what is still there after `grace` (timed
  // on `clock`); waits until they are gone and returns the child's exit status (reaped). The
  // child is kept unreaped until its group is gone, so the group's id reaches no other process.
  // Never throws: it runs while errors are on their way out.
  std::int64_t end_group(std::chrono::milliseconds grace, clock::Clock& clock = clock::current()) noexcept;
  // The signal that ended the child, once it has been reaped and when one did; the exit status
  // maps SIGKILL and SIGTERM to 1, as Windows reports a terminated process, which hides a kill.
  std::optional<int> end_signal() const { return signal_; }

  // Pipe ends owned by this object (-1 when not a pipe). Reading/writing is the caller's.
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  void close_stdin();
  // Writes all bytes to the child's stdin; false when the pipe is closed (never SIGPIPE).
  bool write_stdin(std::string_view bytes);
  // Reads stdout until end of file, closes this end and returns the bytes.
  std::string read_stdout_all();
  // Gives up the rest of a piped stdout while keeping its descriptor number, which a LineReader
  // may still hold: the number then reads as an ended stream, and what the pipe held is dropped.
  // The child's next write to it fails. No-op when stdout is no pipe.
  void end_stdout();
  // The next line of a piped stdout, as LineReader::next with the default cap (a LineReader over
  // stdout_fd() takes another). Not to be mixed with read_stdout_all(). ValueError when stdout
  // is no pipe.
  LineRead read_line(clock::SteadyTime deadline);
  // What a piped stdout holds now, at most `max_bytes` of it, without waiting. Not to be mixed
  // with read_line(). ValueError when stdout is no pipe; a read failure raises OSError.
  Available read_stdout_available(std::size_t max_bytes);

 private:
  friend Process spawn(const SpawnOptions& options);
  void signal(int signo);
  void close_pipes();
  void drop();  // closes the pipes; reaps the child if it ended, else hands it to the reaper
  int pid_ = -1;
  std::string program_;
  std::optional<LineReader> stdout_lines_;
  std::optional<std::int64_t> status_;
  std::optional<int> signal_;
  bool group_ = false;
  // Windows: the handles of the process and of the job object that stands for its group.
  void* process_handle_ = nullptr;
  void* job_handle_ = nullptr;
  int stdin_fd_ = -1, stdout_fd_ = -1, stderr_fd_ = -1;
};

// Starts the child. Failures (program not found, bad folder, output file) raise OSError naming the
// program; an empty argv, a NUL byte in an argument, or a stream mode that does not fit its stream
// raise ValueError.
Process spawn(const SpawnOptions& options);

// Maps a waitpid status to the exit code the system tests: the exit code for a normal exit;
// for a signal death the Windows status of the same fault (SIGSEGV/SIGBUS 0xC0000005, SIGABRT
// 0xC0000409, SIGILL 0xC000001D, SIGFPE 0xC0000094) and 1 for a kill or termination (as
// TerminateProcess reports), 128 + signal for any other signal.
std::int64_t status_from_wait(int wait_status);

// True when a process with this id exists (a zombie counts as gone).
bool alive(int pid);

// True while a process of the group `pgid` exists (zombies count as gone).
bool group_alive(int pgid);

// Asks the process `pid`, one this process did not start (else use Process), to end (SIGTERM), or
// ends it at once (SIGKILL); with `group`, every process of the group it leads. Nothing happens
// when it is gone or not this user's.
void terminate_pid(int pid, bool group = false);
void kill_pid(int pid, bool group = false);
// True when the process `pid` leads its own process group.
bool leads_group(int pid);

// The usual name of a signal ("SIGKILL"), "SIG<n>" for one without.
std::string signal_name(int signo);

// One process of the machine's process table.
struct Listed {
  int pid = 0;
  std::vector<std::string> argv;  // its argument vector; empty for a kernel thread or a zombie
};

// The processes running now, in pid order, each with its argument vector (Linux: /proc). A
// process that ends while the table is read is left out; so are those whose arguments this user
// may not read.
std::vector<Listed> process_table();

// The processors this process may run on (its CPU affinity set, as `taskset` or a container
// limits it), at least 1: what a pool of worker threads is sized by.
int cpu_count();

// Hands the free pages of every heap arena back to the system (glibc's malloc_trim), so that what
// many threads freed leaves the process's resident memory; true when any was released.
bool release_free_heap();

// What run() gives.
struct RunResult {
  bool timed_out = false;   // the deadline came first: the child was killed (and reaped)
  std::int64_t status = 0;  // the exit status; 0 when timed out
  std::string out, err;     // everything the child wrote to stdout and stderr before it ended
};

// Runs a child to its end: spawn(options) with all three standard streams as pipes (the stream
// modes of `options` are replaced), `input` written whole to its stdin from a thread of its own
// (so a child that answers or complains before it has read everything cannot block on a full
// pipe), stdout and stderr collected until both end, then its exit status. When `deadline` (of
// `clock`) comes first the child is killed (its group, with new_process_group) and reaped.
// Start failures raise as spawn(); a failure to wait for the output raises OSError naming the
// program, after the child is killed.
RunResult run(SpawnOptions options, std::string_view input, clock::SteadyTime deadline,
              clock::Clock& clock = clock::current());

// The program file that `name` denotes, as a shell would find it: `name` itself when it holds a
// '/', else the first executable file of that name in a folder of this process's PATH (an empty
// entry is the working folder). None when there is none.
std::optional<fs::path> find_program(const std::string& name);

// This process's id.
int current_pid();

// This process's command line as UTF-8, argv[0] first. POSIX: argv as given. Windows: the wide
// command line, since the C runtime's argv there is in the ANSI code page and loses what it cannot
// spell.
std::vector<std::string> arguments(int argc, char** argv);

// The file of this process's executable (Linux: /proc/self/exe), or none when the system cannot
// tell.
std::optional<fs::path> executable_path();

// The value of this process's environment variable `name` as UTF-8 text, none when it is unset.
// On Windows it is read in its wide form: getenv there gives it in the ANSI code page.
std::optional<std::string> environment(const std::string& name);

// Sets the environment variable `name` of this process (and of children started later) to
// `value`. Not thread-safe with other readers of the environment, as setenv is not.
void set_environment(const std::string& name, const std::string& value);

// True when this process's standard output is a terminal.
bool stdout_is_terminal();
// The width in columns of the terminal that is this process's standard output, or none.
std::optional<std::size_t> stdout_columns();

}  // namespace rovuqx::process
