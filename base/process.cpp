// The portable side of base/process.h: the child's environment, line reading and bounded reads of
// a child's output, over the OS parts of process_posix.cpp and process_win32.cpp.
#include "base/process.h"

#include <thread>
#include <utility>

#include "base/errors.h"
#include "base/process_internal.h"

namespace rovuqx::process {

namespace detail {

// The empty argv is refused first because every later message reads argv[0]. spawn() calls this
// before it opens or starts anything, so a refusal leaves nothing to undo.
void check_spawn(const SpawnOptions& options) {
  if (options.argv.empty()) throw ValueError("无法启动进程：参数列表为空");
  const std::string& program = options.argv[0];
  for (const auto& arg : options.argv) {
    if (has_nul(arg)) throw ValueError("无法启动进程：" + program + "（参数含有空字符）");
  }
  auto bad_mode = [&] { return ValueError("无法启动进程：" + program + "（标准流设置无效）"); };
  if (options.stdin_mode == Stream::File || options.stdin_mode == Stream::Stdout) throw bad_mode();
  if (options.stdout_mode == Stream::Stdout) throw bad_mode();
  const bool wants_file = options.stdout_mode == Stream::File || options.stderr_mode == Stream::File;
  // spawn() dereferences output_file without a further check whenever stdout or stderr is a File,
  // so it has to be present by now.
  if (wants_file && !options.output_file) throw bad_mode();
}

std::vector<std::string> child_environment(const SpawnOptions& options) {
  // The changes are applied to a copy. With A=1 and B=2 as the base, unsetting A and setting C to
  // 3 gives "B=2", "C=3".
  std::map<std::string, std::string> env = options.env ? *options.env : current_environment();
  for (const auto& [name, value] : options.env_changes) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const auto& [name, value] : env) {
    // Checked after merging, so entries from the base and from the changes meet the same rule. A
    // name "A=B" with value "c" would become "A=B=c", which the child reads as A with the value
    // "B=c".
    if (name.empty() || name.find('=') != std::string::npos || has_nul(name) || has_nul(value)) {
      throw ValueError("无法启动进程：" + options.argv[0] + "（环境变量名称或取值无效：" + name + "）");
    }
    out.push_back(name + "=" + value);
  }
  return out;
}

}  // namespace detail

LineRead Process::read_line(clock::SteadyTime deadline) {
  if (stdout_fd_ < 0) throw ValueError("子进程的标准输出不是管道，无法按行读取：" + program_);
  // The reader is made on the first call and kept, because bytes that arrived after the returned
  // line wait in its buffer for the next call.
  if (!stdout_lines_) stdout_lines_.emplace(stdout_fd_, program_);
  return stdout_lines_->next(deadline);
}

Available Process::read_stdout_available(std::size_t max_bytes) {
  if (stdout_fd_ < 0) throw ValueError("子进程的标准输出不是管道，无法读取：" + program_);
  Available out;
  // One read_some() call may give less than what is left to take, hence the loop. Bytes taken
  // before the end was seen are returned together with `ended`; a max_bytes of 0 returns at once
  // without looking at the pipe.
  while (out.bytes.size() < max_bytes) {
    const detail::Ready ready = detail::read_some(stdout_fd_, 0, max_bytes - out.bytes.size(), out.bytes, program_);
    if (ready == detail::Ready::None) break;
    if (ready == detail::Ready::Ended) {
      out.ended = true;
      break;
    }
  }
  return out;
}

LineReader::LineReader(int fd, std::string source, std::size_t max_line_bytes, clock::Clock* clock)
    : fd_(fd), clock_(clock), source_(std::move(source)), max_line_bytes_(max_line_bytes) {}

LineRead LineReader::next(clock::SteadyTime deadline) {
  auto too_long = [&] {
    return ValueError(source_ + " 输出的一行超过 " + std::to_string(max_line_bytes_) + " 字节，无法读取");
  };
  if (too_long_) throw too_long();
  clock::Clock& clock = clock_ ? *clock_ : clock::current();
  std::size_t scanned = 0;  // bytes of buffer_ known to hold no line feed
  for (;;) {
    if (const std::size_t nl = buffer_.find('\n', scanned); nl != std::string::npos) {
      if (nl > max_line_bytes_) break;
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return {LineRead::Kind::Line, std::move(line)};
    }
    scanned = buffer_.size();
    // No line feed is buffered here. A buffer of exactly the cap may still be a valid line whose
    // line feed comes next: with a cap of 4, "abcd" reads on while "abcde" is refused.
    if (buffer_.size() > max_line_bytes_) break;
    // Tested only after the search for a line feed, so complete lines are handed out first.
    // Emptying the buffer with the last line makes the following call report Ended.
    if (ended_) {
      if (buffer_.empty()) return {LineRead::Kind::Ended, {}};
      return {LineRead::Kind::Line, std::exchange(buffer_, {})};
    }
    // Sampled before the read, so a past deadline still gets one read without waiting, and
    // TimedOut is returned only when that read finds nothing.
    const bool passed = clock.now() >= deadline;
    const detail::Ready ready =
        detail::read_some(fd_, passed ? 0 : detail::wait_ms(deadline, clock), 64 * 1024, buffer_, source_);
    if (ready == detail::Ready::Ended) ended_ = true;
    if (ready == detail::Ready::None && passed) return {LineRead::Kind::TimedOut, {}};
  }
  too_long_ = true;
  buffer_.clear();
  throw too_long();
}

RunResult run(SpawnOptions options, std::string_view input, clock::SteadyTime deadline, clock::Clock& clock) {
  options.stdin_mode = Stream::Pipe;
  options.stdout_mode = Stream::Pipe;
  options.stderr_mode = Stream::Pipe;
  Process child = spawn(options);
  const std::string program = options.argv.front();
  // The thread holds a reference to `child` and a view of the caller's input, so it is joined on
  // each way out after this point. It uses only the stdin descriptor of `child`, while this thread
  // works with the other members.
  std::thread writer([&child, input] {
    try {
      child.write_stdin(input);
    } catch (const std::exception&) {
      // The input is closed below either way; what the child made of it shows in its status.
    }
    child.close_stdin();
  });
  auto stop = [&] {
    // Killing comes before joining: a writer blocked on a full pipe gets free only once no process
    // holds the reading end.
    child.kill();
    child.wait();
    writer.join();
  };

  RunResult result;
  std::array<int, 2> fds = {child.stdout_fd(), child.stderr_fd()};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  try {
    while (open > 0) {
      if (clock.now() >= deadline) {
        result.timed_out = true;
        break;
      }
      // A wait lasts at most a second before the clock is looked at again: a deadline 2.5 seconds
      // away on the real clock gives waits of up to 1000, 1000 and 500 ms.
      const std::array<bool, 2> ready =
          detail::wait_readable(fds, std::min(detail::wait_ms(deadline, clock), 1000), program);
      for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0 || !ready[i]) continue;
        if (detail::read_some(fds[i], 0, 64 * 1024, *sinks[i], program) == detail::Ready::Ended) {
          // poll() ignores a negative descriptor, so an ended stream no longer wakes the wait. The
          // descriptor itself stays open and owned by `child`.
          fds[i] = -1;
          --open;
        }
      }
    }
  } catch (...) {
    stop();
    throw;
  }
  // Both streams ended: the child is ending, but it has until the deadline to do so.
  while (!result.timed_out) {
    if (const std::optional<std::int64_t> status = child.poll()) {
      result.status = *status;
      break;
    }
    if (clock.now() >= deadline) {
      result.timed_out = true;
    } else {
      // At least 1 ms, since the deadline may pass between the test above and this call, which
      // would make the wait 0.
      child.wait(std::chrono::milliseconds(std::max(detail::wait_ms(deadline, clock), 1)));
    }
  }
  if (result.timed_out) {
    stop();
  } else {
    writer.join();
  }
  return result;
}

}  // namespace rovuqx::process
