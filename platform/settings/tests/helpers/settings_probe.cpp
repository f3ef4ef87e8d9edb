// Prints the installation folder and the data root that this program, wherever it was copied,
// takes, one per line as UTF-8.
#include <iostream>

#include "base/files.h"
#include "platform/settings/settings.h"

int main() {
  using namespace rovuqx;
  std::cout << files::utf8(settings::project_root()) << '\n' << files::utf8(settings::root()) << '\n';
  return 0;
}
