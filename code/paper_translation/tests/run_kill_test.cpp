// A run killed (SIGKILL; TerminateProcess on Windows) between units resumes from its unit cache and publishes the same
// paper.zh.md, byte for byte, as a run that was never interrupted.
#include <gtest/gtest.h>

#include <chrono>

#include "base/files.h"
#include "base/process.h"
#include "base/testing/testing.h"
#include "code/paper_translation/paper_translation.h"
#include "code/paper_translation/tests/fake_model.h"
#include "code/paper_translation/tests/fixture_paper.h"

namespace rovuqx::paper_translation {
namespace {

using rovuqx::testing::read_file;
using rovuqx::testing::TempDir;
using rovuqx::testing::write_file;



// Compares three runs of the fixture paper under the same settings: an uninterrupted one, one in a
// child process stopped at six accepted units, and one that takes over the child's output and
// cache folders. What the child left on disk is checked before the third run starts, because that
// run writes to the same folders.
TEST(KilledRun, ResumesFromTheCacheToTheSamePublication) {
  TempDir dir;
  const fs::path source = dir / "paper.en.md";
  write_file(source, testing::fixture_paper());
  const progress::Status quiet = [](const std::string&, const std::string&, const Json&) {};

  testing::ScriptedModel reference_model;
  // A cache folder of its own keeps the reference run from supplying hits to the resumed one.
  translate_document(source, dir / "reference", reference_model, Json{{"provider", "online"}}, quiet,
                     RunOptions{.cache_root = dir / "reference-cache", .review_units = {}, .clock = nullptr});
  const std::string reference = read_file(dir / "reference" / "paper.zh.md");

  // The piped input stays open and unwritten, so the child blocks in getchar after "ready" instead
  // of running on to the end.
  process::Process child =
      process::spawn({.argv = {(rovuqx::testing::binary_dir() / "paper_run_child").string(), source.string(),
                               (dir / "out").string(), (dir / "cache").string(), "6"},
                      .stdin_mode = process::Stream::Pipe,
                      .stdout_mode = process::Stream::Pipe});
  auto ready = child.read_line(std::chrono::steady_clock::now() + std::chrono::seconds(120));
  if (ready.text.ends_with('\r')) ready.text.pop_back();  // a Windows child's text-mode output
  ASSERT_EQ(ready.text, "ready");
  // Waiting for the child's exit ensures that it no longer writes when its files are read below.
  child.kill();
  child.wait();

  const Json interrupted = files::read_json(dir / "out" / "translation-state.json", json::Bom::Forbidden);
  EXPECT_EQ(interrupted["state"], "running");
  EXPECT_EQ(interrupted["accepted_units"], 1);  // its last draft: the first unit's
  const fs::path cache = dir / "cache" / interrupted["run_key"].get<std::string>();
  // The cache is ahead of the state file: six units are stored though the last draft counted one,
  // so resuming has to rely on the cache.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache), fs::directory_iterator()), 6);

  testing::ScriptedModel resumed;
  const Json report = translate_document(source, dir / "out", resumed, Json{{"provider", "online"}}, quiet,
                                         RunOptions{.cache_root = dir / "cache", .review_units = {}, .clock = nullptr});
  EXPECT_EQ(report["cache_hits"], 6);
  // Fewer calls than in the reference run show that cached units were not sent to the model again.
  EXPECT_LT(resumed.calls.size(), reference_model.calls.size());
  EXPECT_EQ(read_file(dir / "out" / "paper.zh.md"), reference);
}

}  // namespace
}  // namespace rovuqx::paper_translation
