// `runtime_test_owner <seconds>`: stands in for the desktop program that owns a worker's server,
// alive for that many seconds unless ended first.
#include <chrono>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::this_thread::sleep_for(std::chrono::seconds(std::stoi(argv[1])));
  return 0;
}
