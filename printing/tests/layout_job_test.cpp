/*
 * Drives LayoutJob against a scripted DevTools channel, and once against a real Chromium, then
 * checks the files on disk and the results reported. ScriptedChannel records a call, works out its
 * answer at once and queues it with the completion; the job hears nothing until the test calls
 * Pump or PumpOne. Stream builds the usual script, in which a print returns a handle and the reads
 * after it deliver chunks up to the end flag. Every test starts with an empty folder, so listing
 * it reveals part files left behind.
 */
#include "printing/layout_job.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/base64.h"
#include "base/files.h"
#include "base/json.h"
#include "printing/tests/chromium_pipe.h"

namespace rovuqx::printing {
namespace {

namespace fs = std::filesystem;

// A web view's DevTools session answering from a script; completions run when the test pumps,
// as they would on the UI thread.
class ScriptedChannel : public DevToolsChannel {
 public:
  struct Answer {
    std::int32_t code;
    std::string result;
  };
  // Must be set before a call is made unless refuse is non-zero, since calling an empty
  // std::function throws.
  std::function<Answer(const std::string& method, const std::string& params)> script;
  std::int32_t refuse = 0;  // a call that cannot be made
  std::vector<std::pair<std::string, std::string>> calls;

  std::int32_t CallMethod(const std::string& method, const std::string& params,
                          Completion done) override {
    calls.emplace_back(method, params);
    // A refused call is still recorded, but its completion is dropped and never runs, so the job
    // can learn of the failure only from the return value.
    if (refuse != 0) return refuse;
    // The script runs now and not when pumped, so replacing it later does not change answers
    // already queued.
    pending_.emplace_back(std::move(done), script(method, params));
    return 0;
  }
  void Pump() {
    // A completion may issue the next call, which lands in this same queue, so one Pump carries a
    // job through all its steps.
    while (!pending_.empty()) {
      auto [done, answer] = std::move(pending_.front());
      // Removed before done runs, because done may append to the queue.
      pending_.pop_front();
      done(answer.code, answer.result);
    }
  }
  bool HasPending() const { return !pending_.empty(); }
  // Needs a queued answer, as front() on an empty deque is undefined. Calls made by the completion
  // stay queued, which lets a test stop between two steps.
  void PumpOne() {
    auto [done, answer] = std::move(pending_.front());
    pending_.pop_front();
    done(answer.code, answer.result);
  }

 private:
  std::deque<std::pair<Completion, Answer>> pending_;
};

// Streams `chunks` (each {data, base64}) for every Page.printToPDF.
std::function<ScriptedChannel::Answer(const std::string&, const std::string&)> Stream(
    std::vector<std::pair<std::string, bool>> chunks) {
  // The position is shared because std::function copies the lambda, and all copies have to advance
  // together.
  auto next = std::make_shared<std::size_t>(0);
  return [chunks, next](const std::string& method, const std::string&) -> ScriptedChannel::Answer {
    // Every print starts again at the first chunk, so a first-page pass and the full pass after it
    // both receive the whole list.
    if (method == "Page.printToPDF") {
      *next = 0;
      return {0, R"({"stream":"s1"})"};
    }
    if (method == "IO.read") {
      const std::size_t i = (*next)++;
      Json chunk = Json::object();
      chunk["data"] = i < chunks.size() ? chunks[i].first : "";
      if (i < chunks.size() && chunks[i].second) chunk["base64Encoded"] = true;
      // The end flag comes with the last chunk and not after it: of two chunks, the first has 1 >=
      // 2, false, and the second 2 >= 2, true. Reads past the end return empty data with the flag
      // set.
      chunk["eof"] = i + 1 >= chunks.size();
      return {0, chunk.dump()};
    }
    // Other methods, IO.close among them, succeed with an empty object.
    return {0, "{}"};
  };
}

class LayoutJobTest : public ::testing::Test {
 protected:
  // The folder is named after the test and cleared at the start, so tests do not see each other's
  // files and the output of the last run remains until the next.
  void SetUp() override {
    dir_ = fs::path(ROVUQX_BINARY_DIR) / "printing_layout_job" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    channel_ = std::make_shared<ScriptedChannel>();
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
    // Directory iteration has no guaranteed order, so the names are sorted before they are
    // compared.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Each result is appended and not just stored, so a job that reports twice is caught. The
  // callback captures the fixture, which must outlive the job.
  std::shared_ptr<LayoutJob> Job(LayoutJob::FirstPage first = nullptr) {
    return LayoutJob::Create(channel_, dir_ / "out.pdf", std::move(first), [this](bool ok) {
      results_.push_back(ok);
    });
  }

  fs::path dir_;
  std::shared_ptr<ScriptedChannel> channel_;
  std::vector<bool> results_;
};

TEST_F(LayoutJobTest, ParametersAreExact) {
  // Compared as a whole string, so key order and number format count as well. The paper is A4 in
  // inches: 210 / 25.4 = 8.2677165354 and 297 / 25.4 = 11.6929133858.
  EXPECT_EQ(LayoutJob::PrintParameters(false),
            R"({"transferMode":"ReturnAsStream","displayHeaderFooter":false,"printBackground":true,)"
            R"("preferCSSPageSize":true,"paperWidth":8.2677165354,"paperHeight":11.6929133858,)"
            R"("marginTop":0,"marginBottom":0,"marginLeft":0,"marginRight":0})");
  EXPECT_NE(LayoutJob::PrintParameters(true).find(
                R"("marginRight":0,"pageRanges":"1","generateTaggedPDF":false,"generateDocumentOutline":false})"),
            std::string::npos);
  // A version 4 GUID in braces: the third group starts with 4 and the fourth with 8, 9, A or B.
  EXPECT_TRUE(std::regex_match(LayoutJob::PartName(),
                               std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\}\.pdf\.part)")));
}

TEST_F(LayoutJobTest, StreamsChunksIntoTheDestination) {
  files::atomic_text(dir_ / "out.pdf", "old");
  // One base64 chunk and one plain chunk, so both encodings have to be decoded and joined in
  // order.
  channel_->script = Stream({{base64::encode("%PDF-1.7\n"), true}, {"text é", false}});
  auto job = Job();
  job->Start();
  channel_->Pump();
  ASSERT_EQ(results_, std::vector<bool>{true});
  EXPECT_EQ(files::read_bytes(dir_ / "out.pdf"), "%PDF-1.7\ntext é");
  EXPECT_EQ(Files(), std::vector<std::string>{"out.pdf"});
  // read parameters name the handle and the chunk size; the stream is closed at the end
  EXPECT_EQ(channel_->calls[1].second, R"({"handle":"s1","size":262144})");
  EXPECT_EQ(channel_->calls.back(), (std::pair<std::string, std::string>{"IO.close", R"({"handle":"s1"})"}));
}

TEST_F(LayoutJobTest, FailuresLeaveTheDestinationAndNoFile) {
  // In these rows every protocol call succeeds and the data itself is at fault. "%PDF" is one byte
  // short of "%PDF-". The last row begins with a good signature and then sends an empty chunk
  // whose end flag is still false, since 2 >= 3 does not hold.
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, bool>> chunks;
  } cases[] = {
      {"not a pdf", {{"<html>", false}}},
      {"shorter than the signature", {{"%PDF", false}}},
      {"bad base64", {{"%%%", true}}},
      {"empty chunk before the end", {{"%PDF-1", false}, {"", false}, {"x", false}}},
  };
  for (const Case& c : cases) {
    // Written afresh in each round, so one row cannot spoil the check of the next.
    files::atomic_text(dir_ / "out.pdf", "old");
    results_.clear();
    channel_->script = Stream(c.chunks);
    auto job = Job();
    job->Start();
    channel_->Pump();
    EXPECT_EQ(results_, std::vector<bool>{false}) << c.name;
    EXPECT_EQ(files::read_bytes(dir_ / "out.pdf"), "old") << c.name;
    EXPECT_EQ(Files(), std::vector<std::string>{"out.pdf"}) << c.name;
  }

  // A print that fails, and a call that cannot be made at all.
  results_.clear();
  channel_->script = [](const std::string&, const std::string&) {
    return ScriptedChannel::Answer{static_cast<std::int32_t>(0x80004005u), ""};
  };
  // The temporary pointer is gone before Pump runs, yet a result is expected: a started job has to
  // survive until its completion without help from its creator.
  Job()->Start();
  channel_->Pump();
  channel_->refuse = -1;
  // No Pump follows, so the second result must come from within Start.
  Job()->Start();
  EXPECT_EQ(results_, (std::vector<bool>{false, false}));
  EXPECT_EQ(files::read_bytes(dir_ / "out.pdf"), "old");
}

TEST_F(LayoutJobTest, CancelDuringReadDeletesThePartAndEndsOnce) {
  channel_->script = Stream({{"%PDF-1", false}, {"more", false}});
  auto job = Job();
  job->Start();
  channel_->PumpOne();  // printed: the part file exists, the first read is in flight
  channel_->PumpOne();  // first chunk written, the second read in flight
  // The single file is the part file, as out.pdf was never created in this test.
  ASSERT_EQ(Files().size(), 1u);
  job->Cancel();
  // Checked before any pumping: Cancel itself has to report the failure and delete the part.
  EXPECT_EQ(results_, std::vector<bool>{false});
  EXPECT_TRUE(Files().empty());
  channel_->Pump();  // the late read completion is ignored
  job->Cancel();
  EXPECT_EQ(results_, std::vector<bool>{false});
  // A cancelled job still has to release the browser's stream.
  EXPECT_EQ(channel_->calls.back().first, "IO.close");
  EXPECT_FALSE(fs::exists(dir_ / "out.pdf"));
}

TEST_F(LayoutJobTest, LongDocumentHandsOverTheFirstPageFirst) {
  channel_->script = Stream({{"%PDF-first", false}});
  std::vector<std::string> events;
  auto job = LayoutJob::Create(
      channel_, dir_ / "out.pdf",
      [&](const fs::path& first) {
        // The file is read inside the callback, so it must be complete by then, while out.pdf must
        // not exist yet.
        events.push_back("first " + first.filename().string() + " " + files::read_bytes(first));
        EXPECT_FALSE(fs::exists(dir_ / "out.pdf"));
      },
      [&](bool ok) { events.push_back(ok ? "done" : "failed"); });
  job->Start();
  channel_->Pump();
  EXPECT_EQ(events, (std::vector<std::string>{"first first.pdf %PDF-first", "done"}));
  EXPECT_EQ(Files(), (std::vector<std::string>{"first.pdf", "out.pdf"}));
  // With a single chunk each pass makes three calls, print, read and close, so calls 0 and 3 are
  // the two prints.
  EXPECT_NE(channel_->calls[0].second.find(R"("pageRanges":"1")"), std::string::npos);
  EXPECT_EQ(channel_->calls[3].second.find("pageRanges"), std::string::npos);

  // A failed first pass goes on to the whole document without a provisional preview.
  events.clear();
  auto failures = std::make_shared<int>(0);
  auto whole = Stream({{"%PDF-whole", false}});
  channel_->script = [failures, whole](const std::string& method, const std::string& params) {
    // The post-increment lets only the first print see 0 and fail; the second sees 1 and streams
    // normally.
    if (method == "Page.printToPDF" && (*failures)++ == 0) {
      return ScriptedChannel::Answer{static_cast<std::int32_t>(0x80004005u), ""};
    }
    return whole(method, params);
  };
  job = LayoutJob::Create(channel_, dir_ / "out.pdf",
                          [&](const fs::path&) { events.push_back("first"); },
                          [&](bool ok) { events.push_back(ok ? "done" : "failed"); });
  job->Start();
  channel_->Pump();
  EXPECT_EQ(events, std::vector<std::string>{"done"});
  // out.pdf still held "%PDF-first" from the run above, so this also shows that it was replaced.
  EXPECT_EQ(files::read_bytes(dir_ / "out.pdf"), "%PDF-whole");
}

TEST_F(LayoutJobTest, NoJobWithoutChannelOrPath) {
  // Create returns nullptr but calls back with false all the same, so a caller waiting for a
  // result is not left hanging.
  EXPECT_EQ(LayoutJob::Create(nullptr, dir_ / "out.pdf", nullptr, [&](bool ok) { results_.push_back(ok); }),
            nullptr);
  EXPECT_EQ(LayoutJob::Create(channel_, fs::path(), nullptr, [&](bool ok) { results_.push_back(ok); }),
            nullptr);
  EXPECT_EQ(results_, (std::vector<bool>{false, false}));
}

// Counts page objects and leaves out the page tree, whose "/Type /Pages" begins with the same 11
// characters. It depends on the single space between the two names.
int CountPages(const std::string& pdf) {
  int pages = 0;
  for (std::size_t at = pdf.find("/Type /Page"); at != std::string::npos; at = pdf.find("/Type /Page", at + 1)) {
    if (pdf.compare(at, 12, "/Type /Pages") != 0) ++pages;
  }
  return pages;
}

// The real stream: Chromium's printToPDF, read in chunks, for a three-page document.
TEST_F(LayoutJobTest, ChromiumPrintsThroughTheStream) {
  auto pipe = testing::ChromiumPipe::Start(dir_ / "profile");
  ASSERT_NE(pipe, nullptr) << "chromium is not installed (scripts/setup installs it)";
  std::ostringstream html;
  html << "<!doctype html><meta charset=utf-8><style>@page{size:A4;margin:20mm}"
          "section{break-after:page}</style>";
  // The forced break after each section is what guarantees at least three pages.
  for (int page = 1; page <= 3; ++page) html << "<section><h1>页 " << page << "</h1><p>" << std::string(4000, 'x') << "</p></section>";
  files::atomic_text(dir_ / "doc.html", html.str());
  const std::string session = pipe->OpenPage("file://" + (dir_ / "doc.html").string());

  auto channel = std::make_shared<testing::ChromiumChannel>(*pipe, session);
  std::string first;
  // Empty until the job reports, which keeps "not finished" apart from "failed".
  std::optional<bool> done;
  auto job = LayoutJob::Create(
      channel, dir_ / "out.pdf", [&](const fs::path& path) { first = files::read_bytes(path); },
      [&](bool ok) { done = ok; });
  job->Start();
  ASSERT_TRUE(pipe->PumpUntil([&] { return done.has_value(); }));
  ASSERT_TRUE(*done);
  const std::string whole = files::read_bytes(dir_ / "out.pdf");
  EXPECT_EQ(whole.compare(0, 5, "%PDF-"), 0);
  EXPECT_EQ(first.compare(0, 5, "%PDF-"), 0);
  EXPECT_EQ(CountPages(first), 1);
  EXPECT_GE(CountPages(whole), 3);
  // One close for the first-page stream and one for the full stream.
  EXPECT_EQ(std::count(channel->methods.begin(), channel->methods.end(), "IO.close"), 2);
  // The folder also holds the browser profile and doc.html, so names are checked for ".part"
  // instead of comparing the full list.
  for (const auto& name : Files()) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
}

}  // namespace
}  // namespace rovuqx::printing
