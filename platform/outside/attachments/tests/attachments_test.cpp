// Chat attachments: kept under opaque ids, read back as text by kind.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/testing/testing.h"
#include "platform/outside/attachments/attachments.h"
#include "platform/pdf_builder/pdf_builder.h"

namespace rovuqx::attachments {
namespace {

namespace fs = std::filesystem;

// Writes into the same log as the test's before_ocr callback, so one vector shows the order of
// both. It notes only the extension because the id in the file name is random. The log is borrowed
// and must outlive the model.
struct FakeModel : Recognizer {
  std::vector<std::string>* calls;
  explicit FakeModel(std::vector<std::string>* log) : calls(log) {}
  std::string recognize(const fs::path& image) override {
    calls->push_back("recognize " + image.extension().string());
    return "识别的文字";
  }
};

TEST(Attachments, TextIsReadAsUtf8WithoutItsByteOrderMark) {
  rovuqx::testing::DataRoot root;
  const std::string id = add("notes.TXT", "\xEF\xBB\xBF第一行\n第二行");
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(read(id, nullptr), "第一行\n第二行");
  EXPECT_EQ(read(add("a.md", "# x"), nullptr), "# x");
  // Equal names and equal bytes still give two attachments with separate ids.
  EXPECT_NE(add("a.md", "# x"), add("a.md", "# x"));
#ifndef _WIN32  // Windows keeps the file private by its access list (base/files_win32.cpp), not by mode bits.
  // Masking with perms::all leaves the nine rwx bits, which must equal 0600. The path also shows
  // that ".TXT" was stored as ".txt".
  EXPECT_EQ(fs::status(folder() / (id + ".txt")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  // add() takes the invalid byte without complaint; read() refuses it, naming the stored file
  // rather than "bad.txt".
  const std::string bad = add("bad.txt", "ok \xff");
  rovuqx::testing::expect_error<ValueError>([&] { read(bad, nullptr); }, "附件不是 UTF-8 文本：" + bad + ".txt");
}

TEST(Attachments, APdfGivesTheTextLayerOfItsPagesInOrder) {
  rovuqx::testing::DataRoot root;
  // The middle page has no text, so the expected result has one blank line between the first and
  // third pages, not two.
  const std::string bytes = pdf::Builder()
                                .font("F1", "Helvetica")
                                .page(300, 200, "BT /F1 12 Tf 20 150 Td (First page) Tj ET")
                                .page(300, 200, "")
                                .page(300, 200, "BT /F1 12 Tf 20 150 Td (Third page) Tj ET")
                                .bytes();
  EXPECT_EQ(read(add("paper.pdf", bytes), nullptr), "First page\n\nThird page");
  pdf::Builder::SaveOptions locked;
  locked.user_password = "pw";
  // Adding succeeds because add() does not open the PDF; the password matters only on reading.
  const std::string secret = add("locked.pdf", pdf::Builder().font("F1", "Helvetica").page(300, 200, "").bytes(locked));
  rovuqx::testing::expect_error<ValueError>([&] { read(secret, nullptr); }, "附件 PDF 已加密，无法读取");
}

TEST(Attachments, AnImageIsRecognisedAfterBeforeOcr) {
  rovuqx::testing::DataRoot root;
  std::vector<std::string> calls;
  FakeModel model(&calls);
  // The bytes are no image, which works because add() goes by the extension and the fake never
  // opens the file. ".JPEG" is lower-cased, then stored as ".jpg", as the log below shows.
  const std::string id = add("scan.JPEG", "not decoded here");
  EXPECT_EQ(read(id, &model, [&] { calls.push_back("before_ocr"); }), "识别的文字");
  EXPECT_EQ(calls, (std::vector<std::string>{"before_ocr", "recognize .jpg"}));
  // Without a callback, read() must skip the empty function, since calling one throws.
  EXPECT_EQ(read(add("a.png", "x"), &model), "识别的文字");
  rovuqx::testing::expect_error<ValueError>([&] { read(id, nullptr); }, "没有可用的图片识别模型，无法读取图片附件");
}

TEST(Attachments, AnIdIsAKeyNeverAPath) {
  rovuqx::testing::DataRoot root;
  // A file beside the folder that a path-like id would reach.
  fs::create_directories(folder());
  // With the id "../secret" and the suffix ".txt", an unchecked lookup would land on this file and
  // return its text.
  files::atomic_text(folder().parent_path() / "secret.txt", "secret");
  // Besides paths, the list has 32 digits in upper case, 31 digits, and a valid id with one
  // character too many.
  for (const std::string id : {"../secret", "../secret.txt", "0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef0123456789abcde",
                               "/etc/passwd", "", "0123456789abcdef0123456789abcdef/"}) {
    rovuqx::testing::expect_error<ValueError>([&] { read(id, nullptr); }, "附件编号无效");
  }
  // A well-formed id passes the format check, so a missing file gives the other error type.
  rovuqx::testing::expect_error<FileNotFoundError>([] { read("0123456789abcdef0123456789abcdef", nullptr); },
                                                   "附件不存在：0123456789abcdef0123456789abcdef");
  rovuqx::testing::expect_error<ValueError>([] { add("tool.exe", "x"); }, "不支持的附件类型：tool.exe");
  rovuqx::testing::expect_error<ValueError>([] { add("noextension", "x"); }, "不支持的附件类型：noextension");
}

}  // namespace
}  // namespace rovuqx::attachments
