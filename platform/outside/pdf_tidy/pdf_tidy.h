// Preparation of a conversion job's PDF before its pages are read.
//
// prepare(source, status): returns the PDF to read and the preparation report. This version
// changes nothing: the working source is `source` itself and the report says so ({"source",
// "working_source", "changed": false, "actions": []}). A missing source raises FileNotFoundError
// naming it. `status` is the job's status callback (unused while nothing is done).
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "base/json.h"
#include "base/progress.h"

namespace rovuqx::pdf_tidy {

namespace fs = std::filesystem;

struct Prepared {
  fs::path working_source;
  Json report;
};

Prepared prepare(const fs::path& source, const progress::Status& status);

}  // namespace rovuqx::pdf_tidy
