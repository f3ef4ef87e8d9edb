/*
 * Hands the caller's own path back with a report of no change, once the path proves to be a
 * regular file.
 */
#include "platform/outside/pdf_tidy/pdf_tidy.h"

#include "base/errors.h"
#include "base/files.h"

namespace rovuqx::pdf_tidy {

Prepared prepare(const fs::path& source, const progress::Status&) {
  std::error_code error;
  // With an error_code a failed lookup does not throw a filesystem error; it ends here too, like a
  // directory.
  if (!fs::is_regular_file(source, error)) throw FileNotFoundError("找不到要处理的 PDF：" + files::utf8(source));
  return {source, Json{{"source", files::utf8(source)},
                       {"working_source", files::utf8(source)},
                       {"changed", false},
                       {"actions", Json::array()}}};
}

}  // namespace rovuqx::pdf_tidy
