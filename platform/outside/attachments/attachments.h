// Chat attachments: files attached to a chat turn, kept under opaque ids and read back as text.
//
// add(name, bytes) keeps one file as ROOT/work/chat-attachments/<id><extension> (the folder 0700,
// the file 0600) and returns its id, 32 random lowercase hex digits; `name` gives only the kind,
// by its extension: .txt, .md and .markdown are text, .pdf a PDF, .png, .jpg and .jpeg images.
// read(id, model, before_ocr) gives the attachment's text: a text file as UTF-8 (a byte-order mark
// dropped); a PDF as the text layer of its pages, in page order, joined by blank lines (a page
// without one adds nothing); an image as `model` recognises it, after before_ocr() was called.
// An id is a key and nothing else: anything but 32 lowercase hex digits is refused before the
// file system is touched, so no id from the page can name a path.
//
// Errors: ValueError "附件编号无效" (a malformed id), "不支持的附件类型：<name>" (add), "附件不是
// UTF-8 文本：<file>", "附件 PDF 已加密，无法读取", "没有可用的图片识别模型，无法读取图片附件"
// (an image without a model); FileNotFoundError "附件不存在：<id>"; the pdf layer's and the model's
// errors pass through. Thread-safe; add() is safe between processes.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/settings/settings.h"

namespace rovuqx::attachments {

// This module's data root.
extern settings::RootBinding ROOT;

// What recognises an image for read(): the chat turn's local model object.
class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // The text the model reads in the image file.
  virtual std::string recognize(const std::filesystem::path& image) = 0;
};

// The folder the attachments are kept in.
std::filesystem::path folder();

// Keeps `bytes` as a new attachment of the kind `name`'s extension gives; returns its id.
std::string add(std::string_view name, std::string_view bytes);

// The attachment's text. `model` is used for images only (may be null for other kinds);
// `before_ocr`, when given, is called once right before recognition starts.
std::string read(std::string_view id, Recognizer* model, const std::function<void()>& before_ocr = {});

}  // namespace rovuqx::attachments
