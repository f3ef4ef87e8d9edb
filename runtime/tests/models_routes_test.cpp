// The server's model entry points, called through their route table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "base/errors.h"
#include "base/files.h"
#include "code/weights_folders/weights_folders.h"
#include "base/testing/model_tree.h"
#include "runtime/routes.h"

namespace fs = std::filesystem;
using namespace rovuqx;
using namespace rovuqx::model_tree;

namespace {

class ModelRoutes : public model_tree::InstalledTree {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "data");
    ::unsetenv("ROVUQX_MODEL_PATHS_FILE");
    files::atomic_json(dir_ / "data" / "settings.json", {{"model_root", (dir_ / "default").string()}});
    text_model(dir_ / "default" / "chat-a");
    text_model(dir_ / "default" / "hub" / "models--Org--Chat" / "snapshots" / kRevision);
    text_model(dir_ / "chosen" / "chat-b");
  }

  Json call(const std::string& method, const std::string& path, const Json& body = nullptr) {
    for (const auto& route : runtime::model_routes()) {
      if (route.method == method && route.path == path) {
        server::Request request;
        request.method = method;
        request.path = path;
        request.body = body;
        return route.handler(request);
      }
    }
    ADD_FAILURE() << "no route " << method << " " << path;
    return nullptr;
  }

  // Expects the call to be refused with this message prefix and status.
  void expect_refused(const Json& body, const std::string& message, int status) {
    try {
      call("POST", "/api/models/remove", body);
      ADD_FAILURE() << "not refused: " << body;
    } catch (const Error& error) {
      EXPECT_EQ(std::string(error.what()).rfind(message, 0), 0u) << error.what();
      EXPECT_EQ(error.http_status(), status);
    }
  }

  std::vector<std::string> listed() {
    std::vector<std::string> paths;
    const Json list = call("GET", "/api/models");
    for (const auto& m : list["models"]) paths.push_back(m["path"].get<std::string>());
    std::sort(paths.begin(), paths.end());
    return paths;
  }

};

TEST_F(ModelRoutes, ListsTheModelsOfEveryRememberedFolder) {
  Json chosen = call("POST", "/api/model-folder", {{"path", " \"" + (dir_ / "chosen").string() + "\" "}});
  EXPECT_EQ(chosen["path"], (dir_ / "chosen").string());
  const Json list = call("GET", "/api/models");
  EXPECT_EQ(list["model_root"], (dir_ / "chosen").string());
  EXPECT_EQ(list["model_roots"], Json({(dir_ / "chosen").string(), (dir_ / "default").string()}));
  EXPECT_EQ(listed(), (std::vector<std::string>{
                          (dir_ / "chosen" / "chat-b").string(), (dir_ / "default" / "chat-a").string(),
                          (dir_ / "default" / "hub" / "models--Org--Chat" / "snapshots" / kRevision).string()}));
}

TEST_F(ModelRoutes, FolderChoiceIsCheckedBeforeItIsRemembered) {
  EXPECT_THROW(call("POST", "/api/model-folder", {{"path", "  "}}), ValueError);
  EXPECT_THROW(call("POST", "/api/model-folder", Json::object()), ValueError);
  try {
    call("POST", "/api/model-folder", {{"path", "/proc"}});
    ADD_FAILURE() << "not refused";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "模型文件夹不可写，请选择其他位置");
  }
  EXPECT_FALSE(fs::exists(weights_folders::state_file()));
}

TEST_F(ModelRoutes, RemovesOnlyWhatAFreshScanMarksRemovable) {
  // Paths that no record names are never touched, however they are spelt.
  fs::create_directories(dir_ / "precious");
  fs::create_directories(dir_ / "default" / "chat-a" / "sub");
  for (const std::string& path : {(dir_ / "precious").string(), (dir_ / "default" / "chat-a" / "sub").string(),
                                  (dir_ / "default" / "chat-a" / ".." / "chat-a").string(), std::string("/"),
                                  (dir_ / "default").string()}) {
    expect_refused({{"path", path}}, "未找到该模型", 404);
  }
  EXPECT_TRUE(fs::exists(dir_ / "precious"));
  EXPECT_TRUE(fs::exists(dir_ / "default" / "chat-a" / "sub"));
  expect_refused(Json::object(), "请指定要删除的模型", 400);

  // A model that must stay: the built-in instruction model inside the built-in model root.
  text_model(dir_ / "install" / "models" / "Qwen3-0.6B");
  call("POST", "/api/model-folder", {{"path", (dir_ / "install" / "models").string()}});
  expect_refused({{"path", (dir_ / "install" / "models" / "Qwen3-0.6B").string()}}, "该模型必须保留，不能删除", 409);
  EXPECT_TRUE(fs::exists(dir_ / "install" / "models" / "Qwen3-0.6B" / "model.safetensors"));

  // A removable model goes, with nothing else.
  const Json answer = call("POST", "/api/models/remove", {{"path", (dir_ / "default" / "chat-a").string()}});
  EXPECT_EQ(answer["removed"], (dir_ / "default" / "chat-a").string());
  EXPECT_FALSE(fs::exists(dir_ / "default" / "chat-a"));
  EXPECT_TRUE(fs::exists(dir_ / "default" / "hub"));
  for (const auto& m : answer["models"]) EXPECT_NE(m["path"], (dir_ / "default" / "chat-a").string());

  // A hub-cache snapshot: the revision folder goes, the cache's own folders stay.
  const fs::path snapshot = dir_ / "default" / "hub" / "models--Org--Chat" / "snapshots" / kRevision;
  call("POST", "/api/models/remove", {{"path", snapshot.string()}});
  EXPECT_FALSE(fs::exists(snapshot));
  EXPECT_TRUE(fs::exists(snapshot.parent_path()));
}

TEST_F(ModelRoutes, AModelFolderThatIsItsOwnRootStays) {
  call("POST", "/api/model-folder", {{"path", (dir_ / "chosen" / "chat-b").string()}});
  expect_refused({{"path", (dir_ / "chosen" / "chat-b").string()}}, "该模型所在位置不能删除", 409);
  EXPECT_TRUE(fs::exists(dir_ / "chosen" / "chat-b" / "model.safetensors"));
}

}  // namespace
