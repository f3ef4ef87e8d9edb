#include "platform/outside/result_tree/result_tree.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "base/errors.h"
#include "base/files.h"
#include "base/rx.h"

namespace rovuqx::result_tree {

namespace fs = std::filesystem;

std::string public_output(const Json& job) {
  const Json& value = json::get(job, "public_output");
  return value.is_string() ? value.get<std::string>() : std::string();
}

void publish_job(const Json& job) {
  const std::string target = public_output(job);
  if (target.empty()) return;
  const fs::path out = json::text_or_empty(job, "output");
  static const rx::Regex temporary(R"(.*\.[0-9a-f]{16}\.tmp)");
  std::vector<fs::path> names;
  std::error_code error;
  for (fs::directory_iterator it(out, error), end; !error && it != end; it.increment(error)) {
    if (!it->is_regular_file(error)) continue;
    const std::string name = it->path().filename().string();
    // Interrupted writes and the run locks of the job's own steps are working state, not results.
    if (temporary.fullmatch(name) || (name.starts_with('.') && name.ends_with(".lock"))) continue;
    names.push_back(it->path().filename());
  }
  if (error) throw OSError("无法读取任务输出文件夹：" + out.string() + "（" + error.message() + "）");
  std::sort(names.begin(), names.end(), [](const fs::path& a, const fs::path& b) {
    return (a == "status.json") < (b == "status.json") || ((a == "status.json") == (b == "status.json") && a < b);
  });
  fs::create_directories(target, error);
  if (error) throw OSError("无法创建发布文件夹：" + target + "（" + error.message() + "）");
  for (const fs::path& name : names) {
    const fs::path from = out / name, to = fs::path(target) / name;
    if (files::resolve(from) == files::resolve(to)) continue;
    const std::string bytes = files::read_bytes(from);
    // A file the last publication already brought (a page image at the next draft) is read, not
    // written again: reading costs far less than a durable write.
    std::error_code unknown;
    if (fs::file_size(to, unknown) == bytes.size() && !unknown && files::read_bytes(to) == bytes) continue;
    files::atomic_text(to, bytes);
  }
}

}  // namespace rovuqx::result_tree
