// What the page reads and prints: documents, their images, print-preview folders.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/errors.h"
#include "base/files.h"
#include "base/testing/testing.h"
#include "runtime/routes.h"

namespace rovuqx::runtime {
namespace {

namespace fs = std::filesystem;
using rovuqx::testing::write_file;

// Calls the document routes' handlers directly, with no server or HTTP between. A request is built
// by hand and given to the entry that route() finds by method and path; paper() returns its JSON,
// image() its bytes and type. Refusals arrive as Error exceptions, which refusal() turns into text
// so that tables of cases can compare messages. The fixture writes one conversion folder, and
// beside it files that requests for that folder's images must not reach.
const server::Route& route(const std::string& method, const std::string& path) {
  // Static because a reference into the table is returned; a local vector would be gone by the
  // time the caller used it.
  static const std::vector<server::Route> table = document_routes();
  for (const auto& r : table)
    if (r.method == method && r.path == path) return r;
  // A standard exception, not an Error, so refusal() lets it through: a missing route fails the
  // test and can't pass for a refusal.
  throw std::runtime_error("no route " + path);
}

Json paper(const std::string& path) { return route("GET", "/api/paper").handler({"GET", "/api/paper", {{"path", path}}, nullptr}); }

// Uses the route's content callback, not its handler, since the answer is raw bytes with a media
// type.
server::Content image(const fs::path& folder, const std::string& name) {
  return route("GET", "/api/paper/file").content({"GET", "/api/paper/file", {{"folder", folder.string()}, {"name", name}}, nullptr});
}

// The message of the error `call` raises, empty when it raises none.
template <class Call>
std::string refusal(Call call) {
  // Only Error counts as a refusal; another exception leaves this function and fails the test.
  try {
    call();
  } catch (const Error& error) {
    return error.what();
  }
  return "";
}

class DocumentRoutes : public ::testing::Test {
 protected:
  // The folder starts with the English document only. secret.png and notes.md lie one level above
  // it, which is why "../secret.png" names a real file in the image test.
  void SetUp() override {
    out_ = dir_.path() / "out";
    write_file(out_ / "paper.en.md", "<!-- source-page:1 -->\n\nText.\n");
    write_file(out_ / "review.json", R"({"issues": [{"page": 1, "type": "math-syntax-blocked"}]})");
    // The hex escape stops at P, which is no hex digit, so the content is byte 0x89 followed by
    // "PNG page".
    write_file(out_ / "page-001.png", "\x89PNG page");
    write_file(dir_.path() / "secret.png", "\x89PNG secret");
    write_file(dir_.path() / "notes.md", "# Notes\n");
  }
  rovuqx::testing::TempDir dir_;
  fs::path out_;
};

TEST_F(DocumentRoutes, AConversionFolderOrEitherOfItsDocumentsGivesBothWithTheReview) {
  for (const fs::path& given : {out_, out_ / "paper.en.md", out_ / "paper.zh.md"}) {
    // Written only when its turn comes, so the first two passes see a folder without a translation
    // and the third one with it.
    if (given.filename() == "paper.zh.md") write_file(given, "正文。\n");
    const Json model = paper(given.string());
    EXPECT_EQ(model["folder"], out_.string()) << given;
    EXPECT_EQ(model["en"], "<!-- source-page:1 -->\n\nText.\n") << given;
    EXPECT_EQ(model["review"]["issues"][0]["type"], "math-syntax-blocked") << given;
  }
  write_file(dir_.path() / "Notes.MARKDOWN", "# Notes\n");
  // The ending is accepted in either case and in its long form. A lone file answers with "text"
  // and "file", not with the folder's "en" and "review".
  for (const char* name : {"notes.md", "Notes.MARKDOWN"}) {
    const Json notes = paper((dir_.path() / name).string());
    EXPECT_EQ(notes["text"], "# Notes\n") << name;
    EXPECT_EQ(notes["file"], (dir_.path() / name).string()) << name;
  }
}

TEST_F(DocumentRoutes, RefusesWhatIsNoDocument) {
  // Exists but holds no document, which must be told apart from a path that doesn't exist.
  fs::create_directories(dir_.path() / "empty");
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {"", "请指定要打开的文稿"},
      {(dir_.path() / "absent.md").string(), "找不到文稿：" + (dir_.path() / "absent.md").string()},
      {(out_ / "review.json").string(), "只能打开 Markdown 文稿或转换输出文件夹：" + (out_ / "review.json").string()},
      {(dir_.path() / "empty").string(), "该文件夹中没有转换后的文稿：" + (dir_.path() / "empty").string()},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { paper(c.path); }), c.message) << c.path;
}

// A folder's documents are read under their own names: one planted as a link to a file elsewhere
// is refused, however the folder or the document is named, and its target's text is never served.
TEST_F(DocumentRoutes, ADocumentThatIsALinkIsRefusedNotReadThrough) {
#ifdef _WIN32
  GTEST_SKIP() << "wine makes no links";
#endif
  write_file(dir_.path() / "secret" / "shadow.md", "root:$6$hash:19000::::::\n");
  const fs::path linked = dir_.path() / "linked";
  fs::create_directories(linked);
  fs::create_symlink(dir_.path() / "secret" / "shadow.md", linked / "paper.en.md");
  write_file(linked / "paper.zh.md", "正文。\n");
  fs::create_symlink(dir_.path() / "secret" / "shadow.md", dir_.path() / "notes-link.md");
  // Three ways in, one message: even the Chinese document, itself a regular file, is refused over
  // its linked English neighbour, because opening either one reads both.
  for (const fs::path& given : {linked, linked / "paper.en.md", linked / "paper.zh.md"}) {
    EXPECT_EQ(refusal([&] { paper(given.string()); }), "不是普通文件，已拒绝读取：" + (linked / "paper.en.md").string())
        << given;
  }
  EXPECT_EQ(refusal([&] { paper((dir_.path() / "notes-link.md").string()); }),
            "不是普通文件，已拒绝读取：" + (dir_.path() / "notes-link.md").string());
  // A link to the folder itself is the user's way to it, and is followed.
  fs::create_symlink(out_, dir_.path() / "out-link");
  EXPECT_EQ(paper((dir_.path() / "out-link").string())["en"], "<!-- source-page:1 -->\n\nText.\n");
}

TEST_F(DocumentRoutes, ServesOnlyImagesInsideTheDocumentsFolder) {
#ifdef _WIN32
  GTEST_SKIP() << "wine makes no links";
#endif
  const server::Content page = image(out_, "page-001.png");
  EXPECT_EQ(page.body, "\x89PNG page");
  EXPECT_EQ(page.type, "image/png");
  // The link lies inside the folder and has an image's name; only its target is outside.
  fs::create_symlink(dir_.path() / "secret.png", out_ / "link.png");
  // Two kinds of refusal. A name that climbs out, is absolute or is no image is rejected for what
  // it is; a plain image name that can't be served is "not found", and a link gets the same words
  // as an absent file.
  const struct {
    std::string name;
    std::string message;
  } cases[] = {
      {"../secret.png", "只能读取文稿文件夹中的图片：../secret.png"},
      {"a/../../secret.png", "只能读取文稿文件夹中的图片：a/../../secret.png"},
      {(dir_.path() / "secret.png").string(), "只能读取文稿文件夹中的图片：" + (dir_.path() / "secret.png").string()},
      {"paper.en.md", "只能读取文稿文件夹中的图片：paper.en.md"},
      {"link.png", "找不到图片：link.png"},
      {"page-002.png", "找不到图片：page-002.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal([&] { image(out_, c.name); }), c.message) << c.name;
}

// The caller chooses the id and the folder's name is built from it, so the folder can be foreseen
// by others; the second half makes it beforehand to see it refused.
TEST_F(DocumentRoutes, APrintSessionHasAPrivateFolderWithThePdfToPrint) {
  write_file(dir_.path() / "paper.pdf", "%PDF-1.7 fixture");
  auto start = [](Json body) { return route("POST", "/api/print/sessions").handler({"POST", "/api/print/sessions", {}, body}); };
  const std::string id(32, 'a');
  const Json session = start({{"id", id}, {"pdf", (dir_.path() / "paper.pdf").string()}});
  const fs::path folder = session["folder"].get<std::string>();
  EXPECT_EQ(folder.filename(), "RovuQX-print-" + id);
  EXPECT_EQ(files::read_bytes(folder / "document.pdf"), "%PDF-1.7 fixture");
  EXPECT_EQ(session["token"].get<std::string>().size(), 32u);
#ifndef _WIN32  // Windows keeps the folder private by its access list, not by permission bits
  // Masking with perms::all leaves out the set-id and sticky bits, so only the owner, group and
  // other bits are compared.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder / "document.pdf").permissions() & fs::perms::all, files::kPrivateFile);
  // The folder has to be gone first: create_directories would keep an existing one, along with its
  // document.pdf.
  EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(folder));
  // A folder of that name made by someone else beforehand, open to all, receives nothing.
  fs::create_directories(folder);
  // Set explicitly because the umask would otherwise take write permission away from the new
  // folder, and being writable by others is one of the grounds for refusal.
  fs::permissions(folder, fs::perms::all);
  EXPECT_EQ(refusal([&] { start({{"id", id}, {"pdf", (dir_.path() / "paper.pdf").string()}}); }),
            "私有文件夹已被占用（是链接、不是文件夹、不属于当前用户或他人可写），已拒绝使用：" + folder.string());
  EXPECT_FALSE(fs::exists(folder / "document.pdf"));
#endif
  // Removes the planted folder, or on Windows, where the block above is left out, the session's
  // own.
  EXPECT_FALSE(rovuqx::testing::remove_tree_when_free(folder));
  // Upper case, one character short, and a number. None of these requests names a pdf, yet the id
  // is what is complained of, so it is checked first.
  for (const Json& bad : {Json(std::string(32, 'A')), Json(std::string(31, 'a')), Json(7)})
    EXPECT_EQ(refusal([&] { start({{"id", bad}}); }), "打印会话 id 无效") << bad;
}

}  // namespace
}  // namespace rovuqx::runtime
