// The stored preferences: canonical revision, loading and migration, a damaged file, validation.
#include "base/text.h"
#include "code/flow_preferences/tests/fixture.h"

namespace rovuqx::flow_preferences::testing {
namespace {

// The table is loaded on the first call and then shared by reference, so a missing golden file
// shows up in the first test that asks for it.
const Json& golden() {
  static const Json table = rovuqx::testing::golden("code/flow_preferences/tests/golden/flow_preferences.json");
  return table;
}

TEST(Revision, MatchesPythonForTheDefaultsAndForNonAsciiRecords) {
  const Json& expected = golden()["defaults"];
  const std::string text = json::canonical(defaults());
  EXPECT_EQ(text, expected["canonical"]);
  // This length and the literal revision below pin the defaults independently of the golden file,
  // so regenerating the table alone cannot hide a changed default.
  EXPECT_EQ(text::length(text), 196u);
  EXPECT_EQ(detail::revision(defaults()), "ea699c9b2dc24bd21cbc");
  EXPECT_EQ(detail::revision(defaults()), expected["revision"]);
  for (const Json& row : golden()["revisions"]) {
    EXPECT_EQ(json::canonical(row["record"]), row["canonical"]);
    EXPECT_EQ(detail::revision(row["record"]), row["revision"]);
  }
}

TEST(Revision, ConfigurationFingerprintEscapesNonAsciiAsPythonDoes) {
  // Each row carries a full configuration and the digest expected for it, so a different escape of
  // one non-ASCII character is enough to fail the comparison.
  for (const Json& row : golden()["fingerprints"]) EXPECT_EQ(detail::config_fingerprint(row["full"]), row["sha256"]);
}

class Stored : public Flow {
 protected:
  // Raw bytes go straight to the preferences path without passing through save(), which lets a
  // test store text that is not valid JSON.
  void write_prefs(const std::string& bytes) { model_tree::write(prefs(), bytes); }
};

TEST_F(Stored, NoFileGivesTheDefaultsAndUnknownStagesAreDropped) {
  EXPECT_EQ(detail::stored(), defaults());
  // The leading byte order mark must be tolerated on loading. The finish stage is not in the
  // catalogue and vanishes, while stages the file leaves out take their defaults.
  write_prefs(model_tree::kBom + R"({"version": 1, "stages": {"rendition_finish": {"mode": "local"},
      "translation": {"mode": "local", "model_path": "/gone"}}})");
  const Json record = detail::stored();
  Json expected = defaults();
  expected["stages"]["translation"] = {{"mode", "local"}, {"model_path", "/gone"}};
  EXPECT_EQ(record, expected);
  // The file names only translation among the known stages, so a first key of document_ocr shows
  // that the order comes from the defaults and not from the file.
  EXPECT_EQ(record["stages"].begin().key(), "document_ocr");  // catalogue order kept
}

TEST_F(Stored, RetiredOcrFolderFallsBackOnlyWhenTheDefaultOcrModelIsUsable) {
  // This folder is only named at first, not created. Both stages point at it, to show that the
  // same missing path is treated differently for OCR and for text.
  const std::string retired = (models() / "PaddleOCR-VL-0.9B").string();
  write_prefs(Json{{"version", 1},
                   {"stages",
                    {{"document_ocr", {{"mode", "local"}, {"model_path", retired}}},
                     {"translation", {{"mode", "local"}, {"model_path", retired}}}}}}
                  .dump());
  // The default OCR folder is not installed: the stale choice stays for the page to warn about.
  EXPECT_EQ(detail::stored()["stages"]["document_ocr"]["mode"], "local");

  // With the default OCR model in place the same file now loads differently: nothing was rewritten
  // between the two calls to stored().
  document_model(paddle());
  const Json migrated = detail::stored();
  EXPECT_EQ(migrated["stages"]["document_ocr"], Json({{"mode", "auto"}}));
  EXPECT_EQ(migrated["stages"]["translation"]["model_path"], retired);  // text stages never migrate
  // The revision of the loaded record must not be confused with one computed from the file's own
  // content, which is parsed separately here.
  EXPECT_NE(detail::revision(migrated), detail::revision(files::read_json(prefs(), json::Bom::Optional)));

  // The 0.9B folder still there is not retired.
  fs::create_directories(retired);
  // An empty folder is enough to keep the local choice, even though the default OCR model is now
  // installed as well.
  EXPECT_EQ(detail::stored()["stages"]["document_ocr"]["mode"], "local");
}

TEST_F(Stored, DamagedOrForeignFileIsRefusedUntilAResetKeepsItAside) {
  const std::string broken = R"({"version": 1, "stages": )";
  // Three kinds of damage share one message: JSON cut off midway, valid JSON that is not an
  // object, and an object whose stages are a list.
  for (const std::string& bytes : {broken, std::string("[1, 2]"), std::string(R"({"version": 1, "stages": [1]})")}) {
    write_prefs(bytes);
    try {
      detail::stored();
      // ADD_FAILURE records the failure without leaving the loop, so the remaining inputs are
      // still tried.
      ADD_FAILURE() << "loaded " << bytes;
    } catch (const ValueError& error) {
      // A search anchored at position 0 that returns 0 means "starts with", so the message may
      // carry further detail after the path.
      EXPECT_EQ(std::string(error.what()).rfind("模型步骤设置文件已损坏，请恢复自动设置：" + prefs().string(), 0), 0u)
          << error.what();
    }
  }
  // A newer version and an absent one are both well-formed files, and they get the version message
  // instead of the damage message.
  for (const char* bytes : {R"({"version": 2, "stages": {}})", R"({"stages": {}})"}) {
    write_prefs(bytes);
    expect_error<ValueError>([] { detail::stored(); }, "模型步骤设置版本不兼容，请恢复自动设置");
  }

  // Every ordinary save and every freeze fails and leaves the file alone ...
  write_prefs(broken);
  EXPECT_THROW(save(Json{{"stages", {{"translation", {{"mode", "auto"}}}}}}), ValueError);
  EXPECT_THROW(freeze(), ValueError);
  EXPECT_THROW(describe(), ValueError);
  // The bytes are compared after all three failed calls, so a partial write by any of them would
  // show.
  EXPECT_EQ(rovuqx::testing::read_file(prefs()), broken);

  // ... and a reset restores the defaults, keeping the bad bytes beside the file.
  const Json page = save(Json{{"reset", true}, {"revision", "0123456789abcdef0123"}});
  // The reset went through although the revision sent with it is not that of the defaults; the
  // stored file could not be loaded to compare against.
  EXPECT_EQ(page["settings"], defaults());
  EXPECT_EQ(page["revision"], "ea699c9b2dc24bd21cbc");
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(prefs().parent_path())) {
    // Only the prefix of the backup's name is fixed, so the folder is scanned instead of testing
    // one path.
    if (entry.path().filename().string().rfind("flow-preferences.json.bad-", 0) == 0) kept.push_back(entry.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(rovuqx::testing::read_file(kept[0]), broken);
  // The rewritten file must parse with a byte order mark forbidden, and must hold the version and
  // the stages and nothing else.
  EXPECT_EQ(files::read_json(prefs(), json::Bom::Forbidden), Json({{"version", 1}, {"stages", defaults()["stages"]}}));
}

TEST_F(Stored, PathFollowsTheEnvironmentVariable) {
  EXPECT_EQ(settings_path(), prefs());
  ::setenv("ROVUQX_FLOW_PREFERENCES_FILE", (root() / "elsewhere" / "p.json").c_str(), 1);
  // The variable changed after the first call, so the path has to be looked up on every call and
  // not remembered.
  EXPECT_EQ(settings_path(), root() / "elsewhere" / "p.json");
  save(Json{{"reset", true}});
  // The test never creates the folder itself; save() has to succeed without it.
  EXPECT_TRUE(fs::is_regular_file(root() / "elsewhere" / "p.json"));
  ::unsetenv("ROVUQX_FLOW_PREFERENCES_FILE");
}

class Validate : public Flow {
 protected:
  // Order matters: the model choices are read after the models are installed, and the profiles
  // after both profile calls, because check() reuses these snapshots without refreshing them.
  void SetUp() override {
    Flow::SetUp();
    install_models();
    choices_ = model_choices();
    chat_ = chat_profile();
    ocr_ = ocr_profile();
    profiles_ = detail::profiles();
  }
  Json check(const std::string& stage, const Json& value) { return detail::validate(stage, value, choices_, profiles_); }

  Json choices_, profiles_;
  std::string chat_, ocr_;
};

TEST_F(Validate, AcceptsAndNormalisesEachMode) {
  // Fields that belong to another mode are dropped, here a leftover model path; an object with no
  // mode at all counts as auto.
  EXPECT_EQ(check("translation", {{"mode", "auto"}, {"model_path", "/x"}}), Json({{"mode", "auto"}}));
  EXPECT_EQ(check("formula_review", Json::object()), Json({{"mode", "auto"}}));

  // A relative path with ".." is stored resolved.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before the result is
  // compared. The relative path resolves against the models folder and "x/.." cancels out.
  fs::current_path(models());
  const Json local = check("translation", {{"mode", "local"}, {"model_path", "x/../Llama-Helper"}});
  fs::current_path(cwd);
  EXPECT_EQ(local, Json({{"mode", "local"}, {"model_path", llama()}}));

  // 236 letters plus 4 Chinese characters make 240 characters but 248 UTF-8 bytes, so the limit
  // counts characters. The surrounding spaces bring the input to 243, so trimming must come before
  // the length check.
  const std::string id240 = std::string(236, 'm') + "模型型号";
  EXPECT_EQ(check("translation", {{"mode", "online"}, {"profile_id", chat_}, {"online_model", "  " + id240 + " "}}),
            Json({{"mode", "online"}, {"profile_id", chat_}, {"online_model", id240}}));
  EXPECT_EQ(check("document_ocr", {{"mode", "online"}, {"profile_id", ocr_}, {"online_model", "qwen-vl-ocr"}})["mode"],
            "online");
}

TEST_F(Validate, RejectsWithTheStagesMessage) {
  // One character over the longest model ID accepted in the previous test.
  const std::string too_long(241, 'm');
  // An unknown stage and a value that is not an object share one general message. Most later
  // messages start with the stage's label, but a malformed model ID is reported without it.
  const struct {
    const char* stage;
    Json value;
    std::string message;
  } cases[] = {
      {"rendition_finish", {{"mode", "auto"}}, "无效模型步骤"},
      {"translation", "auto", "无效模型步骤"},
      {"translation", {{"mode", "local"}, {"model_path", (models() / "Missing").string()}},
       "连续 Markdown 翻译：请选择已完整部署、具备对应适配器的本地模型"},
      // Each kind of stage draws from its own list.
      {"translation", {{"mode", "local"}, {"model_path", paddle()}},
       "连续 Markdown 翻译：请选择已完整部署、具备对应适配器的本地模型"},
      {"document_ocr", {{"mode", "local"}, {"model_path", llama()}},
       "文字与表格补识别：请选择已完整部署、具备对应适配器的本地模型"},
      {"translation_repair", {{"mode", "online"}, {"profile_id", "ffffffffffffffff"}, {"online_model", "m"}},
       "译文自动重译与修复：所选在线 API 配置不存在或已删除，请重新选择"},
      {"translation", {{"mode", "online"}, {"profile_id", chat_}, {"online_model", too_long}}, "请填写有效的在线模型 ID"},
      {"translation", {{"mode", "online"}, {"profile_id", chat_}, {"online_model", "a\tb"}}, "请填写有效的在线模型 ID"},
      {"translation", {{"mode", "online"}, {"profile_id", chat_}, {"online_model", "   "}}, "请填写有效的在线模型 ID"},
      {"translation", {{"mode", "online"}, {"profile_id", chat_}, {"online_model", "PaddleOCR-VL"}},
       "连续 Markdown 翻译：该模型专用于文档识别，请选择文字翻译模型"},
      // A supported recogniser other than the profile's own, and the profile's model when unsupported.
      {"formula_recognition", {{"mode", "online"}, {"profile_id", ocr_}, {"online_model", "deepseek-ocr"}},
       "公式补识别：请选择已配置且受支持的在线识别模型"},
      {"formula_recognition", {{"mode", "online"}, {"profile_id", chat_}, {"online_model", "deepseek-chat"}},
       "公式补识别：请选择已配置且受支持的在线识别模型"},
      {"translation", {{"mode", "cloud"}}, "连续 Markdown 翻译：当前不支持该模型来源（图片识别仅支持本地文档专用模型）"},
  };
  for (const auto& c : cases) {
    // All rows fail at the same source line, so the trace names the value that was being checked.
    SCOPED_TRACE(c.value.dump());
    expect_error<ValueError>([&] { check(c.stage, c.value); }, c.message);
  }
}

}  // namespace
}  // namespace rovuqx::flow_preferences::testing
