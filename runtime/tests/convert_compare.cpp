// The Windows worker under wine against the Linux worker: both run `convert` on the same papers,
// each into a folder and data root of its own, and paper.en.md, blocks.json and footnotes.json
// must be the same bytes.
//
//   convert_compare [--time] <linux worker> <windows worker .exe> <wine runner> <math checker folder>
//                   <node.exe> <folder or pdf>...
//
// The papers are every *.pdf in the folders named (and each pdf named), the convert benchmark's
// generated 1-page and 100-page papers (bench_paper.h), and a copy of the first paper under a
// Chinese name with a character beyond the Basic Multilingual Plane, which the Windows worker must
// take from its wide command line and write to. The wine runner is tools/run_under_wine.sh (it
// takes $WINEPREFIX from the environment); the Windows worker gets its paths in wine's drive Z:
// form. Both exit statuses must be 0 or 3 and the same. The Windows worker's project root is an
// installation's layout made of links: the math checker (math_check.cjs with its MathJax) under
// code/equation_lint/checker and Node's Windows build as runtime/mathjax/node.exe (the prefix that
// tools/run_under_wine.sh makes tells it that wine is Windows 10); the Linux worker takes its build
// tree's checker and the node on its PATH.
//
// With --time each paper's wall time on both workers is printed as a table (wine's own start is
// part of the Windows time, and printed alone first): the benchmark's figures, not a check.
// Exit status 0 when every paper gave the same files, 1 otherwise, 2 for a usage error.
#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "base/testing/testing.h"
#include "runtime/tests/bench_paper.h"
#include "runtime/tests/wine_path.h"

namespace {

using namespace rovuqx;
namespace fs = std::filesystem;

constexpr const char* kCompared[] = {"paper.en.md", "blocks.json", "footnotes.json"};

using runtime::testing::wine_path;

struct Run {
  std::int64_t status = 0;
  double seconds = 0;
  std::string output;
};

Run run(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
  process::SpawnOptions spawn;
  spawn.argv = std::move(argv);
  for (const auto& [name, value] : env) spawn.env_changes[name] = value;
  const auto t0 = std::chrono::steady_clock::now();
  const process::RunResult result =
      process::run(spawn, "", clock::current().now() + std::chrono::minutes(10));
  Run done;
  done.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  done.status = result.timed_out ? -1 : result.status;
  done.output = result.out + result.err;
  return done;
}

// The first line where `a` and `b` differ, for the report.
std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t at = 0, line = 1;
  while (at < a.size() && at < b.size() && a[at] == b[at]) {
    if (a[at] == '\n') ++line;
    ++at;
  }
  auto line_at = [&](const std::string& text) {
    const std::size_t begin = text.rfind('\n', at == 0 ? 0 : at - 1);
    const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
    return text.substr(from, std::min<std::size_t>(200, text.find('\n', from) - from));
  };
  return "line " + std::to_string(line) + ":\n    Linux:   " + line_at(a) + "\n    Windows: " + line_at(b);
}

std::vector<fs::path> papers_in(const std::vector<std::string>& named) {
  std::vector<fs::path> papers;
  for (const std::string& name : named) {
    const fs::path given = files::path_from_utf8(name);
    if (!fs::is_directory(given)) {
      papers.push_back(given);
      continue;
    }
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(given))
      if (entry.path().extension() == ".pdf") found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    papers.insert(papers.end(), found.begin(), found.end());
  }
  return papers;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool timing = !args.empty() && args.front() == "--time";
  if (timing) args.erase(args.begin());
  if (args.size() < 6) {
    std::cerr << "usage: convert_compare [--time] <linux worker> <windows worker .exe> <wine runner> "
                 "<math checker folder> <node.exe> <folder or pdf>...\n";
    return 2;
  }
  const std::string linux_worker = args[0], windows_worker = args[1], runner = args[2];
  const fs::path checker = files::path_from_utf8(args[3]), node = files::path_from_utf8(args[4]);
  if (!fs::is_regular_file(windows_worker)) {
    std::cerr << "the Windows worker is not built: " << windows_worker << '\n';
    return 1;
  }
  std::vector<fs::path> papers = papers_in({args.begin() + 5, args.end()});
  if (papers.empty()) {
    std::cerr << "no papers\n";
    return 2;
  }
  rovuqx::testing::TempDir temp;
  const fs::path install = temp.path() / "install";
  runtime::testing::link_installation(install, checker, node);
  const fs::path inputs = temp.path() / "papers";
  files::make_folders(inputs);
  const fs::path named = inputs / files::path_from_utf8("论文 \xF0\x9D\x92\x9C.pdf");  // U+1D49C
  fs::copy_file(papers.front(), named);
  papers.push_back(named);
  for (int pages : {1, 100}) papers.push_back(runtime::testing::write_bench_paper(inputs, pages));

  int failed = 0;
  double linux_total = 0, windows_total = 0;
  if (timing) {
    // What wine's own start costs each Windows run: the worker started only to print its usage.
    const Run usage = run({runner, windows_worker}, {});
    std::printf("wine start (usage only): %.2f s\n", usage.seconds);
    std::cout << "paper                                   Linux s   wine s   wine/Linux\n";
  }
  for (std::size_t i = 0; i < papers.size(); ++i) {
    const fs::path& pdf = papers[i];
    const std::string label = files::utf8(pdf.filename());
    const fs::path linux_out = temp.path() / "linux" / std::to_string(i);
    const fs::path windows_out = temp.path() / "windows" / std::to_string(i);
    const Run on_linux = run({linux_worker, "convert", files::utf8(pdf), "--out", files::utf8(linux_out)},
                             {{"ROVUQX_ROOT", files::utf8(temp.path() / "root-linux")}});
    const Run on_windows = run({runner, windows_worker, "convert", wine_path(pdf), "--out", wine_path(windows_out)},
                               {{"ROVUQX_ROOT", wine_path(temp.path() / "root-windows")},
                                {"ROVUQX_PROJECT_ROOT", wine_path(install)}});
    linux_total += on_linux.seconds;
    windows_total += on_windows.seconds;
    if (timing) {
      std::printf("%-38s %8.2f %8.2f %10.2f\n", label.c_str(), on_linux.seconds, on_windows.seconds,
                  on_windows.seconds / on_linux.seconds);
    }
    const auto finished = [](std::int64_t status) { return status == 0 || status == 3; };
    bool same = true;
    if (!finished(on_linux.status) || on_windows.status != on_linux.status) {
      std::cout << "FAILED " << label << ": exit " << on_linux.status << " on Linux, " << on_windows.status
                << " under wine\n--- Linux\n"
                << on_linux.output << "--- wine\n"
                << on_windows.output << '\n';
      ++failed;
      continue;
    }
    for (const char* name : kCompared) {
      const fs::path a = linux_out / name, b = windows_out / name;
      if (!fs::is_regular_file(a) || !fs::is_regular_file(b)) {
        std::cout << "FAILED " << label << ": " << name << " missing" << (fs::is_regular_file(a) ? " under wine" : " on Linux")
                  << '\n';
        same = false;
        continue;
      }
      const std::string linux_bytes = files::read_bytes(a), windows_bytes = files::read_bytes(b);
      if (linux_bytes != windows_bytes) {
        std::cout << "FAILED " << label << ": " << name << " differs at " << first_difference(linux_bytes, windows_bytes)
                  << '\n';
        same = false;
      }
    }
    if (!same) ++failed;
  }
  if (timing) std::printf("%-38s %8.2f %8.2f %10.2f\n", "all", linux_total, windows_total, windows_total / linux_total);
  std::cout << "convert_compare: " << papers.size() - failed << " of " << papers.size()
            << " papers gave the same files on both workers\n";
  return failed == 0 ? 0 : 1;
}
