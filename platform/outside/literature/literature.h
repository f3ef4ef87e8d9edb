// The outside `literature` module: what is known of a document's companion PDF.
//
// resolve(source, named): {"pdf": {"path": <PDF>}} for the document `source` when a companion PDF
// is known, else {"pdf": null}. The PDF is `named` when that is given and is a regular file, else
// the PDF beside `source` with the same stem and the extension ".pdf" (or ".PDF") when that is a
// regular file. Links are followed; the path is returned resolved. `named` given but not a
// regular file raises FileNotFoundError "找不到配套 PDF：<named>". Reads only; thread-safe.
#pragma once

#include <filesystem>

#include "base/json.h"

namespace rovuqx::literature {

Json resolve(const std::filesystem::path& source, const std::filesystem::path& named = {});

}  // namespace rovuqx::literature
