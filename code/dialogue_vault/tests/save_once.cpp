// Test helper: waits for a go file, then saves one conversation once with the given revision
// ("-": none). Prints "saved <updated>" or "conflict" and exits 0; any other failure exits 1.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "code/dialogue_vault/dialogue_vault.h"

using namespace rovuqx;

int main(int argc, char** argv) {
  const std::vector<std::string> argument = process::arguments(argc, argv);  // UTF-8 on Windows too
  if (argument.size() != 5) return 2;
  const std::filesystem::path go = files::path_from_utf8(argument[1]);
  while (!std::filesystem::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  try {
    const std::string expected = argument[3];
    const Json messages = Json::array({{{"role", "user"}, {"content", argument[4]}}});
    const Json saved = dialogue_vault::save(argument[2], messages,
                                            expected == "-" ? std::nullopt : std::optional<Json>(json::parse(expected)));
    std::cout << "saved " << json::dumps(saved["updated"]) << std::endl;
  } catch (const std::exception& error) {
    if (error.what() == dialogue_vault::CONFLICT_MESSAGE) {
      std::cout << "conflict" << std::endl;
      return 0;
    }
    std::cerr << error.what() << std::endl;
    return 1;
  }
  return 0;
}
