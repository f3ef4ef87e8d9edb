// Freezing a task's routes and a trial's, the readers of the frozen pipeline and stage identity.
#include "code/flow_preferences/tests/fixture.h"
#include "code/template_preferences/template_preferences.h"

namespace rovuqx::flow_preferences::testing {
namespace {

// Freezes tasks and trials from stored settings, saved stage choices and model folders, then
// checks the result through the readers a job uses: has_online, needs_local_text, stage_config and
// stage_identity. Steps inside a test build on each other: settings, folders and profiles are
// changed between freezes, and the count of snapshot files includes those that earlier freezes in
// the same test left behind. Key lists are gathered in iteration order and compared as vectors, so
// a stage or config key that moves fails like one that is absent. The last test needs no fixture
// and compares identities with a golden table.
std::vector<std::string> keys(const Json& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map.items()) out.push_back(key);
  return out;
}

class Freeze : public Flow {
 protected:
  // Sends no revision, so nothing is compared and a test can save without reading the page first.
  // Stages left out of the argument keep their stored choice.
  void save_stages(const Json& stages) { save(Json{{"stages", stages}}); }
};

TEST_F(Freeze, DocumentOnlyTaskNeedsNoScanAndTranslationOnlyTaskNoDocumentStages) {
  // Without "model_root" any model scan would fail: a recognising task with automatic document
  // stages runs none.
  files::atomic_json(root() / "settings.json",
                     Json{{"document_model", paddle()}, {"prompt_snapshot", "old"}, {"final_review_enabled", true}});
  // A null plan leaves the choices to settings.json; the options alone decide which stages get a
  // route.
  const Frozen pages = freeze(nullptr, {.translate = false, .document = true});
  const Json& stages = pages.cfg["pipeline"]["stages"];
  EXPECT_EQ(keys(stages), (std::vector<std::string>{"document_ocr", "formula_recognition", "formula_review"}));
  // The whole route is compared. No model folder has been created at this point, yet an automatic
  // document stage is still marked available, with a generic label in place of the folder name;
  // once the folder is installed, document_ocr shows "PaddleOCR-VL-1.6" instead.
  EXPECT_EQ(stages["formula_review"],
            Json({{"provider", "local"},
                  {"model_name", "PaddleOCR-VL（按需加载）"},
                  {"config", {{"provider", "local"}, {"document_model", paddle()}}},
                  {"available", true},
                  {"mode", "auto"}}));
  // settings.json carried "old" here. A leftover value must not pass for the task's own templates,
  // so without text stages the key is dropped.
  EXPECT_FALSE(pages.cfg.contains("prompt_snapshot"));
  // settings.json says true, but the document-only task comes out with false.
  EXPECT_EQ(pages.cfg["final_review_enabled"], false);
  // The same value the settings page reports while no choice has been saved. The settings.json
  // contents differ between the two tests, so they play no part in this revision.
  EXPECT_EQ(pages.cfg["pipeline"]["settings_revision"], "ea699c9b2dc24bd21cbc");
  EXPECT_TRUE(pages.cfg["pipeline"]["frozen_at"].is_number_float());
  EXPECT_FALSE(has_online(pages.cfg));
  // Every route here is local, so a reader that looked only at the provider would wrongly return
  // true.
  EXPECT_FALSE(needs_local_text(pages.cfg));  // only document stages

  // Puts "model_root" back. The text stages below have to find an instruction model, which the
  // earlier settings would not allow.
  write_settings();
  install_models();
  const Frozen text = freeze(Json{{"profile_id", nullptr}}, {.translate = true, .document = false});
  EXPECT_EQ(keys(text.cfg["pipeline"]["stages"]), (std::vector<std::string>{"translation", "translation_repair"}));
  EXPECT_TRUE(text.cfg["prompt_snapshot"].is_object());

  const Frozen neither = freeze(nullptr, {.translate = false, .document = false});
  EXPECT_EQ(neither.cfg["pipeline"]["stages"], Json::object());
  // With no stages at all, the configuration still has the general keys, so code that reads them
  // need not check for a pipeline first.
  for (const char* key : {"recognizer", "device", "provider", "text_model", "online_model", "profile_id", "glossary"})
    EXPECT_TRUE(neither.cfg.contains(key)) << key;
  // The plan returned beside the configuration has its defaults filled in: a null input becomes
  // "auto" for recognizer and device, "local" for provider and null for both models.
  EXPECT_EQ(neither.plan, Json({{"recognizer", "auto"}, {"device", "auto"}, {"provider", "local"},
                                {"text_model", nullptr}, {"online_model", nullptr}}));
}

// A task that reads pages region by region gets a folder holding a Qwen3-VL model: the configured
// one while it holds one, else the first the model folders hold, else the configured one as it is.
TEST_F(Freeze, RegionOcrTasksGetAVisionModelFolder) {
  const fs::path missing = models() / "Qwen3-VL-2B-Instruct";
  const fs::path found = models() / "vl" / "Qwen3-VL-4B-Instruct";
  // Each call freezes again, so each check sees the settings and folders as they are at that
  // moment.
  const auto vision_model = [] { return freeze(nullptr, {.translate = false, .document = true}).cfg["vision_model"]; };
  write_settings({{"recognizer", "regions"}, {"vision_model", missing.string()}});
  EXPECT_EQ(vision_model(), missing.string()) << "no folder holds one";
  // This folder holds a vision model of another architecture. It must be passed over, which shows
  // that the search goes by the model's declared class and not by the mere presence of a vision
  // model.
  document_model(models() / "PaddleOCR-VL-1.6");
  model_tree::vision_model(found, "Qwen3VLForConditionalGeneration", 2000, "preprocessor_config.json");
  EXPECT_EQ(vision_model(), found.string());
  // Now two folders qualify, the earlier one under "vl" and this one. The configured folder wins
  // because it holds a fitting model itself, so the search result is not used.
  const fs::path configured = models() / "Qwen3-VL-8B";
  model_tree::vision_model(configured, "Qwen3VLForConditionalGeneration", 2000, "preprocessor_config.json");
  write_settings({{"recognizer", "regions"}, {"vision_model", configured.string()}});
  EXPECT_EQ(vision_model(), configured.string());
  // The page parsers need none: the configuration stays as it is, and no folder is scanned.
  write_settings({{"recognizer", "hybrid"}, {"vision_model", missing.string()}});
  // Two suitable folders exist by now, yet the absent configured path comes back unchanged,
  // because "hybrid" does not trigger the replacement.
  EXPECT_EQ(vision_model(), missing.string());
}

TEST_F(Freeze, AutomaticTextStagesFollowTheDefaultModelOrThePlan) {
  install_models();
  const Frozen with_default = freeze();
  const Json& stages = with_default.cfg["pipeline"]["stages"];
  // With the default model installed, each text stage resolves to it by itself. The repair route
  // is therefore not a copy of the translation route and has no "inherited" key.
  for (const char* stage : {"translation", "translation_repair"}) {
    EXPECT_EQ(stages[stage]["config"]["text_model"], qwen()) << stage;
    EXPECT_EQ(stages[stage]["config"]["math_input"], "protected-instruction");
    EXPECT_EQ(stages[stage]["mode"], "auto");
    EXPECT_FALSE(stages[stage].contains("inherited"));
  }
  EXPECT_EQ(stages["document_ocr"]["model_name"], "PaddleOCR-VL-1.6");
  // The translation's model is also written at the top level, where settings.json had set none.
  EXPECT_EQ(with_default.cfg["text_model"], qwen());
  EXPECT_EQ(with_default.cfg["provider"], "local");
  EXPECT_TRUE(needs_local_text(with_default.cfg));

  // No default instruction model: the plan's folder, and the repair stage inherits the route.
  fs::remove_all(qwen());
  write_settings({{"text_model", llama()}});
  const Frozen from_plan = freeze();
  const Json& routes = from_plan.cfg["pipeline"]["stages"];
  EXPECT_EQ(routes["translation"]["config"]["text_model"], llama());
  // Builds the expected repair route from the translation route: an exact copy, mode included,
  // plus one extra key. Any other difference between the two fails the comparison.
  Json inherited = routes["translation"];
  inherited["inherited"] = true;
  EXPECT_EQ(routes["translation_repair"], inherited);

  // A repair stage of its own is not inherited.
  save_stages({{"translation_repair", {{"mode", "local"}, {"model_path", marian()}}}});
  // The translation stage still runs on the plan's folder, while the repair stage takes its saved
  // Marian model and reports the saved mode.
  const Json own = freeze().cfg["pipeline"]["stages"]["translation_repair"];
  EXPECT_EQ(own["mode"], "local");
  EXPECT_EQ(own["config"]["text_backend"], "opus-mt");
  EXPECT_FALSE(own.contains("inherited"));

  write_settings({{"text_model", (models() / "Not-There").string()}});
  expect_error<ValueError>(
      [] { freeze(); },
      "连续 Markdown 翻译：自动选择的本地模型尚未完整部署或没有指令模板，请下载适配模型或选择在线模型");
  // No plan folder is named now, and the error is the same as for a folder that does not exist.
  // The second instruction model is still installed, so automatic choice does not fall back to
  // whichever model happens to be there.
  write_settings();
  expect_error<ValueError>(
      [] { freeze(); },
      "连续 Markdown 翻译：自动选择的本地模型尚未完整部署或没有指令模板，请下载适配模型或选择在线模型");
}

TEST_F(Freeze, OnlinePlanAndSharedProfileUseOneSnapshotPerProfile) {
  install_models(/*with_qwen=*/false);
  const std::string chat = chat_profile();
  // Only the provider comes from settings.json; the profile and the model arrive with the plan
  // passed to freeze().
  write_settings({{"provider", "online"}});
  const Frozen online = freeze(Json{{"profile_id", chat}, {"online_model", "deepseek-reasoner"}});
  const Json& stages = online.cfg["pipeline"]["stages"];
  const Json& config = stages["translation"]["config"];
  EXPECT_EQ(keys(config), (std::vector<std::string>{"provider", "online_model", "profile_id", "api_snapshot", "api_base_url",
                                                    "api_config_sha256", "text_backend", "math_input"}));
  // The profile was saved with "deepseek-chat"; the model named in the plan takes precedence.
  EXPECT_EQ(config["online_model"], "deepseek-reasoner");
  EXPECT_EQ(config["api_base_url"], "https://chat.example.com/v1");
  EXPECT_EQ(stages["translation"]["profile_name"], "对话服务");
  EXPECT_EQ(stages["translation_repair"]["inherited"], true);
  // Translation and its inherited repair stage share one file, and the local document stages add
  // none.
  EXPECT_EQ(snapshot_files(), 1u);
  // Reads the profile back through the snapshot and recomputes the fingerprint, so the recorded
  // hash is checked against what the snapshot really yields.
  const Json full = remote_models::profile({.snapshot = config["api_snapshot"]});
  EXPECT_EQ(config["api_config_sha256"], detail::config_fingerprint(full));
  // The translation's online keys are repeated at the top level of the configuration.
  for (const char* key : {"profile_id", "api_snapshot", "api_base_url", "api_config_sha256"})
    EXPECT_EQ(online.cfg[key], config[key]) << key;
  EXPECT_TRUE(has_online(online.cfg));
  EXPECT_FALSE(needs_local_text(online.cfg));

  // The document stage's route keeps the task's online keys and runs locally.
  const Json ocr_cfg = stage_config(online.cfg, "document_ocr");
  // stage_config lays the stage's route over the task: "provider" changes from online to local,
  // while keys the route does not set, such as "api_snapshot", stay.
  EXPECT_EQ(ocr_cfg["provider"], "local");
  EXPECT_EQ(ocr_cfg["document_model"], paddle());
  EXPECT_EQ(ocr_cfg["api_snapshot"], config["api_snapshot"]);
  // A stage without a route gets the task configuration back unchanged.
  EXPECT_EQ(stage_config(online.cfg, "rendition_finish"), online.cfg);
  remote_models::release_config_snapshots(online.cfg);

  // One profile for a document stage and the translation: one snapshot.
  write_settings();
  const std::string ocr = ocr_profile();
  // The two stages name different models on the same profile, so the single snapshot below shows
  // that sharing goes by profile and not by model.
  save_stages({{"document_ocr", {{"mode", "online"}, {"profile_id", ocr}, {"online_model", "qwen-vl-ocr"}}},
               {"translation", {{"mode", "online"}, {"profile_id", ocr}, {"online_model", "deepseek-chat"}}}});
  const Frozen shared = freeze();
  const Json& routes = shared.cfg["pipeline"]["stages"];
  EXPECT_EQ(routes["document_ocr"]["config"]["document_backend"], "ocr-remote");
  EXPECT_EQ(routes["document_ocr"]["config"]["api_snapshot"], routes["translation"]["config"]["api_snapshot"]);
  EXPECT_EQ(routes["translation"]["mode"], "online");
  EXPECT_EQ(routes["translation_repair"]["mode"], "online");  // the inherited copy's mode
  // The first task's snapshot was released above, so this one file belongs to the second task
  // alone.
  EXPECT_EQ(snapshot_files(), 1u);
}

TEST_F(Freeze, FailedFreezeRemovesTheSnapshotsItWrote) {
  install_models();
  const std::string ocr = ocr_profile();
  save_stages({{"document_ocr", {{"mode", "online"}, {"profile_id", ocr}, {"online_model", "qwen-vl-ocr"}}},
               {"translation", {{"mode", "local"}, {"model_path", llama()}}}});
  // The folder has to go after the save, since saving a local choice whose folder holds no usable
  // model is refused.
  fs::remove_all(llama());
  // The document stage's snapshot is written before the translation stage is found stale.
  expect_error<ValueError>([] { freeze(); }, "连续 Markdown 翻译：请选择已完整部署、具备对应适配器的本地模型");
  EXPECT_EQ(snapshot_files(), 0u);
}

TEST_F(Freeze, ReadersOfHandMadePipelines) {
  // "available" is false, so this route does not count as online even though its provider is.
  const Json online_route = {{"provider", "online"}, {"available", false}, {"config", Json::object()}};
  const Json local_text = {{"provider", "local"}, {"config", {{"provider", "local"}}}};
  // An empty configuration defaults to local text. With empty "stages" the top-level provider
  // decides; as soon as a route exists, the routes decide, so the third row is not online despite
  // its top-level provider. A local repair route alone needs the local text model, a local
  // document route does not.
  const struct {
    Json cfg;
    bool online;
    bool local_text;
  } cases[] = {
      {Json::object(), false, true},
      {{{"provider", "online"}, {"pipeline", {{"stages", Json::object()}}}}, true, false},
      {{{"provider", "online"}, {"pipeline", {{"stages", {{"translation", online_route}}}}}}, false, false},
      {{{"pipeline", {{"stages", {{"translation_repair", local_text}}}}}}, false, true},
      {{{"pipeline", {{"stages", {{"document_ocr", local_text}}}}}}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(has_online(c.cfg), c.online) << c.cfg.dump();
    EXPECT_EQ(needs_local_text(c.cfg), c.local_text) << c.cfg.dump();
  }
  // A null pipeline is an error and is not treated like an absent one; the same goes for a route
  // that lacks "config" below.
  EXPECT_THROW(has_online(Json{{"pipeline", nullptr}}), ValueError);
  EXPECT_THROW(stage_config(Json{{"pipeline", {{"stages", {{"translation", {{"provider", "local"}}}}}}}}, "translation"),
               ValueError);
}

TEST_F(Freeze, TrialFreezesOneStageLocallyOrOnline) {
  install_models();
  const std::string chat = chat_profile();
  // A base configuration with another task's leftovers: an empty pipeline, a snapshot, a profile
  // and a review identity. The trial must drop or replace these but keep plain options such as
  // "max_new_tokens".
  const Json base = {{"model_root", models().string()}, {"document_model", paddle()}, {"pipeline", {{"stages", Json::object()}}},
                     {"api_snapshot", "0123456789abcdef"}, {"profile_id", chat}, {"final_review_identity", "x"},
                     {"max_new_tokens", 256}};
  const Json local = freeze_trial("translation_repair", nullptr, {.basecfg = base});
  EXPECT_EQ(local["text_model"], qwen());
  for (const char* key : {"api_snapshot", "profile_id", "final_review_identity"}) EXPECT_FALSE(local.contains(key)) << key;
  EXPECT_EQ(local["max_new_tokens"], 256);
  EXPECT_EQ(local["trial_stage"], "translation_repair");
  EXPECT_EQ(local["trial_mode"], true);
  EXPECT_EQ(local["pipeline"]["settings_revision"], "unsaved-trial");
  EXPECT_EQ(local["pipeline"]["single_stage"], true);
  EXPECT_EQ(local["pipeline"]["stages"]["translation_repair"]["mode"], "auto");
  // Recomputing from the finished configuration gives the same identity, so the trial keys added
  // to it, "trial_identity" included, do not affect the result.
  EXPECT_EQ(local["trial_identity"], stage_identity(local, "translation_repair"));
  EXPECT_EQ(snapshot_files(), 0u);

  // Unsaved edits for one stage; the stored templates file stays untouched.
  const Json edited = freeze_trial("translation", Json{{"mode", "local"}, {"model_path", llama()}},
                                   {.prompt_templates = {{"translation", "试译：{{section}}"}}});
  // Only the template passed in is replaced; the other one still comes from the defaults.
  EXPECT_EQ(edited["prompt_snapshot"]["templates"]["translation"], "试译：{{section}}");
  EXPECT_EQ(edited["prompt_snapshot"]["templates"]["translation_repair"],
            template_preferences::DEFAULTS()["translation_repair"]);
  EXPECT_FALSE(fs::exists(template_preferences::settings_path()));

  const Json online = freeze_trial("translation", Json{{"mode", "online"}, {"profile_id", chat}, {"online_model", "deepseek-chat"}});
  const Json& config = online["pipeline"]["stages"]["translation"]["config"];
  // The key order differs from a route built from the plan: here "text_backend" and "math_input"
  // come before the online keys.
  EXPECT_EQ(keys(config), (std::vector<std::string>{"provider", "text_backend", "math_input", "online_model", "profile_id",
                                                    "api_snapshot", "api_base_url", "api_config_sha256"}));
  EXPECT_EQ(online["api_snapshot"], config["api_snapshot"]);
  EXPECT_EQ(online["pipeline"]["stages"]["translation"]["mode"], "online");
  // The same choice frozen twice gives two snapshots, because sharing works within one freeze and
  // not between trials. Neither is released, hence the count of two.
  const Json again = freeze_trial("translation", Json{{"mode", "online"}, {"profile_id", chat}, {"online_model", "deepseek-chat"}});
  EXPECT_NE(again["api_snapshot"], online["api_snapshot"]);
  EXPECT_EQ(snapshot_files(), 2u);
  EXPECT_TRUE(has_online(online));

  // A snapshot written for a trial that then fails is removed again.
  Json tampered = template_preferences::snapshot();
  // Only the revision is changed; the templates stay as snapshot() returned them.
  tampered["revision"] = std::string(64, '0');
  EXPECT_THROW(freeze_trial("translation", Json{{"mode", "online"}, {"profile_id", chat}, {"online_model", "m"}},
                            {.prompt_snapshot = tampered}),
               template_preferences::TemplatePreferencesError);
  EXPECT_EQ(snapshot_files(), 2u);

  // Only the text stages, refused before anything is read.
  model_tree::write(root() / "settings.json", "{");
  // settings.json is now broken JSON, so getting the stage message and not a parse error proves
  // that the stage name is checked first.
  for (const char* stage : {"document_ocr", "rendition_finish"})
    expect_error<ValueError>([&] { freeze_trial(stage, nullptr); }, "试译仅支持主翻译、修复或末轮复核阶段");
}

// The table is loaded on first use and kept for the rest of the run, so the returned reference
// stays valid.
const Json& golden_identities() {
  static const Json table = rovuqx::testing::golden("code/flow_preferences/tests/golden/flow_preferences.json");
  return table["identities"];
}

// Identities of routes with model files change with the files' timestamps, so only configurations
// without such files can have fixed expected values.
TEST(StageIdentity, MatchesPythonForConfigurationsWithoutModelFiles) {
  for (const Json& row : golden_identities())
    EXPECT_EQ(stage_identity(row["cfg"], row["stage"].get<std::string>()), row["identity"]) << row["stage"];
}

}  // namespace
}  // namespace rovuqx::flow_preferences::testing
