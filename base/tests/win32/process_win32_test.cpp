/*
 * Exercises the process and interrupt functions against a real probe program whose first argument
 * picks its behaviour. Most tests build options with probe_options, which pipes the child's
 * standard output, then spawn the child and compare what it prints with its exit status. Where a
 * child must be ready before it is acted on, the test first reads a line from it. Deadlines bound
 * the line reads, so a silent child fails a test instead of hanging that read. The interrupt tests
 * send stop requests to the test process itself and therefore reset the recorded state around
 * their work.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "base/errors.h"
#include "base/interrupts.h"
#include "base/json.h"
#include "base/files.h"
#include "base/testing/testing.h"
#include "base/tests/win32/probe.h"

namespace rovuqx::process {
namespace {

using namespace std::chrono_literals;
using rovuqx::testing::probe_options;
using rovuqx::testing::TempDir;
using rovuqx::testing::win32_probe;

// Runs the probe to its end and returns its standard output.
std::string output_of(const SpawnOptions& options) {
  Process child = spawn(options);
  // Reads to the end before waiting: a child that fills the pipe would block on its write and not
  // exit while nobody reads.
  std::string out = child.read_stdout_all();
  EXPECT_EQ(child.wait(), 0);
  return out;
}

// Waits (real time, bounded) until `done` holds.
template <class Done>
bool eventually(Done done) {
  // Polls every 2 ms for up to 20 seconds. A predicate may have side effects, since it is not
  // called again once it has returned true.
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last try after the deadline, for a condition that came true during the final sleep.
  return done();
}

TEST(ProcessWin32, PassesEveryArgumentVerbatimThroughTheCommandLine) {
  // Windows passes a child one command-line string, so the arguments are quoted on one side and
  // split on the other. Backslashes are literal there except in front of a quote, hence the cases
  // with an empty argument, inner quotes and backslashes at the end.
  const std::vector<std::string> args = {"plain", "two words", "", "quote\"inside", "trailing\\",
                                         "slashes\\\\\"and quote", "tab\there", "中文 参数", "a\\b\\"};
  std::vector<std::string> command = {"args"};
  command.insert(command.end(), args.begin(), args.end());
  EXPECT_EQ(Json::parse(output_of(probe_options(command))), Json(args));
}

TEST(ProcessWin32, RunsInTheGivenFolderWithTheGivenEnvironment) {
  TempDir dir(false);
  const fs::path folder = dir / u8"工作 目录";
  fs::create_directories(folder);
  SpawnOptions options = probe_options({"cwd"});
  options.cwd = folder;
  const std::string printed = output_of(options);
  // The bytes go through u8string so that the path is read as UTF-8 and not in the ANSI code page.
  // equivalent() compares the folders themselves, so another spelling of the same path passes.
  EXPECT_TRUE(fs::equivalent(fs::path(std::u8string(printed.begin(), printed.end())), folder)) << printed;

  // Both variables are set in this process first, so the child would inherit them. The changes
  // then remove one (nullopt), add a third and leave ROVUQX_TEST_KEEP unmentioned, which must
  // still arrive.
  set_environment("ROVUQX_TEST_KEEP", "kept");
  set_environment("ROVUQX_TEST_DROP", "dropped");
  options = probe_options({"env", "ROVUQX_TEST_KEEP", "ROVUQX_TEST_DROP", "ROVUQX_TEST_NEW"});
  options.env_changes = {{"ROVUQX_TEST_DROP", std::nullopt}, {"ROVUQX_TEST_NEW", "新 值"}};
  EXPECT_EQ(Json::parse(output_of(options)),
            Json::parse(R"({"ROVUQX_TEST_DROP": null, "ROVUQX_TEST_KEEP": "kept", "ROVUQX_TEST_NEW": "新 值"})"));
}

TEST(ProcessWin32, RunHandsOverTheWholeInputAndCollectsBothStreamsAndTheStatus) {
  // Large enough to overfill an ordinary pipe buffer: if all input were written before any output
  // was read, both sides could wait for each other.
  const std::string input(300'000, 'x');
  const RunResult echoed = run(probe_options({"cat"}), input, clock::current().now() + 30s);
  EXPECT_FALSE(echoed.timed_out);
  EXPECT_EQ(echoed.status, 0);
  EXPECT_EQ(echoed.out, input);
  const RunResult said = run(probe_options({"say", "到标准输出", "to stderr"}), "", clock::current().now() + 30s);
  EXPECT_EQ(said.out, "到标准输出");
  EXPECT_EQ(said.err, "to stderr");
  EXPECT_EQ(run(probe_options({"exit", "5"}), "", clock::current().now() + 30s).status, 5);
  // The status is expected as an unsigned 32-bit value: 4294967296 - 1073741819 = 3221225477,
  // which is 0xC0000005.
  EXPECT_EQ(run(probe_options({"exit", "-1073741819"}), "", clock::current().now() + 30s).status, 0xC0000005LL);
  // Running out of time is reported in the result and not thrown.
  const RunResult late = run(probe_options({"sleep"}), "", clock::current().now() + 200ms);
  EXPECT_TRUE(late.timed_out);
}

TEST(ProcessWin32, AppendsBothOutputStreamsToTheOutputFile) {
  TempDir dir(false);
  const fs::path log = dir / "out.log";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // the child starts. It must survive, which shows that the child's output is appended.
  std::ofstream(log, std::ios::binary) << "before\n";
  SpawnOptions options = probe_options({"say", "out|", "err"});
  options.stdout_mode = Stream::File;
  // Standard error follows standard output into the same file, and the two texts must stand there
  // in the order they were written.
  options.stderr_mode = Stream::Stdout;
  options.output_file = log;
  Process child = spawn(options);
  EXPECT_EQ(child.wait(), 0);
  std::ifstream in(log, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "before\nout|err");
}

TEST(ProcessWin32, ReadsLinesAndBoundedPiecesOfAPipeAndEndStdoutDropsTheRest) {
  SpawnOptions options = probe_options({"cat"});
  options.stdin_mode = Stream::Pipe;
  Process child = spawn(options);
  // Nothing has been sent yet, so this read times out; the later reads show that a timeout leaves
  // the stream usable.
  EXPECT_EQ(child.read_line(clock::current().now() + 50ms).kind, LineRead::Kind::TimedOut);
  ASSERT_TRUE(child.write_stdin("first\r\nsecond\npart"));
  // A line ends at \n alone, and the \r before it stays in the text.
  EXPECT_EQ(child.read_line(clock::current().now() + 20s).text, "first\r");
  EXPECT_EQ(child.read_line(clock::current().now() + 20s).text, "second");
  // "part" has no line end yet. The timeout must neither return it nor lose it: it comes out as
  // the last line once the input is closed and the stream ends.
  EXPECT_EQ(child.read_line(clock::current().now() + 50ms).kind, LineRead::Kind::TimedOut);
  child.close_stdin();
  EXPECT_EQ(child.read_line(clock::current().now() + 20s).text, "part");
  EXPECT_EQ(child.read_line(clock::current().now() + 20s).kind, LineRead::Kind::Ended);
  EXPECT_EQ(child.wait(), 0);

  SpawnOptions piped = probe_options({"cat"});
  piped.stdin_mode = Stream::Pipe;
  Process writer = spawn(piped);
  // A second thread writes while this one reads, so neither side stalls on a full pipe. Closing
  // the input lets the probe finish, which in turn brings the end of its output.
  std::thread feeder([&] {
    writer.write_stdin(std::string(100'000, 'y'));
    writer.close_stdin();
  });
  std::string got;
  ASSERT_TRUE(eventually([&] {
    // With at most 4096 bytes a call, 100,000 bytes take at least 25 calls. The last piece may
    // carry bytes as well as the end mark, so it is appended before ended is returned.
    Available piece = writer.read_stdout_available(4096);
    EXPECT_LE(piece.bytes.size(), 4096u);
    got += piece.bytes;
    return piece.ended;
  }));
  feeder.join();
  EXPECT_EQ(got, std::string(100'000, 'y'));
  EXPECT_EQ(writer.wait(), 0);

  Process talker = spawn(probe_options({"say", "dropped", ""}));
  const int number = talker.stdout_fd();
  // From here on reads report the end, whatever the child has written, while stdout_fd() still
  // gives the old number.
  talker.end_stdout();
  EXPECT_EQ(talker.stdout_fd(), number);
  EXPECT_EQ(talker.read_line(clock::current().now() + 20s).kind, LineRead::Kind::Ended);
  talker.wait();
}

TEST(ProcessWin32, TerminateAsksAChildThatWatchesItsStopRequestAndEndsOneThatDoesNot) {
  Process watching = spawn(probe_options({"stoppable"}));
  // The request may be sent only after "ready", when the probe is watching for it; an earlier one
  // could find no listener.
  ASSERT_EQ(watching.read_line(clock::current().now() + 20s).text, "ready");
  watching.terminate();
  EXPECT_EQ(watching.read_line(clock::current().now() + 20s).text, "15");
  // The child left by itself with its own status 7, so no end signal is reported.
  EXPECT_EQ(watching.wait(), 7);
  EXPECT_FALSE(watching.end_signal().has_value());

  Process sleeping = spawn(probe_options({"sleep"}));
  EXPECT_FALSE(sleeping.wait(50ms).has_value());
  sleeping.terminate();
  // A child that does not listen is ended with status 1. kill() below gives the same status, so
  // end_signal() is what tells 15 from 9.
  EXPECT_EQ(sleeping.wait(), 1);
  EXPECT_EQ(sleeping.end_signal(), 15);
  EXPECT_EQ(signal_name(*sleeping.end_signal()), "SIGTERM");

  Process killed = spawn(probe_options({"stoppable"}));
  // No request is made here: even a child able to stop by itself ends with 1 and not with 7.
  killed.kill();
  EXPECT_EQ(killed.wait(), 1);
  EXPECT_EQ(killed.end_signal(), 9);
}

TEST(ProcessWin32, AGroupIsItsJobAndEndGroupEndsEveryProcessOfIt) {
  SpawnOptions options = probe_options({"group"});
  options.new_process_group = true;
  Process leader = spawn(options);
  // The leader's first line is the id of the process it started, which is the second member of the
  // group.
  const int grandchild = std::stoi(leader.read_line(clock::current().now() + 20s).text);
  EXPECT_TRUE(leads_group(leader.pid()));
  EXPECT_FALSE(leads_group(grandchild));
  EXPECT_TRUE(group_alive(leader.pid()));
  EXPECT_TRUE(alive(grandchild));
  // Returns the leader's status, and the checks that follow do not wait, so both processes must be
  // gone by now.
  EXPECT_EQ(leader.end_group(100ms), 1);
  EXPECT_FALSE(alive(grandchild));
  EXPECT_FALSE(alive(leader.pid()));
  EXPECT_FALSE(group_alive(leader.pid()));

  // An ended leader's job still ends what is left in it.
  Process second = spawn(options);
  const int left_behind = std::stoi(second.read_line(clock::current().now() + 20s).text);
  // Ends the leader alone; the grandchild must still be alive after the wait.
  kill_pid(second.pid(), false);
  EXPECT_TRUE(second.wait(20'000ms).has_value());
  EXPECT_TRUE(alive(left_behind));
  second.end_group(100ms);
  EXPECT_FALSE(alive(left_behind));
}

TEST(ProcessWin32, TheProcessTableListsAChildWithItsArgumentsAndItsIdEndsIt) {
  Process child = spawn(probe_options({"sleep", "job 文件.json"}));
  // Gives the arguments listed for the child's id, or an empty list when the table has no such
  // entry, so one lambda serves before and after the child's end.
  auto listed = [&] {
    for (const Listed& entry : process_table()) {
      if (entry.pid == child.pid()) return entry.argv;
    }
    return std::vector<std::string>{};
  };
  // The arguments include the program's own path in front, and the non-ASCII name must come back
  // unchanged.
  EXPECT_EQ(listed(), (std::vector<std::string>{win32_probe(), "sleep", "job 文件.json"}));
  EXPECT_TRUE(alive(child.pid()));
  terminate_pid(child.pid());
  EXPECT_EQ(child.wait(), 1);
  EXPECT_FALSE(alive(child.pid()));
  EXPECT_TRUE(listed().empty());
}

TEST(ProcessWin32, StartFailuresNameTheProgram) {
  try {
    SpawnOptions missing;
    missing.argv = {"rovuqx-no-such-program"};
    spawn(missing);
    FAIL() << "started";
  } catch (const OSError& error) {
    EXPECT_NE(std::string(error.what()).find("rovuqx-no-such-program"), std::string::npos) << error.what();
  }
  // The program exists here, so the failure comes from the folder.
  SpawnOptions options = probe_options({"cwd"});
  options.cwd = fs::path(u8"C:\\rovuqx-missing-folder");
  EXPECT_THROW(spawn(options), OSError);
  // Options that cannot describe a start are a ValueError and not an OSError: no program at all,
  // or, below, file output without an output file.
  EXPECT_THROW(spawn(SpawnOptions{}), ValueError);
  options = probe_options({"say", "x", "y"});
  options.stdout_mode = Stream::File;
  EXPECT_THROW(spawn(options), ValueError);
}

TEST(ProcessWin32, FindsProgramsOnPathAndKnowsItsOwnIdAndExecutable) {
  const fs::path exe = *executable_path();
  EXPECT_TRUE(fs::exists(exe));
  EXPECT_EQ(exe.extension(), ".exe");
  EXPECT_EQ(current_pid(), static_cast<int>(::GetCurrentProcessId()));
  const std::string folder = files::utf8(exe.parent_path());
  // Replaces PATH for this whole process with the folder where the probe lies beside the test
  // binary.
  set_environment("PATH", folder);
  EXPECT_EQ(find_program("win32_probe"), exe.parent_path() / "win32_probe.exe");
  EXPECT_EQ(find_program("win32_probe.exe"), exe.parent_path() / "win32_probe.exe");
  EXPECT_FALSE(find_program("rovuqx-no-such-program").has_value());
  SpawnOptions by_name = probe_options({"args", "found"});
  // A bare name without its extension must be found by spawn() too.
  by_name.argv.front() = "win32_probe";
  EXPECT_EQ(output_of(by_name), R"(["found"])");
  EXPECT_GE(cpu_count(), 1);
}

TEST(InterruptsWin32, AStopRequestToThisProcessIsRecordedAndCheckRaisesIt) {
  interrupts::install();
  // Clears a request left by an earlier test, which would otherwise satisfy the wait below.
  interrupts::testing::reset();
  EXPECT_EQ(interrupts::received(), 0);
  terminate_pid(current_pid());
  // The request arrives asynchronously, so the test polls for it.
  ASSERT_TRUE(eventually([] { return interrupts::received() != 0; }));
  EXPECT_EQ(interrupts::received(), 15);
  try {
    interrupts::check();
    FAIL() << "no interrupt";
  } catch (const interrupts::Interrupted& request) {
    // 128 + 15 = 143, the shell's convention for a process ended by signal 15.
    EXPECT_EQ(interrupts::exit_status(request), 143);
  }
  interrupts::testing::reset();
}

TEST(InterruptsWin32, WhileForwardingAStopRequestGoesToTheChild) {
  interrupts::install();
  interrupts::testing::reset();
  Process child = spawn(probe_options({"stoppable"}));
  ASSERT_EQ(child.read_line(clock::current().now() + 20s).text, "ready");
  {
    // While this object lives, a request to the test process is passed on: the child prints 15,
    // and nothing is recorded here, as the last check shows.
    interrupts::Forwarding forwarding(child.pid());
    terminate_pid(current_pid());
    EXPECT_EQ(child.read_line(clock::current().now() + 20s).text, "15");
    EXPECT_EQ(forwarding.forwarded(), 15);
  }
  EXPECT_EQ(child.wait(), 7);
  EXPECT_EQ(interrupts::received(), 0);
}

}  // namespace
}  // namespace rovuqx::process
