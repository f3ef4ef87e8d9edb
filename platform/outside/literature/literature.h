// The outside `literature` module: what is known of a document's companion PDF.
//
// resolve(source, named): {"pdf": {"path": <PDF>}} for the document `source` when a companion PDF
// is known, else {"pdf": null}. The PDF is `named` when that is given and passes check_pdf(), else
// the PDF beside `source` with the same stem and the extension ".pdf" (or ".PDF") when that is a
// PDF file. A companion PDF is copied and published with the job's results, so it is a PDF file
// itself: no link at its own name (the folders above may be links) and its bytes begin with
// "%PDF-". The path is returned resolved. Reads only; thread-safe.
//
// check_pdf(named): FileNotFoundError (400) "找不到配套 PDF：<named>" when nothing is there,
// ValueError (400) "配套 PDF 必须是 PDF 文件本身，不能是链接或其他文件：<named>" for anything
// but a PDF file.
#pragma once

#include <filesystem>

#include "base/json.h"

namespace rovuqx::literature {

Json resolve(const std::filesystem::path& source, const std::filesystem::path& named = {});

void check_pdf(const std::filesystem::path& named);

}  // namespace rovuqx::literature
