#include "platform/outside/literature/literature.h"

#include <array>
#include <string_view>

#include "base/errors.h"
#include "base/files.h"

namespace rovuqx::literature {

namespace {

bool pdf_file(const std::filesystem::path& pdf) {
  if (!files::is_regular_here(pdf)) return false;
  std::array<char, 5> head{};
  try {
    const auto got = files::read_prefix(pdf, head, "配套 PDF");
    return got == head.size() && std::string_view(head.data(), head.size()) == "%PDF-";
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

void check_pdf(const std::filesystem::path& named) {
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(named, error)))
    throw FileNotFoundError("找不到配套 PDF：" + files::utf8(named), 400);
  if (!pdf_file(named)) throw ValueError("配套 PDF 必须是 PDF 文件本身，不能是链接或其他文件：" + files::utf8(named), 400);
}

Json resolve(const std::filesystem::path& source, const std::filesystem::path& named) {
  const auto found = [](const std::filesystem::path& pdf) { return Json{{"pdf", {{"path", files::utf8(files::resolve(pdf))}}}}; };
  if (!named.empty()) {
    check_pdf(named);
    return found(named);
  }
  if (!source.empty() && source.has_filename()) {
    for (const char* extension : {".pdf", ".PDF"}) {
      std::filesystem::path beside = source;
      beside.replace_extension(files::path_from_utf8(extension));
      if (beside != source && pdf_file(beside)) return found(beside);
    }
  }
  return Json{{"pdf", nullptr}};
}

}  // namespace rovuqx::literature
