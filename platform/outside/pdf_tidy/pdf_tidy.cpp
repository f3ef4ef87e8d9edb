#include "platform/outside/pdf_tidy/pdf_tidy.h"

#include "base/errors.h"

namespace rovuqx::pdf_tidy {

Prepared prepare(const fs::path& source, const progress::Status&) {
  std::error_code error;
  if (!fs::is_regular_file(source, error)) throw FileNotFoundError("找不到要处理的 PDF：" + source.string());
  return {source, Json{{"source", source.string()},
                       {"working_source", source.string()},
                       {"changed", false},
                       {"actions", Json::array()}}};
}

}  // namespace rovuqx::pdf_tidy
