#include "platform/outside/literature/literature.h"

#include "base/errors.h"
#include "base/files.h"

namespace rovuqx::literature {

Json resolve(const std::filesystem::path& source, const std::filesystem::path& named) {
  const auto found = [](const std::filesystem::path& pdf) { return Json{{"pdf", {{"path", files::resolve(pdf).string()}}}}; };
  if (!named.empty()) {
    if (!files::is_regular(named)) throw FileNotFoundError("找不到配套 PDF：" + named.string());
    return found(named);
  }
  if (!source.empty() && source.has_filename()) {
    for (const char* extension : {".pdf", ".PDF"}) {
      std::filesystem::path beside = source;
      beside.replace_extension(extension);
      if (beside != source && files::is_regular(beside)) return found(beside);
    }
  }
  return Json{{"pdf", nullptr}};
}

}  // namespace rovuqx::literature
