/*
 * Checks how a model folder is matched to a known model, by its repository id, its name or its
 * place under a root, and which metadata files are accepted. The tests write small JSON files into
 * a temporary tree and compare whole results; many paths are only named and not created, because
 * the functions judge them by their text. Bad or absent metadata is expected to give an empty
 * object or an empty text, while an unknown key throws.
 */
#include "code/weights_identities/weights_identities.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"
#include "base/testing/model_tree.h"

namespace fs = std::filesystem;
using namespace rovuqx;
using rovuqx::model_tree::write;
namespace wr = rovuqx::weights_registry;

namespace {

class Identities : public model_tree::InstalledTree {};

TEST_F(Identities, TableAndBuiltInSubset) {
  std::vector<std::string> keys, bundled;
  for (const auto& e : wr::MODEL_IDENTITIES()) keys.push_back(e.key);
  for (const auto& e : wr::BUNDLED()) bundled.push_back(e.key);
  // The order matters as well as the content, because bundled_id() returns the first entry that
  // matches.
  EXPECT_EQ(keys, (std::vector<std::string>{"qwen06", "opus-enzh", "paddle16", "mineru"}));
  // opus-enzh is a known model but does not belong to the built-in ones, so bundled_location()
  // will not report it.
  EXPECT_EQ(bundled, (std::vector<std::string>{"qwen06", "paddle16", "mineru"}));
  EXPECT_EQ(wr::identity("opus-enzh").name, "opus-mt-en-zh");
  EXPECT_EQ(wr::identity("mineru").repo, "opendatalab/MinerU-4_models_onnx");
  EXPECT_THROW(wr::identity("nope"), std::exception);
}

TEST_F(Identities, BundledIdByRepositoryOrFolderName) {
  write(dir_ / "rovuqx-paddle16" / "rovuqx-download.json", R"({"repo":"Qwen/Qwen3-0.6B"})");
  // The last component, "abc", says nothing about the model; owner and name have to come from the
  // component two levels up.
  const fs::path snapshot = dir_ / "hub" / "models--Helsinki-NLP--opus-mt-en-zh" / "snapshots" / "abc";
  fs::create_directories(snapshot);
  const struct {
    fs::path folder;
    std::string repo;
    std::optional<std::string> expected;
  } cases[] = {
      {dir_ / "Qwen3-0.6B", "", "qwen06"},
      {dir_ / "Qwen3-0.6B/", "", "qwen06"},
      {dir_ / "ROVUQX-Qwen06", "", "qwen06"},
      {dir_ / "mineru-4_models_onnx", "", "mineru"},
      {dir_ / "MinerU-4_models_onnx", "", "mineru"},
      {dir_ / "opus-mt-en-zh", "", "opus-enzh"},
      {dir_ / "rovuqx-opus-enzh-safe", "", "opus-enzh"},
      {dir_ / "paddleocr-vl-1.6", "", "paddle16"},
      {dir_ / "anything", "qwen/qwen3-0.6b", "qwen06"},
      {dir_ / "rovuqx-paddle16", "", "qwen06"},      // the download record's repository wins
      {dir_ / "rovuqx-paddle16", "Some/Other", "paddle16"},  // a given id skips the record; the name still counts
      {snapshot, "", "opus-enzh"},
      {dir_ / "unrelated", "", std::nullopt},
  };
  // Upper case in a folder name and a slash at its end make no difference. A repository id that
  // matches no entry still leaves the folder name to decide.
  for (const auto& c : cases) EXPECT_EQ(wr::bundled_id(c.folder, c.repo), c.expected) << c.folder << " " << c.repo;
}

TEST_F(Identities, BundledLocationIsLexicalUnderTheRoot) {
  const fs::path root = dir_ / "models";
  // Paths below a model folder count as that model. The name must match a whole component, so
  // "Qwen3-0.6B-Base" is not taken for "Qwen3-0.6B".
  const struct {
    fs::path path;
    std::optional<std::string> expected;
  } cases[] = {
      {root / "PaddleOCR-VL-1.6", "paddle16"},
      {root / "PaddleOCR-VL-1.6" / "sub" / "x.gguf", "paddle16"},
      {root / "." / "Qwen3-0.6B", "qwen06"},
      {root / "MinerU" / "MinerU-4_models_onnx", "mineru"},
      {root / "Qwen3-0.6B" / ".." / "elsewhere", "qwen06"},  // ".." is not collapsed
      {root / "opus-mt-en-zh", std::nullopt},                 // not installed with the product
      {root / "rovuqx-qwen06", std::nullopt},                 // accepted names play no part
      {root / "Qwen3-0.6B-Base", std::nullopt},
      {root, std::nullopt},
      // Letter case follows the platform: a different folder on Linux.
      {root / "paddleocr-vl-1.6", std::nullopt},
  };
  // Nothing is created under the root, so a lookup on disk would find none of these paths.
  for (const auto& c : cases) EXPECT_EQ(wr::bundled_location(c.path, root), c.expected) << c.path;
}

TEST_F(Identities, InstallModelRootFollowsTheInstallationAtEveryCall) {
  EXPECT_EQ(wr::install_model_root(), dir_ / "install" / "models");
  ::setenv("ROVUQX_PROJECT_ROOT", (dir_ / "other").c_str(), 1);
  // The second value shows that the result is not kept from the first call.
  EXPECT_EQ(wr::install_model_root(), dir_ / "other" / "models");
  // Only a path is worked out; the folder is not made.
  EXPECT_FALSE(fs::exists(dir_ / "other"));
}

TEST_F(Identities, ReleaseIdentityNeedsEveryCheck) {
  const std::string good =
      R"({"kind":"verified_base_release","weights_modified":false,"name":"My Base","source":"Org/Name.v1",)"
      R"("revision":"0123456789abcdef0123456789abcdef01234567","extra":[1,2]})";
  // A byte-order mark in front is accepted here, unlike in the state file of the chosen folders.
  write(dir_ / "ok" / "tivel_identity.json", model_tree::kBom + good);
  const Json record = wr::release_identity(dir_ / "ok");
  // Keys that take no part in the checks come back unchanged.
  EXPECT_EQ(record["extra"], Json({1, 2}));
  EXPECT_EQ(record["name"], "My Base");

  // Swaps one piece of the good record, so each variant fails for a single reason. A `from` that
  // does not occur makes replace() throw, so a misspelt variant cannot pass unnoticed.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // JSON 0 and null are not false, so "weights_modified" has to be the boolean itself. The
  // revision must have 40 lower-case hex digits: one variant has capitals, another only 39 digits.
  // A source with two slashes or none is no owner/name id.
  const std::string bad[] = {
      with(R"("weights_modified":false)", R"("weights_modified":0)"),
      with(R"("weights_modified":false)", R"("weights_modified":null)"),
      with(R"("weights_modified":false,)", ""),
      with("0123456789abcdef0123456789abcdef01234567", "0123456789ABCDEF0123456789abcdef01234567"),
      with("0123456789abcdef0123456789abcdef01234567", "0123456789abcdef0123456789abcdef0123456"),
      with("Org/Name.v1", "Org/Name/x"),
      with("Org/Name.v1", "OrgName"),
      with(R"("name":"My Base")", R"("name":"  ")"),
      with(R"("name":"My Base")", R"("name":null)"),
      with("verified_base_release", "base_release"),
      "[1]",
      "{",
  };
  for (const auto& text : bad) {
    write(dir_ / "bad" / "tivel_identity.json", text);
    EXPECT_EQ(wr::release_identity(dir_ / "bad"), Json::object()) << text;
  }
  EXPECT_EQ(wr::release_identity(dir_ / "missing"), Json::object());
}

TEST_F(Identities, RepositoryPrecedenceAndHubNames) {
  write(dir_ / "rec" / "rovuqx-download.json", R"({"repo":"Record/Repo"})");
  write(dir_ / "noslash" / "rovuqx-download.json", R"({"repo":"norepo"})");
  const Json cfg = {{"_name_or_path", "Config/Repo"}};
  EXPECT_EQ(wr::repository(dir_ / "rec", cfg), "Record/Repo");
  // "norepo" has no slash, so the record is passed over and the configuration is asked next.
  EXPECT_EQ(wr::repository(dir_ / "noslash", cfg), "Config/Repo");
  // A local path has more than one slash and so does not pass for a repository id.
  EXPECT_EQ(wr::repository(dir_ / "plain", {{"_name_or_path", "/home/u/models/qwen"}}), "");
  EXPECT_EQ(wr::repository(dir_ / "plain", {{"_name_or_path", 5}}), "");
  EXPECT_EQ(wr::repository(dir_ / "models--Org--Name" / "snapshots" / "r", Json::object()), "Org/Name");
  // Pieces after the third are ignored, and the component need not be the last one.
  EXPECT_EQ(wr::repository(dir_ / "verified--A--B--extra" / "x", Json::object()), "A/B");
  EXPECT_EQ(wr::repository(dir_ / "pretrained--A--B", Json::object()), "A/B");
  // The prefix is compared with its letter case.
  EXPECT_EQ(wr::repository(dir_ / "Models--Org--Name", Json::object()), "");
  // Two pieces give a prefix and an owner but no name.
  EXPECT_EQ(wr::repository(dir_ / "models--Org", Json::object()), "");
  // The innermost qualifying component wins.
  EXPECT_EQ(wr::repository(dir_ / "models--Outer--One" / "models--Inner--Two", Json::object()), "Inner/Two");
}

TEST_F(Identities, ReadGivesOnlyObjects) {
  write(dir_ / "f" / "list.json", "[1, 2]");
  write(dir_ / "f" / "bom.json", model_tree::kBom + R"({"a": 1})");
  write(dir_ / "f" / "bad.json", "{nope");
  // A lone 0xE9 byte is not valid UTF-8, so the file gives an empty object like any other
  // unreadable one.
  write(dir_ / "f" / "latin1.json", "{\"a\": \"\xe9\"}");
  EXPECT_EQ(wr::detail::read(dir_ / "f", "list.json"), Json::object());
  EXPECT_EQ(wr::detail::read(dir_ / "f", "bom.json"), Json({{"a", 1}}));
  EXPECT_EQ(wr::detail::read(dir_ / "f", "bad.json"), Json::object());
  EXPECT_EQ(wr::detail::read(dir_ / "f", "latin1.json"), Json::object());
  EXPECT_EQ(wr::detail::read(dir_ / "f", "missing.json"), Json::object());
}

TEST_F(Identities, IsLinkCountsWhatCannotBeExamined) {
  fs::create_directories(dir_ / "real");
  fs::create_symlink(dir_ / "real", dir_ / "link");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  EXPECT_FALSE(wr::is_link(dir_ / "real"));
  EXPECT_TRUE(wr::is_link(dir_ / "link"));
  // The target does not exist, yet the link itself does, and that is what is examined.
  EXPECT_TRUE(wr::is_link(dir_ / "dangling"));
  // A path with nothing there is reported as a link too, so false means an existing entry that is
  // no link.
  EXPECT_TRUE(wr::is_link(dir_ / "missing"));
}

}  // namespace
