// Child for the Windows tests of processes and interrupts (the lock tests use lock_probe).
//   win32_probe args A...          print argv[2..] as a JSON array
//   win32_probe env NAME...        print {NAME: value or null}
//   win32_probe cwd                print the working folder
//   win32_probe cat                copy stdin to stdout
//   win32_probe say OUT ERR        write OUT to stdout, then ERR to stderr
//   win32_probe exit N             exit with status N
//   win32_probe sleep              sleep until ended
//   win32_probe stoppable          watch the stop request, print "ready", and once it comes
//                                  print its signal and exit 7
//   win32_probe group              start "win32_probe sleep", print its pid, sleep until ended
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/interrupts.h"
#include "base/process.h"

namespace {

std::string utf8(const wchar_t* text) {
  const int size = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.resize(out.size() - 1);
  return out;
}

// The arguments as UTF-8: main()'s are in the ANSI code page.
std::vector<std::string> arguments() {
  int count = 0;
  LPWSTR* parts = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.push_back(utf8(parts[i]));
  ::LocalFree(parts);
  return out;
}

void sleep_forever() {
  for (;;) ::Sleep(1000);
}

}  // namespace

int main() {
  // Never outlive a broken test.
  std::thread([] {
    ::Sleep(60'000);
    ::ExitProcess(3);
  }).detach();
  _setmode(0, _O_BINARY);
  _setmode(1, _O_BINARY);
  const std::vector<std::string> argv = arguments();
  if (argv.size() < 2) return 2;
  const std::string& command = argv[1];
  using namespace rovuqx;
  if (command == "args") {
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t i = 2; i < argv.size(); ++i) out.push_back(argv[i]);
    std::cout << out.dump() << std::flush;
  } else if (command == "env") {
    nlohmann::json out = nlohmann::json::object();
    for (std::size_t i = 2; i < argv.size(); ++i) {
      const wchar_t* value = ::_wgetenv(std::wstring(argv[i].begin(), argv[i].end()).c_str());
      out[argv[i]] = value ? nlohmann::json(utf8(value)) : nlohmann::json(nullptr);
    }
    std::cout << out.dump() << std::flush;
  } else if (command == "cwd") {
    std::cout << utf8(std::filesystem::current_path().c_str()) << std::flush;
  } else if (command == "cat") {
    char buffer[4096];
    int n;
    while ((n = ::_read(0, buffer, sizeof buffer)) > 0) {
      if (::_write(1, buffer, static_cast<unsigned>(n)) != n) return 3;
    }
  } else if (command == "say" && argv.size() == 4) {
    std::cout << argv[2] << std::flush;
    std::cerr << argv[3] << std::flush;
  } else if (command == "exit" && argv.size() == 3) {
    return std::stoi(argv[2]);
  } else if (command == "sleep") {
    sleep_forever();
  } else if (command == "stoppable") {
    interrupts::install();
    std::cout << "ready" << std::endl;
    while (interrupts::received() == 0) ::Sleep(1);
    std::cout << interrupts::received() << std::endl;
    return 7;
  } else if (command == "group") {
    process::SpawnOptions options;
    options.argv = {argv[0], "sleep"};
    process::Process child = process::spawn(options);
    std::cout << child.pid() << std::endl;
    sleep_forever();
  } else {
    return 2;
  }
  return 0;
}
