#include "code/equation_lint/equation_lint.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/process.h"
#include "base/testing/testing.h"
#include "platform/server/pak.h"

namespace rovuqx::equation_lint {
namespace {

using testing::expect_error;

std::string slurp(const fs::path& path) { return files::read_bytes(path); }

fs::path cache_file(std::string_view md) {
  return ROOT() / "work" / "cache" /
         ("math-syntax-" + hash::sha256_hex(formula_list_text(md) + std::string(CACHE_LABEL)) + ".json");
}

// A stand-in checker that swallows its input and then runs `script` under sh.
CheckerOptions fake(const std::string& script, std::chrono::milliseconds limit = std::chrono::milliseconds(60'000)) {
  return CheckerOptions{.command = {"/bin/sh", "-c", "cat >/dev/null; " + script}, .time_limit = limit, .spawn = {}};
}
CheckerOptions answering(const std::string& answer) { return fake("printf '%s' '" + answer + "'"); }
// A checker that cannot be started: any run of it fails the call.
const CheckerOptions kAbsent{.command = {"/nonexistent/node"}, .time_limit = std::chrono::milliseconds(1000), .spawn = {}};
// The real checker, started the plain way: node loads MathJax, with the compiled code kept.
const CheckerOptions kPlain = [] {
  CheckerOptions options;
  options.snapshot = false;
  return options;
}();

// Counts the checker's starts in `starts`; with `scripts`, start k runs the k-th of them under sh
// (the last one for every later start) instead of the checker's own command.
CheckerOptions counted(int& starts, std::vector<std::string> scripts = {}) {
  CheckerOptions options;
  if (!scripts.empty()) options.command = {"/bin/sh"};
  options.spawn = [&starts, scripts](const process::SpawnOptions& spawn) {
    process::SpawnOptions changed = spawn;
    if (!scripts.empty()) {
      changed.argv = {"/bin/sh", "-c", scripts[std::min<std::size_t>(static_cast<std::size_t>(starts), scripts.size() - 1)]};
    }
    ++starts;
    return process::spawn(changed);
  };
  return options;
}

class EquationLint : public ::testing::Test {
 protected:
  testing::DataRoot root;
  testing::TempDir out{false};
};

TEST_F(EquationLint, RealMathJaxRejectsExactlyTheFormulasItCannotTypeset) {
  struct Case {
    std::string span;
    bool bad;
    std::string error;  // part of MathJax's message
  };
  const std::vector<Case> cases = {
      {"$$x^2 + \\frac{a}{b}$$", false, ""},
      {"$$\\foo x$$", true, "Undefined control sequence \\foo"},
      {"\\[\\frac{a}{b\\]", true, "Missing close brace"},
      {"$$a}$$", true, "missing open brace"},
      {"$$\\begin{aligned} a &= b$$", true, "Missing \\end{aligned}"},
      {"$$a \\tag{1} \\tag{2}$$", true, "Multiple \\tag"},
      {"$$\\text{café 中文} = 1$$", false, ""},
      {"$$\\begin{align} a &= b \\\\ c &= d \\end{align}$$", false, ""},
      {"\\(\\alpha + \\mathbb{R}\\)", false, ""},
      {"$\\bar$", true, "Missing argument for \\bar"},
      // A bare environment is the display formula itself, delimiters and all.
      {"\\begin{align} a &= b \\\\ c &= d \\end{align}", false, ""},
      {"\\begin{gather*} x \\\\ y \\end{gather*}", false, ""},
      {"\\begin{multline} a + b \\\\ + c \\end{multline}", false, ""},
      {"\\begin{eqnarray} a &=& b \\end{eqnarray}", false, ""},
      {"\\begin{align} \\foo &= b \\end{align}", true, "Undefined control sequence \\foo"},
  };
  std::string md = "# Title\n\n";
  for (const auto& c : cases) md += "Text " + c.span + " more.\n\n";
  const auto [result, issues] = validate(md, out.path(), 3, Json::array());

  std::string expected = "# Title\n\n";
  std::vector<std::size_t> bad_indices;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    expected += "Text " + (cases[i].bad ? "（公式识别待复核，见原 PDF 第 3 页）" : cases[i].span) + " more.\n\n";
    if (cases[i].bad) bad_indices.insert(bad_indices.begin(), i);
  }
  ASSERT_EQ(result, expected) << "run scripts/setup when the checker is missing";
  ASSERT_EQ(issues.size(), bad_indices.size());
  for (std::size_t k = 0; k < bad_indices.size(); ++k) {
    const std::size_t i = bad_indices[k];
    const Json& issue = issues[k];
    const std::string name = "invalid-math-p003-" + std::string(i < 10 ? "00" : "0") + std::to_string(i) + ".tex";
    EXPECT_EQ(issue["raw_latex_file"], name);
    EXPECT_EQ(issue["image"], nullptr);
    EXPECT_NE(issue["detail"].get<std::string>().find(cases[i].error), std::string::npos) << issue.dump();
    EXPECT_EQ(slurp(out / name), cases[i].span);
  }
  EXPECT_TRUE(fs::is_regular_file(cache_file(md)));

  // The stored verdict answers the same list on another page without any checker.
  const auto [again, again_issues] = validate(md, out.path(), 3, Json::array(), kAbsent);
  EXPECT_EQ(again, result);
  EXPECT_EQ(again_issues, issues);
}

// The checker keeps MathJax's compiled code between runs; a run with it, without it or with a
// damaged file gives the same verdict, and leaves a file that a later run can read.
TEST_F(EquationLint, TheCompiledCodeKeptBetweenRunsChangesNoVerdict) {
  const std::string md = "$$\\frac{a}{b}$$ and $$\\foo x$$ and $\\bar$";
  const fs::path code = ROOT() / "work" / "cache" / "mathjax-compiled-code.bin";
  std::optional<std::pair<std::string, Json>> first;
  for (const char* state : {"absent", "kept", "damaged", "scrambled"}) {
    SCOPED_TRACE(state);
    if (std::string_view(state) == "damaged") files::atomic_text(code, "not compiled code");
    if (std::string_view(state) == "scrambled") {
      // Bytes changed inside the compiled code, its framing intact: what a torn write or a bad
      // sector leaves, and what V8 itself does not notice.
      std::string bytes = slurp(code);
      const std::size_t at = bytes.find("TexParser.js");  // the key, with the parser's code after it
      ASSERT_NE(at, std::string::npos);
      ASSERT_GT(bytes.size(), at + 1024);
      for (std::size_t k = at + 256; k < at + 768; ++k) bytes[k] = static_cast<char>(~bytes[k]);
      files::atomic_text(code, bytes);
    }
    fs::remove(cache_file(md));  // the checker itself answers
    const auto verdict = validate(md, out.path(), 1, Json::array(), kPlain);
    if (!first) first = verdict;
    EXPECT_EQ(verdict, *first);
    EXPECT_NE(verdict.first.find("（公式识别待复核"), std::string::npos) << "run scripts/setup when the checker is missing";
    ASSERT_TRUE(fs::is_regular_file(code));
    EXPECT_GT(fs::file_size(code), 100'000u);
  }
}

// A kept file that cannot be replaced (here a folder stands in its place) costs the next run its
// compiling again, and leaves no half-written copy behind.
TEST_F(EquationLint, ACompiledCodeFileThatCannotBeReplacedLeavesNoTemporaryFile) {
  const std::string md = "$$\\frac{a}{b}$$ and $$\\foo x$$";
  const fs::path cache = ROOT() / "work" / "cache";
  fs::create_directories(cache / "mathjax-compiled-code.bin" / "inside");
  const auto verdict = validate(md, out.path(), 1, Json::array(), kPlain);
  EXPECT_NE(verdict.first.find("（公式识别待复核"), std::string::npos) << "run scripts/setup when the checker is missing";
  for (const auto& entry : fs::directory_iterator(cache)) {
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

// The formula lists of a batch of pages, as a job's checker gets them: errors of many kinds, a
// macro one page defines and the next uses, chemistry, tags, text in other scripts.
std::vector<std::string> batch_pages() {
  std::vector<std::string> pages = {
      "$$\\newcommand{\\R}{\\mathbb{R}} \\R^n$$ and $\\foo$",
      "$$\\R^n$$ and $\\ce{2H2 + O2 -> 2H2O}$",
      "\\begin{align} a &= b \\tag{1} \\\\ c &= d \\end{align} and $$a \\tag{1} \\tag{2}$$",
      "$$\\text{café 中文} = \\frac{a}{b$$ and $\\bar$ and $\\cancel{x} + \\bbox[red]{y}$",
      "$$\\begin{aligned} a &= b$$ and $a}$ and $\\require{bbox}x$",
      "\\begin{gather*} x \\\\ y \\end{gather*} $$\\begin{prooftree}\\AxiomC{A}\\end{prooftree}$$",
  };
  for (int p = 0; p < 20; ++p) {
    std::string md;
    for (int i = 0; i < 10; ++i) {
      const int k = p * 10 + i;
      md += "$$\\sum_{k=1}^{" + std::to_string(k) + "} \\frac{x_k^2}{\\sqrt{k}}" + (k % 7 == 0 ? " \\undefinedmacro" : "") +
            (k % 11 == 0 ? " \\left(" : "") + "$$\n\n";
    }
    pages.push_back(md);
  }
  return pages;
}

// What a checker made of a batch: each page's Markdown and issues, and its stored verdict's bytes.
struct BatchRun {
  std::vector<std::string> outputs;
  std::vector<std::vector<std::string>> argvs;  // of each start
};

BatchRun run_batch(const std::vector<std::string>& pages, CheckerOptions options, const fs::path& out) {
  BatchRun run;
  options.spawn = [&run](const process::SpawnOptions& spawn) {
    run.argvs.push_back(spawn.argv);
    return process::spawn(spawn);
  };
  Checker checker(options);
  for (std::size_t i = 0; i < pages.size(); ++i) {
    fs::remove(cache_file(pages[i]));  // the checker itself answers
    const auto [md, issues] = checker.validate(pages[i], out, static_cast<int>(i + 1), Json::array());
    run.outputs.push_back(md + "\n" + issues.dump());
    run.outputs.push_back(fs::exists(cache_file(pages[i])) ? slurp(cache_file(pages[i])) : std::string("(no verdict)"));
  }
  return run;
}

bool from_snapshot(const std::vector<std::string>& argv) {
  return std::find(argv.begin(), argv.end(), "--snapshot-blob") != argv.end();
}

std::vector<fs::path> snapshot_blobs() {
  std::vector<fs::path> blobs;
  for (const auto& entry : fs::directory_iterator(ROOT() / "work" / "cache")) {
    if (entry.path().extension() == ".blob") blobs.push_back(entry.path());
  }
  return blobs;
}

// The checker starts from node's start-up snapshot with MathJax loaded, made by the first checker
// that found none: every page's verdict is, byte for byte, the one of the plain start.
TEST_F(EquationLint, TheStartUpSnapshotGivesEveryPageThePlainStartsVerdict) {
  const std::vector<std::string> pages = batch_pages();
  const BatchRun plain = run_batch(pages, kPlain, out.path());
  ASSERT_EQ(plain.argvs.size(), 1u);
  EXPECT_FALSE(from_snapshot(plain.argvs[0]));
  EXPECT_NE(plain.outputs[0].find("（公式识别待复核"), std::string::npos) << "run scripts/setup when the checker is missing";
  ASSERT_TRUE(snapshot_blobs().empty());

  const BatchRun building = run_batch(pages, {}, out.path());  // starts plainly, builds the blob beside
  ASSERT_EQ(building.argvs.size(), 1u);
  EXPECT_FALSE(from_snapshot(building.argvs[0]));
  EXPECT_EQ(building.outputs, plain.outputs);
  ASSERT_EQ(snapshot_blobs().size(), 1u) << "node cannot build a start-up snapshot";

  const BatchRun snapshot = run_batch(pages, {}, out.path());
  ASSERT_EQ(snapshot.argvs.size(), 1u);
  EXPECT_TRUE(from_snapshot(snapshot.argvs[0]));
  EXPECT_EQ(snapshot.outputs, plain.outputs);
  // A page checked alone, as the free validate() does, is judged alike.
  fs::remove(cache_file(pages[3]));
  const auto [alone, issues] = validate(pages[3], out.path(), 4, Json::array());
  EXPECT_EQ(alone + "\n" + issues.dump(), plain.outputs[2 * 3]);
}

// A blob that cannot serve (damaged, made by node under other flags, or holding MathJax from a
// folder other than the worker's) costs the page nothing: a plain start checks it, the blob is
// removed and not tried again.
TEST_F(EquationLint, AStaleOrDamagedSnapshotLeavesThePageToThePlainStart) {
  const std::string md = "$$\\newcommand{\\R}{\\mathbb{R}} \\R^n$$ and $\\foo$ and $\\frac{a}{b$";
  const std::optional<fs::path> node = process::find_program("node");
  ASSERT_TRUE(node);
  const fs::path js = checker_folder() / "node_modules" / "mathjax-full" / "js";
  // Builds a blob at `blob` with the given node flags and ROVUQX_MATHJAX_JS.
  const auto build = [&](const fs::path& blob, std::vector<std::string> flags, const std::string& folder) {
    process::SpawnOptions spawn;
    spawn.argv = {node->string()};
    spawn.argv.insert(spawn.argv.end(), flags.begin(), flags.end());
    spawn.argv.insert(spawn.argv.end(), {"--snapshot-blob", blob.string(), "--build-snapshot", (checker_folder() / "math_check.cjs").string()});
    spawn.env_changes["ROVUQX_MATHJAX_JS"] = folder;
    const process::RunResult result = process::run(spawn, "", clock::current().now() + std::chrono::seconds(60));
    ASSERT_EQ(result.status, 0) << result.err;
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& blob)> spoil;
  };
  const std::vector<Case> cases = {
      {"not a blob", [](const fs::path& blob) { files::atomic_text(blob, "not a snapshot"); }},
      {"truncated", [](const fs::path& blob) { files::atomic_text(blob, slurp(blob).substr(0, fs::file_size(blob) / 2)); }},
      {"bytes changed inside",
       [](const fs::path& blob) {
         std::string bytes = slurp(blob);
         for (std::size_t k = bytes.size() / 2; k < bytes.size() / 2 + 4096; k += 64) bytes[k] = static_cast<char>(~bytes[k]);
         files::atomic_text(blob, bytes);
       }},
      {"other node flags", [&](const fs::path& blob) { build(blob, {}, js.string()); }},
      {"other MathJax folder", [&](const fs::path& blob) { build(blob, {"--verify-snapshot-checksum"}, (js / ".").string()); }},
  };
  const std::pair<std::string, Json> expected = validate(md, out.path(), 1, Json::array(), kPlain);
  EXPECT_NE(expected.first.find("（公式识别待复核"), std::string::npos) << "run scripts/setup when the checker is missing";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::DataRoot fresh;  // a blob this process refused is never tried again under its name
    fs::remove(cache_file(md));
    validate(md, out.path(), 1, Json::array());  // builds the blob
    const std::vector<fs::path> blobs = snapshot_blobs();
    ASSERT_EQ(blobs.size(), 1u);
    c.spoil(blobs[0]);
    for (int round = 0; round < 2; ++round) {
      fs::remove(cache_file(md));
      std::vector<std::vector<std::string>> argvs;
      CheckerOptions options;
      options.spawn = [&argvs](const process::SpawnOptions& spawn) {
        argvs.push_back(spawn.argv);
        return process::spawn(spawn);
      };
      EXPECT_EQ(validate(md, out.path(), 1, Json::array(), options), expected);
      // The first round tries the blob, the second starts plainly at once.
      ASSERT_EQ(argvs.size(), round == 0 ? 2u : 1u);
      EXPECT_EQ(from_snapshot(argvs[0]), round == 0);
      EXPECT_FALSE(from_snapshot(argvs.back()));
      EXPECT_TRUE(snapshot_blobs().empty());
    }
  }
}

TEST_F(EquationLint, OneKeptProcessGivesEachPageTheVerdictOfAProcessOfItsOwn) {
  // A macro one page defines is unknown on the next: every list is checked as if alone.
  const std::vector<std::string> pages = {"$$\\newcommand{\\R}{\\mathbb{R}} \\R^n$$ and $\\foo$", "$$\\R^n$$",
                                          "No math here.", "$$\\frac{a}{b}$$ and $x^2$"};
  int starts = 0;
  std::vector<std::pair<std::string, Json>> alone;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    alone.push_back(validate(pages[i], out.path(), static_cast<int>(i + 1), Json::array(), counted(starts)));
  }
  EXPECT_EQ(starts, 3);
  EXPECT_EQ(alone[1].first, "（公式识别待复核，见原 PDF 第 2 页）") << "run scripts/setup when the checker is missing";
  fs::remove_all(ROOT() / "work" / "cache");

  starts = 0;
  {
    Checker checker(counted(starts));
    for (std::size_t i = 0; i < pages.size(); ++i) {
      SCOPED_TRACE(pages[i]);
      EXPECT_EQ(checker.validate(pages[i], out.path(), static_cast<int>(i + 1), Json::array()), alone[i]);
    }
  }
  EXPECT_EQ(starts, 1);
}

TEST_F(EquationLint, AKeptProcessThatFailsGetsOneSuccessorForThePage) {
  const std::string answer = R"(printf '%s\n' '{"bad": []}')";
  const std::string every_line = "while read -r l; do " + answer + "; done";
  struct Case {
    const char* name;
    std::vector<std::string> scripts;  // start k runs scripts[k], the last one for later starts
    std::chrono::milliseconds limit;
    int starts;
    std::string failure;  // what page 2 fails with; empty: every page gets its verdict
  };
  const std::vector<Case> cases = {
      {"ends after each answer", {"read -r l; " + answer}, std::chrono::milliseconds(60'000), 3, ""},
      {"answers nonsense later", {"read -r l; " + answer + "; read -r l; echo '{bad'; sleep 20", every_line},
       std::chrono::milliseconds(60'000), 2, ""},
      {"successor fails too", {"read -r l; " + answer, "printf boom >&2; exit 3"}, std::chrono::milliseconds(60'000), 2,
       "公式校验组件运行失败：boom"},
      {"time-out: no successor", {"read -r l; " + answer + "; sleep 20", every_line}, std::chrono::milliseconds(300), 1,
       "公式校验组件运行超过 300 毫秒仍未结束，已终止。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ROOT() / "work" / "cache");
    int starts = 0;
    CheckerOptions options = counted(starts, c.scripts);
    options.time_limit = c.limit;
    Checker checker(options);
    EXPECT_EQ(checker.validate("$a$", out.path(), 1, Json::array()).first, "$a$");
    if (c.failure.empty()) {
      EXPECT_EQ(checker.validate("$b$", out.path(), 2, Json::array()).first, "$b$");
      EXPECT_EQ(checker.validate("$c$", out.path(), 3, Json::array()).first, "$c$");
    } else {
      expect_error<ValueError>([&] { checker.validate("$b$", out.path(), 2, Json::array()); }, c.failure);
      EXPECT_FALSE(fs::exists(cache_file("$b$")));
    }
    EXPECT_TRUE(fs::exists(cache_file("$a$")));
    EXPECT_EQ(starts, c.starts);
  }
}

// A checker started ahead of its first page serves the pages as one started by the first page
// would: one process, and a failure that only the first page meets.
TEST_F(EquationLint, ACheckerStartedEarlyServesThePagesItsFirstPageWouldStart) {
  const std::string every_line = R"(while read -r l; do printf '%s\n' '{"bad": []}'; done)";
  struct Case {
    const char* name;
    std::vector<std::string> scripts;  // empty: the checker cannot be started
    int starts;
    std::string failure;  // what page 1 fails with; empty: both pages get their verdicts
  };
  const std::vector<Case> cases = {
      {"answers every page", {every_line}, 1, ""},
      {"died before the first page", {"printf boom >&2; exit 3"}, 1, "公式校验组件运行失败：boom"},
      {"cannot be started", {}, 0, "离线公式校验组件缺失，请重新部署运行环境。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ROOT() / "work" / "cache");
    int starts = 0;
    Checker checker(c.scripts.empty() ? kAbsent : counted(starts, c.scripts));
    checker.start();
    checker.start();  // one runs already
    if (c.failure.empty()) {
      EXPECT_EQ(checker.validate("$a$", out.path(), 1, Json::array()).first, "$a$");
      EXPECT_EQ(checker.validate("$b$", out.path(), 2, Json::array()).first, "$b$");
    } else {
      expect_error<ValueError>([&] { checker.validate("$a$", out.path(), 1, Json::array()); }, c.failure);
      EXPECT_FALSE(fs::exists(cache_file("$a$")));
    }
    EXPECT_EQ(starts, c.starts);
  }
}

// On Windows the installation ships Node's Windows build as runtime\mathjax\node.exe, and the
// checker runs that one before any on PATH; elsewhere the system's node on PATH runs it.
// The installation's checker first; the source tree's only for a program of the build tree, never
// for one installed elsewhere, where that path may be anyone's folder.
TEST(CheckerFolder, TheSourceTreesCopyServesOnlyTheBuildTreesPrograms) {
  testing::TempDir root{false};
  const fs::path installed = root.path() / "install" / "checker";
  const fs::path build = root.path() / "build";
  const fs::path source = root.path() / "src" / "checker";
  struct Case {
    const char* name;
    bool shipped;
    std::optional<fs::path> program;
    fs::path expected;
  };
  const std::vector<Case> cases = {
      {"installed copy", true, build / "bin" / "rovuqx-worker", installed},
      {"build tree's program", false, build / "bin" / "rovuqx-worker", source},
      {"program elsewhere", false, root.path() / "opt" / "rovuqx-worker", installed},
      {"a sibling named like the build tree", false, root.path() / "build2" / "bin" / "rovuqx-worker", installed},
      {"program unknown", false, std::nullopt, installed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(installed);
    if (c.shipped) {
      fs::create_directories(installed);
      files::atomic_text(installed / "math_check.cjs", "");
    }
    EXPECT_EQ(detail::checker_folder(installed, c.program, build, source), c.expected);
  }
}

TEST(NodeProgram, WindowsRunsTheInstallationsOwnNodeFirstOtherSystemsTheOneOnPath) {
  testing::TempDir install{false};
  const fs::path own = install.path() / "runtime" / "mathjax" / "node.exe";
  std::vector<std::string> asked;
  const auto on_path = [&asked](const std::string& name) -> std::optional<fs::path> {
    asked.push_back(name);
    return fs::path("/usr/bin") / name;
  };
  struct Case {
    const char* name;
    bool windows;
    const char* installed;  // what runtime/mathjax/node.exe is: "file", "folder" or nothing
    std::optional<fs::path> expected;
    std::vector<std::string> asked;
  };
  const std::vector<Case> cases = {
      {"Windows, shipped", true, "file", own, {}},
      {"Windows, not shipped", true, "", fs::path("/usr/bin/node.exe"), {"node.exe"}},
      {"Windows, a folder in its place", true, "folder", fs::path("/usr/bin/node.exe"), {"node.exe"}},
      {"Linux, even with node.exe shipped", false, "file", fs::path("/usr/bin/node"), {"node"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(install.path() / "runtime");
    if (std::string_view(c.installed) == "file") {
      fs::create_directories(own.parent_path());
      files::atomic_text(own, "MZ");
    } else if (std::string_view(c.installed) == "folder") {
      fs::create_directories(own);
    }
    asked.clear();
    EXPECT_EQ(detail::node_program(install.path(), c.windows, on_path), c.expected);
    EXPECT_EQ(asked, c.asked);
  }
  const auto nowhere = [](const std::string&) -> std::optional<fs::path> { return std::nullopt; };
  fs::remove_all(install.path() / "runtime");
  EXPECT_EQ(detail::node_program(install.path(), true, nowhere), std::nullopt);
  EXPECT_EQ(detail::node_program(install.path(), false, nowhere), std::nullopt);

  // This system's rule, with the path in its own form (backslashes on Windows).
  fs::create_directories(own.parent_path());
  files::atomic_text(own, "MZ");
  const std::string sep(1, static_cast<char>(fs::path::preferred_separator));
  const std::optional<fs::path> node = node_program(install.path());
#ifdef _WIN32
  ASSERT_TRUE(node);
  EXPECT_EQ(node->string(), install.path().string() + sep + "runtime" + sep + "mathjax" + sep + "node.exe");
#else
  EXPECT_EQ(node, process::find_program("node"));
#endif
}

TEST_F(EquationLint, PageWithoutMathStartsNoCheckerAndWritesNoCache) {
  const auto [result, issues] = validate("Plain text, costs 5 dollars.\n", out.path(), 1, Json::array(), kAbsent);
  EXPECT_EQ(result, "Plain text, costs 5 dollars.\n");
  EXPECT_TRUE(issues.empty());
  EXPECT_FALSE(fs::exists(ROOT() / "work" / "cache"));
}

TEST_F(EquationLint, FormulaListTextIsTheCheckerInputAndTheKey) {
  EXPECT_EQ(formula_list_text("a $x$ b \\(y\\) c\n\n$$\"é\"\t\\\\$$\n\n\\[z\\]"),
            R"([{"tex": "x", "display": false}, {"tex": "y", "display": false}, )"
            R"({"tex": "\"é\"\t\\\\", "display": true}, {"tex": "z", "display": true}])");
  EXPECT_EQ(formula_list_text("see \\begin{align*}a &= b\\end{align*}."),
            R"([{"tex": "\\begin{align*}a &= b\\end{align*}", "display": true}])");
  const std::string base = formula_list_text("$a$ and $b$");
  EXPECT_NE(base, formula_list_text("$b$ and $a$"));
  EXPECT_NE(base, formula_list_text("$a$ and $c$"));
  EXPECT_NE(base, formula_list_text("$$a$$ and $b$"));
}

TEST_F(EquationLint, RejectedSpansBecomeCropLinksOrNotesFromTheHighestIndexDown) {
  const std::string md = "A $$x+1$$ B $y \\tag{2}$ C $$q$$ D $w$ E \\[v\\] F";
  const Json records = Json::parse(R"([
    {"page": 2, "image": "verified-math-p002-000.png", "mineru_latex": "w"},
    {"page": 3, "image": "", "mineru_latex": "w"},
    {"page": 3, "image": "verified-math-p003-001.png", "review_latex": "x + 1"},
    {"page": 3, "image": "verified-math-p003-002.png", "latex": "\\mathrm{y}"},
    {"page": 3, "image": "verified-math-p003-003.png", "mineru_latex": "v"}
  ])");
  const auto [result, issues] = validate(
      md, out.path(), 3, records,
      answering(R"({"bad": [{"id": 1, "error": "E1"}, {"id": 0, "error": "E0"}, {"id": 4, "error": "E4"}, )"
                R"({"id": 3, "error": "E3"}], "checked": 5})"));
  EXPECT_EQ(result,
            "A \n\n> ![公式待复核](verified-math-p003-001.png)\n\n B ![公式待复核](verified-math-p003-002.png) C $$q$$ D "
            "（公式识别待复核，见原 PDF 第 3 页） E \n\n> ![公式待复核](verified-math-p003-003.png)\n\n F");
  ASSERT_EQ(issues.size(), 4u);
  EXPECT_EQ(issues[0], Json::parse(R"({"page": 3, "type": "math-syntax-blocked",
      "image": "verified-math-p003-003.png", "detail": "已拦截不能渲染的 LaTeX，保留来源供复核：E4",
      "raw_latex_file": "invalid-math-p003-004.tex"})"));
  EXPECT_EQ(issues[1]["image"], nullptr);  // a record of another page or without an image never matches
  EXPECT_EQ(issues[1]["raw_latex_file"], "invalid-math-p003-003.tex");
  EXPECT_EQ(issues[2]["raw_latex_file"], "invalid-math-p003-001.tex");
  EXPECT_EQ(issues[3]["raw_latex_file"], "invalid-math-p003-000.tex");
  EXPECT_EQ(slurp(out / "invalid-math-p003-001.tex"), "$y \\tag{2}$");
  EXPECT_EQ(slurp(out / "invalid-math-p003-000.tex"), "$$x+1$$");
}

// Formulas quoted as code are code: the checker sees only the formula outside it, and a
// rejection replaces only that one.
TEST_F(EquationLint, CodeBlocksAndCodeSpansAreNoFormulas) {
  const std::string md = "```latex\n\\begin{align}\\foo\\end{align}\n```\n\nInline `$\\foo$` and $\\bar$.";
  EXPECT_EQ(formula_list_text(md), R"([{"tex": "\\bar", "display": false}])");
  const auto [result, issues] = validate(md, out.path(), 3, Json::array(), answering(R"({"bad": [{"id": 0, "error": "E"}]})"));
  EXPECT_EQ(result, "```latex\n\\begin{align}\\foo\\end{align}\n```\n\nInline `$\\foo$` and （公式识别待复核，见原 PDF 第 3 页）.");
  EXPECT_EQ(issues.size(), 1u);
}

TEST_F(EquationLint, ARejectedBareEnvironmentGoesWholeAsADisplayFormula) {
  const std::string env = "\\begin{align}x+1 \\tag{3}\\end{align}";
  const std::string md = "A\n\n" + env + "\n\nB";
  const Json records = Json::parse(R"([{"page": 2, "image": "verified-math-p002-000.png",
                                        "mineru_latex": "\\begin{align} x + 1 \\end{align}"}])");
  const auto [result, issues] = validate(md, out.path(), 2, records, answering(R"({"bad": [{"id": 0, "error": "E"}]})"));
  EXPECT_EQ(result, "A\n\n\n\n> ![公式待复核](verified-math-p002-000.png)\n\n\n\nB");
  ASSERT_EQ(issues.size(), 1u);
  EXPECT_EQ(slurp(out / "invalid-math-p002-000.tex"), env);
}

TEST_F(EquationLint, ACachedRerunLeavesUnchangedRawFilesAlone) {
  const std::string md = "$a$ and $$b$$ and \\(c\\)";
  std::vector<std::string> steps;
  struct HookReset {
    ~HookReset() { files::testing::set_fault_hook({}); }
  } reset;
  files::testing::set_fault_hook([&](std::string_view step, const fs::path& target) {
    if (target.extension() == ".tex") steps.push_back(std::string(step) + " " + target.filename().string());
  });
  const auto run = [&](const CheckerOptions& checker) {
    steps.clear();
    return validate(md, out.path(), 1, Json::array(), checker);
  };
  const auto first = run(answering(R"({"bad": [{"id": 2, "error": "E"}, {"id": 0, "error": "E"}]})"));
  // Raw files can be made again by the next run: written without an fsync.
  EXPECT_EQ(steps, (std::vector<std::string>{"write invalid-math-p001-002.tex", "rename invalid-math-p001-002.tex",
                                             "write invalid-math-p001-000.tex", "rename invalid-math-p001-000.tex"}));

  EXPECT_EQ(run(kAbsent), first);
  EXPECT_TRUE(steps.empty()) << steps.front();

  // A raw file that no longer holds its span is written again; the other stays as it is.
  files::atomic_text(out / "invalid-math-p001-000.tex", "edited");
  EXPECT_EQ(run(kAbsent), first);
  EXPECT_EQ(steps, (std::vector<std::string>{"write invalid-math-p001-000.tex", "rename invalid-math-p001-000.tex"}));
  EXPECT_EQ(slurp(out / "invalid-math-p001-000.tex"), "$a$");
}

TEST_F(EquationLint, RawFileNamesPadToThreeDigits) {
  std::string md;
  for (int i = 0; i <= 1000; ++i) md += "$x" + std::to_string(i) + "$ ";
  validate(md, out.path(), 1234, Json::array(), answering(R"({"bad": [{"id": 1000, "error": "e"}, {"id": 7, "error": "e"}]})"));
  EXPECT_TRUE(fs::is_regular_file(out / "invalid-math-p1234-1000.tex"));
  EXPECT_TRUE(fs::is_regular_file(out / "invalid-math-p1234-007.tex"));
}

TEST_F(EquationLint, CheckerFailuresFailTheCallAndCacheNothing) {
  const std::string md = "$a$ and $$b$$";
  struct Case {
    const char* name;
    CheckerOptions checker;
    std::string message;
  };
  const std::string noise(600, 'x');
  const std::string tail = std::string(390, 'y') + "0123456789";
  const std::vector<Case> cases = {
      {"exit 1 with a long stderr", fake("printf '%s%s' " + noise + " " + tail + " >&2; exit 1"),
       "公式校验组件运行失败：" + tail},
      {"time-out", fake("sleep 20", std::chrono::milliseconds(300)), "公式校验组件运行超过 300 毫秒仍未结束，已终止。"},
      {"answers but does not end", fake(R"(printf '%s' '{"bad": []}'; sleep 20)", std::chrono::milliseconds(300)),
       "公式校验组件运行超过 300 毫秒仍未结束，已终止。"},
      {"not JSON", answering("{bad"), ""},
      {"no bad list", answering(R"({"checked": 2})"), "公式校验组件的输出无效：缺少 \"bad\" 列表"},
      {"duplicate id", answering(R"({"bad": [{"id": 1, "error": "e"}, {"id": 1, "error": "e"}]})"),
       "公式校验组件的输出无效：公式编号 1 重复"},
      {"id out of range", answering(R"({"bad": [{"id": 2, "error": "e"}]})"), "公式校验组件的输出无效：公式编号 2 超出范围"},
      {"negative id", answering(R"({"bad": [{"id": -1, "error": "e"}]})"), "公式校验组件的输出无效：公式编号 -1 超出范围"},
      {"id not an integer", answering(R"({"bad": [{"id": "1", "error": "e"}]})"),
       "公式校验组件的输出无效：条目没有整数 \"id\"：{\"id\": \"1\", \"error\": \"e\"}"},
      {"no error text", answering(R"({"bad": [{"id": 0}]})"), "公式校验组件的输出无效：公式编号 0 没有 \"error\" 文本"},
      {"checker missing", kAbsent, "离线公式校验组件缺失，请重新部署运行环境。"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.message.empty()) {
      EXPECT_THROW(validate(md, out.path(), 1, Json::array(), c.checker), ValueError);
    } else {
      expect_error<ValueError>([&] { validate(md, out.path(), 1, Json::array(), c.checker); }, c.message);
    }
    EXPECT_FALSE(fs::exists(cache_file(md)));
    EXPECT_TRUE(fs::is_empty(out.path()));
  }
}

TEST_F(EquationLint, AStoredVerdictThatIsNoValidVerdictIsReplaced) {
  const std::string md = "$a$ and $$b$$";
  for (const std::string& stored : {std::string("{trunc"), std::string(R"({"bad": [{"id": 1, "error": "e"}, {"id": 1, "error": "e"}]})"),
                                   std::string(R"({"bad": [{"id": 9, "error": "e"}]})")}) {
    SCOPED_TRACE(stored);
    fs::create_directories(cache_file(md).parent_path());
    files::atomic_text(cache_file(md), stored);
    const auto [result, issues] = validate(md, out.path(), 1, Json::array(), answering(R"({"bad": [{"id": 1, "error": "E"}]})"));
    EXPECT_EQ(result, "$a$ and （公式识别待复核，见原 PDF 第 1 页）");
    EXPECT_EQ(issues.size(), 1u);
    EXPECT_EQ(files::read_json(cache_file(md), json::Bom::Forbidden), Json::parse(R"({"bad": [{"id": 1, "error": "E"}]})"));
  }
}

}  // namespace
}  // namespace rovuqx::equation_lint

namespace rovuqx::equation_lint {
namespace {

// The page's archive carries the checker as _private/math.cjs, run as `node -e <script>`, with the
// package list written in: it must judge every formula as the source tree's checker does.
TEST_F(EquationLint, TheArchivesCheckerJudgesAsTheSourceTreesChecker) {
  const std::optional<std::string> script =
      server::read_member(fs::path(ROVUQX_BINARY_DIR) / "resources" / "ui.pak", "_private/math.cjs");
  ASSERT_TRUE(script) << "the archive has no checker";
  const std::string md =
      "$\\frac{a}{b}$ $\\ce{H2O}$ $\\notacommand$ $\\require{bbox}x$ $\\cancel{x}$ $$\\begin{prooftree}\\AxiomC{A}\\end{prooftree}$$";
  const auto source = validate(md, out.path(), 1, Json::array());
  fs::remove_all(ROOT() / "work" / "cache");
  process::set_environment("ROVUQX_MATHJAX_JS", (checker_folder() / "node_modules" / "mathjax-full" / "js").string());
  const auto archived = validate(md, out.path(), 1, Json::array(), {.command = {"node", "-e", *script}});
  EXPECT_EQ(archived, source);
  EXPECT_EQ(source.second.size(), 3u) << source.second.dump();
}

}  // namespace
}  // namespace rovuqx::equation_lint
