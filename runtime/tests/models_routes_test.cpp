// The server's model entry points, called through their route table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <utility>

#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "code/weights_folders/weights_folders.h"
#include "base/testing/model_tree.h"
#include "runtime/routes.h"

namespace fs = std::filesystem;
using namespace rovuqx;
using namespace rovuqx::model_tree;

namespace {

// Runs the model handlers in-process against a small tree of model folders under dir_, with no
// server or socket between. SetUp writes the settings and three models; the tests then send
// requests through call(), which finds the handler in the route table, and compare both the answer
// and what is left on disk. A folder choice posted by one call changes what later calls list and
// may remove, so the order of calls within a test matters. Refusals arrive as thrown errors that
// carry their HTTP status.
class ModelRoutes : public model_tree::InstalledTree {
 protected:
  void SetUp() override {
    fs::create_directories(dir_ / "data");
    ::unsetenv("ROVUQX_MODEL_PATHS_FILE");
    // Only "default" is configured here. The model under "chosen" lies outside it, so it is listed
    // only once a test posts that folder.
    files::atomic_json(dir_ / "data" / "settings.json", {{"model_root", (dir_ / "default").string()}});
    text_model(dir_ / "default" / "chat-a");
    // The hub cache layout: the model is the revision folder under snapshots, and that full path
    // is what the list reports.
    text_model(dir_ / "default" / "hub" / "models--Org--Chat" / "snapshots" / kRevision);
    text_model(dir_ / "chosen" / "chat-b");
  }

  // Takes the first route whose method and path match exactly and calls its handler directly, so
  // whatever the handler throws reaches the test. An unknown route records a failure without
  // stopping the test and gives null.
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
    // Catches Error, so the helper serves each refusal type derived from it; an exception of
    // another kind escapes and fails the test. ADD_FAILURE only records that the call went
    // through.
    try {
      call("POST", "/api/models/remove", body);
      ADD_FAILURE() << "not refused: " << body;
    } catch (const Error& error) {
      // rfind with position 0 can match only at the start, so 0 means the text begins with the
      // message and npos means it does not. The tail may vary.
      EXPECT_EQ(std::string(error.what()).rfind(message, 0), 0u) << error.what();
      EXPECT_EQ(error.http_status(), status);
    }
  }

  std::vector<std::string> listed() {
    std::vector<std::string> paths;
    const Json list = call("GET", "/api/models");
    for (const auto& m : list["models"]) paths.push_back(m["path"].get<std::string>());
    // Sorted so that expectations do not depend on the order in which folders are scanned.
    std::sort(paths.begin(), paths.end());
    return paths;
  }

  // The chat models of the models page and the translation models of the model-step page.
  std::pair<std::vector<std::string>, std::vector<std::string>> both_pages() {
    std::vector<std::string> models, steps;
    const Json list = call("GET", "/api/models");
    for (const auto& m : list["models"]) {
      // The models page lists more than chat models can use, so it is filtered before being
      // compared with the translation stage.
      if (m["chat_usable"] == true) models.push_back(m["path"].get<std::string>());
    }
    Json page;
    for (const auto& route : runtime::flow_routes()) {
      // This route is in the flow table, which call() does not search, so the request is built
      // here in field order: method, path, an empty third field and a null body.
      if (route.method == "GET" && route.path == "/api/model-steps") page = route.handler({"GET", route.path, {}, nullptr});
    }
    for (const auto& stage : page["stages"]) {
      if (stage["id"] != "translation") continue;
      for (const auto& m : stage["models"]) steps.push_back(m["path"].get<std::string>());
    }
    std::sort(models.begin(), models.end());
    std::sort(steps.begin(), steps.end());
    return {models, steps};
  }

};

TEST_F(ModelRoutes, ListsTheModelsOfEveryRememberedFolder) {
  // The path is sent as a pasted one might be, with blanks outside and quotes around it; the
  // answer must hold the bare path.
  Json chosen = call("POST", "/api/model-folder", {{"path", " \"" + (dir_ / "chosen").string() + "\" "}});
  EXPECT_EQ(chosen["path"], (dir_ / "chosen").string());
  const Json list = call("GET", "/api/models");
  EXPECT_EQ(list["model_root"], (dir_ / "chosen").string());
  // The order counts here: the newly chosen folder comes first and the configured default stays
  // behind it.
  EXPECT_EQ(list["model_roots"], Json({(dir_ / "chosen").string(), (dir_ / "default").string()}));
  EXPECT_EQ(listed(), (std::vector<std::string>{
                          (dir_ / "chosen" / "chat-b").string(), (dir_ / "default" / "chat-a").string(),
                          (dir_ / "default" / "hub" / "models--Org--Chat" / "snapshots" / kRevision).string()}));
}

TEST_F(ModelRoutes, BothPagesShowTheModelsOfTheSameFolders) {
  // This folder is never posted as a choice. It appears only in the settings below, so chat-x
  // showing up on either page would mean that a page reads its folders from there.
  text_model(dir_ / "elsewhere" / "chat-x");
  call("POST", "/api/model-folder", {{"path", (dir_ / "chosen").string()}});
  const std::vector<std::string> expected = {
      (dir_ / "chosen" / "chat-b").string(), (dir_ / "default" / "chat-a").string(),
      (dir_ / "default" / "hub" / "models--Org--Chat" / "snapshots" / kRevision).string()};
  const Json default_root = (dir_ / "default").string();
  // Three settings files are tried: without model_roots (null stands for leaving the key out),
  // with a folder nobody chose, and with an empty list. The expected models are the same for each,
  // "chosen" included, although the settings are rewritten after it was posted.
  for (const Json& model_roots : {Json(), Json::array({(dir_ / "elsewhere").string()}), Json::array()}) {
    Json settings = {{"model_root", default_root}};
    if (!model_roots.is_null()) settings["model_roots"] = model_roots;
    files::atomic_json(dir_ / "data" / "settings.json", settings);
    const auto [models, steps] = both_pages();
    EXPECT_EQ(models, expected) << settings;
    EXPECT_EQ(steps, expected) << settings;
  }
}

TEST_F(ModelRoutes, FolderChoiceIsCheckedBeforeItIsRemembered) {
  // Each body comes down to no path at all: blanks, a missing key, empty quotes, and quotes around
  // blanks. The last needs trimming both outside and inside the quotes before it is seen to be
  // empty.
  for (const Json& body : {Json{{"path", "  "}}, Json::object(), Json{{"path", "\"\""}}, Json{{"path", " \"  \" "}}}) {
    try {
      call("POST", "/api/model-folder", body);
      ADD_FAILURE() << "not refused: " << body;
    } catch (const ValueError& error) {
      EXPECT_STREQ(error.what(), "请选择模型文件夹");
      EXPECT_EQ(error.http_status(), 400);
    }
  }
  // A folder that is not there is refused, and not made.
  try {
    call("POST", "/api/model-folder", {{"path", (dir_ / "nonexistent" / "models").string()}});
    ADD_FAILURE() << "not refused";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "模型文件夹不存在，请选择已有的文件夹");
    EXPECT_EQ(error.http_status(), 400);
  }
  // Checks the missing parent rather than the full path, so a folder chain made only in part would
  // be noticed too.
  EXPECT_FALSE(fs::exists(dir_ / "nonexistent"));
  try {
    // /proc exists but takes no new files, even from root, so it gets past the existence check and
    // reaches the writable one.
    call("POST", "/api/model-folder", {{"path", "/proc"}});
    ADD_FAILURE() << "not refused";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "模型文件夹不可写，请选择其他位置");
  }
  // The state file is where choices are remembered; its absence shows that none of the refused
  // requests above was saved.
  EXPECT_FALSE(fs::exists(weights_folders::state_file()));
}

TEST_F(ModelRoutes, RemovesOnlyWhatAFreshScanMarksRemovable) {
  // Paths that no record names are never touched, however they are spelt.
  fs::create_directories(dir_ / "precious");
  fs::create_directories(dir_ / "default" / "chat-a" / "sub");
  // An unlisted folder, a folder inside a listed model, a spelling with ".." that leads to chat-a,
  // the filesystem root and a model root. The third shows that the path must equal the listed
  // text; leading to the same place is not enough.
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
  // 409 rather than 404: the model is known but protected. The weights are checked afterwards
  // because a refusal must come before anything is deleted.
  expect_refused({{"path", (dir_ / "install" / "models" / "Qwen3-0.6B").string()}}, "该模型必须保留，不能删除", 409);
  EXPECT_TRUE(fs::exists(dir_ / "install" / "models" / "Qwen3-0.6B" / "model.safetensors"));

  // A removable model goes, with nothing else.
  const Json answer = call("POST", "/api/models/remove", {{"path", (dir_ / "default" / "chat-a").string()}});
  EXPECT_EQ(answer["removed"], (dir_ / "default" / "chat-a").string());
  EXPECT_FALSE(fs::exists(dir_ / "default" / "chat-a"));
  EXPECT_TRUE(fs::exists(dir_ / "default" / "hub"));
  // The answer carries a model list of its own, which must already be without the removed model.
  for (const auto& m : answer["models"]) EXPECT_NE(m["path"], (dir_ / "default" / "chat-a").string());

  // A hub-cache snapshot: the revision folder goes, the cache's own folders stay.
  const fs::path snapshot = dir_ / "default" / "hub" / "models--Org--Chat" / "snapshots" / kRevision;
  call("POST", "/api/models/remove", {{"path", snapshot.string()}});
  EXPECT_FALSE(fs::exists(snapshot));
  EXPECT_TRUE(fs::exists(snapshot.parent_path()));
}

TEST_F(ModelRoutes, AModelFolderThatIsItsOwnRootStays) {
  // Makes one path both a remembered root and a model, so removing the model would take the root
  // away with it.
  call("POST", "/api/model-folder", {{"path", (dir_ / "chosen" / "chat-b").string()}});
  expect_refused({{"path", (dir_ / "chosen" / "chat-b").string()}}, "该模型所在位置不能删除", 409);
  EXPECT_TRUE(fs::exists(dir_ / "chosen" / "chat-b" / "model.safetensors"));
}

TEST_F(ModelRoutes, AFolderHoldingOtherModelsIsNotRemoved) {
  text_model(dir_ / "default" / "chat-a" / "inner" / "unlisted");
  // A second model right inside chat-a's folder, beside its weights; removing the whole folder
  // would delete this one as well.
  model_tree::gguf(dir_ / "default" / "chat-a" / "q4.gguf", "llama", "Q4", 0);
  expect_refused({{"path", (dir_ / "default" / "chat-a").string()}}, "不能删除该模型：其文件夹中还有其他模型或模型文件夹", 409);
  EXPECT_TRUE(fs::exists(dir_ / "default" / "chat-a" / "inner" / "unlisted" / "config.json"));
  EXPECT_TRUE(fs::exists(dir_ / "default" / "chat-a" / "model.safetensors"));
  // A remembered model folder inside it, which the list never shows as a model.
  fs::remove_all(dir_ / "default" / "chat-a" / "inner");
  // With the nested model and this file gone, the remembered folder made next is the only reason
  // left to refuse.
  fs::remove(dir_ / "default" / "chat-a" / "q4.gguf");
  fs::create_directories(dir_ / "default" / "chat-a" / "downloads");
  call("POST", "/api/model-folder", {{"path", (dir_ / "default" / "chat-a" / "downloads").string()}});
  // Choosing the default again leaves "downloads" remembered but no longer current, and that alone
  // must still protect it.
  call("POST", "/api/model-folder", {{"path", (dir_ / "default").string()}});
  expect_refused({{"path", (dir_ / "default" / "chat-a").string()}}, "不能删除该模型：其文件夹中还有其他模型或模型文件夹", 409);
  EXPECT_TRUE(fs::exists(dir_ / "default" / "chat-a" / "downloads"));
}

TEST_F(ModelRoutes, AFolderNamedInNoEncodingIsListedAndRemoved) {
  // The bytes FF and FE never occur in valid UTF-8, yet Linux accepts them in a file name, so the
  // raw name cannot go into JSON as it stands.
  const fs::path odd = dir_ / "default" / "chat-\xFF\xFE";
  text_model(odd);
  std::string shown;
  const Json list = call("GET", "/api/models");
  for (const auto& m : list["models"]) {
    const std::string path = m["path"].get<std::string>();
    ASSERT_TRUE(text::valid_utf8(path)) << path;
    // Picks the odd folder by elimination: chat-a is excluded, and the hub model is spelt with a
    // capital "Chat-" or none at all.
    if (path.find("chat-") != std::string::npos && path.find("chat-a") == std::string::npos) shown = path;
  }
  ASSERT_FALSE(shown.empty());
  // The text travels through JSON as the page sees it and names the folder again.
  const std::string sent = json::parse(json::dumps(Json(shown))).get<std::string>();
  const Json answer = call("POST", "/api/models/remove", {{"path", sent}});
  EXPECT_EQ(answer["removed"], shown);
  EXPECT_FALSE(fs::exists(odd));
  EXPECT_TRUE(fs::exists(dir_ / "default" / "chat-a"));
}

TEST_F(ModelRoutes, AHubCacheGgufIsListedAndRemovedWithItsBlob) {
  const fs::path snapshot = dir_ / "default" / "hub" / "models--Org--Chat-GGUF" / "snapshots" / kRevision;
  model_tree::gguf(snapshot / "chat-q4.gguf", "llama", "Chat", 2048);
  model_tree::link_into_blobs(snapshot);
  // Resolved while the link still exists; after the removal nothing would lead to the blob any
  // more.
  const fs::path blob = files::resolve(snapshot / "chat-q4.gguf");
  const std::string path = (snapshot / "chat-q4.gguf").string();
  const std::vector<std::string> paths = listed();
  ASSERT_NE(std::find(paths.begin(), paths.end(), path), paths.end());
  call("POST", "/api/models/remove", {{"path", path}});
  // symlink_status looks at the link itself. A plain exists follows it and would also be false for
  // a link left dangling after its blob was deleted.
  EXPECT_FALSE(fs::exists(fs::symlink_status(snapshot / "chat-q4.gguf")));
  EXPECT_FALSE(fs::exists(blob));
}

TEST_F(ModelRoutes, ADamagedFolderSettingsFileIsNamedAndCanBeReset) {
  const fs::path file = weights_folders::state_file();
  // A byte order mark, then JSON cut off inside its second key, so the file cannot be parsed
  // although its first entry looks whole.
  const std::string bytes = "\xEF\xBB\xBF{\"current\": \"" + (dir_ / "chosen").string() + "\", \"roo";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
  // The expected text ends at the opening bracket; the detail after it is left unchecked.
  const std::string named = "模型文件夹设置文件已损坏，请恢复默认模型文件夹：" + file.string() + "（";
  const struct {
    const char* method;
    const char* path;
    Json body;
  } calls[] = {
      {"GET", "/api/models", nullptr},
      {"POST", "/api/model-folder", {{"path", (dir_ / "chosen").string()}}},
      {"POST", "/api/models/remove", {{"path", (dir_ / "default" / "chat-a").string()}}},
  };
  for (const auto& c : calls) {
    try {
      call(c.method, c.path, c.body);
      ADD_FAILURE() << c.path << ": not refused";
    } catch (const ValueError& error) {
      EXPECT_EQ(std::string(error.what()).rfind(named, 0), 0u) << c.path << ": " << error.what();
    }
  }
  EXPECT_TRUE(fs::exists(dir_ / "default" / "chat-a"));
  // None of the refused calls may rewrite the file, not even the folder choice, which would
  // otherwise save to it.
  EXPECT_EQ(files::read_bytes(file), bytes);

  // The reset keeps the damaged bytes beside the file; the default folder applies again.
  const Json reset = call("POST", "/api/model-folder", {{"reset", true}});
  ASSERT_TRUE(reset["kept"].is_string());
  EXPECT_EQ(files::read_bytes(reset["kept"].get<std::string>()), bytes);
  EXPECT_EQ(reset["model_root"], (dir_ / "default").string());
  EXPECT_EQ(reset["model_roots"], Json({(dir_ / "default").string()}));
  EXPECT_EQ(call("GET", "/api/models")["model_root"], (dir_ / "default").string());
  // A choice refused before the reset is accepted again, so the state file can be written once
  // more.
  EXPECT_EQ(call("POST", "/api/model-folder", {{"path", (dir_ / "chosen").string()}})["path"], (dir_ / "chosen").string());
}

}  // namespace
