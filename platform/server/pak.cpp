#include "platform/server/pak.h"

#include <zip.h>

#include <map>
#include <memory>

#include "base/errors.h"
#include "base/text.h"

namespace rovuqx::server {

std::optional<std::string> read_member(const std::filesystem::path& archive, const std::string& name) {
  int error = 0;
  std::unique_ptr<zip_t, decltype(&zip_discard)> zip(zip_open(archive.c_str(), ZIP_RDONLY, &error), zip_discard);
  if (!zip) throw OSError("无法读取网页资源包：" + archive.string());
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat(zip.get(), name.c_str(), ZIP_FL_ENC_UTF_8, &stat) != 0 || !(stat.valid & ZIP_STAT_SIZE)) return std::nullopt;
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(zip.get(), stat.index, 0), zip_fclose);
  if (!file) throw OSError("无法读取网页资源包中的文件：" + name);
  std::string bytes(stat.size, '\0');
  zip_uint64_t done = 0;
  while (done < stat.size) {
    const zip_int64_t n = zip_fread(file.get(), bytes.data() + done, stat.size - done);
    if (n <= 0) throw OSError("无法读取网页资源包中的文件：" + name);
    done += static_cast<zip_uint64_t>(n);
  }
  return bytes;
}

std::string media_type(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> types = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"}, {".md", "text/markdown; charset=utf-8"},
      {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
      {".webp", "image/webp"}, {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".pdf", "application/pdf"},
  };
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const auto it = types.find(text::ascii_lower(name.substr(dot)));
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace rovuqx::server
