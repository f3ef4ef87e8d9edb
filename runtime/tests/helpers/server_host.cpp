// `runtime_test_server_host <owner program> <worker> <runtime file> <stop file>`: serves as the
// desktop program does, for a test that cannot give the worker its owner's process id itself (a
// Linux test driving the Windows worker under wine, whose runner gives it no standard input):
// starts the stand-in owner (runtime_test_owner) and the worker's server owned by it, and once the
// stop file exists ends the owner and waits for the server to end with it (and its jobs with it). The exit status is the server's,
// 1 when it outlived its owner by a minute.
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/process.h"

int main(int argc, char** argv) {
  using namespace rovuqx;
  const std::vector<std::string> args = process::arguments(argc, argv);
  if (args.size() != 5) {
    std::cerr << "usage: runtime_test_server_host <owner program> <worker> <runtime file> <stop file>\n";
    return 2;
  }
  process::SpawnOptions owner_options;
  owner_options.argv = {args[1], "600"};
  process::Process owner = process::spawn(owner_options);
  process::SpawnOptions server_options;
  server_options.argv = {args[2], "server", "--runtime", args[3], "--owner-pid", std::to_string(owner.pid())};
  process::Process server = process::spawn(server_options);
  const std::filesystem::path stop = files::path_from_utf8(args[4]);
  for (std::error_code error; !std::filesystem::exists(stop, error) && !server.ended();)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  owner.kill();
  owner.wait(std::chrono::seconds(10));
  const auto status = server.wait(std::chrono::seconds(60));
  if (!status) {
    server.kill();
    std::cerr << "the server outlived its owner\n";
    return 1;
  }
  return static_cast<int>(*status);
}
