// Child for the process tests.
//   proc_probe args A...        print argv[2..] as a JSON array
//   proc_probe cwd              print the working folder
//   proc_probe env NAME...      print {NAME: value or null}
//   proc_probe cat              copy stdin to stdout
//   proc_probe say OUT ERR      write OUT to stdout, then ERR to stderr
//   proc_probe exit N           exit with status N
//   proc_probe sleep            sleep until killed
//   proc_probe crash SIGNAL     die of segv, bus, abort, ill or fpe
//   proc_probe fds              print the inode numbers of open descriptors above 2
//   proc_probe group            start "proc_probe sleep", print its pid, sleep until killed
//   proc_probe orphan           start "proc_probe sleep", print its pid, exit 0
//   proc_probe stubborn         ignore SIGTERM (and so does the child), then as group
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "base/process.h"

int main(int argc, char** argv) {
  ::alarm(60);  // never outlive a broken test
  if (argc < 2) return 2;
  std::string command = argv[1];
  if (command == "args") {
    nlohmann::json out = nlohmann::json::array();
    for (int i = 2; i < argc; ++i) out.push_back(argv[i]);
    std::cout << out.dump() << std::flush;
  } else if (command == "cwd") {
    std::cout << std::filesystem::current_path().string() << std::flush;
  } else if (command == "env") {
    nlohmann::json out = nlohmann::json::object();
    for (int i = 2; i < argc; ++i) {
      const char* value = std::getenv(argv[i]);
      out[argv[i]] = value ? nlohmann::json(value) : nlohmann::json(nullptr);
    }
    std::cout << out.dump() << std::flush;
  } else if (command == "cat") {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(0, buffer, sizeof buffer)) > 0) {
      if (::write(1, buffer, static_cast<std::size_t>(n)) != n) return 3;
    }
  } else if (command == "say" && argc == 4) {
    std::cout << argv[2] << std::flush;
    std::cerr << argv[3] << std::flush;
  } else if (command == "exit" && argc == 3) {
    return std::atoi(argv[2]);
  } else if (command == "sleep") {
    for (;;) ::pause();
  } else if (command == "crash" && argc == 3) {
    std::string which = argv[2];
    if (which == "abort") std::abort();
    int signo = which == "segv" ? SIGSEGV : which == "bus" ? SIGBUS : which == "ill" ? SIGILL
              : which == "fpe" ? SIGFPE : 0;
    if (signo == 0) return 2;
    ::signal(signo, SIG_DFL);
    ::raise(signo);
    return 4;
  } else if (command == "fds") {
    nlohmann::json out = nlohmann::json::array();
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return 3;
    while (dirent* entry = ::readdir(dir)) {
      int fd = std::atoi(entry->d_name);
      struct stat st;
      if (entry->d_name[0] == '.' || fd <= 2 || fd == ::dirfd(dir) || ::fstat(fd, &st) != 0) continue;
      out.push_back(static_cast<unsigned long long>(st.st_ino));
    }
    ::closedir(dir);
    std::cout << out.dump() << std::flush;
  } else if (command == "group" || command == "orphan" || command == "stubborn") {
    if (command == "stubborn") ::signal(SIGTERM, SIG_IGN);  // ignored signals survive exec
    rovuqx::process::SpawnOptions options;
    options.argv = {argv[0], "sleep"};
    rovuqx::process::Process child = rovuqx::process::spawn(options);
    std::cout << child.pid() << std::endl;
    if (command == "orphan") return 0;
    for (;;) ::pause();
  } else {
    return 2;
  }
  return 0;
}
