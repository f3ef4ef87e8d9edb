/*
 * Makes both checks before the write, so a refused call leaves the file at the path untouched; the
 * source is tested only for being empty, not opened.
 */
#include "platform/outside/files/files.h"

#include <string>

#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/settings/settings.h"

namespace rovuqx::files {

void save_as_markdown(const std::filesystem::path& path, std::string_view text, const std::filesystem::path& source) {
  if (source.empty()) throw ValueError("缺少文稿路径");
  if (!text::valid_utf8(text)) throw ValueError("文稿内容不是有效的 UTF-8 文本：" + files::utf8(path));
  settings::atomic_text(path, text);
}

}  // namespace rovuqx::files
