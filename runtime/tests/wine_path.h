// Paths of this machine as a Windows program under wine names them, and the installation's layout
// the Windows worker is given as its project root.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>

#include "base/files.h"

namespace rovuqx::runtime::testing {

// Wine's drive Z: is the root of the Linux file system.
inline std::string wine_path(const std::filesystem::path& path) {
  std::string text = "Z:" + files::utf8(std::filesystem::absolute(path));
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

// The parts of an installation's layout a conversion takes, as links in `install`: the math
// checker (math_check.cjs with its MathJax) and Node's Windows build as runtime/mathjax/node.exe.
inline void link_installation(const std::filesystem::path& install, const std::filesystem::path& checker,
                              const std::filesystem::path& node) {
  files::make_folders(install / "code" / "equation_lint");
  files::make_folders(install / "runtime" / "mathjax");
  std::filesystem::create_directory_symlink(std::filesystem::absolute(checker), install / "code" / "equation_lint" / "checker");
  std::filesystem::create_symlink(std::filesystem::absolute(node), install / "runtime" / "mathjax" / "node.exe");
}

}  // namespace rovuqx::runtime::testing
