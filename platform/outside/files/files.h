// The outside `files` module: saving a document's text as Markdown.
//
// save_as_markdown(path, text, source): writes `text` whole to `path` as UTF-8 (replacing the
// file atomically, see base/files.h), so that the English Markdown a translation reads is the
// text the user edits. `source` is the document the text belongs to; this version keeps the text
// as it stands and only checks that `source` is named. Failures: ValueError "缺少文稿路径" for an
// empty `source`, "文稿内容不是有效的 UTF-8 文本：<path>" for text that is not UTF-8; OSError from
// the write, naming the file. Thread-safe.
#pragma once

#include <filesystem>
#include <string_view>

namespace rovuqx::files {

void save_as_markdown(const std::filesystem::path& path, std::string_view text, const std::filesystem::path& source);

}  // namespace rovuqx::files
