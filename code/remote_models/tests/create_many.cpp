// Test helper: waits for a go file, then creates `count` profiles one save at a time.
// Exits 0 when every save succeeded, 1 otherwise (the message on standard error).
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "code/remote_models/remote_models.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const std::filesystem::path go = argv[1];
  const int count = std::stoi(argv[2]);
  const std::string tag = argv[3];
  while (!std::filesystem::exists(go)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  try {
    for (int i = 0; i < count; ++i) {
      rovuqx::remote_models::save_profile({{"create", true},
                                           {"base_url", "https://api.example.com/v1"},
                                           {"name", tag + "-" + std::to_string(i)},
                                           {"api_key", "sk-" + tag + "-" + std::to_string(i)}});
    }
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
  return 0;
}
