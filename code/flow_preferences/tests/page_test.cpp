// The settings page model, the revision-checked save and the server's entry points.
#include "code/flow_preferences/tests/fixture.h"

namespace rovuqx::flow_preferences::testing {
namespace {

// Follows the settings page through its cycle: describe() builds the page, save() stores choices,
// and the next describe() shows what became of them. Models, profiles and the profile store are
// changed between calls to see how stored choices are reported once they no longer fit. Refused
// saves are checked by comparing the bytes of the preferences file before and after. Stage entries
// are looked up by id and returned as references into the page, so the page must outlive them; an
// unknown id throws, which ends the test.
const Json& stage_entry(const Json& page, const std::string& id) {
  for (const Json& entry : page["stages"]) {
    if (entry["id"] == id) return entry;
  }
  throw std::runtime_error("no stage " + id);
}

using Page = Flow;

TEST_F(Page, NothingInstalledAndNoProfiles) {
  const Json page = describe();
  EXPECT_EQ(page["version"], 1);
  // A fixed value, as the defaults alone determine it. The freeze tests expect the same one for a
  // task frozen before any save.
  EXPECT_EQ(page["revision"], "ea699c9b2dc24bd21cbc");
  EXPECT_EQ(page["settings"], defaults());
  EXPECT_EQ(page["online_profiles"], Json::array());
  EXPECT_EQ(page["fixed_steps"], FIXED_STEPS());
  EXPECT_EQ(page["scope"], "next-task");
  ASSERT_EQ(page["stages"].size(), 5u);
  // settings.json names a default OCR folder, but nothing is installed there, so the path is null
  // and the stage is unavailable. "online" is absent from the modes because no profile exists.
  EXPECT_EQ(stage_entry(page, "document_ocr"),
            Json({{"id", "document_ocr"},
                  {"title", "文字与表格补识别"},
                  {"description", "页面需要补识别时，读取扫描文字、乱码或表格区域。"},
                  {"automatic", "默认识别模型未安装"},
                  {"models", Json::array()},
                  {"online_profiles", Json::array()},
                  {"modes", {"auto", "local"}},
                  {"configurable", false},
                  {"available", false},
                  {"warning", ""},
                  {"default_model_path", nullptr},
                  {"default_model_name", "默认识别模型未安装"},
                  {"default_available", false}}));
  const Json& translation = stage_entry(page, "translation");
  EXPECT_EQ(translation["automatic"], "沿用当前模型来源");
  // The text stage has no model either, so there is no input format to describe and both fields
  // below are null.
  EXPECT_EQ(translation["available"], false);
  EXPECT_EQ(translation["independent"], false);
  EXPECT_EQ(translation["math_input"], nullptr);
  EXPECT_EQ(translation["input_description"], nullptr);
  EXPECT_EQ(stage_entry(page, "translation_repair")["automatic"], "继承连续 Markdown 翻译模型");
}

TEST_F(Page, ShowsModelsProfilesAndStaleChoices) {
  install_models();
  const std::string chat = chat_profile();
  const std::string ocr = ocr_profile();
  const Json first = describe();
  // Profiles appear in the order they were saved, the chat service first. The recognition
  // service's own model is not offered as a default for text, so its field is empty.
  EXPECT_EQ(first["online_profiles"][0]["text_default_model"], "deepseek-chat");
  EXPECT_EQ(first["online_profiles"][1]["text_default_model"], "");
  EXPECT_EQ(first["online_profiles"][1]["key_saved"], true);
  const Json& ocr_entry = stage_entry(first, "formula_review");
  EXPECT_EQ(ocr_entry["automatic"], "PaddleOCR-VL-1.6");
  EXPECT_EQ(ocr_entry["default_model_path"], paddle());
  EXPECT_EQ(ocr_entry["modes"], Json({"auto", "local", "online"}));
  // Two profiles exist, but a document stage lists only the recognition service. The assertion
  // also guards the index used next.
  ASSERT_EQ(ocr_entry["online_profiles"].size(), 1u);
  EXPECT_EQ(ocr_entry["online_profiles"][0]["id"], ocr);
  EXPECT_EQ(ocr_entry["configurable"], true);
  const Json& text_entry = stage_entry(first, "translation");
  EXPECT_EQ(text_entry["automatic"], "默认 Qwen3-0.6B");
  EXPECT_EQ(text_entry["default_model_path"], qwen());
  // The input format and its description follow the model that automatic choice would use, here
  // the default one.
  EXPECT_EQ(text_entry["math_input"], "protected-instruction");
  EXPECT_EQ(text_entry["input_description"], "当前指定 0.6B 模型使用兼容的精简提示与原子保护输入。");

  // All three choices are valid at this point, so the page below has no warnings and each later
  // warning can be traced to one change.
  save(Json{{"revision", first["revision"]},
            {"stages",
             {{"translation", {{"mode", "local"}, {"model_path", marian()}}},
              {"translation_repair", {{"mode", "local"}, {"model_path", llama()}}},
              {"document_ocr", {{"mode", "online"}, {"profile_id", ocr}, {"online_model", "qwen-vl-ocr"}}}}}});
  Json page = describe();
  // The saved Marian model now sets the input format in place of the default model's.
  EXPECT_EQ(stage_entry(page, "translation")["math_input"], "latex-direct-restored");
  for (const Json& entry : page["stages"]) EXPECT_EQ(entry["warning"], "") << entry["id"];

  // The folder goes, the profile's model changes, then the profile goes: each is reported, and
  // the stored choice stays as it was.
  fs::remove_all(llama());
  // Only the model of the existing profile changes. The stored choice still names "qwen-vl-ocr",
  // and that mismatch is what the page reports.
  remote_models::save_profile(Json{{"id", ocr}, {"model", "deepseek-ocr"}});
  page = describe();
  EXPECT_EQ(stage_entry(page, "translation_repair")["warning"], "已保存模型当前不可用，请重新选择；新任务将明确报错。");
  // Describing the page does not repair or clear a choice; the path stays stored although its
  // folder is gone.
  EXPECT_EQ(page["settings"]["stages"]["translation_repair"]["model_path"], llama());
  EXPECT_EQ(stage_entry(page, "document_ocr")["warning"], "所选配置的识别模型已更改，请重新选择后再开始新任务。");
  remote_models::delete_profile(ocr);
  page = describe();
  EXPECT_EQ(stage_entry(page, "document_ocr")["warning"],
            "已保存在线 API 配置已被删除，请重新选择；不会自动切换到其他服务。");
  // The Marian folder was never touched, so the other stages' troubles leave this one available.
  EXPECT_EQ(stage_entry(page, "translation")["available"], true);
  (void)chat;
}

// A profile store that cannot be loaded takes only the online choices off the page: the page
// loads and says why, local choices are saved and frozen, and whatever needs a profile fails with
// the store's own message.
TEST_F(Page, ADamagedProfileStoreTakesOnlyTheOnlineChoicesOff) {
  install_models();
  const std::string ocr = ocr_profile();
  // The online choice must be saved while the store still loads, since saving one needs the
  // profile.
  save(
      Json{{"stages", {{"document_ocr", {{"mode", "online"}, {"profile_id", ocr}, {"online_model", "qwen-vl-ocr"}}}}}});
  // The JSON breaks off inside the array, so the store cannot be parsed.
  rovuqx::testing::write_file(root() / ".private" / "api-profiles.json", "{\"profiles\": [");
  std::string damaged;
  try {
    remote_models::profiles();
  } catch (const remote_models::ProfileStoreError& error) {
    // The message is taken from the store itself, so the checks below prove that it is passed on
    // word for word without fixing its text here.
    damaged = error.what();
  }
  // If profiles() had not thrown, the string would be empty and the comparisons below would prove
  // nothing.
  ASSERT_FALSE(damaged.empty());

  const Json page = describe();
  EXPECT_EQ(page["online_profiles"], Json::array());
  EXPECT_EQ(page["online_profiles_error"], damaged);
  const Json& ocr_entry = stage_entry(page, "document_ocr");
  // The stage with a stored online choice gets the store's message as its warning; the translation
  // stage, which needs no profile, gets none.
  EXPECT_EQ(ocr_entry["warning"], damaged);
  EXPECT_EQ(ocr_entry["modes"], Json({"auto", "local"}));
  EXPECT_EQ(ocr_entry["online_profiles"], Json::array());
  EXPECT_EQ(stage_entry(page, "translation")["warning"], "");

  // The stored online choice for document_ocr stays in place during this save. Only the stage
  // being sent is checked, so a local change goes through although another stage depends on the
  // damaged store.
  const Json saved = save(Json{{"revision", page["revision"]},
                               {"stages", {{"translation", {{"mode", "local"}, {"model_path", llama()}}}}}});
  EXPECT_EQ(saved["settings"]["stages"]["translation"]["model_path"], llama());
  expect_error<ValueError>(
      [&] {
        save(Json{{"stages", {{"translation", {{"mode", "online"}, {"profile_id", ocr}, {"online_model", "m"}}}}}});
      },
      damaged);
  expect_error<ValueError>([] { freeze(); }, damaged);
  // Leaving out translation does not help, because the online choice belongs to a document stage.
  // The freeze without document stages further down succeeds.
  expect_error<ValueError>([] { freeze(nullptr, {.translate = false}); }, damaged);
  EXPECT_EQ(snapshot_files(), 0u);
  // A task that needs no profile is frozen as before.
  EXPECT_EQ(freeze(nullptr, {.document = false}).cfg["pipeline"]["stages"]["translation"]["model_name"],
            "Llama-Helper");
  // A trial covers a single stage, so the stored online choice of document_ocr does not get in its
  // way.
  EXPECT_EQ(freeze_trial("translation", Json{{"mode", "local"}, {"model_path", qwen()}})["trial_stage"], "translation");

  // After the store's reset the profile is plainly gone, and the page says that instead.
  remote_models::reset_profiles();
  // The reset clears the store's error but not the stage's choice, which now points to a profile
  // that no longer exists.
  const Json after = describe();
  EXPECT_EQ(after["online_profiles_error"], "");
  EXPECT_EQ(stage_entry(after, "document_ocr")["warning"],
            "已保存在线 API 配置已被删除，请重新选择；不会自动切换到其他服务。");
}

TEST_F(Page, OffersModelsOfTheRememberedModelFolder) {
  // This folder lies outside "model_root", so its model can only be found through the remembered
  // folder list.
  const fs::path chosen = root() / "elsewhere";
  model_tree::text_model((chosen / "Llama-Chosen").string());
  files::atomic_json(root() / "weights-folders.json", {{"current", chosen.string()}, {"roots", {chosen.string()}}});
  // Takes a copy on purpose: the page returned by describe() is a temporary, and a reference into
  // it would dangle after this statement.
  const Json models = stage_entry(describe(), "translation")["models"];
  ASSERT_EQ(models.size(), 1u);
  EXPECT_EQ(models[0]["path"], (chosen / "Llama-Chosen").string());
}

TEST_F(Page, SaveThenStaleSaveIsRefusedAndChangesNothing) {
  install_models();
  const Json page = describe();
  const std::string stale = page["revision"];
  // The revision from the page is still current, so the save is accepted and returns the new one,
  // which the next describe() also reports.
  const Json saved = save(Json{{"revision", stale}, {"stages", {{"translation", {{"mode", "local"}, {"model_path", llama()}}}}}});
  EXPECT_NE(saved["revision"], stale);
  EXPECT_EQ(saved["revision"], describe()["revision"]);
  EXPECT_EQ(saved["settings"]["stages"]["translation"], Json({{"mode", "local"}, {"model_path", llama()}}));
  const std::string bytes = rovuqx::testing::read_file(prefs());
  // The stored file keeps its key order, with "version" first.
  EXPECT_EQ(files::read_json(prefs(), json::Bom::Forbidden).begin().key(), "version");

  // A plain try block is used because the HTTP status is checked as well as the message: a stale
  // revision is a conflict, 409.
  try {
    save(Json{{"revision", stale}, {"stages", {{"translation", {{"mode", "auto"}}}}}});
    ADD_FAILURE() << "stale save accepted";
  } catch (const ValueError& error) {
    EXPECT_STREQ(error.what(), "模型设置已在其他窗口更新，请重新打开后再修改");
    EXPECT_EQ(error.http_status(), 409);
  }
  // A reset still checks a sent revision.
  EXPECT_THROW(save(Json{{"revision", stale}, {"reset", true}}), ValueError);
  // Covers both refused calls, the stale edit and the stale reset.
  EXPECT_EQ(rovuqx::testing::read_file(prefs()), bytes);

  // Without a revision nothing is compared; the page may send only what changed.
  const Json next = save(Json{{"stages", {{"formula_review", {{"mode", "local"}, {"model_path", paddle()}}}}}});
  // formula_review was the only stage sent; the earlier translation choice is merged in and not
  // reset to automatic.
  EXPECT_EQ(next["settings"]["stages"]["translation"]["model_path"], llama());
  EXPECT_EQ(next["settings"]["stages"]["formula_review"]["model_path"], paddle());
}

TEST_F(Page, BadInputIsRefusedWithItsMessageAndWritesNothing) {
  install_models();
  const std::string chat = chat_profile();
  // A valid choice is stored first, so the file exists and there are bytes to compare after each
  // refusal.
  save(Json{{"stages", {{"translation", {{"mode", "local"}, {"model_path", llama()}}}}}});
  const std::string bytes = rovuqx::testing::read_file(prefs());
  // Each row pairs a request with the exact message expected. In the row with two stages the first
  // is acceptable and the second names a folder without a model; the unchanged file shows that the
  // accepted half is not written either.
  const struct {
    Json data;
    std::string message;
  } cases[] = {
      {{{"stages", {{"rendition_finish", {{"mode", "auto"}}}}}}, "无效模型步骤"},
      {{{"stages", {{"translation", {{"mode", "cloud"}}}}}},
       "连续 Markdown 翻译：当前不支持该模型来源（图片识别仅支持本地文档专用模型）"},
      {{{"stages", {{"translation", {{"mode", "online"}, {"profile_id", "0000000000000000"}, {"online_model", "m"}}}}}},
       "连续 Markdown 翻译：所选在线 API 配置不存在或已删除，请重新选择"},
      {{{"stages", {{"translation", {{"mode", "online"}, {"profile_id", chat}, {"online_model", std::string(241, 'x')}}}}}},
       "请填写有效的在线模型 ID"},
      // The first rejection ends the save, also after an accepted stage.
      {{{"stages", {{"translation_repair", {{"mode", "auto"}}}, {"formula_review", {{"mode", "local"}, {"model_path", "/x"}}}}}},
       "公式对照核验：请选择已完整部署、具备对应适配器的本地模型"},
      {{{"stages", Json::array()}}, "模型步骤设置格式无效"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    expect_error<ValueError>([&] { save(c.data); }, c.message);
    EXPECT_EQ(rovuqx::testing::read_file(prefs()), bytes);
  }
}

}  // namespace
}  // namespace rovuqx::flow_preferences::testing
