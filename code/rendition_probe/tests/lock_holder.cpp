// `lock_holder <file>`: takes the lock on the file's first byte, says "held" and keeps it until
// its standard input closes.
#include <iostream>
#include <string>

#include "base/locks.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto lock = rovuqx::locks::ByteLock::try_acquire(argv[1]);
  if (!lock) return 1;
  std::cout << "held" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
