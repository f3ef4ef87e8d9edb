// Conversion jobs through the server's entry points and the convert command, with real worker
// processes, on a data root as fresh as a first start leaves it.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include "base/files.h"
#include "base/locks.h"
#include "base/process.h"
#include "base/testing/testing.h"
#include "code/engine/engine.h"
#include "base/text.h"
#include "runtime/convert_internal.h"
#include "runtime/routes.h"
#include "runtime/tests/paper_fixture.h"

namespace rovuqx::runtime {
namespace {

using namespace std::chrono_literals;

class JobsRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ROVUQX_WORKER") == nullptr) ::setenv("ROVUQX_WORKER", ROVUQX_BINARY_DIR "/bin/rovuqx-worker", 1);
  }

  // A worker that wrote its terminal status may still be in its final cleanup: let it leave the
  // table before the data root goes.
  void TearDown() override { wait_until_idle(); }

  fs::path make_pdf(int pages) {
    const fs::path file = work_ / ("paper-" + std::to_string(pages) + ".pdf");
    write_paper(file, pages);
    return file;
  }

  Json call(const std::string& method, const std::string& path, Json body = nullptr,
            std::map<std::string, std::string> query = {}) {
    for (const Route& route : job_routes()) {
      if (route.method == method && route.path == path)
        return route.handler({method, path, std::move(query), std::move(body)});
    }
    ADD_FAILURE() << "no route " << method << " " << path;
    return nullptr;
  }

  static ConversionRequest request_for(const fs::path& pdf, const fs::path& out) {
    ConversionRequest request;
    request.source = pdf;
    request.output = out;
    request.translate = false;
    request.vision = false;
    return request;
  }

  Json enqueue(const fs::path& pdf, const fs::path& out) {
    return call("POST", "/api/conversions",
                {{"source", pdf.string()}, {"output", out.string()}, {"translate", false}, {"vision", false}});
  }

  // Polls the job's status until `done` holds (the worker is a real process, so this is real time,
  // bounded by the deadline).
  Json wait_for(const std::string& id, const std::function<bool(const Json&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    Json status;
    while (std::chrono::steady_clock::now() < deadline) {
      status = call("GET", "/api/conversions/status", nullptr, {{"id", id}});
      if (done(status)) return status;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the job did not get there: " << status.dump();
    return status;
  }

  static bool ended(const Json& status) { return status["state"] != "running" && status["state"] != "queued"; }
  static bool under_way(const Json& status) { return status.value("page_completed", 0) >= 1 || ended(status); }

  Json status_of(const std::string& id) { return call("GET", "/api/conversions/status", nullptr, {{"id", id}}); }

  // The local-inference lock, held as another process's job would hold it.
  locks::ByteLock hold_lock() {
    fs::create_directories(root_ / "work");
    auto held = locks::ByteLock::try_acquire(root_ / "work" / "inference.lock");
    if (!held) throw std::runtime_error("the lock is taken");
    return std::move(*held);
  }

  struct Run {
    int code;
    std::string out, err;
  };
  // The convert command in this process, its standard streams captured.
  static Run convert(const std::vector<std::string>& args) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const int code = convert_command(args);
    std::string out = ::testing::internal::GetCapturedStdout();
    return {code, std::move(out), ::testing::internal::GetCapturedStderr()};
  }

  // Waits until the running table has none of this process's jobs.
  void wait_until_idle() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!JobTable::instance().running().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
  }

  testing::DataRoot root_;
  // The papers and the output folders, which lie outside the data root.
  rovuqx::testing::TempDir work_{false};
};

std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

TEST_F(JobsRoutes, ServerRouteAndCommandGiveTheSameOutputFolder) {
  const fs::path pdf = make_pdf(2);
  const Json job = enqueue(pdf, work_ / "by-route");
  const Json status = wait_for(job["id"], ended);
  EXPECT_EQ(status["state"], "completed");
  wait_until_idle();  // the route's worker may still hold the inference lock in its clean-up
  EXPECT_EQ(convert_command({pdf.string(), "--out", (work_ / "by-command").string()}), 0);
  EXPECT_EQ(names(work_ / "by-route"), names(work_ / "by-command"));
  for (const char* file : {"paper.en.md", "blocks.json", "native.txt", "footnotes.json"}) {
    EXPECT_EQ(files::read_bytes(work_ / "by-route" / file), files::read_bytes(work_ / "by-command" / file)) << file;
  }
  // The job file carries the frozen routes.
  const Json record = files::read_json(job["job_file"].get<std::string>(), json::Bom::Forbidden);
  EXPECT_TRUE(record["config"].is_object());
  EXPECT_EQ(record["vision"], false);
}

// The native road loads no model, so neither the convert command nor its engine process opens
// the tensor runtime. The loader's own record of each process's files is the witness.
TEST_F(JobsRoutes, TheNativeRoadConvertsWithoutLoadingLibTorch) {
  const fs::path pdf = make_pdf(1);
  const fs::path record = root_ / "loader";
  fs::create_directories(record);
  process::SpawnOptions spawn;
  spawn.argv = {std::getenv("ROVUQX_WORKER"), "convert", pdf.string(), "--out", (root_ / "jobs" / "native").string()};
  spawn.env_changes["LD_DEBUG"] = "files";
  spawn.env_changes["LD_DEBUG_OUTPUT"] = (record / "ld").string();
  spawn.stdout_mode = process::Stream::Null;
  process::Process worker = process::spawn(spawn);
  ASSERT_EQ(worker.wait(60s), 0);
  EXPECT_TRUE(fs::exists(root_ / "jobs" / "native" / "paper.en.md"));
  std::size_t processes = 0;
  for (const auto& entry : fs::directory_iterator(record)) {
    const std::string loaded = files::read_bytes(entry.path());
    if (loaded.find("libc.so.6") != std::string::npos) ++processes;
    EXPECT_EQ(loaded.find("libtorch"), std::string::npos) << entry.path();
    EXPECT_EQ(loaded.find("librovuqx_torch_runtime"), std::string::npos) << entry.path();
  }
  EXPECT_GE(processes, 2u) << "the convert command and its engine process";
}

TEST_F(JobsRoutes, AJobIsRefusedAtOnceWhileAnotherProcessHoldsTheLock) {
  fs::create_directories(root_ / "work");
  auto held = locks::ByteLock::try_acquire(root_ / "work" / "inference.lock");
  ASSERT_TRUE(held);
  ConversionRequest request;
  request.source = make_pdf(1);
  request.output = work_ / "refused";
  request.vision = false;
  request.translate = false;
  const ConversionJob job = write_conversion_job(request);
  process::SpawnOptions spawn;
  spawn.argv = {std::getenv("ROVUQX_WORKER"), "engine", job.job_file.string()};
  spawn.stderr_mode = process::Stream::File;
  spawn.output_file = work_ / "refused.log";
  process::Process worker = process::spawn(spawn);
  EXPECT_EQ(worker.wait(30s), 1);
  EXPECT_NE(
      files::read_bytes(work_ / "refused.log").find("已有另一个罗甫·启翔任务正在处理，请等待它结束或在原入口停止。"),
      std::string::npos);
  EXPECT_FALSE(fs::exists(work_ / "refused" / "status.json"));
}

TEST_F(JobsRoutes, KilledJobLeavesNothingHalfWrittenAndFreesTheLock) {
  const fs::path pdf = make_pdf(800);
  const fs::path out = work_ / "killed";
  const Json job = enqueue(pdf, out);
  wait_for(job["id"], [](const Json& s) { return s.value("page_completed", 0) >= 2 || ended(s); });
  const Json running = call("GET", "/api/conversions")["running"];
  ASSERT_EQ(running.size(), 1u);
  ASSERT_EQ(::kill(running[0]["pid"].get<int>(), SIGKILL), 0);
  wait_for(job["id"], [&](const Json&) { return call("GET", "/api/conversions")["running"].empty(); });

  EXPECT_TRUE(locks::ByteLock::try_acquire(root_ / "work" / "inference.lock"));
  for (const auto& entry : fs::directory_iterator(out)) {
    if (entry.path().extension() == ".json") {
      EXPECT_NO_THROW(files::read_json(entry.path(), json::Bom::Forbidden)) << entry.path();
    }
  }
  EXPECT_EQ(files::read_text(out / "paper.en.md", json::Bom::Forbidden).rfind("<!-- source-page:1 -->", 0), 0u);

  const Json again = enqueue(pdf, out);
  const Json status = wait_for(again["id"], ended);
  EXPECT_EQ(status["state"], "completed");
  EXPECT_EQ(status["page_completed"], 800);
}

TEST_F(JobsRoutes, CancelStopsTheWorkerAndOneFolderServesOneJob) {
  const fs::path pdf = make_pdf(800);
  const fs::path out = work_ / "cancelled";
  const Json job = enqueue(pdf, out);
  testing::expect_error<ValueError>([&] { enqueue(pdf, out); }, "输出文件夹正被另一个任务使用：" + out.string(), 409);
  EXPECT_EQ(call("POST", "/api/conversions/cancel", {{"id", job["id"]}})["cancelled"], true);
  const Json status = call("GET", "/api/conversions/status", nullptr, {{"id", job["id"]}});
  EXPECT_EQ(status["state"], "failed");
  EXPECT_EQ(status["phase"], "cancelled");
  EXPECT_TRUE(call("GET", "/api/conversions")["running"].empty()) << call("GET", "/api/conversions").dump();
  testing::expect_error<ValueError>(
      [&] {
        call("POST", "/api/conversions/cancel", {{"id", job["id"]}});
      },
      "该任务未在运行：" + job["id"].get<std::string>(), 404);
}

// The status route looks at the worker whenever the folder holds no final state of the job: each
// way a worker can end without one ends the job "failed", with its reason, within moments.
TEST_F(JobsRoutes, AJobWhoseWorkerEndedWithoutAFinalStateIsFailedWithTheReason) {
  const fs::path big = make_pdf(800);
  struct Case {
    const char* name;
    std::function<std::string()> run;  // starts the job, ends its worker; the job's id
    std::string message;               // empty: checked by the case
  };
  const std::vector<Case> cases = {
      {"lock refused",
       [&] {
         locks::ByteLock held = hold_lock();
         const std::string id = enqueue(make_pdf(1), work_ / "refused")["id"];
         wait_until_idle();
         return id;
       },
       "已有另一个罗甫·启翔任务正在处理，请等待它结束或在原入口停止。"},
      {"worker killed",
       [&] {
         const std::string id = enqueue(big, work_ / "killed")["id"];
         const Json status = wait_for(id, under_way);
         ::kill(status["worker_pid"].get<int>(), SIGKILL);
         wait_until_idle();
         return id;
       },
       "转换进程已意外结束，任务未完成"},
      {"failure record unwritable",
       [&] {
         // While the folder is a file, nothing the worker writes reaches it, not even its failure;
         // the folder comes back once the worker is gone, still saying "running".
         const fs::path out = work_ / "unwritable";
         const std::string id = enqueue(big, out)["id"];
         wait_for(id, under_way);
         fs::rename(out, work_ / "moved");
         rovuqx::testing::write_file(out, "not a folder");
         wait_until_idle();
         fs::remove(out);
         fs::rename(work_ / "moved", out);
         EXPECT_EQ(files::read_json(out / "status.json", json::Bom::Forbidden)["state"], "running");
         return id;
       },
       ""},
      {"server restarted",
       [&] {
         // The job file of a server that ended before its worker started.
         return write_conversion_job(request_for(make_pdf(1), work_ / "orphaned")).id;
       },
       "转换进程未在运行，任务未能开始"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = c.run();
    const Json status = status_of(id);
    EXPECT_EQ(status["id"], id);
    EXPECT_EQ(status["state"], "failed");
    EXPECT_EQ(status["phase"], "error");
    if (!c.message.empty()) {
      EXPECT_EQ(status["message"], c.message);
    } else {
      const std::string message = status["message"];
      EXPECT_TRUE(message.starts_with("转换进程已结束，未能写下结果：") &&
                  message.find((work_ / "unwritable").string()) != std::string::npos)
          << message;
    }
  }
  // A job refused the lock leaves the other job's folder as it was.
  EXPECT_FALSE(fs::exists(work_ / "refused" / "status.json"));
}

// A status read between the end of a worker that a cancel stopped and the cancel's own record of
// it sees the job cancelled, not ended unexpectedly; the folder's record says so too.
TEST_F(JobsRoutes, AStatusReadWhileACancelEndsItsWorkerSaysCancelled) {
  const fs::path out = work_ / "stopping";
  const std::string id = "20260101-000000-aaaaaaaa";
  files::make_folders(out);
  for (const bool stopping : {true, false}) {
    SCOPED_TRACE(stopping ? "stopped by a cancel" : "ended by itself");
    files::atomic_json(out / "status.json", Json{{"id", id}, {"state", "running"}, {"phase", "recognize"}});
    const Worker gone{.running = false, .exit = 1, .signal = std::nullopt, .pid = 0, .stopping = stopping};
    const Json status = job_status(id, work_ / "none.json", out, [&] { return gone; });
    EXPECT_EQ(status["state"], "failed");
    EXPECT_EQ(status["phase"], stopping ? "cancelled" : "error");
    if (stopping) {
      EXPECT_EQ(status["message"], "任务已取消");
    }
    EXPECT_EQ(files::read_json(out / "status.json", json::Bom::Forbidden)["phase"], status["phase"]);
  }
}

// Page numbers and folders of a conversion request are checked before anything is written: a
// page is a whole number in range, folders are full paths, and an output folder or public
// location holding someone else's files or another paper's results is refused, while an earlier
// conversion of the same PDF is taken again.
TEST_F(JobsRoutes, ARequestsPagesAndFoldersAreCheckedBeforeAnythingIsWritten) {
  const fs::path pdf = make_pdf(1);
  const fs::path theirs = work_ / "theirs";
  rovuqx::testing::write_file(theirs / "paper.en.md", "# Another paper\n");
  rovuqx::testing::write_file(theirs / "paper.zh.md", "# 另一篇\n");
  const std::string refusal = "里已有别的文件，不是这份 PDF 的早前转换结果；为免覆盖，请改选空文件夹或新文件夹：";
  struct Case {
    Json body;
    std::string message;
    int status;
  };
  const Case cases[] = {
      {{{"start", 2.5}}, "起始页不是整数：2.5", 400},
      {{{"start", 1e20}}, "起始页超出范围：1e+20", 400},
      {{{"start", json::parse("100000000000000000000")}}, "起始页超出范围：100000000000000000000", 400},
      {{{"start", 0}}, "起始页超出范围：0", 400},
      {{{"end", "x"}}, "结束页不是整数：x", 400},
      {{{"end", 3.0}, {"output", "out"}}, "输出文件夹必须是完整路径：out", 400},
      {{{"public_output", "pub"}}, "发布位置必须是完整路径：pub", 400},
      {{{"output", theirs.string()}}, "输出文件夹" + refusal + theirs.string(), 409},
      {{{"public_output", theirs.string()}}, "发布位置" + refusal + theirs.string(), 409},
  };
  for (const Case& c : cases) {
    Json body = {{"source", pdf.string()}, {"translate", false}, {"vision", false}};
    for (const auto& [key, value] : c.body.items()) body[key] = value;
    testing::expect_error<Error>([&] { call("POST", "/api/conversions", body); }, c.message, c.status);
  }
  EXPECT_EQ(names(theirs), (std::set<std::string>{"paper.en.md", "paper.zh.md"}));
  EXPECT_FALSE(fs::exists(root_ / "jobs") && !names(root_ / "jobs").empty()) << "no job file";

  const Json body = {{"source", pdf.string()}, {"output", (work_ / "out").string()},
                     {"public_output", (work_ / "pub").string()}, {"translate", false}, {"vision", false}};
  EXPECT_EQ(wait_for(call("POST", "/api/conversions", body)["id"], ended)["state"], "completed");
  wait_until_idle();
  Json again = body;
  again["end"] = 1.0;  // a whole number written as a float is a page number; a range is converted anew
  EXPECT_EQ(wait_for(call("POST", "/api/conversions", again)["id"], ended)["state"], "completed");
  wait_until_idle();
  Json other = body;
  other["source"] = make_pdf(2).string();
  other["output"] = (work_ / "other").string();
  testing::expect_error<Error>([&] { call("POST", "/api/conversions", other); },
                               "发布位置" + refusal + (work_ / "pub").string(), 409);
}

TEST_F(JobsRoutes, JobIdsOfAnyOtherFormAreRefusedBeforeAFileIsRead) {
  rovuqx::testing::write_file(root_ / "jobs" / "secret.json", R"({"output": "/"})");
  const std::string valid = "20240102-030405-0123abcd";
  for (const std::string& id : {std::string("secret"), valid + std::string(1, '\0') + ".x", std::string(300, '1'),
                               std::string("20240102-030405-0123ABCD"), std::string("../jobs/secret"), std::string()}) {
    SCOPED_TRACE(id);
    testing::expect_error<ValueError>([&] { status_of(id); }, "任务 id 格式无效", 400);
    testing::expect_error<ValueError>([&] { call("POST", "/api/conversions/cancel", {{"id", id}}); }, "任务 id 格式无效",
                                      400);
  }
  testing::expect_error<FileNotFoundError>([&] { status_of(valid); }, "找不到转换任务：" + valid, 404);
}

// A worker that another process started for the data root's jobs (a server that ended without
// its jobs) is listed and can be cancelled.
TEST_F(JobsRoutes, AJobOfAnEarlierServerIsListedAndCancelled) {
  const ConversionJob job = write_conversion_job(request_for(make_pdf(200), work_ / "earlier"));
  process::SpawnOptions spawn;
  spawn.argv = {std::getenv("ROVUQX_WORKER"), "engine", job.job_file.string()};
  process::Process worker = process::spawn(spawn);
  wait_for(job.id, under_way);
  const Json running = call("GET", "/api/conversions")["running"];
  ASSERT_EQ(running.size(), 1u) << running.dump();
  EXPECT_EQ(running[0]["id"], job.id);
  EXPECT_EQ(running[0]["pid"], worker.pid());
  // What the page names the job by.
  EXPECT_EQ(running[0]["source"], files::resolve(job.record["source"].get<std::string>()).string());
  EXPECT_EQ(running[0]["kind"], "conversion");
  EXPECT_EQ(running[0]["translate"], false);
  EXPECT_EQ(call("POST", "/api/conversions/cancel", {{"id", job.id}})["cancelled"], true);
  EXPECT_TRUE(worker.wait(10s));
  EXPECT_EQ(status_of(job.id)["state"], "failed");
  EXPECT_TRUE(call("GET", "/api/conversions")["running"].empty());
}

// What the jobs folder and the output folders hold is the list, whichever server ran the jobs:
// newest first, each with its source, its paper's title and its state; a folder another job took
// over, or one that was never written, is no result of its job.
TEST_F(JobsRoutes, EarlierResultsAreListedFromWhatIsOnDiskNewestFirst) {
  struct Earlier {
    std::string id;
    Json record;
    Json status;  // null: no status.json
    std::string english;
  };
  const fs::path jobs = root_ / "jobs";
  const std::vector<Earlier> earlier = {
      {"20260101-080000-0000000a", {{"start", 1}, {"translate", true}, {"source", "/papers/a.pdf"}},
       {{"state", "completed"}, {"message", "处理完成"}, {"updated", 1767254460.0}},
       "<!-- source-page:1 -->\n\n```\n# not a heading\n```\n\n# Prices \\& Demand\n\nText.\n"},
      {"20260102-080000-0000000b", {{"source", "/notes/b.md"}}, {{"state", "completed_with_issues"}}, ""},
      {"20260103-080000-0000000c", {{"start", 1}, {"source", "/papers/c.pdf"}},
       {{"id", "20260104-080000-0000000d"}, {"state", "completed"}}, ""},
      {"20260105-080000-0000000e", {{"start", 2}, {"source", "/papers/e.pdf"}}, nullptr, ""},
      {"20260106-080000-0000000f", {{"start", 1}, {"translate", false}, {"source", "/papers/f.pdf"}},
       {{"state", "running"}, {"worker_pid", 999999999}}, "# Drafted\n"},
  };
  fs::create_directories(jobs);
  for (const Earlier& e : earlier) {
    const fs::path output = work_ / e.id;
    fs::create_directories(output);
    Json record = e.record;
    record["id"] = e.id;
    record["output"] = output.string();
    files::atomic_json(jobs / (e.id + ".json"), record);
    if (e.status.is_object()) {
      Json status = e.status;
      if (!status.contains("id")) status["id"] = e.id;
      files::atomic_json(output / "status.json", status);
    }
    if (!e.english.empty()) files::atomic_text(output / "paper.en.md", e.english);
  }
  files::atomic_text(work_ / earlier[1].id / "input.md", "# Field Notes\n\nbody\n");
  files::atomic_text(work_ / earlier[1].id / "paper.zh.md", "# 田野笔记\n");

  const Json results = call("GET", "/api/conversions/results")["results"];
  std::vector<std::string> listed;
  for (const Json& r : results) listed.push_back(r["id"]);
  EXPECT_EQ(listed, (std::vector<std::string>{earlier[4].id, earlier[1].id, earlier[0].id})) << results.dump();
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[2], (Json{{"id", earlier[0].id}, {"kind", "conversion"}, {"source", "/papers/a.pdf"},
                              {"title", "Prices & Demand"}, {"started_at", 1767254400.0}, {"state", "completed"},
                              {"message", "处理完成"}, {"translate", true},
                              {"output", (work_ / earlier[0].id).string()}, {"readable", true}}));
  EXPECT_EQ(results[1]["kind"], "markdown");
  EXPECT_EQ(results[1]["title"], "Field Notes");
  EXPECT_EQ(results[1]["state"], "completed_with_issues");
  // A job left running by a worker that is gone is told as failed, and its draft stays readable.
  EXPECT_EQ(results[0]["state"], "failed");
  EXPECT_EQ(results[0]["title"], "Drafted");
  EXPECT_EQ(results[0]["readable"], true);

  // The status tells how long a job ran: up to its last record once it has ended.
  const Json status = status_of(earlier[0].id);
  EXPECT_EQ(status["started_at"], 1767254400.0);
  EXPECT_EQ(status["elapsed"], 60.0);
}

TEST_F(JobsRoutes, ASecondConversionOfAnUnchangedPdfTakesTheVerifiedEnglish) {
  const fs::path pdf = make_pdf(2);
  const fs::path out = work_ / "paper";
  const Json first = enqueue(pdf, out);
  EXPECT_EQ(wait_for(first["id"], ended)["state"], "completed");
  wait_until_idle();

  // No worker runs for it: with the lock held elsewhere a new job would be refused.
  {
    locks::ByteLock held = hold_lock();
    const Json again = enqueue(pdf, out);
    EXPECT_EQ(again["id"], first["id"]);
    EXPECT_EQ(again["reused"], true);
    EXPECT_EQ(again["document"], (out / "paper.en.md").string());
    const Run command = convert({pdf.string(), "--out", out.string()});
    EXPECT_EQ(command.code, 0) << command.out << command.err;
    EXPECT_NE(command.out.find("已复用任务 " + first["id"].get<std::string>()), std::string::npos) << command.out;
  }
  // Part of the PDF, a translation the earlier job did not make, or another folder, is converted
  // anew.
  ConversionRequest part = request_for(pdf, out), translated = part, elsewhere = part;
  part.end = 1;
  translated.translate = true;
  elsewhere.output = work_ / "other";
  for (const ConversionRequest& request : {part, translated, elsewhere}) EXPECT_FALSE(reusable_conversion(request));
  EXPECT_TRUE(reusable_conversion(request_for(pdf, {})));

  // English edited since is not taken: the job converts again, and the earlier job's status
  // says a later one has its folder.
  rovuqx::testing::write_file(out / "paper.en.md", "edited\n");
  const Json fresh = enqueue(pdf, out);
  EXPECT_NE(fresh["id"], first["id"]);
  EXPECT_FALSE(fresh.contains("reused"));
  EXPECT_EQ(wait_for(fresh["id"], ended)["state"], "completed");
  wait_until_idle();
  EXPECT_NE(files::read_bytes(out / "paper.en.md"), "edited\n");
  const Json earlier = status_of(first["id"]);
  EXPECT_EQ(earlier["phase"], "superseded");
  EXPECT_EQ(earlier["message"],
            "输出文件夹已由后来的任务 " + fresh["id"].get<std::string>() + " 接手，本任务的结果已被替换");
}

// A convert that did nothing says so: it never takes the status of another run for its own.
TEST_F(JobsRoutes, ConvertRefusedTheLockEndsFailedWithTheReason) {
  const fs::path pdf = make_pdf(2);
  const fs::path out = work_ / "shared";
  ASSERT_EQ(convert({pdf.string(), "--out", out.string(), "--pages", "1"}).code, 0);
  const std::set<std::string> earlier = names(out);

  locks::ByteLock held = hold_lock();
  const Run refused = convert({pdf.string(), "--out", out.string(), "--pages", "2"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_NE(refused.out.find("状态：failed"), std::string::npos) << refused.out;
  EXPECT_EQ(refused.out.find("completed"), std::string::npos) << refused.out;
  EXPECT_NE(refused.err.find("原因：已有另一个罗甫·启翔任务正在处理，请等待它结束或在原入口停止。"), std::string::npos)
      << refused.err;
  // The earlier run's files stay as they were, and none is shown as this run's.
  EXPECT_EQ(names(out), earlier);
  EXPECT_EQ(refused.out.find(out.string() + "/"), std::string::npos) << refused.out;
}

// Two converts into one folder: the second is refused while the first runs, whatever the first
// has written so far, and the first is not disturbed.
TEST_F(JobsRoutes, ASecondConvertIntoTheFolderOfARunningOneIsRefused) {
  const fs::path pdf = make_pdf(200);
  const fs::path out = work_ / "one-folder";
  process::SpawnOptions spawn;
  spawn.argv = {std::getenv("ROVUQX_WORKER"), "convert", pdf.string(), "--out", out.string()};
  spawn.stdout_mode = process::Stream::Null;
  process::Process first = process::spawn(spawn);
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !fs::exists(out / "job.json") && std::chrono::steady_clock::now() < deadline;)
    std::this_thread::sleep_for(1ms);
  const Run second = convert({pdf.string(), "--out", out.string()});
  EXPECT_EQ(second.code, 1);
  EXPECT_EQ(second.err, "输出文件夹正被另一个任务使用：" + out.string() + "\n");
  EXPECT_EQ(first.wait(120s), 0);
  EXPECT_EQ(files::read_json(out / "status.json", json::Bom::Forbidden)["page_completed"], 200);
}

TEST_F(JobsRoutes, ConvertUsageErrorsAndMissingFilesAreToldPlainly) {
  const fs::path pdf = make_pdf(2);
  rovuqx::testing::write_file(work_ / "a-file", "x");
  const std::string usage = "用法：rovuqx-worker convert <PDF>";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the whole of standard error, or its first line followed by the usage
  };
  const std::vector<Case> cases = {
      {{pdf.string(), "--pages", "4294967298"}, 2, "页码应为 1 到 2147483647 之间的整数：4294967298"},
      {{pdf.string(), "--pages", "0"}, 2, "页码应为 1 到 2147483647 之间的整数：0"},
      {{pdf.string(), "--pages", "2-1"}, 2, "页范围的末页在首页之前：2-1"},
      {{pdf.string(), "--pages", "1-x"}, 2, "页码应为 1 到 2147483647 之间的整数：1-x"},
      {{pdf.string(), "--pages"}, 2, "--pages 后缺少取值"},
      {{pdf.string(), "--colour"}, 2, "无法识别的参数：--colour"},
      {{}, 2, "请给出要转换的 PDF"},
      {{(work_ / "missing.pdf").string()}, 1, "找不到要转换的 PDF：" + (work_ / "missing.pdf").string() + "\n"},
      {{pdf.string(), "--out", (work_ / "a-file" / "out").string()}, 1,
       "无法写入输出文件夹：" + (work_ / "a-file" / "out").string() + "\n"},
      {{pdf.string(), "--out", (root_ / "inside").string()}, 1,
       "输出文件夹不能设在数据目录中（jobs 下的任务文件夹除外），也不能是数据目录或包含它：" +
           (root_ / "inside").string() + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const Run run = convert(c.args);
    EXPECT_EQ(run.code, c.code);
    if (c.code == 2) {
      EXPECT_EQ(run.err.substr(0, run.err.find('\n')), c.err);
      EXPECT_NE(run.err.find(usage), std::string::npos);
    } else {
      EXPECT_EQ(run.err, c.err);
    }
  }
  for (const char* flag : {"--help", "-h"}) {
    const Run help = convert({flag});
    EXPECT_EQ(help.code, 0);
    EXPECT_TRUE(help.out.starts_with(usage)) << help.out;
    EXPECT_EQ(help.err, "");
  }
  EXPECT_FALSE(fs::exists(root_ / "jobs") && !names(root_ / "jobs").empty());
  EXPECT_FALSE(fs::exists(root_ / "inside"));
}

TEST(ConvertProgress, FitsANarrowTerminalAndShowsTheLastStateOnce) {
  const Json running = {{"state", "running"}, {"phase", "extract"}, {"message", "提取第 3 / 10 页，原始页面已保存"},
                        {"page_completed", 3}, {"page_total", 10}};
  Json done = running;
  done["state"] = "completed";
  done["phase"] = "finished";
  done["message"] = "处理完成，请核对原页和复核清单";
  done["page_completed"] = 10;
  for (const std::size_t columns : {20u, 39u, 80u}) {
    SCOPED_TRACE(columns);
    std::ostringstream out;
    detail::Progress progress(out, true, [&] { return columns; });
    for (const Json& status : {running, running, done, done}) progress.show(status);
    progress.end();
    progress.end();
    const std::string text = out.str();
    ASSERT_TRUE(text.ends_with("\n")) << text;
    std::vector<std::string> drawn = text::split(text.substr(0, text.size() - 1), "\r\033[K");
    drawn.erase(drawn.begin());  // before the first drawing
    ASSERT_EQ(drawn.size(), 2u) << text;
    for (const std::string& line : drawn) EXPECT_LT(text::display_width(line), columns) << line;
    EXPECT_EQ(drawn[1].find("[") == 0, columns >= 40);
  }
  std::ostringstream log;
  detail::Progress lines(log, false, [] { return std::size_t{20}; });
  for (const Json& status : {running, running, done, done}) lines.show(status);
  lines.end();
  EXPECT_EQ(log.str(), "3/10 extract 提取第 3 / 10 页，原始页面已保存\n10/10 finished 处理完成，请核对原页和复核清单\n");
}

// Pages are counted while the paper is converted, units while it is translated: the model's own
// reports overwrite the record's message during a unit, and the line keeps the unit loop's count.
TEST(ConvertProgress, CountsUnitsWhileTranslating) {
  const Json pages = {{"state", "running"}, {"phase", "english-ready"}, {"message", "完整英文 Markdown 已生成"},
                      {"completed", 12}, {"total", 12}, {"page_completed", 12}, {"page_total", 12}};
  auto translating = [&](const std::string& message, int completed) {
    Json status = pages;
    status["phase"] = "translate";
    status["message"] = message;
    status["completed"] = completed;
    status["total"] = 79;
    return status;
  };
  const Json finished = {{"state", "completed"}, {"phase", "finished"}, {"message", "处理完成，请核对原页和复核清单"},
                         {"completed", 79}, {"total", 79}, {"page_completed", 12}, {"page_total", 12}};
  const struct {
    Json status;
    std::string line;
  } cases[] = {
      {pages, "12/12 english-ready 完整英文 Markdown 已生成"},
      {translating("完整英文 Markdown 已保存，开始按章节连续翻译", 0), "0/79 translate 已校验 0 / 79 个连续译段"},
      {translating("已校验 35 / 79 个连续译段", 35), "35/79 translate 已校验 35 / 79 个连续译段"},
      {translating("翻译正在生成，已输出 120 个 token", 35), "35/79 translate 已校验 35 / 79 个连续译段"},
      {translating("翻译：在线模型 m 正在处理文字", 35), "35/79 translate 已校验 35 / 79 个连续译段"},
      {finished, "12/12 finished 处理完成，请核对原页和复核清单"},
  };
  std::ostringstream log;
  detail::Progress lines(log, false, [] { return std::size_t{80}; });
  for (const auto& c : cases) {
    EXPECT_EQ(detail::progress_line(c.status, 0), c.line);
    lines.show(c.status);
  }
  EXPECT_EQ(log.str(),
            "12/12 english-ready 完整英文 Markdown 已生成\n0/79 translate 已校验 0 / 79 个连续译段\n"
            "35/79 translate 已校验 35 / 79 个连续译段\n12/12 finished 处理完成，请核对原页和复核清单\n");
  // On a terminal the bar fills with the units done.
  EXPECT_TRUE(detail::progress_line(translating("翻译正在生成，已输出 1 个 token", 39), 80)
                  .starts_with("[#########...........] 39/79 translate"));
}

// Ctrl-C or SIGTERM at the command goes on to the worker, which ends through its clean-up (its
// stage timings are written); the command waits for it and tells how it ended, and no worker is
// left running.
TEST_F(JobsRoutes, AnInterruptedConvertEndsItsWorkerAndReportsIt) {
  const fs::path pdf = make_pdf(200);
  for (const int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    const fs::path out = work_ / ("interrupted-" + std::to_string(signo));
    process::SpawnOptions spawn;
    spawn.argv = {std::getenv("ROVUQX_WORKER"), "convert", pdf.string(), "--out", out.string()};
    spawn.stdout_mode = process::Stream::File;
    spawn.stderr_mode = process::Stream::Stdout;
    spawn.output_file = work_ / ("said-" + std::to_string(signo));
    process::Process command = process::spawn(spawn);
    Json status = Json::object();
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(10ms)) {
      if (fs::exists(out / "status.json")) status = files::read_json(out / "status.json", json::Bom::Forbidden);
      if (status.value("page_completed", 0) >= 1) break;
    }
    ASSERT_GE(status.value("page_completed", 0), 1) << status.dump();
    ASSERT_EQ(::kill(command.pid(), signo), 0);
    EXPECT_EQ(command.wait(60s), 1);
    const std::string said = files::read_bytes(*spawn.output_file);
    EXPECT_NE(said.find("已中断，转换进程已结束"), std::string::npos) << said;
    EXPECT_NE(said.find("状态：failed"), std::string::npos) << said;
    EXPECT_FALSE(process::alive(status["worker_pid"].get<int>()));
    EXPECT_TRUE(fs::exists(out / "stage-timings.json"));
  }
}

}  // namespace
}  // namespace rovuqx::runtime
