// Conversion jobs through the server's entry points and the convert command, with real worker
// processes.
#include <signal.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "base/files.h"
#include "base/locks.h"
#include "base/process.h"
#include "base/testing/testing.h"
#include "code/engine/engine.h"
#include "platform/pdf/testing/pdf_builder.h"
#include "runtime/routes.h"

namespace rovuqx::runtime {
namespace {

using namespace std::chrono_literals;

// Two columns of prose, different on every page, so that no line passes for a running head.
std::string two_column_page(int n) {
  std::string content;
  for (int column = 0; column < 2; ++column) {
    for (int row = 0; row < 30; ++row) {
      const double x = 60 + column * 260, y = 700 - row * 14;
      content += "BT /F1 10 Tf 1 0 0 1 " + std::to_string(x) + " " + std::to_string(y) + " Tm " +
                 pdf::pdf_string("Page " + std::to_string(n) + " column " + std::to_string(column) + " line " +
                                 std::to_string(row) + " keeps its words.") +
                 " Tj ET\n";
    }
  }
  return content;
}

class JobsRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ROVUQX_WORKER") == nullptr) ::setenv("ROVUQX_WORKER", ROVUQX_BINARY_DIR "/bin/rovuqx-worker", 1);
    engine::ensure_stylesheet(root_.path());
  }

  // A worker that wrote its terminal status may still be in its final cleanup, holding the
  // inference lock: let it leave the table before the data root goes or another job starts.
  void TearDown() override { wait_for_workers(); }
  static void wait_for_workers() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!JobTable::instance().running().empty() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
  }

  fs::path make_pdf(int pages) {
    pdf::Builder builder;
    builder.font("F1", "Times-Roman");
    for (int n = 1; n <= pages; ++n) builder.page(612, 792, two_column_page(n));
    const fs::path file = root_ / ("paper-" + std::to_string(pages) + ".pdf");
    builder.save(file);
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

  testing::DataRoot root_;
};

std::set<std::string> names(const fs::path& folder) {
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.insert(entry.path().filename().string());
  return out;
}

TEST_F(JobsRoutes, ServerRouteAndCommandGiveTheSameOutputFolder) {
  const fs::path pdf = make_pdf(2);
  const Json job = enqueue(pdf, root_ / "jobs" / "by-route");
  const Json status = wait_for(job["id"], ended);
  EXPECT_EQ(status["state"], "completed");
  wait_for_workers();
  EXPECT_EQ(convert_command({pdf.string(), "--out", (root_ / "jobs" / "by-command").string()}), 0);
  EXPECT_EQ(names(root_ / "jobs" / "by-route"), names(root_ / "jobs" / "by-command"));
  for (const char* file : {"paper.en.md", "blocks.json", "native.txt", "footnotes.json"}) {
    EXPECT_EQ(files::read_bytes(root_ / "jobs" / "by-route" / file), files::read_bytes(root_ / "jobs" / "by-command" / file)) << file;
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
  request.output = root_ / "jobs" / "refused";
  request.vision = false;
  request.translate = false;
  const ConversionJob job = write_conversion_job(request);
  process::SpawnOptions spawn;
  spawn.argv = {std::getenv("ROVUQX_WORKER"), "engine", job.job_file.string()};
  spawn.stderr_mode = process::Stream::File;
  spawn.output_file = root_ / "refused.log";
  process::Process worker = process::spawn(spawn);
  EXPECT_EQ(worker.wait(30s), 1);
  EXPECT_NE(
      files::read_bytes(root_ / "refused.log").find("已有另一个罗甫·启翔任务正在处理，请等待它结束或在原入口停止。"),
      std::string::npos);
  EXPECT_FALSE(fs::exists(root_ / "jobs" / "refused" / "status.json"));
}

TEST_F(JobsRoutes, KilledJobLeavesNothingHalfWrittenAndFreesTheLock) {
  const fs::path pdf = make_pdf(80);
  const fs::path out = root_ / "jobs" / "killed";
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
  EXPECT_EQ(status["page_completed"], 80);
}

TEST_F(JobsRoutes, CancelStopsTheWorkerAndOneFolderServesOneJob) {
  const fs::path pdf = make_pdf(80);
  const fs::path out = root_ / "jobs" / "cancelled";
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

}  // namespace
}  // namespace rovuqx::runtime
