/*
 * Runs prepare() on a file in a temporary directory and on a path absent there, checking the
 * returned path, the report's flag and the error text.
 */
#include "platform/outside/pdf_tidy/pdf_tidy.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/testing/testing.h"

namespace rovuqx::pdf_tidy {
namespace {

TEST(PdfTidy, KeepsTheSourceAndReportsNoChange) {
  testing::TempDir dir(false);
  // A bare header is enough, as prepare() does not read the content.
  files::atomic_text(dir / "a.pdf", "%PDF-1.4");
  const Prepared prepared = prepare(dir / "a.pdf", {});
  EXPECT_EQ(prepared.working_source, dir / "a.pdf");
  EXPECT_EQ(prepared.report["changed"], false);
}

TEST(PdfTidy, MissingSourceNamesTheFile) {
  testing::TempDir dir(false);
  testing::expect_error<FileNotFoundError>([&] { prepare(dir / "no.pdf", {}); },
                                           "找不到要处理的 PDF：" + (dir / "no.pdf").string());
}

}  // namespace
}  // namespace rovuqx::pdf_tidy
