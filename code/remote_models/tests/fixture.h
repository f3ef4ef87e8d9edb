// Shared fixture of the remote_models tests: a fresh data root per test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/testing.h"
#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "code/remote_models/remote_models.h"

namespace rovuqx::remote_models::testing {

namespace fs = std::filesystem;

class Store : public ::testing::Test {
 protected:
  void SetUp() override {
    rovuqx::testing::set_environment("ROVUQX_PRIVATE_DIR", std::nullopt);
    files::testing::set_fault_hook({});
  }
  void TearDown() override {
    files::testing::set_fault_hook({});
    rovuqx::testing::set_environment("ROVUQX_PRIVATE_DIR", std::nullopt);
  }

  fs::path dir() const { return root_ / ".private"; }
  fs::path store() const { return dir() / "api-profiles.json"; }
  fs::path older() const { return dir() / "api-profile.json"; }
  fs::path jobs() const { return dir() / "api-jobs"; }

  void write(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string bytes(const fs::path& path) { return files::read_bytes(path); }
  Json stored() const { return files::read_json(store(), json::Bom::Optional); }
  // The private files' permission bits (`bits`); on Windows, where the private folder inherits the
  // user's own folder's access list, only that the file is there.
  static void expect_private(const fs::path& path, unsigned bits) {
#ifdef _WIN32
    (void)bits;
    EXPECT_TRUE(fs::exists(path)) << path;
#else
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, bits) << path;
#endif
  }
  // The copies `api-profiles.json.bad-*` that resets kept beside the store.
  std::vector<fs::path> kept_copies() const {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir())) {
      if (entry.path().filename().string().starts_with("api-profiles.json.bad-")) out.push_back(entry.path());
    }
    return out;
  }
  static std::size_t entries(const fs::path& folder) {
    if (!fs::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }

  // A saved profile's id.
  std::string save(Json data) { return save_profile(data)["id"].get<std::string>(); }

  rovuqx::testing::TempDir temp_;  // the data root of this test
  const fs::path& root_ = temp_.path();
};

using rovuqx::testing::expect_error;

}  // namespace rovuqx::remote_models::testing
