// Test helper: waits for a go file, then saves the prompt templates once with the given revision.
// Prints "saved" or "conflict" and exits 0; any other failure exits 1.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <thread>

#include "code/template_preferences/template_preferences.h"

using namespace rovuqx;

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::filesystem::path go = argv[1];
  while (!std::filesystem::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  try {
    template_preferences::save_settings(
        Json{{"revision", argv[2]}, {"templates", {{"translation", argv[3]}}}});
    std::cout << "saved" << std::endl;
  } catch (const template_preferences::PromptConflictError&) {
    std::cout << "conflict" << std::endl;
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
  return 0;
}
