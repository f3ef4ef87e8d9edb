/*
 * Spawns the child, feeds it from a writer thread and meanwhile polls both output pipes on the
 * calling thread until each has ended. One deadline, set after the spawn, covers the reading and
 * the wait for the exit. Where the child is killed, the kill comes before the join, because the
 * writer may be stuck on a full pipe that only the child's end releases.
 */
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "base/errors.h"
#include "base/process.h"
#include "code/equation_lint/checker_run.h"

namespace rovuqx::equation_lint::detail {

RunResult run_with_input(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env_changes,
                         const std::string& input, std::chrono::milliseconds time_limit) {
  process::SpawnOptions options;
  options.argv = argv;
  for (const auto& [name, value] : env_changes) options.env_changes[name] = value;
  options.stdin_mode = process::Stream::Pipe;
  options.stdout_mode = process::Stream::Pipe;
  options.stderr_mode = process::Stream::Pipe;
  options.new_process_group = true;  // a kill on time-out reaches whatever the checker started
  process::Process child = process::spawn(options);
  const auto deadline = std::chrono::steady_clock::now() + time_limit;

  // The input is written from its own thread so that a child which answers (or complains) before
  // it has read everything cannot block us on a full pipe.
  std::thread writer([&child, &input] {
    child.write_stdin(input);
    child.close_stdin();
  });

  RunResult result;
  pollfd fds[2] = {{child.stdout_fd(), POLLIN, 0}, {child.stderr_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  // Counts the streams that have not ended yet; the loop leaves at 0.
  int open = 2;
  char buffer[65536];
  while (open > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      break;
    }
    // Waits at most a second per round, which also keeps a long limit within the range of int; the
    // time left is worked out again each round.
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      // Kept before the calls below can overwrite errno.
      const int error = errno;
      child.kill();
      child.wait();
      writer.join();
      throw OSError("等待公式校验组件的输出失败（" + errno_text(error) + "）");
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        // poll skips negative descriptors, so an ended stream no longer wakes the loop.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  if (result.timed_out) {
    child.kill();
    child.wait();
  } else {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Closed outputs do not mean an exit, so the child gets the time left, or one immediate look
    // if none is.
    const auto status = child.wait(std::max(left, std::chrono::milliseconds(0)));
    if (status) {
      result.status = *status;
    } else {
      result.timed_out = true;
      child.kill();
      child.wait();
    }
  }
  writer.join();
  return result;
}

}  // namespace rovuqx::equation_lint::detail
