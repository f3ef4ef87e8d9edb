// recognize_document against a scripted fake child: attempts and retries, logs and error texts,
// the verdict, the cache and its earlier generation, images, the settings-only interpreter, the
// runner's time limits, cancellation and reaping, and progress reaching status.json.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/process.h"
#include "base/testing/testing.h"
#include "base/text.h"
#include "code/parser_bridge/parser_bridge_internal.h"

namespace rovuqx::parser_bridge {
namespace {

using namespace std::chrono_literals;
using rovuqx::testing::expect_error;
using rovuqx::testing::read_file;
using rovuqx::testing::write_file;

// Plays scripted child runs against recognize_document and run_parser and checks what they leave
// behind. A test writes steps by job device to script.json, makes the call, then looks at the
// returned pages, the starts recorded in starts.jsonl, the logs, the cache folder and the
// collected status reports. The Bridge fixture goes through the whole call with its cache and
// retries; Runner, built on it, runs single attempts to test limits, cancelling and log bounds.
// The last test starts the real child program under python3 instead.
const Json kOverlay = {{"out", "ROVU_CUDA_ACTIVE\n"}};
// The line holds both a GPU word and a failure phrase, which MineruProgress::line needs together
// to set gpu_error. It goes to stderr and so also shows that both streams reach the same reader.
const Json kGpuError = {{"err", "2025 | ERROR | [ONNXRuntimeError] CUDA error: out of memory\n"}};

Json exit_with(int code) { return {{"exit", code}}; }
// The default record is page 1, inside the range 1 to 2 that recognize() asks for by default.
Json pages_step(const Json& pages = Json::array({{{"number", 1}, {"markdown", "# One"}, {"formulas", Json::array()}}})) {
  return {{"pages", pages}};
}
// The count is free: the verdict only asks whether the line came, and never compares the number
// with the page records.
Json saved(int count = 1) { return {{"out", "MinerU pages saved " + std::to_string(count) + "\n"}}; }
// A complete run: pages file, then the last line.
Json ok() { return Json::array({pages_step(), saved()}); }

// What the job driver's cancel hook raises in these tests.
struct Cancelled : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Report {
  std::string phase, message;
  Json extra;
};

// Gives each test a data root with a small PDF, an output folder and live settings that name the
// fake child as interpreter. Tests may change the settings, script, status callback or options
// between calls, since recognize() passes the current members each time.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    pdf_ = root_ / "paper.pdf";
    // recognize_document itself only hashes these bytes for the cache key and hands the path on,
    // so no real PDF structure is needed.
    write_file(pdf_, "%PDF-1.4\n% a test document\n");
    out_ = root_ / "job-out";
    fs::create_directories(out_);
    ::setenv("ROVUQX_FAKE_CHILD_SCRIPT", (root_ / "script.json").c_str(), 1);
    ::setenv("ROVUQX_FAKE_CHILD_STARTS", (root_ / "starts.jsonl").c_str(), 1);
    live_settings({{"mineru_python", fake_child().string()}});
    // Short polls keep the tests quick; the default of 450 ms would be spent on every pass.
    options_.limits.poll = 2ms;
  }

  static fs::path fake_child() { return rovuqx::testing::binary_dir() / "parser_bridge_fake_child"; }
  void live_settings(const Json& data) { write_file(root_ / "settings.json", data.dump()); }
  void play(const Json& script) { write_file(root_ / "script.json", script.dump()); }

  // One JSON object per line, one line per started child. A missing file gives an empty list,
  // which is how tests prove that nothing was started.
  std::vector<Json> starts() const {
    std::vector<Json> out;
    std::ifstream in(root_ / "starts.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::vector<std::string> started_devices() const {
    std::vector<std::string> out;
    for (const Json& start : starts()) out.push_back(start["device"]);
    return out;
  }

  // Builds the key by hand instead of calling cache_key, so that a change in the key's layout
  // shows up here. For the defaults the hashed text is the PDF's bytes followed by "|1|2|" and the
  // tag.
  fs::path cache(std::int64_t start = 1, std::int64_t end = 2, std::string_view tag = CACHE_TAG) const {
    const std::string key = hash::sha256_hex(read_file(pdf_) + "|" + std::to_string(start) + "|" + std::to_string(end) + "|" +
                                             std::string(tag));
    return root_ / "work" / "cache" / ("mineru-" + key);
  }

  Recognized recognize(const Json& cfg = Json::object(), std::int64_t start = 1, std::int64_t end = 2) {
    return recognize_document(pdf_, start, end, out_, cfg, status_, options_);
  }

  rovuqx::testing::DataRoot root_;
  fs::path pdf_, out_;
  std::vector<Report> reports_;
  // Keeps every report in order, so tests can check the first, the last and neighbouring ones.
  // Some tests replace this callback to fail or to write a file.
  progress::Status status_ = [this](const std::string& phase, const std::string& message, const Json& extra) {
    reports_.push_back({phase, message, extra});
  };
  Options options_;
};

TEST_F(Bridge, AttemptsFollowExitStatusOverlayAndGpuErrors) {
  struct Case {
    std::string name;
    Json cfg;
    Json script;                          // steps by job device
    std::vector<std::string> attempts;    // the devices the children ran with
    std::string failing_log;              // empty: the parse succeeds
  };
  // The native retry needs the overlay line plus exit 78, a GPU error or one of two crash
  // statuses; the CPU retry needs a GPU error in the latest attempt, a non-zero exit and a device
  // that is not yet "cpu". The signal rows print no GPU error, so their retry rests on the exit
  // status alone. In the longest row, auto ends with 78, native reports a GPU error and ends with
  // 1, and cpu ends with 1, so the error names the CPU log.
  const std::vector<Case> cases = {
      {"first attempt succeeds", {}, {{"auto", ok()}}, {"auto"}, ""},
      {"78 with the overlay: native retry", {}, {{"auto", {kOverlay, exit_with(78)}}, {"native", ok()}}, {"auto", "native"}, ""},
      {"78 without the overlay and no gpu error: no retry", {}, {{"auto", {exit_with(78)}}}, {"auto"}, "worker.log"},
      {"78 without the overlay with a gpu error: CPU retry", {}, {{"auto", {kGpuError, exit_with(78)}}, {"cpu", ok()}},
       {"auto", "cpu"}, ""},
      {"access violation with the overlay: native retry", {}, {{"auto", {kOverlay, {{"signal", "SEGV"}}}}, {"native", ok()}},
       {"auto", "native"}, ""},
      {"stack overrun with the overlay: native retry", {}, {{"auto", {kOverlay, {{"signal", "ABRT"}}}}, {"native", ok()}},
       {"auto", "native"}, ""},
      {"exit 1 with the overlay and no gpu error: no retry", {}, {{"auto", {kOverlay, exit_with(1)}}}, {"auto"}, "worker.log"},
      {"native retry fails with a gpu error: CPU retry fails too", {},
       {{"auto", {kOverlay, exit_with(78)}}, {"native", {kGpuError, exit_with(1)}}, {"cpu", {exit_with(1)}}},
       {"auto", "native", "cpu"}, "worker-cpu-retry.log"},
      {"native retry fails without a gpu error", {}, {{"auto", {kOverlay, exit_with(78)}}, {"native", {exit_with(1)}}},
       {"auto", "native"}, "worker-native-retry.log"},
      {"configured CPU: one attempt", {{"parser_device", "cpu"}}, {{"cpu", {kGpuError, exit_with(1)}}}, {"cpu"}, "worker.log"},
      {"device is the fallback of parser_device", {{"device", "cpu"}}, {{"cpu", ok()}}, {"cpu"}, ""},
      {"parser_device wins over device", {{"parser_device", "auto"}, {"device", "cpu"}}, {{"auto", ok()}}, {"auto"}, ""},
      {"every attempt ends 0 but no pages file", {}, {{"auto", {saved(0)}}}, {"auto"}, "worker.log"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one PDF and range and so one cache folder; without this, the pages of an
    // earlier row would answer and no child would start.
    fs::remove_all(root_ / "work");
    // Starts add up in this file, so it is cleared for the device list to cover this row only.
    fs::remove(root_ / "starts.jsonl");
    play(c.script);
    if (c.failing_log.empty()) {
      EXPECT_EQ(recognize(c.cfg).pages.size(), 1u);
    } else {
      // The error names the log of the last attempt made, not of the first one that failed.
      expect_error<ValueError>([&] { recognize(c.cfg); }, "MinerU 解析失败，详情见 " + (cache() / c.failing_log).string());
    }
    EXPECT_EQ(started_devices(), c.attempts);
    const std::vector<std::string> logs = {"worker.log", "worker-native-retry.log", "worker-cpu-retry.log"};
    for (const auto& log : logs) {
      // The log name follows the kind of attempt, not the device: a run configured for the CPU
      // from the start writes worker.log, and only a CPU run after another attempt writes
      // worker-cpu-retry.log.
      const bool ran = (log == "worker.log") || (log == "worker-native-retry.log" && c.attempts.size() > 1 &&
                                                 c.attempts[1] == "native") ||
                       (log == "worker-cpu-retry.log" && c.attempts.back() == "cpu" && c.attempts.size() > 1);
      EXPECT_EQ(fs::exists(cache() / log), ran) << log;
    }
  }
}

TEST_F(Bridge, RetriesRewriteOnlyTheDeviceAndSayWhy) {
  // Takes the call through all three attempts: the overlay with exit 78 leads to native, and the
  // GPU error with exit 1 leads to the CPU.
  play({{"auto", {kOverlay, {{"out", "ROVU_DEVICE 正在初始化 GPU\n"}}, exit_with(78)}},
        {"native", {kGpuError, exit_with(1)}},
        {"cpu", ok()}});
  recognize();
  const auto all = starts();
  ASSERT_EQ(all.size(), 3u);
  const std::string program = (child_folder() / "parser_worker.py").string();
  // The "-u" flag keeps Python from holding back its output, which the progress display depends
  // on.
  EXPECT_EQ(all[0]["argv"], (Json{fake_child().string(), "-u", program, (cache() / "job.json").string()}));
  EXPECT_EQ(all[0]["PYTHONIOENCODING"], "utf-8");
  EXPECT_EQ(all[0]["ROVUQX_ROOT"], root_.path().string());
  // Every attempt rewrites job.json, so this is the third one's job. Apart from the device it must
  // equal the first, which had no "device" key.
  EXPECT_EQ(files::read_json(cache() / "job.json", json::Bom::Forbidden),
            (Json{{"source", pdf_.string()}, {"start", 1}, {"end", 2}, {"output", cache().string()},
                  {"model_root", (root_ / "models" / "MinerU").string()}, {"device", "cpu"}}));
  // The first attempt's log stays as it was written.
  EXPECT_EQ(read_file(cache() / "worker.log"), "ROVU_CUDA_ACTIVE\nROVU_DEVICE 正在初始化 GPU\n");

  std::vector<std::string> messages;
  for (const auto& report : reports_) messages.push_back(report.message);
  // Sent by recognize_document before it looks at the cache or starts a child, so it names no
  // device yet.
  EXPECT_EQ(messages.front(), "第 1–2 页 · 准备识别");
  EXPECT_NE(std::find(messages.begin(), messages.end(), "第 1–2 页 · 准备识别 · 正在初始化 GPU"), messages.end());
  // The native attempt begins with a fresh progress object; the first attempt's device text is
  // gone, and the reason follows the label directly.
  EXPECT_NE(std::find(messages.begin(), messages.end(), "第 1–2 页 · 准备识别 · CUDA 未能完成识别，正在尝试系统图形后端"),
            messages.end());
  // "CPU" appears without any device line from the child, because the bridge sets it before the
  // attempt starts.
  EXPECT_EQ(messages.back(), "第 1–2 页 · 准备识别 · CPU · 显卡推理失败，已改用 CPU 重试");
  for (const auto& report : reports_) {
    EXPECT_EQ(report.phase, "recognize");
    // No script here prints a progress bar, so the label keeps its starting value through all
    // attempts.
    EXPECT_EQ(report.extra["stage_progress"]["label"], "准备识别");
  }
}

// Both signs of a finished run are needed, the pages file and the last line, while the exit status
// has no say once both are there.
TEST_F(Bridge, OneVerdictForPagesFileAndLastLine) {
  // Pages file and last line, then a crash while the interpreter ends: accepted now and later.
  play({{"auto", {pages_step(), saved(), {{"signal", "SEGV"}}}}});
  EXPECT_EQ(recognize().pages.size(), 1u);
  EXPECT_EQ(recognize().pages.size(), 1u);
  // The second call was answered from the cache, so the crash at exit did not spoil the stored
  // result.
  EXPECT_EQ(starts().size(), 1u);

  // A pages file without the last line is not trusted, now or by the next call.
  play({{"auto", {pages_step(), exit_with(0)}}});
  // Range 3 to 4 has its own cache folder, so the result accepted above cannot answer. The child
  // ends with 0 and leaves a pages file, yet the missing last line makes the run fail.
  expect_error<ValueError>([&] { recognize({}, 3, 4); }, "MinerU 解析失败，详情见 " + (cache(3, 4) / "worker.log").string());
  EXPECT_FALSE(fs::exists(cache(3, 4) / "mineru-pages.json"));
  // The file is renamed rather than deleted: the next call finds no pages file and starts a child,
  // while the content can still be inspected.
  EXPECT_TRUE(fs::exists(cache(3, 4) / "mineru-pages.rejected.json"));
  play({{"auto", {pages_step(Json::array({{{"number", 3}, {"markdown", "three"}, {"formulas", Json::array()}}})), saved()}}});
  EXPECT_EQ(recognize({}, 3, 4).pages.at(3)["markdown"], "three");
  // One start for pages 1 to 2, one for the failed run on 3 to 4, and one for its repetition.
  EXPECT_EQ(starts().size(), 3u);
}

TEST_F(Bridge, CacheHitStartsNoChildAndCopiesOnlyMissingImages) {
  // Page 2 comes twice on purpose, to fix which record is returned.
  const Json pages = Json::array({{{"number", 1}, {"markdown", "![](mineru-a-0123456789ab.png)"}, {"formulas", Json::array()}},
                                  {{"number", 2}, {"markdown", "old"}, {"formulas", Json::array()}},
                                  {{"number", 2}, {"markdown", "new"}, {"formulas", Json::array()}}});
  play({{"auto",
         {{{"file", "mineru-a-0123456789ab.png"}, {"text", "png"}}, {{"file", "mineru-b-0123456789ab.JPG"}, {"text", "jpg"}},
          {{"file", "mineru-notes.txt"}, {"text", "no image"}}, pages_step(pages), saved(3)}}});
  Recognized first = recognize();
  // Three records give two pages because results are stored by page number.
  EXPECT_EQ(first.pages.size(), 2u);
  EXPECT_EQ(first.pages.at(2)["markdown"], "new");  // the later record of a number wins
  // The upper-case extension counts as an image, since it is compared in lower case, and the copy
  // keeps the name as it was.
  EXPECT_EQ(read_file(out_ / "mineru-b-0123456789ab.JPG"), "jpg");
  // The "mineru-" prefix alone is not enough. The pages file has it too and must stay in the
  // cache, as the next check shows.
  EXPECT_FALSE(fs::exists(out_ / "mineru-notes.txt"));
  EXPECT_FALSE(fs::exists(out_ / "mineru-pages.json"));
  EXPECT_FALSE(fs::exists(out_ / "mineru-source"));
  // Equal times show that the copy carries the original's modification time with it.
  EXPECT_EQ(fs::last_write_time(out_ / "mineru-a-0123456789ab.png"),
            fs::last_write_time(cache() / "mineru-a-0123456789ab.png"));

  // One image is changed and the other removed, so the next call must leave the first alone and
  // bring back only the second.
  write_file(out_ / "mineru-a-0123456789ab.png", "the job's own copy");
  fs::remove(out_ / "mineru-b-0123456789ab.JPG");
  reports_.clear();
  Recognized again = recognize();
  EXPECT_EQ(starts().size(), 1u);
  // A cache hit still sends the opening report, but no others, as no child runs.
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].message, "第 1–2 页 · 准备识别");
  EXPECT_EQ(reports_[0].extra,
            (Json{{"stage_progress", {{"label", "准备识别"}, {"completed", 0}, {"total", 0}, {"unit", ""}}}}));
  EXPECT_EQ(again.pages, first.pages);
  EXPECT_EQ(read_file(out_ / "mineru-a-0123456789ab.png"), "the job's own copy");
  EXPECT_EQ(read_file(out_ / "mineru-b-0123456789ab.JPG"), "jpg");

  // Another range, or other PDF bytes under the same path, is another folder.
  EXPECT_EQ(cache().filename(), "mineru-" + cache_key(read_file(pdf_), 1, 2, CACHE_TAG));
  EXPECT_NE(cache(1, 2), cache(1, 3));
  // The path stays the same and only the content changes, so a second start proves that the key
  // follows the bytes.
  write_file(pdf_, "%PDF-1.4\n% changed\n");
  recognize();
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(Bridge, EarlierGenerationIsReused) {
  play({{"auto", ok()}});
  const fs::path earlier = cache(1, 2, EARLIER_CACHE_TAG) / "mineru-source";
  // The folder alone, without middle_json.json, must not be offered to the child; the first call
  // checks this.
  fs::create_directories(earlier);
  recognize({}, 1, 2);
  EXPECT_FALSE(files::read_json(cache() / "job.json", json::Bom::Forbidden).contains("reuse_directory"));

  // Without this the pages file of the first call would answer, and no new job.json would be
  // written.
  fs::remove_all(cache());
  write_file(earlier / "middle_json.json", "{}");
  recognize({}, 1, 2);
  EXPECT_EQ(files::read_json(cache() / "job.json", json::Bom::Forbidden)["reuse_directory"], earlier.string());
  // The earlier generation is only pointed to by its path; its file must still have its old
  // content after the run.
  EXPECT_EQ(read_file(earlier / "middle_json.json"), "{}");
}

TEST_F(Bridge, InterpreterAndModelsComeFromTheSettingsOnly) {
  play({{"auto", ok()}});
  // A job's overrides cannot choose the program or the model folder.
  const Json cfg = {{"mineru_python", "/bin/sh"}, {"mineru_models", "/tmp/elsewhere"}};
  // The overrides name another program and model folder, and the checks below show that neither
  // reaches the command line or job.json.
  recognize(cfg);
  EXPECT_EQ(starts().at(0)["argv"][0], fake_child().string());
  EXPECT_EQ(files::read_json(cache() / "job.json", json::Bom::Forbidden)["model_root"], (root_ / "models" / "MinerU").string());

  // A child must start again for job.json to show the model folder from the new settings.
  fs::remove_all(cache());
  live_settings({{"mineru_python", fake_child().string()}, {"mineru_models", (root_ / "mineru-models").string()}});
  recognize(cfg);
  EXPECT_EQ(files::read_json(cache() / "job.json", json::Bom::Forbidden)["model_root"], (root_ / "mineru-models").string());

  const fs::path missing = root_ / "no-such-python";
  live_settings({{"mineru_python", missing.string()}});
  // Clears what the calls above made, so that the check for a missing "work" folder says something
  // about this call.
  fs::remove_all(root_ / "work");
  reports_.clear();
  expect_error<ValueError>([&] { recognize(); }, "MinerU 独立环境不存在：" + missing.string());
  // The interpreter is checked before the first report and before any folder is made, so a wrong
  // setting leaves no trace.
  EXPECT_TRUE(reports_.empty());
  EXPECT_FALSE(fs::exists(root_ / "work"));
}

TEST_F(Bridge, RefusedPagesFilesAreSetAsideSoTheNextCallRunsTheChildAgain) {
  const std::string pages = (cache() / "mineru-pages.json").string();
  // Hex carries the bytes unchanged. A JSON script could not hold the lone 0xFF byte of the
  // invalid UTF-8 row as text.
  auto raw_pages = [](std::string_view bytes) { return Json{{"file", "mineru-pages.json"}, {"hex", hash::to_hex(bytes)}}; };
  struct Case {
    std::string name;
    Json steps;               // a run that ends with the last line; none: the file below is in the cache already
    std::string message;      // the error, or its start up to the reader's own words
  };
  const std::vector<Case> cases = {
      {"a page outside the range",
       {pages_step(Json::array({{{"number", 5}, {"markdown", ""}, {"formulas", Json::array()}}})), saved()},
       "MinerU 结果的页码 5 不在请求的第 1–2 页之内：" + pages},
      {"no pages list", {raw_pages(R"({"backend": "x"})"), saved()}, "MinerU 结果文件缺少页面列表：" + pages},
      {"no JSON", {raw_pages(R"({"pages": [)"), saved()}, "MinerU 结果文件无效：" + pages + "（"},
      {"invalid UTF-8", {raw_pages("{\"pages\": [], \"x\": \"\xff\"}"), saved()}, "MinerU 结果文件无效：" + pages + "（"},
      {"over the size cap", nullptr,
       "MinerU 结果文件过大：" + pages + "（" + std::to_string(kMaxPagesBytes + 1) + " 字节，上限 64 MiB）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "work");
    fs::remove(root_ / "starts.jsonl");
    // This row needs no child for the refusal: a cached file goes through the same reader as a
    // fresh one.
    if (c.steps.is_null()) {
      write_file(pages, "{\"pages\": []}");
      // The cap is 64 MiB, 67108864 bytes, and one more byte is enough. The size is checked before
      // the content is read, so the error speaks of size and not of broken JSON.
      fs::resize_file(pages, kMaxPagesBytes + 1);  // sparse: no disk is spent on it
    } else {
      play({{"auto", c.steps}});
    }
    try {
      recognize();
      ADD_FAILURE() << "no error";
    } catch (const ValueError& error) {
      const std::string what = error.what();
      // Messages that end in "（" go on with the JSON reader's own words, so only their start is
      // compared; the next check demands that the others match in full.
      EXPECT_EQ(what.substr(0, c.message.size()), c.message);
      EXPECT_TRUE(text::ends_with(c.message, "（") || what == c.message) << what;
    }
    EXPECT_FALSE(fs::exists(pages));
    EXPECT_TRUE(fs::exists(cache() / "mineru-pages.rejected.json"));
    play({{"auto", ok()}});
    // With the refused file out of the way the same call now succeeds, where a file left in place
    // would be refused each time.
    EXPECT_EQ(recognize().pages.size(), 1u);
    // The oversized file was in the cache without a run, so only the repeated call started a
    // child; the other rows needed one start for each call.
    EXPECT_EQ(starts().size(), c.steps.is_null() ? 1u : 2u);
  }
  // An empty page list is a valid answer, unlike a missing one. Range 7 to 8 keeps it apart from
  // the folder used above.
  play({{"auto", {pages_step(Json::array()), saved(0)}}});
  EXPECT_TRUE(recognize({}, 7, 8).pages.empty());
}

TEST_F(Bridge, IssuesOfTheChildComeBack) {
  const Json issue = {{"page", 1}, {"type", "mineru-image-unresolved"}, {"detail", "x"}};
  // The pages file is put into the cache directly, so the issues are read back without any child.
  write_file(cache() / "mineru-pages.json",
             Json{{"backend", "x"}, {"seconds", 1.0}, {"pages", Json::array()}, {"issues", {issue}}}.dump());
  EXPECT_EQ(recognize().issues, Json::array({issue}));
}

TEST_F(Bridge, ProgressReachesStatusFileWhileTheChildRuns) {
  const fs::path status_file = root_ / "job" / "status.json";
  fs::create_directories(status_file.parent_path());
  // The job driver's callback: every report rewrites status.json whole.
  Json record = {{"state", "running"}};
  // Replaces the recording callback, so reports_ stays empty in this test.
  status_ = [&](const std::string& phase, const std::string& message, const Json& extra) {
    record["phase"] = phase;
    record["message"] = message;
    for (const auto& [key, value] : extra.items()) record[key] = value;
    files::atomic_json(status_file, record);
  };
  // The child goes on only when status.json shows its own counter, so reports held back until the
  // end would not do. The bar has no line end and is read from `pending`. The final line is then
  // joined to it, and line() finds both the saved count and the bar in that one text.
  play({{"auto",
         {{{"out", "Layout Predict:  50%|█████     | 1/2 [00:01<00:01,  1.00it/s]"}},
          {{"wait_for", status_file.string()}, {"contains", "\"completed\": 1"}},
          pages_step(), saved()}}});
  EXPECT_EQ(recognize().pages.size(), 1u);  // the child saw its progress in status.json before it ended
  // No later bar was printed, so the last report still stands at 1 of 2 although the run
  // succeeded.
  EXPECT_EQ(files::read_json(status_file, json::Bom::Forbidden)["stage_progress"],
            (Json{{"label", "版面识别"}, {"completed", 1}, {"total", 2}, {"unit", "页"}}));
}

// Calls run_parser without the cache lookup, verdict and retries around it. Tests get the raw exit
// status and can examine the progress object, including after an exception.
class Runner : public Bridge {
 protected:
  // run_parser writes job.json and the log into this folder but does not create it;
  // recognize_document normally does that beforehand.
  fs::path folder() {
    fs::create_directories(cache());
    return cache();
  }
  std::int64_t run(MineruProgress& progress, const std::string& log = "worker.log") {
    // The job has no "device", so the scripts in these tests put their steps under "auto".
    const Json job = {{"source", pdf_.string()}, {"start", 1}, {"end", 2}, {"output", cache().string()}};
    return detail::run_parser(fake_child(), folder(), job, log, progress, status_, options_);
  }
  // The first attempt's log so far ("" before it is made).
  std::string log() const { return fs::exists(cache() / "worker.log") ? read_file(cache() / "worker.log") : ""; }
  // A hook that, on its first call after the child started, waits until the child has written the file "ready" into
  // the cache folder, so that it has set up what its script does first before the test goes on.
  progress::Cancel once_ready() {
    // The counter lives inside the returned hook, so every run needs a fresh hook from
    // once_ready().
    return [this, calls = 0]() mutable {
      if (++calls != 2) return;  // the first call comes before the start
      // This waits in real time even when a test replaces the runner's clock, and gives up after
      // 10 seconds rather than hang.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!fs::exists(cache() / "ready") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    };
  }
  // Its place in a script matters: after the steps that ignore SIGTERM, so that the file proves
  // they have taken effect.
  static Json ready() { return {{"file", "ready"}, {"text", ""}}; }
  // The child of the last start is gone and reaped (no process, not even a zombie, is left), and so is every process
  // of its group (the helpers it started are gone, though init may not have reaped them yet).
  void expect_reaped() {
    const auto all = starts();
    ASSERT_FALSE(all.empty());
    // The child leads its own process group, so its pid also serves as the group's id below.
    const int pid = all.back()["pid"].get<int>();
    EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
    EXPECT_FALSE(process::group_alive(pid));
  }
};

TEST_F(Runner, ReadsEverythingOfAChildThatEndsAtOnceAndReportsOnlyChanges) {
  // The runner must truncate an old log when it opens it. Neither this text nor its device line
  // may show up in the new run.
  write_file(cache() / "worker.log", "ROVU_DEVICE stale output of an earlier run\n");
  // The second bar begins with a carriage return and the last lines are cut inside a three-byte
  // character. This only works if unfinished bytes are kept as they are and decoded once the line
  // is complete.
  play({{"auto",
         {{{"out", "Layout Predict:  50%|█████     | 1/2 [00:01"}}, {{"sleep_ms", 30}},
          {{"out", "\rLayout Predict: 100%|██████████| 2/2 [00:02"}}, {{"sleep_ms", 30}},
          {{"hex", hash::to_hex("\nROVU_DEVICE GPU\xef\xbc")}}, {{"sleep_ms", 30}},  // "（" cut in two
          {{"hex", hash::to_hex("\x88" "CUDA\xef\xbc\x89\n")}}, exit_with(5)}}});
  MineruProgress progress(1, 2);
  // The runner passes the exit status on without judging it; deciding on success or a retry is up
  // to recognize_document.
  EXPECT_EQ(run(progress), 5);
  EXPECT_EQ(progress.snapshot().message, "第 1–2 页 · 版面识别 · GPU（CUDA）");
  EXPECT_EQ(progress.device, "GPU（CUDA）");
  // Polls come every 2 ms while the child sleeps for 30, so most passes see nothing new and must
  // stay silent.
  for (std::size_t i = 1; i < reports_.size(); ++i) EXPECT_NE(reports_[i].message + reports_[i].extra.dump(),
                                                              reports_[i - 1].message + reports_[i - 1].extra.dump());
  EXPECT_EQ(reports_.back().message, "第 1–2 页 · 版面识别 · GPU（CUDA）");
  // The last pass reads the pipe before it reports, so output written just before the exit is not
  // lost.
  EXPECT_EQ(reports_.back().extra["stage_progress"]["completed"], 2);
  for (const auto& report : reports_) EXPECT_EQ(report.message.find("stale"), std::string::npos);

  play({{"auto", {exit_with(0)}}});
  reports_.clear();
  MineruProgress quiet(1, 2);
  EXPECT_EQ(run(quiet, "other.log"), 0);
  EXPECT_EQ(reports_.size(), 1u);  // the first pass always reports
}

TEST_F(Runner, CancelStopsAndReapsTheChild) {
  play({{"auto", {{{"out", "started\n"}}, {{"hang", true}}}}});
  // Waits for the text in the log on disk, which relies on the runner flushing each write. The
  // call before the start finds no log and lets the run begin.
  options_.check_cancel = [&] {
    if (log().find("started") != std::string::npos) throw Cancelled("stop");
  };
  MineruProgress progress(1, 2);
  EXPECT_THROW(run(progress), Cancelled);
  expect_reaped();

  // A cancel requested before the start starts nothing.
  fs::remove(root_ / "starts.jsonl");
  // The runner calls the hook once before it writes the job file or starts anything, and that
  // first call raises here.
  options_.check_cancel = [] { throw Cancelled("before"); };
  EXPECT_THROW(run(progress), Cancelled);
  EXPECT_TRUE(starts().empty());
}

TEST_F(Runner, TimeLimitsStopAChildThatIgnoresTerminate) {
  // The fake clock lets 20 minutes of silence and the grace period pass without real waiting,
  // since the runner takes its time and its sleeps from clock::current().
  rovuqx::testing::FakeClock clock;
  clock::Override use(clock);
  options_.limits.poll = 450ms;
  struct Case {
    std::string name;
    Json steps;
    RunLimits limits;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"silence", {{{"ignore_term", true}}, {{"helper", "ignore_term"}}, ready(), {{"out", "loading\n"}}, {{"hang", true}}},
       {.poll = 450ms, .silence = 20min, .total = {}, .grace = 2s},
       "MinerU 解析超时：已有 20 分钟没有新的输出，已停止子进程，详情见 "},
      {"total", {{{"ignore_term", true}}, ready(), {{"out", "loading\n"}}, {{"hang", true}}}, {.poll = 450ms, .silence = {}, .total = 90s, .grace = 2s},
       "MinerU 解析超时：运行已超过 90 秒，已停止子进程，详情见 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play({{"auto", c.steps}});
    options_.limits = c.limits;
    // Fake time runs far faster than the child starts. Without this wait the limit could pass
    // before the child has begun to ignore SIGTERM, and the forced kill would go untested.
    options_.check_cancel = once_ready();
    // A file left by the previous row would release the hook at once.
    fs::remove(cache() / "ready");
    MineruProgress progress(1, 2);
    // Whole minutes are written as minutes, so 20 min gives "20 分钟"; 90 s is not a whole number of
    // minutes and gives "90 秒".
    expect_error<RuntimeError>([&] { run(progress); }, c.message + (cache() / "worker.log").string());
    // SIGTERM is ignored, so only the SIGKILL after the grace period can have ended these
    // processes.
    expect_reaped();
  }
}

TEST_F(Runner, AFailingStatusCallbackStopsTheChild) {
  play({{"auto", {{{"out", "Layout Predict:  50%|█████     | 1/2 [00:01\n"}}, {{"hang", true}}}}});
  // Raises only once the layout label appears, so the opening report passes and the error strikes
  // while the child is running.
  status_ = [](const std::string&, const std::string& message, const Json&) {
    if (message.find("版面识别") != std::string::npos) throw OSError("无法写入 status.json");
  };
  MineruProgress progress(1, 2);
  expect_error<OSError>([&] { run(progress); }, "无法写入 status.json");
  expect_reaped();
}

TEST_F(Runner, TheChildsWholeGroupEndsOnEveryWayOut) {
  // Two rows have a helper that ignores SIGTERM and so use up the whole grace period in real time;
  // 50 ms keeps that short.
  options_.limits.grace = 50ms;
  struct Case {
    std::string name;
    Json steps;
    std::optional<std::int64_t> code;  // none: cancelled once the child wrote "started"
  };
  const std::vector<Case> cases = {
      {"it ends and leaves a helper", {{{"helper", true}}, exit_with(0)}, 0},
      {"it fails and leaves a helper that ignores SIGTERM", {{{"helper", "ignore_term"}}, exit_with(1)}, 1},
      {"a cancel while it hangs, its helper ignoring SIGTERM",
       {{{"helper", "ignore_term"}}, {{"out", "started\n"}}, {{"hang", true}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play({{"auto", c.steps}});
    // Only the third row prints "started", so in the first two the hook never raises and the run
    // ends by itself.
    options_.check_cancel = [&] {
      if (log().find("started") != std::string::npos) throw Cancelled("stop");
    };
    MineruProgress progress(1, 2);
    if (c.code) {
      // The helper must not change the result: the status is the child's own, even when its group
      // had to be killed.
      EXPECT_EQ(run(progress), *c.code);
    } else {
      EXPECT_THROW(run(progress), Cancelled);
    }
    expect_reaped();
  }
}

TEST_F(Runner, AChildThatWritesWithoutEndKeepsTheHeadAndTheTailOfItsLog) {
  // The helper and the endless writer are stopped by the cancel, so a short grace is enough.
  options_.limits.grace = 50ms;
  options_.limits.log_head = 64 << 10;
  options_.limits.log_tail = 16 << 10;
  const std::string bar = "Layout Predict:  50%|█████     | 1/2 [00:01]\n";
  play({{"auto", {{{"out", "ROVU_DEVICE GPU\n"}}, {{"helper", true}}, {{"endless", bar}}}}});
  int passes_after_head = 0;
  options_.check_cancel = [&] {
    // The log on disk stops growing at 65536 bytes because the rest is held in memory. Five more
    // passes let enough output follow to overfill the 16384-byte tail, so that some is really left
    // out.
    if (log().size() >= options_.limits.log_head && ++passes_after_head == 5) throw Cancelled("stop");
  };
  MineruProgress progress(1, 2);
  EXPECT_THROW(run(progress), Cancelled);
  expect_reaped();
  // Progress still reads all the output, including what the log drops.
  EXPECT_EQ(progress.snapshot().message, "第 1–2 页 · 版面识别 · GPU");

  const std::string kept = log();
  EXPECT_EQ(kept.substr(0, 16), "ROVU_DEVICE GPU\n");
  const std::string note = "\n[日志过长，此处略去 ";
  // The note must begin exactly where the head ends, at byte 65536, even if that splits a line.
  ASSERT_EQ(kept.find(note), options_.limits.log_head) << kept.size();
  const std::size_t tail = kept.find(" 字节]\n", options_.limits.log_head) + std::string(" 字节]\n").size();
  const std::string left_out = kept.substr(options_.limits.log_head + note.size(), tail - 7 - options_.limits.log_head - note.size());
  EXPECT_GT(std::stoull(left_out), 0u);
  // The tail is written even though the run ends with an exception, and it has exactly its full
  // size.
  EXPECT_EQ(kept.size() - tail, options_.limits.log_tail);
}

// This process's resident memory (VmRSS) or its peak since reset_peak() (VmHWM), in KiB.
std::int64_t memory_kib(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // A line looks like "VmRSS:  1234 kB"; stoll skips the leading spaces and stops at the unit.
    if (text::starts_with(line, field + ":")) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}
// On Linux, writing 5 here sets the peak resident size back to the current one, so earlier tests
// do not count towards VmHWM.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

TEST_F(Runner, OutputWithoutALineEndIsTakenInBoundedPieces) {
  // One pass takes about 4 MiB at most, so 200 MiB needs some fifty passes; a zero poll avoids a
  // pause after each.
  options_.limits.poll = 0ms;
  options_.limits.log_head = 64 << 10;
  options_.limits.log_tail = 16 << 10;
  // 200 MiB in one write, then the child notes that its write is done.
  play({{"auto", {{{"bulk_mb", 200}}, {{"file", "written"}, {"text", ""}}, {{"out", "\nROVU_DEVICE GPU\n"}}}}});
  // The first pass waits until the child's write is done or held back by the full pipe, so that output taken whole
  // once it is there would be there all at once.
  options_.check_cancel = [&, calls = 0]() mutable {
    // The first call comes before the child starts, and from the third on the passes must run
    // freely.
    if (++calls != 2) return;
    const auto deadline = std::chrono::steady_clock::now() + 300ms;
    while (!fs::exists(cache() / "written") && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  };
  MineruProgress progress(1, 2);
  // The order matters: the peak is reset first and the base read after it, so that the difference
  // covers only this run.
  reset_peak();
  const std::int64_t before = memory_kib("VmRSS");
  EXPECT_EQ(run(progress), 0);
  // Both values are in KiB, so the bound is 32 MiB, far below the 200 MiB that a reader taking
  // everything at once would need.
  EXPECT_LT(memory_kib("VmHWM") - before, 32 << 10);
  EXPECT_EQ(progress.device, "GPU");  // the line after the long one is read whole
  // The extra 100 bytes leave room for the note about what was left out.
  EXPECT_LT(log().size(), options_.limits.log_head + options_.limits.log_tail + 100);
  expect_reaped();
}

// The real child program under python3 with the fake MinerU package: job file to pages.
TEST_F(Bridge, RealChildProgramWithTheFakeParser) {
  // Replaces the fake child as interpreter, so that the installed parser_worker.py itself runs.
  live_settings({{"mineru_python", ROVUQX_PYTHON3}});
  ::setenv("PYTHONPATH", ROVUQX_FAKE_MINERU, 1);
  ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  // One page with a numbered formula and an image, plus a printed bar: enough to follow formulas,
  // image renaming and progress through the real program.
  const Json scenario = {
      {"middle",
       {{"pdf_info",
         {{{"page_idx", 0},
           {"blocks",
            {{{"type", "equation"}, {"content", "$$ E = m c^2 $$"}, {"equation_number", "(1)"}},
             {{"type", "image"}, {"content", "![fig](images/fig.png)"}}}}}}}}},
      {"images", {{"images/fig.png", "png bytes"}}},
      {"print", {"Layout Predict: 100%|██████████| 1/1 [00:00<00:00]"}}};
  write_file(root_ / "scenario.json", scenario.dump());
  ::setenv("FAKE_MINERU_SCENARIO", (root_ / "scenario.json").c_str(), 1);
  Recognized result = recognize({}, 1, 1);
  ::unsetenv("PYTHONPATH");
  ::unsetenv("PYTHONDONTWRITEBYTECODE");
  ::unsetenv("FAKE_MINERU_SCENARIO");
  // The name joins the image's stem with the first 12 hex digits of its content's SHA-256, so the
  // expected value can be computed here.
  const std::string image = "mineru-fig-" + hash::sha256_hex("png bytes").substr(0, 12) + ".png";
  ASSERT_EQ(result.pages.size(), 1u);
  // Index 0 comes back as page 1, the formula stands on lines of its own between the "$$" marks
  // and is also listed with its number, and the link names the renamed image.
  EXPECT_EQ(result.pages.at(1), (Json{{"number", 1},
                                      {"markdown", "$$\nE = m c^2\n$$\n\n![fig](" + image + ")"},
                                      {"formulas", {{{"latex", "E = m c^2"}, {"bbox", nullptr}, {"number", "(1)"}}}}}));
  EXPECT_EQ(read_file(out_ / image), "png bytes");
  const std::string log = read_file(cache(1, 1) / "worker.log");
  EXPECT_NE(log.find("ROVU_DEVICE CPU（当前识别环境无可用 GPU 后端）\n"), std::string::npos) << log;
  EXPECT_NE(log.find("MinerU pages saved 1\n"), std::string::npos) << log;
  bool saw_layout = false;
  // Any report will do, since how the output falls into passes depends on timing. Nothing later
  // resets the label, so even a run read in a single pass reports it.
  for (const auto& report : reports_) saw_layout |= report.extra["stage_progress"]["label"] == "版面识别";
  EXPECT_TRUE(saw_layout);
}

}  // namespace
}  // namespace rovuqx::parser_bridge
