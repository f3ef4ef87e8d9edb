// Test helper: waits for a go file, then encrypts its argument once and prints the stored form.
// Exits 0 on success, 1 on any failure (the message on standard error).
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "platform/outside/secret_box/secret_box.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args = rovuqx::process::arguments(argc, argv);
  if (args.size() != 3) return 2;
  const std::filesystem::path go = rovuqx::files::path_from_utf8(args[1]);
  while (!std::filesystem::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  try {
    std::cout << rovuqx::secret_box::crypt(args[2]) << std::endl;
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
  return 0;
}
