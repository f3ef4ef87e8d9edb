// equation_lint: MathJax syntax validation of the math of one converted page.
//
// validate(md, out, n, records) sends every math span of the page, in one batch, to the math
// checker (checker/math_check.cjs under node, with the mathjax-full package that scripts/setup
// installs beside it) and takes each span that MathJax cannot typeset out of the Markdown: it
// becomes the crop image of the same formula when a re-recognition record of page n has one with
// the same comparison form, else a Chinese note that points to the PDF page. Each formula goes
// without its delimiters, except a bare display environment, which is display math as a whole.
// The rejected span is written to "invalid-math-pNNN-KKK.tex" in `out` (without an fsync, and not
// at all when the file already holds it), and each replacement is one review issue of type
// "math-syntax-blocked" (highest span first).
//
// The checker keeps MathJax's compiled code in ROOT/work/cache/mathjax-compiled-code.bin, which
// spares each later start the compiling of MathJax's modules. Faster still, it starts from a
// start-up snapshot of node with MathJax loaded, ROOT/work/cache/mathjax-snapshot-<key>.blob, keyed
// by the node program (its size and time of change) and the checker's script and package list.
// The first checker that finds no blob starts a builder beside it, which writes the blob under a
// temporary name and renames it into place whole; the checker's end waits for the builder. A
// process started from a blob that fails before its first answer (the blob is damaged, made by
// another node, or holds MathJax files changed since) leaves the page to a checker started the
// plain way; the blob is removed, and this process tries that name no more.
//
// Verdicts are cached under ROOT/work/cache/math-syntax-<sha256>.json, keyed by the page's
// formula list alone; a cached verdict starts no checker. The checker's answer is checked before
// use and before it is stored (ids unique, in range, with an error text); a cached verdict that
// fails that check or is not JSON counts as absent and is replaced by a fresh one.
//
// A Checker keeps one checker process for many pages (a job's): the formula list of each page is
// one line of its input and its verdict one line of its output, so node and MathJax start once,
// not once per page; the verdicts are those a process of the page's own would give. The free
// validate() is a Checker of one page, whose process gets the list and then the end of its input.
// A kept process that fails at a later page (it died, answered something that is no verdict) is
// ended and the page goes to a fresh one, once; what a fresh process does is the page's outcome.
//
// Errors: ValueError when the checker is missing ("离线公式校验组件缺失…"), ends before it answers
// or exits non-zero (with the last 400 characters of its standard error), runs past its time limit (it is killed), or
// answers something that is not a valid verdict; nothing is cached then. OSError when a file
// cannot be written. Thread-safe as far as the files are: cache files are replaced whole.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "platform/settings/settings.h"

namespace rovuqx::equation_lint {

namespace fs = std::filesystem;

// The data root that holds work/cache; follows settings::root() unless set.
extern settings::RootBinding ROOT;

// Cache version label: another label gives other keys, so older verdicts are never read.
inline constexpr std::string_view CACHE_LABEL = "mathjax-3.2.2-v1";

// How the checker is started. The defaults are the real one; tests swap in a stand-in.
struct CheckerOptions {
  // The program and its leading arguments; empty: node with the module's checker script. The
  // formula list goes to its standard input, the verdict comes from its standard output.
  std::vector<std::string> command;
  // Limit on one page's answer (with the start-up for a fresh process); past it the child is
  // killed and the call fails.
  std::chrono::milliseconds time_limit{60'000};
  // Starts the checker process; empty: process::spawn. A test counts or alters the starts here.
  std::function<process::Process(const process::SpawnOptions&)> spawn{};
  // Whether the real checker may start from (and build) the start-up snapshot; off: always the
  // plain start with the compiled code.
  bool snapshot = true;
};

namespace detail {
class Session;
}

// One checker process for the pages of a job: started by start() or by the first page whose
// verdict is not cached, ended by the destructor (or after a failure). Thread-safe: pages are checked one at
// a time.
class Checker {
 public:
  explicit Checker(CheckerOptions options = {});
  ~Checker();
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Starts the process now (unless it runs), so that its start-up overlaps the caller's other
  // work. Raises nothing: a checker that cannot start fails the first page that needs it.
  void start();
  // As the free validate(), through this checker's process.
  std::pair<std::string, Json> validate(std::string_view md, const fs::path& out, int n, const Json& records);

 private:
  std::unique_ptr<detail::Session> session_;
};

// Returns the page Markdown with every rejected span replaced, and the issues (a JSON list).
std::pair<std::string, Json> validate(std::string_view md, const fs::path& out, int n, const Json& records,
                                      const CheckerOptions& checker = {});

// The formula list text of a Markdown page: the checker's input and the base of the cache key.
std::string formula_list_text(std::string_view md);

// The folder of the checker script and its node_modules: ROVUQX_PROJECT_ROOT's (or the
// installation's) code/equation_lint/checker when it holds the script, else the source tree's for
// a program of this build tree (any other gets the installation's, which it then finds missing).
fs::path checker_folder();

// The node program that runs the checker for the installation at `install_root`
// (settings::project_root()). On Windows: the installation's own Node, runtime\mathjax\node.exe
// (Node's Windows build, installed with the checker's packages; the update helper ends that
// program before an update replaces it), else node.exe on PATH. Elsewhere: node on PATH, the
// system's Node. None when there is none.
std::optional<fs::path> node_program(const fs::path& install_root);

namespace detail {
// node_program() by the rule of either system (`windows`), with `on_path` finding a program name
// on PATH.
std::optional<fs::path> node_program(const fs::path& install_root, bool windows,
                                     const std::function<std::optional<fs::path>(const std::string&)>& on_path);
// checker_folder() for the installation's folder `installed`, the running program `program`, the
// build tree `build_tree` and the source tree's checker `source`.
fs::path checker_folder(const fs::path& installed, const std::optional<fs::path>& program, const fs::path& build_tree,
                        const fs::path& source);
}  // namespace detail

}  // namespace rovuqx::equation_lint
