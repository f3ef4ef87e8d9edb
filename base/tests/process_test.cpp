/*
 * Starts real child processes and checks their bytes, status codes and lifetimes. Most children
 * are a helper program, proc_probe, whose first argument picks what it does, such as echo its
 * input, sleep or crash. A test builds SpawnOptions with probe_options, changes stream modes,
 * folder or environment, spawns, and then reads, signals or waits. Piped output is read before an
 * untimed wait, and a child that copies its input ends only once that input is closed. LineReader
 * is tested on bare pipes and on children, with deadlines taken from the steady clock or from a
 * FakeClock moved by hand.
 */
#include "base/testing/testing.h"
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"

namespace rovuqx::process {
namespace {

using namespace std::chrono_literals;

using rovuqx::testing::TempDir;

// The probe is looked up beside the running test binary, so the current folder does not matter,
// but both programs must lie in the same folder.
std::string probe() { return (fs::read_symlink("/proc/self/exe").parent_path() / "proc_probe").string(); }

// The given args follow the probe's path, so args[0] becomes argv[1], the probe's mode. Standard
// output is a pipe unless the caller changes the mode afterwards.
SpawnOptions probe_options(std::vector<std::string> args) {
  SpawnOptions options;
  options.argv = {probe()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.stdout_mode = Stream::Pipe;
  return options;
}

// Runs the probe to its end and returns its standard output.
std::string run(SpawnOptions options) {
  Process child = spawn(options);
  // Read to the end before waiting: a child with more output than the pipe holds would block in
  // its write, and a wait made first would not return.
  std::string out = child.read_stdout_all();
  EXPECT_EQ(child.wait(), 0);
  return out;
}

// Waits for the child to end without reaping it.
void wait_without_reaping(int pid) {
  siginfo_t info;
  // WNOWAIT leaves the zombie in place, so a later poll, destructor or spawn still has something
  // to collect.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

TEST(Process, PassesArgumentsVerbatimWithoutAShell) {
  // Each of these would change if a shell saw it: spaces split, quotes and the backslash vanish,
  // $HOME and * expand, the empty argument is dropped and ; and | start new commands.
  std::vector<std::string> args = {"a b", "\"quoted\"", "it's", "中文 参数", "$HOME", "*", "", "a;b|c", "\\"};
  std::vector<std::string> argv = {"args"};
  argv.insert(argv.end(), args.begin(), args.end());
  EXPECT_EQ(json::parse(run(probe_options(argv))), Json(args));
}

TEST(Process, RunsInTheGivenFolder) {
  TempDir dir;
  SpawnOptions options = probe_options({"cwd"});
  options.cwd = dir.path();
  EXPECT_EQ(run(options), dir.path().string());
}

TEST(Process, FindsAProgramWithoutASlashOnPath) {
  SpawnOptions options;
  // After sh -c the argument behind the script becomes $0, so "ok" comes back only if sh was found
  // and the arguments kept their places.
  options.argv = {"sh", "-c", "printf %s \"$0\"", "ok"};
  options.stdout_mode = Stream::Pipe;
  EXPECT_EQ(run(options), "ok");
}

TEST(Process, AppliesEnvironmentChangesOverTheInheritedOrGivenEnvironment) {
  ::setenv("ROVUQX_TEST_KEEP", "kept", 1);
  ::setenv("ROVUQX_TEST_DROP", "dropped", 1);
  SpawnOptions options = probe_options({"env", "ROVUQX_TEST_KEEP", "ROVUQX_TEST_DROP", "ROVUQX_TEST_NEW"});
  // A change without a value removes the variable, and one with a value sets it. The probe shows a
  // variable it does not have as null.
  options.env_changes = {{"ROVUQX_TEST_DROP", std::nullopt}, {"ROVUQX_TEST_NEW", "新 值"}};
  // The probe prints its members sorted by name.
  EXPECT_EQ(json::parse(run(options)),
            Json::parse(R"({"ROVUQX_TEST_DROP": null, "ROVUQX_TEST_KEEP": "kept", "ROVUQX_TEST_NEW": "新 值"})"));

  // A given env replaces the inherited one as a whole: ROVUQX_TEST_KEEP is still set in this
  // process, yet the child must see null. The changes are then laid over the given map.
  options.env = std::map<std::string, std::string>{{"ROVUQX_TEST_DROP", "given"}, {"ONLY", "1"}};
  options.env_changes = {{"ROVUQX_TEST_NEW", "x"}};
  options.argv = {probe(), "env", "ROVUQX_TEST_KEEP", "ROVUQX_TEST_DROP", "ROVUQX_TEST_NEW", "ONLY"};
  EXPECT_EQ(json::parse(run(options)),
            Json::parse(R"({"ONLY": "1", "ROVUQX_TEST_DROP": "given", "ROVUQX_TEST_KEEP": null, "ROVUQX_TEST_NEW": "x"})"));
  ::unsetenv("ROVUQX_TEST_KEEP");
  ::unsetenv("ROVUQX_TEST_DROP");
}

TEST(Process, AppendsBothOutputStreamsToTheOutputFile) {
  TempDir dir;
  fs::path log = dir.path() / "worker.log";
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // a child opens it.
  std::ofstream(log) << "before\n";
  SpawnOptions options = probe_options({"say", "out\n", "错误\n"});
  options.stdout_mode = Stream::File;
  // Standard error follows standard output into the file here, while the second run names the file
  // for both. Either way the streams must append, or one would overwrite the other or the text
  // already there.
  options.stderr_mode = Stream::Stdout;
  options.output_file = log;
  EXPECT_EQ(spawn(options).wait(), 0);
  options.stderr_mode = Stream::File;
  EXPECT_EQ(spawn(options).wait(), 0);
  EXPECT_EQ(files::read_bytes(log), "before\nout\n错误\nout\n错误\n");
}

TEST(Process, PipesDataBothWays) {
  SpawnOptions options = probe_options({"cat"});
  options.stdin_mode = Stream::Pipe;
  Process child = spawn(options);
  ASSERT_TRUE(child.write_stdin("line 1\n中文\n"));
  // The probe copies until its input ends, so without this close the read below would wait
  // forever.
  child.close_stdin();
  EXPECT_EQ(child.read_stdout_all(), "line 1\n中文\n");
  // Reading to the end also closes our end of the pipe, which the -1 shows.
  EXPECT_EQ(child.stdout_fd(), -1);
  EXPECT_EQ(child.wait(), 0);
  EXPECT_FALSE(child.write_stdin("after close"));
}

TEST(Process, ReadsStandardErrorThroughItsOwnPipe) {
  SpawnOptions options = probe_options({"say", "to out", "to err"});
  options.stderr_mode = Stream::Pipe;
  Process child = spawn(options);
  std::string err;
  char buffer[256];
  // Reading all of standard error first works only because the other output is a few bytes: a
  // child blocked on a full stdout pipe would not end its stderr.
  for (ssize_t n; (n = ::read(child.stderr_fd(), buffer, sizeof buffer)) > 0;) err.append(buffer, n);
  EXPECT_EQ(err, "to err");
  EXPECT_EQ(child.read_stdout_all(), "to out");
  EXPECT_EQ(child.wait(), 0);
}

TEST(Process, WritingToAChildThatStoppedReadingReturnsFalse) {
  SpawnOptions options = probe_options({"exit", "0"});
  options.stdin_mode = Stream::Pipe;
  options.stdout_mode = Stream::Null;
  Process child = spawn(options);
  // Once the child is gone nobody holds the read end. Without this wait the write could start
  // while the pipe still had a reader.
  EXPECT_EQ(child.wait(), 0);
  // Writing to a pipe without a reader raises SIGPIPE, which by default ends the process, so
  // write_stdin has to turn that case into false.
  EXPECT_FALSE(child.write_stdin(std::string(1 << 17, 'x')));  // and this process is still alive
}

TEST(Process, ChildGetsNoneOfOurPipeEnds) {
  SpawnOptions cat = probe_options({"cat"});
  cat.stdin_mode = Stream::Pipe;
  cat.stderr_mode = Stream::Pipe;
  Process holder = spawn(cat);
  // Pipes are compared by inode, because descriptor numbers mean something different in each
  // process while the inode of a pipe stays the same.
  std::vector<unsigned long long> ours;
  for (int fd : {holder.stdin_fd(), holder.stdout_fd(), holder.stderr_fd()}) {
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    ours.push_back(st.st_ino);
  }
  // This child starts while the holder's pipes are open. Had it inherited the holder's stdin
  // writer, closing ours would not give the holder its end of input for as long as this child
  // lived.
  Json seen = json::parse(run(probe_options({"fds"})));
  for (auto inode : ours) {
    for (const auto& other : seen) EXPECT_NE(other.get<unsigned long long>(), inode);
  }
  holder.close_stdin();
  EXPECT_EQ(holder.wait(), 0);
}

// The probe's first line: the pid of the child it started.
int started_pid(Process& leader) {
  std::string line;
  // One byte at a time, so that nothing behind the newline is taken from the pipe. If the child
  // ends without printing a number, std::stoi throws.
  char c;
  while (::read(leader.stdout_fd(), &c, 1) == 1 && c != '\n') line.push_back(c);
  return std::stoi(line);
}

TEST(Process, ReportsTheExitCode) {
  Process child = spawn(probe_options({"exit", "7"}));
  EXPECT_EQ(child.wait(), 7);
  // The child was reaped by the first wait, so these answers come from the status the object kept,
  // not from the kernel.
  EXPECT_EQ(child.poll(), 7);
  EXPECT_EQ(child.wait(10ms), 7);
}

TEST(Process, WaitTimesOutWithNothingThenKillEndsTheChild) {
  Process child = spawn(probe_options({"sleep"}));
  EXPECT_EQ(child.poll(), std::nullopt);
  EXPECT_EQ(child.wait(30ms), std::nullopt);
  // A wait that times out leaves the child running; ending it is up to the caller.
  EXPECT_TRUE(alive(child.pid()));
  child.kill();
  EXPECT_EQ(child.wait(), 1);
  child.kill();  // reaped: a no-op
  EXPECT_FALSE(alive(child.pid()));
}

TEST(Process, TerminateEndsTheChildWithStatusOne) {
  Process child = spawn(probe_options({"sleep"}));
  child.terminate();
  EXPECT_EQ(child.wait(5000ms), 1);
}

TEST(Process, TerminateReachesTheWholeNewProcessGroup) {
  SpawnOptions options = probe_options({"group"});
  // In a group of its own the leader's pid is also the group id, so one signal reaches the
  // grandchild while this test process stays outside.
  options.new_process_group = true;
  Process leader = spawn(options);
  const int grandchild = started_pid(leader);
  // Without this check a grandchild that had died early would make the last expectation pass for
  // the wrong reason.
  ASSERT_TRUE(alive(grandchild));
  leader.terminate();
  EXPECT_EQ(leader.wait(), 1);
  // The grandchild belongs to init now; it is gone once it has died (reaped or a zombie).
  for (int i = 0; i < 2000 && alive(grandchild); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(alive(grandchild));
}

TEST(Process, EndGroupEndsWhatIsLeftOfTheGroupAlsoAfterTheLeaderEnded) {
  rovuqx::testing::FakeClock clock;  // the grace runs out at once: a group that ignores SIGTERM is killed
  struct Case {
    const char* mode;
    // What end_group must return: the orphan's leader has already exited with 0 and keeps that
    // status, while the other two leaders die by a signal, which reads as 1.
    std::int64_t status;
  } cases[] = {{"orphan", 0}, {"group", 1}, {"stubborn", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    SpawnOptions options = probe_options({c.mode});
    options.new_process_group = true;
    Process leader = spawn(options);
    const int grandchild = started_pid(leader);
    // ended() has to notice the exit without collecting it. The zombie keeps the pid, and with it
    // the group id, from going to another process before end_group signals the group.
    if (std::string(c.mode) == "orphan") {
      while (!leader.ended()) std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(fs::exists("/proc/" + std::to_string(leader.pid())));  // ended but not reaped
      EXPECT_TRUE(alive(grandchild));
    }
    const auto before = clock.now();
    EXPECT_EQ(leader.end_group(2000ms, clock), c.status);
    EXPECT_FALSE(alive(grandchild));
    EXPECT_FALSE(group_alive(leader.pid()));
    EXPECT_EQ(leader.poll(), c.status);
    // Only a group that ignores SIGTERM must wait out the grace; on the fake clock a group that
    // obeys may still be dying when the grace has already passed, so its time is not compared.
    if (std::string(c.mode) == "stubborn") {
      EXPECT_GE(clock.now() - before, 2000ms);
    }
  }
}

TEST(Process, ReadsWhatAPipeHoldsInBoundedPiecesWithoutWaiting) {
  Process idle = spawn(probe_options({"sleep"}));
  // The sleeper has written nothing but still holds the write end. Empty bytes alone therefore do
  // not mean the end; only the ended flag does.
  const Available nothing = idle.read_stdout_available(16);
  EXPECT_EQ(nothing.bytes, "");
  EXPECT_FALSE(nothing.ended);
  // This child has no process group of its own, and end_group must still end it and report the
  // signal as 1.
  EXPECT_EQ(idle.end_group(10ms), 1);

  Process child = spawn(probe_options({"say", "0123456789", ""}));
  std::string got;
  // The loop spins, since the call does not wait. With a cap of 4 the ten bytes may come as 4, 4
  // and 2, with empty pieces in between; the bytes are added before ended is looked at, so a last
  // piece that carries both loses nothing.
  for (bool ended = false; !ended;) {
    const Available piece = child.read_stdout_available(4);
    EXPECT_LE(piece.bytes.size(), 4u);
    got += piece.bytes;
    ended = piece.ended;
  }
  EXPECT_EQ(got, "0123456789");
  EXPECT_EQ(child.wait(), 0);
}

TEST(Process, MapsSignalDeathsToWindowsStatusCodes) {
  struct Case {
    const char* crash;
    // Needs 64 bits: 0xC0000005 is 3221225477, which the first row writes in decimal, and that is
    // more than a signed 32-bit number holds. Both segv and bus map to it.
    std::int64_t status;
  } cases[] = {
      {"segv", 3221225477LL}, {"bus", 0xC0000005LL}, {"abort", 0xC0000409LL},
      {"ill", 0xC000001DLL},  {"fpe", 0xC0000094LL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crash);
    SpawnOptions options = probe_options({"crash", c.crash});
    options.stdout_mode = Stream::Null;
    options.stderr_mode = Stream::Null;
    EXPECT_EQ(spawn(options).wait(), c.status);
  }
}

TEST(Process, StatusFromWaitFollowsTheWindowsRule) {
  // W_EXITCODE builds the raw number waitpid would deliver, exit code in the high byte and signal
  // in the low one, so the rule is tested without a child.
  EXPECT_EQ(status_from_wait(W_EXITCODE(0, 0)), 0);
  EXPECT_EQ(status_from_wait(W_EXITCODE(255, 0)), 255);
  EXPECT_EQ(status_from_wait(W_EXITCODE(0, SIGKILL)), 1);
  EXPECT_EQ(status_from_wait(W_EXITCODE(0, SIGTERM)), 1);
  // The core dump flag sits beside the signal number, 11 | 0x80 = 0x8B, and must be masked off
  // before the signal is looked up.
  EXPECT_EQ(status_from_wait(W_EXITCODE(0, SIGSEGV) | WCOREFLAG), 0xC0000005LL);
  // These signals have no Windows code in the rule and get the shell's form instead: SIGINT is 2
  // and gives 130, SIGHUP is 1 and gives 129.
  EXPECT_EQ(status_from_wait(W_EXITCODE(0, SIGINT)), 128 + SIGINT);
  EXPECT_EQ(status_from_wait(W_EXITCODE(0, SIGHUP)), 128 + SIGHUP);
}

TEST(Process, StartFailuresNameTheProgram) {
  SpawnOptions options;
  options.argv = {"/no/such/program", "x"};
  try {
    spawn(options);
    ADD_FAILURE() << "no error";
  } catch (const OSError& e) {
    EXPECT_EQ(std::string(e.what()), "无法启动进程：/no/such/program（文件或文件夹不存在）");
  }
  // A name that is nowhere on PATH must fail in spawn itself, not as a child that starts and then
  // exits with an error code.
  options.argv = {"rovuqx-no-such-program-on-path"};
  EXPECT_THROW(spawn(options), OSError);

  TempDir dir;
  options = probe_options({"cwd"});
  // A missing folder also stops the start, and the message still leads with the program. Only that
  // part is compared, not the reason in the brackets.
  options.cwd = dir.path() / "missing";
  try {
    spawn(options);
    ADD_FAILURE() << "no error";
  } catch (const OSError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("无法启动进程：" + probe() + "（"));
  }
  options = probe_options({"cwd"});
  // Options that contradict themselves give ValueError, unlike the OSError of a start the system
  // refused.
  options.stdout_mode = Stream::File;  // without an output file
  EXPECT_THROW(spawn(options), ValueError);
  options.argv = {};
  EXPECT_THROW(spawn(options), ValueError);
}

TEST(Process, AliveTreatsAZombieAsGone) {
  EXPECT_TRUE(alive(::getpid()));
  // Zero needs its own answer: kill() takes pid 0 as the caller's whole process group, so a plain
  // probe with signal 0 would succeed.
  EXPECT_FALSE(alive(0));
  Process child = spawn(probe_options({"exit", "0"}));
  wait_without_reaping(child.pid());
  EXPECT_FALSE(alive(child.pid()));  // a zombie until reaped
  EXPECT_EQ(child.poll(), 0);
}

TEST(Process, TheProcessTableListsAChildWithItsArgumentsUntilItEnds) {
  SpawnOptions options;
  options.argv = {"sleep", "30.25"};
  Process child = spawn(options);
  auto listed = [&] {
    for (const Listed& entry : process_table()) {
      if (entry.pid == child.pid()) return entry.argv;
    }
    // A marker instead of an empty vector, so that an entry listed without arguments is not
    // mistaken for a missing one.
    return std::vector<std::string>{"(not listed)"};
  };
  EXPECT_EQ(listed(), (std::vector<std::string>{"sleep", "30.25"}));
  child.kill();
  // kill() only sends the signal; the wait makes sure the child has ended before the table is read
  // again.
  child.wait();
  EXPECT_EQ(listed(), std::vector<std::string>{"(not listed)"});
}

TEST(Process, DestroyingTheObjectReapsAFinishedChildAndLeavesARunningOneRunning) {
  int finished;
  {
    Process child = spawn(probe_options({"exit", "0"}));
    finished = child.pid();
    // The child must be a zombie before the block ends, so that the destructor is what reaps it.
    wait_without_reaping(finished);
  }
  // -1 means this process has no such child any more. A running child would give 0, and an
  // unreaped one its pid.
  EXPECT_EQ(::waitpid(finished, nullptr, WNOHANG), -1);  // already reaped

  int running;
  {
    Process child = spawn(probe_options({"sleep"}));
    running = child.pid();
  }
  EXPECT_TRUE(alive(running));
  ::kill(running, SIGKILL);
  // The child has to be dead before the next spawn, which can collect only abandoned children that
  // have ended by then.
  wait_without_reaping(running);
  run(probe_options({"exit", "0"}));  // a later spawn reaps the abandoned child
  EXPECT_EQ(::waitpid(running, nullptr, WNOHANG), -1);
}

TEST(Process, MovesOwnershipOfTheChild) {
  Process a = spawn(probe_options({"say", "moved", ""}));
  Process b = std::move(a);
  // A moved-from object acts like an empty one: its pid is -1 and poll() has nothing to say about
  // the child that b now owns.
  EXPECT_EQ(a.pid(), -1);
  EXPECT_EQ(a.poll(), std::nullopt);
  EXPECT_EQ(b.read_stdout_all(), "moved");
  Process c;
  c = std::move(b);
  EXPECT_EQ(c.wait(), 0);
}

// --- Lines with a deadline ----------------------------------------------------------------------

// Both ends of a pipe, closed at the end; what the test writes is there for the reader at once.
struct Pipe {
  // pipe2 fills two ints starting at read_end, so write_end must stay declared directly behind it.
  // A write_end of -1 means closed.
  int read_end = -1, write_end = -1;
  Pipe() { EXPECT_EQ(::pipe2(&read_end, O_CLOEXEC), 0); }
  ~Pipe() {
    ::close(read_end);
    close_writer();
  }
  void write(std::string_view bytes) const { ASSERT_EQ(::write(write_end, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size())); }
  void close_writer() {
    // Tests close the writer early and the destructor calls this again. Without the -1 the second
    // call could close a descriptor that has since been given to something else.
    if (write_end >= 0) ::close(write_end);
    write_end = -1;
  }
};

// Folds kind and text into one string, so one comparison checks both and a failure prints what was
// read.
std::string shown(const LineRead& read) {
  switch (read.kind) {
    case LineRead::Kind::Line: return "line:" + read.text;
    case LineRead::Kind::TimedOut: return "timed out";
    case LineRead::Kind::Ended: return "ended";
  }
  return "?";
}

// The clock's epoch, a deadline long gone: next() must answer from what the pipe already holds
// instead of waiting.
const auto kPast = std::chrono::steady_clock::time_point{};

TEST(LineReader, JoinsPiecesIntoLinesAndKeepsWhatHasNoEndYet) {
  Pipe pipe;
  LineReader reader(pipe.read_end, "probe");
  pipe.write("ab");
  EXPECT_EQ(shown(reader.next(kPast)), "timed out");  // a deadline gone by still takes what came
  // Together with the "ab" kept from before, this holds the lines "abc", "d\r" and an empty one,
  // plus an open "e". Only \n ends a line, so the \r stays in the text.
  pipe.write("c\nd\r\n\ne");
  EXPECT_EQ(shown(reader.next(kPast)), "line:abc");
  EXPECT_EQ(shown(reader.next(kPast)), "line:d\r");
  EXPECT_EQ(shown(reader.next(kPast)), "line:");
  EXPECT_EQ(shown(reader.next(std::chrono::steady_clock::now() + 20ms)), "timed out");
  pipe.close_writer();
  EXPECT_EQ(shown(reader.next(kPast)), "line:e");  // the unterminated last line
  EXPECT_EQ(shown(reader.next(kPast)), "ended");
  EXPECT_EQ(shown(reader.next(kPast)), "ended");
}

TEST(LineReader, ALineOverTheCapIsRefusedForGood) {
  for (const std::string& input : {std::string(9, 'x'), std::string(9, 'x') + "\nnext\n"}) {
    Pipe pipe;
    LineReader reader(pipe.read_end, "proc_probe", 8);
    // Eight bytes are exactly the cap, not counting the newline, and still pass; the nine that
    // follow are refused with or without a newline behind them.
    pipe.write(std::string(8, 'y') + "\n" + input);
    EXPECT_EQ(shown(reader.next(kPast)), "line:" + std::string(8, 'y'));
    // The second call must fail too: the reader may not skip the long line and go on with "next".
    for (int k = 0; k < 2; ++k) {
      rovuqx::testing::expect_error<ValueError>([&] { reader.next(kPast); }, "proc_probe 输出的一行超过 8 字节，无法读取");
    }
  }
}

TEST(LineReader, WaitsForAChildsRepliesLineByLine) {
  SpawnOptions options = probe_options({"cat"});
  options.stdin_mode = Stream::Pipe;
  Process child = spawn(options);
  const auto soon = [] { return std::chrono::steady_clock::now() + 30s; };  // only a broken child takes that long
  // The write ends in the middle of the second line, so the reader must keep that half while it
  // hands out the first.
  ASSERT_TRUE(child.write_stdin("{\"ready\": true}\n{\"acc"));
  EXPECT_EQ(shown(child.read_line(soon())), "line:{\"ready\": true}");
  ASSERT_TRUE(child.write_stdin("epted\": 1}\n"));
  EXPECT_EQ(shown(child.read_line(soon())), "line:{\"accepted\": 1}");
  EXPECT_EQ(shown(child.read_line(std::chrono::steady_clock::now() + 20ms)), "timed out");
  child.close_stdin();
  EXPECT_EQ(shown(child.read_line(soon())), "ended");
  EXPECT_EQ(child.wait(), 0);

  SpawnOptions inherited = probe_options({"exit", "0"});
  inherited.stdout_mode = Stream::Inherit;
  Process unpiped = spawn(inherited);
  rovuqx::testing::expect_error<ValueError>([&] { unpiped.read_line(soon()); },
                                            "子进程的标准输出不是管道，无法按行读取：" + probe());
  unpiped.wait();
}

// Pools follow the processors the process may use, not the machine's: a thread limited to one
// or two of them (as under taskset) counts those.
TEST(CpuCount, CountsTheProcessorsOfTheAffinitySet) {
  // Pid 0 asks for the calling thread's own set, which can be smaller than the machine.
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(cpu_count(), CPU_COUNT(&all));
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &all)) cpus.push_back(c);
  for (const std::size_t wanted : {std::size_t{1}, std::size_t{2}}) {
    // With a single processor available the case of two cannot be set up and is left out.
    if (cpus.size() < wanted) continue;
    int seen = 0;
    // Affinity belongs to a thread on Linux, so the limit is set in one that ends here and the
    // other tests keep all processors.
    std::thread([&] {
      cpu_set_t some;
      CPU_ZERO(&some);
      for (std::size_t k = 0; k < wanted; ++k) CPU_SET(cpus[k], &some);
      // The count has to be taken afresh on each call, as one process expects different answers.
      // If the limit cannot be set, seen stays 0 and the check below fails.
      if (::sched_setaffinity(0, sizeof some, &some) == 0) seen = cpu_count();
    }).join();
    EXPECT_EQ(seen, static_cast<int>(wanted));
  }
}

TEST(LineReader, ItsDeadlineIsATimeOfItsClock) {
  Pipe pipe;
  rovuqx::testing::FakeClock clock;
  LineReader reader(pipe.read_end, "probe", kMaxLineBytes, &clock);
  // An hour of fake time, which passes only when the other thread advances the clock. The reader
  // must therefore keep looking at its clock and not sleep through one long wait.
  const auto deadline = clock.now() + std::chrono::hours(1);
  std::thread later([&] {
    std::this_thread::sleep_for(20ms);
    clock.advance(std::chrono::hours(1));
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(shown(reader.next(deadline)), "timed out");
  later.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);  // the fake hour, not a real one
  pipe.write("late\n");
  EXPECT_EQ(shown(reader.next(deadline)), "line:late");  // a passed deadline still takes what came
}

TEST(Process, EndStdoutKeepsTheNumberAndDropsWhatThePipeHeld) {
  SpawnOptions options = probe_options({"cat"});
  options.stdin_mode = Stream::Pipe;
  Process child = spawn(options);
  const int fd = child.stdout_fd();
  ASSERT_TRUE(child.write_stdin("held\n"));
  LineReader reader(fd, "probe");
  EXPECT_EQ(shown(reader.next(std::chrono::steady_clock::now() + 30s)), "line:held");
  ASSERT_TRUE(child.write_stdin("dropped\n"));
  // Gives the child time to echo the line into the pipe, so that there is something to drop.
  std::this_thread::sleep_for(20ms);
  child.end_stdout();
  // The number stays taken, so whoever still holds fd reads an end and not some other file that
  // was given the same number.
  EXPECT_EQ(child.stdout_fd(), fd);
  // A fresh reader, because the first one may keep bytes of its own from earlier reads.
  LineReader after(fd, "probe");
  EXPECT_EQ(shown(after.next(std::chrono::steady_clock::now() + 30s)), "ended");
  child.close_stdin();
  child.wait();
}

TEST(Run, HandsTheWholeInputOverAndCollectsBothStreamsAndTheStatus) {
  const std::string input(1 << 20, 'x');  // more than a pipe holds: the writer has its own thread
  // The child echoes while it is being fed, so writing and reading must overlap; otherwise both
  // sides would block on full pipes.
  const RunResult echoed = process::run(probe_options({"cat"}), input, std::chrono::steady_clock::now() + 60s);
  EXPECT_FALSE(echoed.timed_out);
  EXPECT_EQ(echoed.status, 0);
  EXPECT_EQ(echoed.out, input);

  const RunResult said = process::run(probe_options({"say", "out", "err"}), "", std::chrono::steady_clock::now() + 60s);
  EXPECT_EQ(said.out, "out");
  EXPECT_EQ(said.err, "err");
  EXPECT_EQ(process::run(probe_options({"exit", "7"}), "", std::chrono::steady_clock::now() + 60s).status, 7);
}

TEST(Run, KillsAChildThatOutlivesTheDeadlineOfItsClock) {
  rovuqx::testing::FakeClock clock;
  SpawnOptions options = probe_options({"group"});
  options.new_process_group = true;
  std::thread later([&] {
    // The real pause gives the probe time to print the grandchild's pid before the fake deadline
    // passes; the test needs that number from the collected output.
    std::this_thread::sleep_for(50ms);
    clock.advance(std::chrono::minutes(5));
  });
  // The child reads nothing: the writer's full pipe must not keep run() from returning.
  const RunResult result = process::run(options, std::string(1 << 20, 'x'), clock.now() + std::chrono::minutes(5), clock);
  later.join();
  EXPECT_TRUE(result.timed_out);
  // The status is 0 here as well, so a caller must look at timed_out before trusting it.
  EXPECT_EQ(result.status, 0);
  // The group went with it: the grandchild the probe printed is gone too.
  const int grandchild = std::atoi(result.out.c_str());
  // atoi gives 0 for empty output, and alive(0) is false, so without this stop the test would pass
  // without checking a grandchild.
  ASSERT_GT(grandchild, 0);
  for (int i = 0; i < 2000 && alive(grandchild); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(alive(grandchild));
}

TEST(Process, FindsProgramsAsAShellWould) {
  TempDir dir;
  const fs::path script = dir / "tool";
  { std::ofstream(script) << "#!/bin/sh\n"; }
  // The execute permission is what sets this file apart from the plain one below.
  fs::permissions(script, fs::perms::owner_all);
  const fs::path plain = dir / "plain";
  { std::ofstream(plain) << "data"; }
  EXPECT_EQ(find_program(script.string()), script);
  EXPECT_EQ(find_program(plain.string()), std::nullopt);
  EXPECT_EQ(find_program((dir / "missing").string()), std::nullopt);

  const char* saved = std::getenv("PATH");
  // Copied into a string, because the pointer from getenv may no longer hold the old value once
  // the variable is set.
  const std::string before = saved ? saved : "";
  // The first folder does not exist, so the search must pass over it and go on to the second.
  set_environment("PATH", (dir / "nowhere").string() + ":" + dir.path().string());
  EXPECT_EQ(std::string(std::getenv("PATH")), (dir / "nowhere").string() + ":" + dir.path().string());
  EXPECT_EQ(find_program("tool"), script);
  EXPECT_EQ(find_program("plain"), std::nullopt);
  // Put back because other tests in this process look up sh and sleep on PATH.
  set_environment("PATH", before);
}

TEST(Process, KnowsItsOwnIdAndExecutable) {
  EXPECT_EQ(current_pid(), ::getpid());
  EXPECT_EQ(executable_path(), fs::read_symlink("/proc/self/exe"));
}

}  // namespace
}  // namespace rovuqx::process
