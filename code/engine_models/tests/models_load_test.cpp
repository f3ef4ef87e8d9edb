/*
 * Pins when Models.load does work, what it reports and what state it leaves behind. A load is
 * keyed by an identity of kind, resolved folder, device and thread count: an equal identity
 * returns silently, a different one loads again, and a failure leaves the object empty even if a
 * model was loaded before. The later tests check the helpers around loading on their own:
 * recognising base checkpoints by name, choosing a display name and computing memory limits.
 */
#include <gtest/gtest.h>

#include "code/engine_models/tests/models_fixture.h"

namespace rovuqx::engine::testing {
namespace {

using LoadTest = ModelsTest;

// Checks the invariant of an object that holds no model.
void expect_empty(const Models& m) {
  // These five values change together: a failed load that cleared just some of them would leave an
  // identity or kind describing a model that is gone.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(m.model()));
  EXPECT_FALSE(m.processor());
  EXPECT_FALSE(m.kind());
  EXPECT_TRUE(m.loaded_identity().is_null());
  EXPECT_EQ(m.document_family(), "");
}

TEST_F(LoadTest, LoadsATextModelOnceAndReusesItSilently) {
  const fs::path folder = qwen();
  Models m({{"text_model", folder.string()}}, recorder());
  m.load("text");
  ASSERT_TRUE(std::holds_alternative<transformers::CausalLM>(m.model()));
  ASSERT_TRUE(m.processor());
  EXPECT_EQ(m.kind(), "text");
  // The identity holds the effective thread count, 8 when none is configured, but keeps an unset
  // device as null.
  EXPECT_EQ(m.loaded_identity(), Json::array({"text", folder.string(), nullptr, 8}));
  EXPECT_EQ(messages("loading"), std::vector<std::string>{"加载本地翻译模型：Qwen3-0.6B"});

  const auto* first = &std::get<transformers::CausalLM>(m.model());
  m.load("text");
  EXPECT_EQ(reported_.size(), 1u) << "the second load does no work and reports nothing";
  EXPECT_EQ(&std::get<transformers::CausalLM>(m.model()), first);
}

// The steps build on one another, since each compares with the identity the previous step left
// loaded. That is why thread count 2 reloads the first time and not the second.
TEST_F(LoadTest, ReloadsOnlyWhenTheIdentityChanges) {
  const fs::path folder = qwen();
  Models m({{"text_model", folder.string()}}, recorder());
  m.load("text");
  struct Step {
    const char* what;
    Json change;  // merged into cfg
    bool reloads;
  };
  const Step steps[] = {
      {"cpu_threads 8 is the default", {{"cpu_threads", 8}}, false},
      {"a relative path to the same folder", {{"text_model", fs::relative(folder).string()}}, false},
      {"a thread count", {{"cpu_threads", 2}}, true},
      {"the same thread count again", {{"cpu_threads", 2}}, false},
      {"device auto differs from no device", {{"device", "auto"}}, true},
      {"device cpu", {{"device", "cpu"}}, true},
  };
  for (const Step& step : steps) {
    const std::size_t before = messages("loading").size();
    // update merges, so earlier changes stay in force. The relative path set in the second step is
    // still configured in the later ones, and the identity must show the absolute folder each
    // time.
    m.edit_cfg().update(step.change);
    m.load("text");
    EXPECT_EQ(messages("loading").size(), before + (step.reloads ? 1 : 0)) << step.what;
    EXPECT_EQ(m.loaded_identity()[1], folder.string()) << step.what;
  }
}

// Each folder is meant to fail at one particular check, so the table also fixes which check speaks
// first. The Marian folder appears under three kinds: vision and document refuse its architecture,
// while text gets as far as the missing Marian module, since these Models objects are built
// without one.
TEST_F(LoadTest, EveryFailureNamesItsCauseAndLeavesNothingLoaded) {
  const fs::path good = qwen();
  const fs::path no_config = temp_ / "models" / "empty";
  fs::create_directories(no_config);
  // config_only creates the folder with a valid file first; the next line replaces that file with
  // broken text. The byte order mark folder is made the same way.
  const fs::path broken = config_only("broken", Json::object());
  rovuqx::testing::write_file(broken / "config.json", "{not json");
  const fs::path bom = config_only("bom", Json::object());
  rovuqx::testing::write_file(bom / "config.json", "\xEF\xBB\xBF{}");
  // No safetensors file is written here, just a pickle one, so the refusal shows that pickle
  // weights are not taken as a substitute.
  const fs::path pickled = config_only("pickled", {{"architectures", {"Qwen3ForCausalLM"}}}, false);
  rovuqx::testing::write_file(pickled / "pytorch_model.bin", "pickle");
  const fs::path base = temp_ / "models" / "Qwen3-0.6B-Base";
  // The comma operator creates the folder first and then passes its path on. The model inside is
  // complete, so the name ending in Base is the one reason for the refusal.
  transformers::testing::write_tiny_qwen3((fs::create_directories(base), base));
  // The architecture is accepted, so loading gets as far as the missing preprocessor_config.json.
  // The PaddleOCR folder does the same for the document kind.
  const fs::path vision = config_only("Qwen3-VL-2B", {{"architectures", {"Qwen3VLForConditionalGeneration"}}});
  const fs::path no_architectures = config_only("vl-without-architectures", Json::object());
  const fs::path paddle = config_only("PaddleOCR-VL", {{"architectures", {"PaddleOCRVLForConditionalGeneration"}}});
  const fs::path marian = config_only(
      "opus-mt-en-zh", {{"model_type", "marian"}, {"architectures", {"MarianMTModel"}}, {"is_encoder_decoder", true}});

  struct Case {
    const char* kind;
    Json cfg;
    std::string kind_of_error;
    std::string message;
  };
  // An empty path counts as unset, and each kind reads its own key: a vision load does not fall
  // back to text_model. The last row has a good folder, so a bad thread count alone is enough to
  // fail and drop the loaded model.
  const Case cases[] = {
      {"text", Json::object(), "FileNotFoundError", "本地模型目录无效：未设置模型目录（text_model）"},
      {"vision",
       {{"text_model", good.string()}},
       "FileNotFoundError",
       "本地模型目录无效：未设置模型目录（vision_model）"},
      {"text", {{"text_model", ""}}, "FileNotFoundError", "本地模型目录无效：未设置模型目录（text_model）"},
      {"text", {{"text_model", no_config.string()}}, "FileNotFoundError", "本地模型目录无效：" + no_config.string()},
      {"text",
       {{"text_model", broken.string()}},
       "ValueError",
       "模型配置文件无法解析：" + (broken / "config.json").string() + "（JSON 格式无效：第 1 行第 2 列"},
      {"text", {{"text_model", bom.string()}}, "ValueError", "模型配置文件无法解析：" + (bom / "config.json").string()},
      {"text",
       {{"text_model", base.string()}},
       "ValueError",
       "所选模型是基础训练检查点，不能用于论文翻译或问答；请选择已部署的 Qwen3 等指令模型。"},
      {"text",
       {{"text_model", pickled.string()}},
       "ValueError",
       "本地模型目录缺少 safetensors 权重，已拒绝加载（不读取 pickle 权重）：" + pickled.string()},
      {"vision",
       {{"vision_model", no_architectures.string()}},
       "ValueError",
       "当前视觉识别适配器仅支持已部署 Qwen3-VL"},
      {"vision", {{"vision_model", marian.string()}}, "ValueError", "当前视觉识别适配器仅支持已部署 Qwen3-VL"},
      {"document",
       {{"document_model", marian.string()}},
       "ValueError",
       "未适配此文档识别模型，请在分步模型设置中选择已支持的模型。"},
      {"vision",
       {{"vision_model", vision.string()}},
       "FileNotFoundError",
       "缺少图像预处理配置文件：" + (vision / "preprocessor_config.json").string()},
      {"document",
       {{"document_model", paddle.string()}},
       "FileNotFoundError",
       "缺少图像预处理配置文件：" + (paddle / "preprocessor_config.json").string()},
      {"text",
       {{"text_model", marian.string()}},
       "RuntimeError",
       "OPUS-MT 专用翻译模块尚未接入，暂不能使用 OPUS-MT 模型翻译"},
      {"text",
       {{"text_model", good.string()}, {"cpu_threads", "many"}},
       "ValueError",
       "配置项 cpu_threads 必须是整数：many"},
  };
  for (const Case& c : cases) {
    Models m({{"text_model", good.string()}}, recorder());
    m.load("text");  // a model that every failing load must drop
    m.edit_cfg() = c.cfg;
    try {
      m.load(c.kind);
      ADD_FAILURE() << "loaded: " << c.cfg;
    } catch (const Error& error) {
      // kind() is compared as text so that one table can cover several error classes caught
      // through their common base.
      EXPECT_EQ(error.kind(), c.kind_of_error) << c.cfg;
      // The parser's own explanation follows the named file and position.
      EXPECT_TRUE(std::string_view(error.what()).starts_with(c.message)) << error.what();
    }
    expect_empty(m);
  }
}

// The folder has no weights file and a name ending in base, yet the error is the RuntimeError of
// the missing module. Marian folders therefore branch off before both the safetensors and the
// base-checkpoint check, and the loading report goes out before the failure.
TEST_F(LoadTest, AMarianFolderGoesToTheMarianLoader) {
  const fs::path marian =
      config_only("opus-mt-en-zh-base", {{"model_type", "marian"}, {"architectures", {"MarianMTModel"}}}, false);
  Models m({{"text_model", marian.string()}}, recorder());
  EXPECT_THROW(m.load("text"), RuntimeError);
  EXPECT_EQ(messages("loading"), std::vector<std::string>{"加载本地 OPUS-MT 专用英译中模型：opus-mt-en-zh-base"})
      << "a base-named Marian folder passes the base-checkpoint check";
  expect_empty(m);
}

// The word must be bounded by the ends of the name or by a hyphen, underscore, slash, backslash or
// space, in any letter case. A dot is no boundary, so base.d does not match.
TEST(ModelsNames, BaseCheckpointsAreWholeWords) {
  for (const char* name : {"Qwen3-0.6B-Base", "base", "old_base/model", "BASE", "models\\base\\x", "a base b"})
    EXPECT_TRUE(detail::base_checkpoint(name)) << name;
  for (const char* name : {"database", "baseline", "Qwen3-0.6B", "bases", "base.d"})
    EXPECT_FALSE(detail::base_checkpoint(name)) << name;
}

// A folder in hub style wins, with each double hyphen after the prefix read as a slash, even when
// it is a parent of the snapshot folder. A single part after the prefix is not enough, so
// models--only falls through to _name_or_path. That value is skipped when it is an absolute
// Windows or POSIX path, and the folder's own name remains.
TEST(ModelsNames, DisplayNameComesFromTheHubFolderTheConfigOrTheFolder) {
  rovuqx::testing::TempDir temp;
  const auto with_config = [&](const fs::path& folder, const Json& config) {
    rovuqx::testing::write_file(folder / "config.json", json::dumps(config));
    return folder;
  };
  struct Case {
    fs::path folder;
    const char* expected;
  };
  const Case cases[] = {
      {with_config(temp / "hub" / "models--Qwen--Qwen3-0.6B" / "snapshots" / "abc", Json::object()), "Qwen/Qwen3-0.6B"},
      {with_config(temp / "verified--Org--Model--v2", Json::object()), "Org/Model/v2"},
      {with_config(temp / "models--only", {{"_name_or_path", "x/y"}}), "x/y"},
      {with_config(temp / "plain", {{"_name_or_path", "Qwen/Qwen3-1.7B"}}), "Qwen/Qwen3-1.7B"},
      {with_config(temp / "windows", {{"_name_or_path", "C:\\models\\q"}}), "windows"},
      {with_config(temp / "posix", {{"_name_or_path", "/opt/models/q"}}), "posix"},
      {with_config(temp / "unnamed", Json::object()), "unnamed"},
      {temp / "missing", "missing"},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::display_name(c.folder), c.expected) << c.folder;
}

// With device auto and no measured memory, the GPU limit is at most the VRAM less 1.5 GiB but not
// cut below 1 GiB: 4 gives 2.5 and 2 gives 1. Device cuda ignores the VRAM figure. With a measured
// pair the limit is a whole number of bytes instead of a text: 3 GiB of 4 GiB gives 2362232013,
// which is 858993459 bytes less than the first number, and half a GiB gives 0 rather than a
// negative value.
TEST(MemoryLimits, CapsBySettingsVramAndFreeMemory) {
  constexpr std::int64_t GiB = 1073741824;
  struct Case {
    Json cfg;
    std::optional<std::pair<std::int64_t, std::int64_t>> cuda;
    double vram;
    Json expected;
  };
  const Case cases[] = {
      {Json::object(), {}, 0, {{"0", "6GiB"}, {"cpu", "6GiB"}}},
      {{{"gpu_memory_gb", " 2.5 "}, {"cpu_memory_gb", 16}}, {}, 0, {{"0", "2.5GiB"}, {"cpu", "16GiB"}}},
      {{{"gpu_memory_gb", 12.3456789}}, {}, 0, {{"0", "12.3457GiB"}, {"cpu", "6GiB"}}},
      {{{"device", "auto"}}, {}, 8, {{"0", "6GiB"}, {"cpu", "6GiB"}}},
      {{{"device", "auto"}}, {}, 4, {{"0", "2.5GiB"}, {"cpu", "6GiB"}}},
      {{{"device", "auto"}}, {}, 2, {{"0", "1GiB"}, {"cpu", "6GiB"}}},
      {{{"device", "cuda"}}, {}, 2, {{"0", "6GiB"}, {"cpu", "6GiB"}}},
      {{{"device", "auto"}, {"gpu_memory_gb", 3000}}, {}, 24, {{"0", "22.5GiB"}, {"cpu", "6GiB"}}},
      {{{"cpu_memory_gb", 4096}}, {}, 0, {{"0", "6GiB"}, {"cpu", "4096GiB"}}},
      {Json::object(), std::pair{8 * GiB, 12 * GiB}, 0, {{"0", 6442450944}, {"cpu", "6GiB"}}},
      {Json::object(), std::pair{3 * GiB, 4 * GiB}, 0, {{"0", 2362232013}, {"cpu", "6GiB"}}},
      {{{"offload_chat_cache", true}}, std::pair{10 * GiB, 16 * GiB}, 0, {{"0", 6442450944}, {"cpu", "6GiB"}}},
      {Json::object(), std::pair{GiB / 2, 16 * GiB}, 0, {{"0", 0}, {"cpu", "6GiB"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(memory_limits(c.cfg, c.cuda, c.vram), c.expected) << c.cfg;

  struct Refusal {
    Json cfg;
    double vram;
    const char* message;
  };
  // The range is checked after the auto reduction: 3000 is refused here without a device but
  // passes as 22.5 under auto above. The 1 GiB floor does not lift a configured 0.5. The text nan
  // parses as a number and so fails the range check, not the number check.
  const Refusal refusals[] = {
      {{{"gpu_memory_gb", 3000}}, 24, "GPU 显存与 CPU 内存上限超出有效范围"},
      {{{"gpu_memory_gb", 0.5}, {"device", "auto"}}, 24, "GPU 显存与 CPU 内存上限超出有效范围"},
      {{{"cpu_memory_gb", 4096.5}}, 0, "GPU 显存与 CPU 内存上限超出有效范围"},
      {{{"gpu_memory_gb", "nan"}}, 0, "GPU 显存与 CPU 内存上限超出有效范围"},
      {{{"gpu_memory_gb", nullptr}}, 0, "GPU 显存与 CPU 内存上限必须是数字"},
      {{{"cpu_memory_gb", "lots"}}, 0, "GPU 显存与 CPU 内存上限必须是数字"},
      {{{"gpu_memory_gb", Json::array({1})}}, 0, "GPU 显存与 CPU 内存上限必须是数字"},
  };
  for (const Refusal& r : refusals) {
    rovuqx::testing::expect_error<ValueError>([&] { memory_limits(r.cfg, std::nullopt, r.vram); }, r.message);
  }
}

}  // namespace
}  // namespace rovuqx::engine::testing
