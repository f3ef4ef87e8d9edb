// Test helper: prints the stage identity of the task configuration in a file.
// Usage: flow_identity_once <task configuration file> <stage>. Exits 1 on any failure.
#include <iostream>

#include "base/files.h"
#include "code/flow_preferences/flow_preferences.h"

using namespace rovuqx;

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  try {
    const Json cfg = files::read_json(argv[1], json::Bom::Forbidden);
    std::cout << flow_preferences::stage_identity(cfg, argv[2]) << std::endl;
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
  return 0;
}
