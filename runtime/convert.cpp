// The people's command: rovuqx-worker convert <pdf> [--pages A-B] [--out DIR] [--translate] [--vision]
#include <algorithm>
#include <charconv>
#include <climits>
#include <iostream>

#include "base/errors.h"
#include "base/files.h"
#include "base/interrupts.h"
#include "base/process.h"
#include "base/py.h"
#include "base/text.h"
#include "code/paper_translation/paper_translation.h"
#include "platform/worker_gate/worker_gate.h"
#include "runtime/convert_internal.h"
#include "runtime/routes.h"

namespace rovuqx::runtime {

namespace detail {

// The unit counts are chosen from the record's phase alone. The later fallback to the state only
// fills in the label, so a state never switches the line to unit counts.
std::string progress_line(const Json& status, std::size_t columns) {
  std::string phase = json::text_or_empty(status, "phase");
  // While translating, `completed` and `total` count the units and the record's message is
  // mostly the model's own ("正在生成…"), so the line is the unit loop's count instead.
  const bool translating = phase == "translate";
  // A count that cannot be read as an integer becomes 0, so a record written before any progress
  // gives "0/0" rather than an error.
  const auto done = py::to_int(json::get(status, translating ? "completed" : "page_completed")).value_or(0);
  const auto total = py::to_int(json::get(status, translating ? "total" : "page_total")).value_or(0);
  if (phase.empty()) phase = json::text_or_empty(status, "state");
  std::string line = std::to_string(done) + "/" + std::to_string(total) + " " + phase;
  const std::string message =
      translating ? paper_translation::checked_message(done, total, 0) : json::text_or_empty(status, "message");
  if (!message.empty()) line += " " + message;
  if (columns == 0) return line;
  if (columns >= 40) {
    const std::int64_t width = std::min<std::int64_t>(24, static_cast<std::int64_t>(columns / 4));
    // With 100 columns and 3 of 10 done, the width is 24 and 24 * 3 / 10 gives 7 hashes and 17
    // dots. A total of 0 skips the division, and the clamp keeps both string lengths from going
    // negative when done lies outside 0 to total.
    const std::int64_t filled = total > 0 ? std::clamp<std::int64_t>(width * done / total, 0, width) : 0;
    line = "[" + std::string(filled, '#') + std::string(width - filled, '.') + "] " + line;
  }
  return text::fit_width(line, columns - 1);
}

Progress::Progress(std::ostream& out, bool terminal, std::function<std::size_t()> columns)
    : out_(out), terminal_(terminal), columns_(std::move(columns)) {}

void Progress::show(const Json& status) {
  // The floor of 2 matters because 0 would select the uncut form meant for files and pipes, and 1
  // would leave no room for text once the last column is given up.
  const std::string line = progress_line(status, terminal_ ? std::max<std::size_t>(columns_(), 2) : 0);
  // The finished line is compared, not the record, so a change of terminal width that alters the
  // line also redraws it.
  if (line == last_) return;
  last_ = line;
  if (terminal_) {
    // The carriage return goes back to the first column and the escape sequence erases to the end
    // of the line, so a shorter line leaves no tail of the longer one before it.
    out_ << "\r\033[K" << line << std::flush;
    open_ = true;
  } else {
    out_ << line << '\n' << std::flush;
  }
}

void Progress::end() {
  if (open_) out_ << '\n' << std::flush;
  open_ = false;
}

}  // namespace detail

namespace {

using namespace std::chrono_literals;

constexpr const char* kConvertUsage =
    "用法：rovuqx-worker convert <PDF> [--pages A-B] [--out 文件夹] [--translate] [--vision]\n"
    "  --pages A-B  只转换第 A 到第 B 页（A 或 A- 表示从第 A 页到末页）\n"
    "  --out        输出文件夹（默认：数据目录下 jobs/<任务号>）\n"
    "  --translate  生成英文后继续翻译为中文（需要本地文字模型或在线配置）\n"
    "  --vision     允许视觉识别（需要识别模型或 MinerU 环境；默认只用 PDF 自带文字）\n"
    "退出码：0 完成，3 完成但有待复核问题，1 失败，2 用法错误\n";

// A page number as typed: digits only, 1 to the largest page number a job takes.
int page(const std::string& text, const std::string& range) {
  int value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  // The digit check refuses signs and spaces. A number too large for int, such as 2147483648,
  // comes back as an error from from_chars and is refused instead of wrapping.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || error != std::errc() ||
      stop != end || value < 1)
    throw ValueError("页码应为 1 到 " + std::to_string(INT_MAX) + " 之间的整数：" + range);
  return value;
}

void parse_pages(const std::string& text, ConversionRequest& request) {
  // The split is at the first dash, so "-5" leaves an empty first page and "3-5-7" leaves "5-7" as
  // the last page; page() refuses both.
  const auto dash = text.find('-');
  request.start = page(text.substr(0, dash), text);
  if (dash == std::string::npos) {
    request.end = request.start;
  } else if (dash + 1 < text.size()) {
    request.end = page(text.substr(dash + 1), text);
    if (*request.end < request.start) throw ValueError("页范围的末页在首页之前：" + text);
  }
}

std::size_t terminal_columns() { return process::stdout_columns().value_or(80); }

// The output paths (when the folder holds this job's own files), the final state and, for a
// failure, its reason; the exit code.
int report(const std::string& id, const fs::path& output, const Json& status) {
  Json folder;
  try {
    // A status file that cannot be read is not fatal: the folder record stays null, no paths are
    // listed, and the state is still reported from the status passed in.
    folder = files::read_json(output / "status.json", json::Bom::Forbidden);
  } catch (const Error&) {
  }
  if (json::get(folder, "id") == id) {
    for (const char* name : {"paper.en.md", "paper.zh.md", "review.json", "status.json"}) {
      std::error_code error;
      if (fs::exists(output / name, error)) std::cout << files::utf8(output / name) << '\n';
    }
  }
  const std::string state = json::text_or_empty(status, "state");
  // A status without a state is shown as failed, and it also falls through to exit code 1 below.
  std::cout << "状态：" << (state.empty() ? "failed" : state) << '\n';
  if (state == "completed") return 0;
  if (state == "completed_with_issues") return 3;
  if (const std::string reason = json::text_or_empty(status, "message"); !reason.empty())
    std::cerr << "原因：" << reason << '\n';
  return 1;
}

}  // namespace

int convert_command(const std::vector<std::string>& args) {
  ConversionRequest request;
  // The request allows translation and vision by default, so both are switched off here and only
  // the flags turn them on.
  request.translate = false;
  request.vision = false;
  try {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& arg = args[i];
      if (arg == "--help" || arg == "-h") {
        std::cout << kConvertUsage;  // asked for: no error
        return 0;
      }
      // This check keeps the args[++i] reads below in range. The next argument is then taken as
      // the value whatever it looks like, so "--out --vision" names a folder.
      if ((arg == "--pages" || arg == "--out") && i + 1 >= args.size()) throw ValueError(arg + " 后缺少取值");
      if (arg == "--pages") {
        parse_pages(args[++i], request);
      } else if (arg == "--out") {
        request.output = fs::absolute(files::path_from_utf8(args[++i]));  // typed at this command's working folder
      } else if (arg == "--translate") {
        request.translate = true;
      } else if (arg == "--vision") {
        request.vision = true;
      } else if (arg.rfind("-", 0) == 0 || !request.source.empty()) {
        // A second PDF is refused here too. A file whose name begins with a dash has to be given
        // with a folder in front, as in "./-a.pdf".
        throw ValueError("无法识别的参数：" + arg);
      } else {
        request.source = files::path_from_utf8(arg);
      }
    }
    if (request.source.empty()) throw ValueError("请给出要转换的 PDF");
  } catch (const ValueError& error) {
    std::cerr << error.what() << '\n' << kConvertUsage;
    return 2;
  }

  ConversionJob job;
  process::Process worker;
  try {
    std::error_code error;
    if (!fs::is_regular_file(request.source, error)) throw FileNotFoundError("找不到要转换的 PDF：" + files::utf8(request.source));
    // Reuse is decided before a job file is written or a worker started. The default Worker passed
    // below stands for a process that is not running.
    if (const auto reused = reusable_conversion(request)) {
      const std::string id = (*reused)["id"];
      const fs::path output = files::path_from_utf8((*reused)["output"].get<std::string>());
      std::cout << "已复用任务 " << id << " 经核验的英文，未重新转换：" << (*reused)["document"].get<std::string>() << '\n';
      return report(id, output, job_status(id, files::path_from_utf8((*reused)["job_file"].get<std::string>()), output, [] { return Worker{}; }));
    }
    job = write_conversion_job(request);
    std::cout << "任务 " << job.id << "，输出到 " << files::utf8(job.output) << '\n';
    process::SpawnOptions spawn;
    spawn.argv = worker_gate::worker_command("engine", job.job_file);
    spawn.stdout_mode = process::Stream::File;
    // Error output joins standard output in the log, whose last line job_status can give as the
    // reason for a failure.
    spawn.stderr_mode = process::Stream::Stdout;
    spawn.output_file = fs::path(job.job_file).replace_extension(".log");
    spawn.new_process_group = true;
    worker = process::spawn(spawn);
  } catch (const Error& error) {
    std::cerr << error.what() << '\n';
    return 1;
  } catch (const std::exception&) {
    std::cerr << "无法开始转换：数据目录或输出文件夹无法写入\n";
    return 1;
  }

  std::optional<std::int64_t> exit;
  Json status;
  int interrupted = 0;
  {
    // SIGINT and SIGTERM go on to the worker, which ends the job through its clean-up; this command
    // keeps waiting for it and reports how it ended. The worker leads its own process group, so a
    // Ctrl-C at the terminal reaches it once, through here.
    interrupts::Forwarding forwarding(worker.pid());
    detail::Progress progress(std::cout, process::stdout_is_terminal(), terminal_columns);
    // The lambda holds exit by reference, so the same callback reports a running worker inside the
    // loop and an ended one, with its exit status, after it.
    auto seen = [&] { return Worker{.running = !exit, .exit = exit}; };
    while (!(exit = worker.wait(300ms))) progress.show(job_status(job.id, job.job_file, job.output, seen));
    // The status is read again after the exit because the worker may have written its final state
    // after the loop's last reading.
    status = job_status(job.id, job.job_file, job.output, seen);
    progress.show(status);
    progress.end();
    interrupted = forwarding.forwarded();
  }
  // An interruption only adds this line. The exit code still follows the final state, so a job
  // that completed despite the signal returns 0.
  if (interrupted != 0) std::cout << "已中断，转换进程已结束\n";
  return report(job.id, job.output, status);
}

}  // namespace rovuqx::runtime
