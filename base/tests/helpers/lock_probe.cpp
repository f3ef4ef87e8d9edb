// Lock partner for the lock tests, run as a separate process.
//   lock_probe hold <file>          try the first-byte lock, print "locked" or "busy"; if locked,
//                                   keep it until stdin closes
//   lock_probe count <target> <n>   n times: under FileLock(target), add 1 to the number in target
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "base/errors.h"
#include "base/files.h"
#include "base/locks.h"

using namespace rovuqx;

int main(int argc, char** argv) {
  // Never outlive a broken test.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(3);
  }).detach();
  if (argc < 3) return 2;
  std::string command = argv[1];
  if (command == "hold") {
    auto lock = locks::ByteLock::try_acquire(argv[2]);
    std::cout << (lock ? "locked" : "busy") << std::endl;
    if (lock) {
      while (std::cin.get() != std::char_traits<char>::eof()) {
      }
    }
    return 0;
  }
  if (command == "count" && argc == 4) {
    std::filesystem::path target = argv[2];
    int n = std::stoi(argv[3]);
    for (int i = 0; i < n; ++i) {
      locks::FileLock lock(target);
      long value = 0;
      try {
        value = std::stol(files::read_text(target, json::Bom::Forbidden));
      } catch (const FileNotFoundError&) {
      }
      files::atomic_text(target, std::to_string(value + 1));
    }
    return 0;
  }
  return 2;
}
