// What the page reads and prints: a conversion's Markdown documents with their review record, the
// images they show, and the folders of print previews.
#include <filesystem>

#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"
#include "platform/server/pak.h"
#include "platform/settings/settings.h"
#include "runtime/routes.h"

namespace rovuqx::runtime {

namespace {

const std::string kEnglish = "paper.en.md";
const std::string kChinese = "paper.zh.md";

std::string query_text(const Request& request, const char* name) {
  const auto it = request.query.find(name);
  return it == request.query.end() ? std::string() : it->second;
}

bool nothing_at(const fs::path& file) {
  std::error_code error;
  return !fs::exists(fs::symlink_status(file, error));
}

// A folder's files are read under their own names, never through a link planted there.
Json text_or_null(const fs::path& file) {
  if (nothing_at(file)) return nullptr;
  return files::read_text(file, json::Bom::Optional, files::Links::Refuse);
}

Json json_or_null(const fs::path& file) {
  if (nothing_at(file)) return nullptr;
  try {
    return files::read_json(file, json::Bom::Optional, files::Links::Refuse);
  } catch (const ValueError&) {
    return nullptr;  // a record being replaced or damaged: the documents are still shown
  }
}

// The names the desktop program hands in as Markdown.
bool markdown_name(const fs::path& file) {
  const std::string ext = text::ascii_lower(files::utf8(file.extension()));
  return ext == ".md" || ext == ".markdown";
}

// {"path"}: a conversion's output folder, or one of its two documents, gives {"folder", "en", "zh",
// "review", "status"} (a document not yet written is null); any other Markdown file gives
// {"folder", "file", "text"}.
Json read_paper(const Request& request) {
  const std::string given = query_text(request, "path");
  if (given.empty()) throw ValueError("请指定要打开的文稿", 400);
  // The folders on the way may be links; the document itself is no link (read below).
  const fs::path named = files::path_from_utf8(given);
  const fs::path path = named.has_filename() ? files::resolve(named.parent_path()) / named.filename() : files::resolve(named);
  std::error_code error;
  const bool folder = fs::is_directory(path, error);
  if (!folder && !files::is_regular(path)) throw FileNotFoundError("找不到文稿：" + given, 404);
  if (!folder && !markdown_name(path)) throw ValueError("只能打开 Markdown 文稿或转换输出文件夹：" + given, 400);
  const fs::path base = folder ? files::resolve(path) : path.parent_path();
  const std::string name = files::utf8(path.filename());
  if (folder || name == kEnglish || name == kChinese) {
    Json answer = {{"folder", files::utf8(base)},
                   {"en", text_or_null(base / kEnglish)},
                   {"zh", text_or_null(base / kChinese)},
                   {"review", json_or_null(base / "review.json")},
                   {"status", json_or_null(base / "status.json")}};
    if (answer["en"].is_null() && answer["zh"].is_null()) throw FileNotFoundError("该文件夹中没有转换后的文稿：" + given, 404);
    return answer;
  }
  return {{"folder", files::utf8(base)}, {"file", files::utf8(path)}, {"text", text_or_null(path)}};
}

// {"folder", "name"}: an image of a document, named relative to its folder (a page image, a
// figure, a formula crop). Only image files inside the folder are served.
server::Content paper_file(const Request& request) {
  const std::string folder = query_text(request, "folder");
  const std::string name = query_text(request, "name");
  bool plain = !folder.empty() && !name.empty() && name.find('\\') == std::string::npos && name.front() != '/';
  for (const std::string& segment : text::split(name, "/"))
    plain = plain && !segment.empty() && segment != "." && segment != "..";
  const std::string ext = text::ascii_lower(files::utf8(files::path_from_utf8(name).extension()));
  const bool image = ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".webp";
  if (!plain || !image) throw ValueError("只能读取文稿文件夹中的图片：" + name, 400);
  const fs::path file = files::resolve(files::path_from_utf8(folder) / files::path_from_utf8(name));
  if (!files::is_within(file, files::resolve(files::path_from_utf8(folder))) || !files::is_regular(file))
    throw FileNotFoundError("找不到图片：" + name, 404);
  return {files::read_bytes(file), server::media_type(name)};
}

bool session_id(const std::string& id) {
  if (id.size() != 32) return false;
  for (const char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// {"id", "pdf"?}: the folder RovuQX-print-<id> in the temporary folder, made for a print preview
// (the desktop program writes the rendered document.pdf into it); with "pdf", that PDF copied in
// as document.pdf. Answers {"id", "folder", "token"}: the token completes the preview's address.
Json print_session(const Request& request) {
  const std::string id = json::text_or_empty(request.body, "id");
  if (!session_id(id)) throw ValueError("打印会话 id 无效", 400);
  std::error_code error;
  const fs::path temp = fs::temp_directory_path(error);
  if (error) throw OSError("无法找到临时文件夹", 500);
  const fs::path folder = files::make_private_folder(temp / files::path_from_utf8("RovuQX-print-" + id));
  const std::string pdf = json::text_or_empty(request.body, "pdf");
  if (!pdf.empty()) {
    const fs::path pdf_file = files::path_from_utf8(pdf);
    if (!files::is_regular(pdf_file) || text::ascii_lower(files::utf8(pdf_file.extension())) != ".pdf")
      throw FileNotFoundError("找不到要打印的 PDF：" + pdf, 404);
    files::copy_whole(pdf_file, folder / "document.pdf", {.mode = files::kPrivateFile});
  }
  return {{"id", id}, {"folder", files::utf8(folder)}, {"token", hash::random_hex(16)}};
}

}  // namespace

fs::path page_archive() { return settings::project_root(settings::root()) / "resources" / "ui.pak"; }

std::map<std::string, std::string> page_paths() {
  return {{"/", "index.html"}, {"/print/document", "print.html"}, {"/print/preview-document", "print.html"}};
}

std::vector<Route> document_routes() {
  return {
      {"GET", "/api/paper", read_paper},
      {"GET", "/api/paper/file", nullptr, paper_file},
      {"POST", "/api/print/sessions", print_session},
  };
}

}  // namespace rovuqx::runtime
