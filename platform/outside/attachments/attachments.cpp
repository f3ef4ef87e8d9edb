/*
 * Stores each attachment as one file named by a random id plus an extension from a fixed table, so
 * that extension is the only record of its kind. Adding reduces the caller's file name to a table
 * entry and keeps nothing else of it. Reading tries the same table against the id and branches on
 * the kind of the first file found. Content is not checked on the way in, so a broken file is
 * refused only when it is read.
 */
#include "platform/outside/attachments/attachments.h"

#include <array>

#include "base/errors.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/text.h"
#include "platform/pdf/pdf.h"

namespace rovuqx::attachments {

settings::RootBinding ROOT;

namespace {

enum class Kind { Text, Pdf, Image };

struct Extension {
  std::string_view suffix;
  Kind kind;
};

// Shared by add() and read(): a suffix listed here is accepted by one and looked for by the other.
// A new Kind also needs a case in read()'s switch, or its files end in the "not found" error.
constexpr std::array<Extension, 6> kExtensions{{
    {".txt", Kind::Text}, {".md", Kind::Text}, {".markdown", Kind::Text}, {".pdf", Kind::Pdf}, {".png", Kind::Image}, {".jpg", Kind::Image},
}};
// ".jpeg" is kept as ".jpg": one file name per id and kind.
constexpr std::string_view kJpeg = ".jpeg";

bool valid_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (const char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string pdf_text(const std::filesystem::path& file) {
  const pdf::Document document = pdf::Document::open(file);
  if (document.needs_password()) throw ValueError("附件 PDF 已加密，无法读取");
  std::vector<std::string> pages;
  for (int i = 0; i < document.page_count(); ++i) {
    std::string page = text::strip(document.page(i).plain_text());
    // Skipping blank pages keeps the separators single. A PDF without any text gives an empty
    // string, not an error.
    if (!page.empty()) pages.push_back(std::move(page));
  }
  return text::join(pages, "\n\n");
}

}  // namespace

std::filesystem::path folder() { return ROOT() / "work" / "chat-attachments"; }

std::string add(std::string_view name, std::string_view bytes) {
  std::string suffix = text::ascii_lower(files::utf8(files::path_from_utf8(name).extension()));
  if (suffix == kJpeg) suffix = ".jpg";
  bool known = false;
  for (const Extension& e : kExtensions) known = known || e.suffix == suffix;
  if (!known) throw ValueError("不支持的附件类型：" + std::string(name));
  const std::filesystem::path dir = files::make_private_folder(folder());
  // A false result from create_whole() draws a fresh id and tries again under the new name.
  for (;;) {
    const std::string id = hash::random_hex(16);
    if (files::create_whole(dir / files::path_from_utf8(id + suffix), bytes, files::kPrivateFile, "附件")) return id;
  }
}

std::string read(std::string_view id, Recognizer* model, const std::function<void()>& before_ocr) {
  if (!valid_id(id)) throw ValueError("附件编号无效");
  for (const Extension& e : kExtensions) {
    const std::filesystem::path file = folder() / files::path_from_utf8(std::string(id) + std::string(e.suffix));
    if (!files::is_regular(file)) continue;
    switch (e.kind) {
      case Kind::Text: {
        const std::string bytes = files::read_bytes(file);
        const std::string_view body = text::starts_with(bytes, "\xEF\xBB\xBF") ? std::string_view(bytes).substr(3) : std::string_view(bytes);
        // The mark is cut off first, so only the text after it is validated.
        if (!text::valid_utf8(body)) throw ValueError("附件不是 UTF-8 文本：" + files::utf8(file.filename()));
        return std::string(body);
      }
      case Kind::Pdf:
        return pdf_text(file);
      case Kind::Image:
        // Checked before the callback, so before_ocr is not run for a recognition that cannot
        // start.
        if (!model) throw ValueError("没有可用的图片识别模型，无法读取图片附件");
        if (before_ocr) before_ocr();
        return model->recognize(file);
    }
  }
  throw FileNotFoundError("附件不存在：" + std::string(id));
}

}  // namespace rovuqx::attachments
