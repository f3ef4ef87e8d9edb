// One road through the module: the settings page, a task frozen from its choices, the job's
// readers and identities, and trials, over a model tree and a real profile store.
#include <sys/time.h>

#include "base/process.h"
#include "code/flow_preferences/tests/fixture.h"
#include "code/template_preferences/template_preferences.h"

namespace rovuqx::flow_preferences::testing {
namespace {

class EndToEnd : public Flow {
 protected:
  // The stage identity computed by another process.
  std::string other_process(const Json& cfg, const std::string& stage) {
    const fs::path file = root() / "cfg.json";
    files::atomic_json(file, cfg);
    process::SpawnOptions options;
    options.argv = {(rovuqx::testing::binary_dir() / "flow_identity_once").string(), file.string(), stage};
    options.stdout_mode = process::Stream::Pipe;
    process::Process child = process::spawn(options);
    std::string out = child.read_stdout_all();
    EXPECT_EQ(child.wait(std::chrono::seconds(20)), 0);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

TEST_F(EndToEnd, FromTheSettingsPageToATaskAndATrial) {
  install_models();
  const std::string ocr = ocr_profile();
  const std::string chat = chat_profile();

  // 1. The page saves with the revision it was given; a second save with that revision is stale.
  const Json page = describe();
  const Json saved = save(Json{{"revision", page["revision"]},
                               {"stages",
                                {{"document_ocr", {{"mode", "online"}, {"profile_id", ocr}, {"online_model", "qwen-vl-ocr"}}},
                                 {"translation", {{"mode", "local"}, {"model_path", marian()}}},
                                 {"translation_repair", {{"mode", "local"}, {"model_path", llama()}}}}}});
  EXPECT_NE(saved["revision"], page["revision"]);
  expect_error<ValueError>(
      [&] {
        save(Json{{"revision", page["revision"]}, {"reset", true}});
      },
      "模型设置已在其他窗口更新，请重新打开后再修改");

  // 2. and 3. The task's routes and what the job reads from them.
  const Frozen task = freeze();
  const Json& stages = task.cfg["pipeline"]["stages"];
  EXPECT_EQ(task.cfg["pipeline"]["settings_revision"], saved["revision"]);
  EXPECT_EQ(stages["document_ocr"]["provider"], "online");
  EXPECT_EQ(stages["document_ocr"]["mode"], "online");
  EXPECT_EQ(stages["formula_recognition"]["config"]["document_model"], paddle());
  EXPECT_EQ(stages["translation"]["config"]["text_backend"], "opus-mt");
  EXPECT_EQ(stages["translation_repair"]["config"]["math_input"], "latex-direct");
  EXPECT_EQ(snapshot_files(), 1u);
  EXPECT_TRUE(has_online(task.cfg));
  EXPECT_TRUE(needs_local_text(task.cfg));
  EXPECT_EQ(task.cfg["text_backend"], "opus-mt");
  const Json ocr_cfg = stage_config(task.cfg, "document_ocr");
  EXPECT_EQ(ocr_cfg["document_backend"], "ocr-remote");
  EXPECT_EQ(ocr_cfg["api_snapshot"], stages["document_ocr"]["config"]["api_snapshot"]);
  EXPECT_FALSE(task.cfg.contains("document_backend"));

  // 4. Identities: equal in another process; a touched weight file makes them stale; a template
  // edit leaves the Marian route alone but not the instruction model's.
  const std::string marian_id = stage_identity(task.cfg, "translation");
  const std::string repair_id = stage_identity(task.cfg, "translation_repair");
  EXPECT_EQ(other_process(task.cfg, "translation"), marian_id);
  EXPECT_EQ(other_process(task.cfg, "document_ocr"), stage_identity(task.cfg, "document_ocr"));
  model_tree::write(fs::path(llama()) / "README.md", "notes");
  EXPECT_EQ(stage_identity(task.cfg, "translation_repair"), repair_id);
  const fs::path weights = fs::path(llama()) / "model.safetensors";
  struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimes(weights.c_str(), times), 0);
  const std::string touched_id = stage_identity(task.cfg, "translation_repair");
  EXPECT_NE(touched_id, repair_id);

  template_preferences::save_settings(Json{{"revision", template_preferences::get_settings()["revision"]},
                                           {"templates", {{"translation", "新的翻译提示"}, {"translation_repair", "新的修复提示"}}}});
  const Frozen later = freeze();
  EXPECT_EQ(stage_identity(later.cfg, "translation"), marian_id);
  EXPECT_NE(stage_identity(later.cfg, "translation_repair"), touched_id);
  EXPECT_EQ(snapshot_files(), 2u);  // one per task
  remote_models::release_config_snapshots(task.cfg);
  remote_models::release_config_snapshots(later.cfg);
  EXPECT_EQ(snapshot_files(), 0u);

  // 5. Trials: a local one under the default model, an online one with its own snapshot.
  const Json local = freeze_trial("translation", nullptr);
  EXPECT_EQ(local["text_model"], qwen());
  EXPECT_EQ(local["trial_identity"], other_process(local, "translation"));
  const Json online =
      freeze_trial("translation_repair", Json{{"mode", "online"}, {"profile_id", chat}, {"online_model", "deepseek-chat"}});
  EXPECT_EQ(online["provider"], "online");
  EXPECT_EQ(online["profile_id"], chat);
  EXPECT_EQ(online["trial_identity"], stage_identity(online, "translation_repair"));
  EXPECT_FALSE(needs_local_text(online));
  EXPECT_EQ(snapshot_files(), 1u);
}

}  // namespace
}  // namespace rovuqx::flow_preferences::testing
