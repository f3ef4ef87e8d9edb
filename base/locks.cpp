#include <fstream>

#include "base/errors.h"
#include "base/files.h"
#include "base/locks.h"

namespace rovuqx::locks {

void prepare_byte_file(const fs::path& path) {
  if (path.has_parent_path()) files::make_folders(path.parent_path());
  // Opening for appending creates the file; only an empty one gets its byte.
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::app | std::ios::binary);
  if (!file) throw OSError("无法打开本地推理锁文件：" + path.string());
  file.seekg(0, std::ios::end);
  if (file.tellg() == 0) {
    file << '0';
    file.flush();
    if (!file) throw OSError("无法写入本地推理锁文件：" + path.string());
  }
}

}  // namespace rovuqx::locks
