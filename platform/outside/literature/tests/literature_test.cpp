#include "platform/outside/literature/literature.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/errors.h"
#include "base/testing/testing.h"

namespace rovuqx::literature {
namespace {

TEST(Resolve, FindsTheNamedPdfElseTheOneBesideTheDocument) {
  rovuqx::testing::TempDir dir(false);
  rovuqx::testing::write_file(dir / "a.pdf", "%PDF-1.4");
  rovuqx::testing::write_file(dir / "b.PDF", "%PDF-1.7");
  rovuqx::testing::write_file(dir / "named.pdf", "%PDF-1.4");
  std::filesystem::create_directories(dir / "c.pdf");  // a folder is no PDF
  rovuqx::testing::write_file(dir / "d.pdf", "-----BEGIN PRIVATE KEY-----");
  rovuqx::testing::write_file(dir / "elsewhere" / "secret.pdf", "%PDF-1.4");
  struct Case {
    std::filesystem::path source, named;
    Json pdf;
  };
  std::vector<Case> cases = {
      {dir / "a.md", {}, {{"path", (dir / "a.pdf").string()}}},
      {dir / "b.markdown", {}, {{"path", (dir / "b.PDF").string()}}},
      {dir / "c.md", {}, nullptr},
      {dir / "d.md", {}, nullptr},  // not a PDF
      {dir / "none.md", {}, nullptr},
      {"", {}, nullptr},
      {dir / "a.md", dir / "named.pdf", {{"path", (dir / "named.pdf").string()}}},
  };
  std::vector<const char*> refused = {"d.pdf", "c.pdf"};
#ifndef _WIN32  // links need a privilege on Windows, and wine makes none
  std::filesystem::create_symlink(dir / "elsewhere" / "secret.pdf", dir / "e.pdf");
  cases.push_back({dir / "e.md", {}, nullptr});  // a link
  refused.push_back("e.pdf");
#endif
  for (const Case& c : cases) EXPECT_EQ(resolve(c.source, c.named), (Json{{"pdf", c.pdf}})) << c.source;
  rovuqx::testing::expect_error<FileNotFoundError>([&] { resolve(dir / "a.md", dir / "gone.pdf"); },
                                                   "找不到配套 PDF：" + (dir / "gone.pdf").string(), 400);
  for (const char* named : refused) {
    rovuqx::testing::expect_error<ValueError>(
        [&] { resolve(dir / "a.md", dir / named); },
        "配套 PDF 必须是 PDF 文件本身，不能是链接或其他文件：" + (dir / named).string(), 400);
  }
}

}  // namespace
}  // namespace rovuqx::literature
