#include "platform/outside/literature/literature.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/testing/testing.h"

namespace rovuqx::literature {
namespace {

TEST(Resolve, FindsTheNamedPdfElseTheOneBesideTheDocument) {
  rovuqx::testing::TempDir dir(false);
  rovuqx::testing::write_file(dir / "a.pdf", "%PDF");
  rovuqx::testing::write_file(dir / "b.PDF", "%PDF");
  rovuqx::testing::write_file(dir / "named.pdf", "%PDF");
  std::filesystem::create_directories(dir / "c.pdf");  // a folder is no PDF
  struct Case {
    std::filesystem::path source, named;
    Json pdf;
  };
  const Case cases[] = {
      {dir / "a.md", {}, {{"path", (dir / "a.pdf").string()}}},
      {dir / "b.markdown", {}, {{"path", (dir / "b.PDF").string()}}},
      {dir / "c.md", {}, nullptr},
      {dir / "none.md", {}, nullptr},
      {"", {}, nullptr},
      {dir / "a.md", dir / "named.pdf", {{"path", (dir / "named.pdf").string()}}},
  };
  for (const Case& c : cases) EXPECT_EQ(resolve(c.source, c.named), (Json{{"pdf", c.pdf}})) << c.source;
  rovuqx::testing::expect_error<FileNotFoundError>([&] { resolve(dir / "a.md", dir / "gone.pdf"); },
                                                   "找不到配套 PDF：" + (dir / "gone.pdf").string());
}

}  // namespace
}  // namespace rovuqx::literature
