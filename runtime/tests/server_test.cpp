#include <httplib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/rx.h"

namespace fs = std::filesystem;
using namespace rovuqx;
using namespace std::chrono_literals;

namespace {

class ServerProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("rovuqx-server-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    process::SpawnOptions owner;
    owner.argv = {"sleep", "120"};
    owner_ = process::spawn(owner);

    const char* worker = std::getenv("ROVUQX_WORKER");
    ASSERT_NE(worker, nullptr);
    runtime_ = root_ / "runtime-1.ini";
    process::SpawnOptions options;
    options.argv = {worker, "server", "--runtime", runtime_.string(), "--owner-pid", std::to_string(owner_.pid())};
    options.env_changes["ROVUQX_ROOT"] = root_.string();
    options.env_changes["ROVUQX_PROMPT_TEMPLATES_FILE"] = std::nullopt;
    server_ = process::spawn(options);
    for (int i = 0; i < 500 && port_ == 0; ++i) {
      std::this_thread::sleep_for(10ms);
      if (!fs::exists(runtime_)) continue;
      const std::string ini = files::read_bytes(runtime_);
      if (auto m = rx::Regex(R"(\A\[runtime\]\nurl = http://127\.0\.0\.1:(\d+)\n\Z)").search(ini))
        port_ = std::stoi(std::string(m->group(1)));
    }
    ASSERT_NE(port_, 0) << "runtime file not written";
  }
  void TearDown() override {
    server_.kill();
    server_.wait(10s);
    owner_.kill();
    owner_.wait(10s);
    fs::remove_all(root_);
  }

  fs::path root_, runtime_;
  process::Process owner_, server_;
  int port_ = 0;
};

TEST_F(ServerProcess, ServesTheTemplateSettingsAndEndsWithItsOwner) {
  httplib::Client client("127.0.0.1", port_);
  auto got = client.Get("/api/prompt-templates");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  Json page = json::parse(got->body);
  EXPECT_EQ(page["revision"], "5a0ff713e79647df18dcdeefee31b3be8af7366ff73cee9ec9ebbdb7bd39d79a");

  Json save = {{"revision", page["revision"]}, {"templates", {{"translation", "新的模板"}}}};
  auto saved = client.Post("/api/prompt-templates", json::dumps(save), "application/json");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 200);
  EXPECT_EQ(json::parse(saved->body)["templates"]["translation"], "新的模板");
  EXPECT_TRUE(fs::exists(root_ / ".private" / "prompt-templates.json"));

  auto stale = client.Post("/api/prompt-templates", json::dumps(save), "application/json");
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->status, 409);
  EXPECT_EQ(json::parse(stale->body)["error"], "提示词已在其他窗口更新，请重新读取后再保存；当前草稿仍可保留");

  auto bad = client.Post("/api/prompt-templates", "{not json", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
  // Every settings page answers on a fresh data root.
  for (const char* path : {"/api/model-steps", "/api/models", "/api/api-profiles"}) {
    auto page_answer = client.Get(path);
    ASSERT_TRUE(page_answer);
    EXPECT_EQ(page_answer->status, 200) << path << ": " << page_answer->body;
  }

  auto missing = client.Get("/api/nothing-here");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);

  // Another site's page in a browser must not be able to drive the server.
  auto foreign = client.Post("/api/prompt-templates", {{"Origin", "https://evil.example"}}, json::dumps(save),
                             "application/json");
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  httplib::Client rebound("127.0.0.1", port_);
  auto renamed = rebound.Get("/api/prompt-templates", {{"Host", "attacker.example:" + std::to_string(port_)}});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->status, 403);

  owner_.kill();
  owner_.wait(10s);
  EXPECT_TRUE(server_.wait(5s).has_value()) << "server outlived its owner";
}

}  // namespace
