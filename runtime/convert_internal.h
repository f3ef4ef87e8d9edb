// Pieces of the convert command that its tests drive directly.
#pragma once

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>

#include "base/json.h"

namespace rovuqx::runtime::detail {

// One progress line for a status record: "[####....] 3/10 extract 提取第 3 / 10 页"; while
// translating it counts units, "35/79 translate 已校验 35 / 79 个连续译段", whatever the record's
// message. With
// `columns` (a terminal's width) the bar takes a quarter of it, up to 24, and is left out below 40
// columns, and the line is cut to one column less than the width, so that it never wraps; with 0
// the line has no bar and is whole.
std::string progress_line(const Json& status, std::size_t columns);

// The command's progress display. On a terminal a single line is redrawn in place, cut to the
// width `columns()` gives at each drawing; elsewhere each new line is written on a line of its
// own. Nothing is written when what a record shows has not changed, so the last state is shown
// once.
class Progress {
 public:
  Progress(std::ostream& out, bool terminal, std::function<std::size_t()> columns);
  void show(const Json& status);
  // Ends the drawn line on a terminal (once).
  void end();

 private:
  std::ostream& out_;
  bool terminal_;
  std::function<std::size_t()> columns_;
  std::string last_;
  bool open_ = false;
};

}  // namespace rovuqx::runtime::detail
