// A stand-in for the chat process: speaks its side of the JSON-lines pipe.
//
//   dialogue_service_fake [options]
//     --ready <line>      first line to print instead of {"ready": true}
//     --exit-at-start     exit with code 0 before printing anything
//     --silent            print nothing and never answer (until killed)
//     --retire            answer the release request with {"retiring_gpu": true}
//     --crlf              end reply lines with CR LF
//     --ignore-eof        keep running after the input ends
//     --eof-exit <code>   exit code after the input ends (default 0)
//
// Every line received is logged on stderr as "got: <line>", and the working folder as
// "cwd: <folder>". A job's request file (JSON) steers its answer: "reply" (an object, sent as
// the reply), "reply_hex" (raw bytes of the reply line), "delay_ms" (wait before replying),
// "exit_after" (exit with this code after replying). Without "reply" the job is accepted with its
// file name as identifier.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"

using namespace rovuqx;

namespace {

std::string eol = "\n";

void reply(const std::string& bytes) {
  std::cout << bytes << eol << std::flush;
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Never outlive a broken test.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    std::_Exit(142);
  }).detach();
  std::string ready = R"({"ready": true})";
  bool retire = false, ignore_eof = false, silent = false;
  int eof_exit = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--ready" && i + 1 < argc) {
      ready = argv[++i];
    } else if (arg == "--exit-at-start") {
      return 0;
    } else if (arg == "--silent") {
      silent = true;
    } else if (arg == "--retire") {
      retire = true;
    } else if (arg == "--crlf") {
      eol = "\r\n";
    } else if (arg == "--ignore-eof") {
      ignore_eof = true;
    } else if (arg == "--eof-exit" && i + 1 < argc) {
      eof_exit = std::stoi(argv[++i]);
    } else if (arg == "-u" || arg == "dialogue_service") {
    } else {
      return 2;
    }
  }
  std::cerr << "cwd: " << std::filesystem::current_path().string() << std::endl;
  if (silent) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  reply(ready);

  for (std::string line; std::getline(std::cin, line);) {
    std::cerr << "got: " << line << std::endl;
    Json message;
    try {
      message = json::parse(line);
    } catch (const Error&) {
      reply(R"({"error": "bad request"})");
      continue;
    }
    if (message.contains("release_gpu")) {
      reply(retire ? R"({"retiring_gpu": true})" : R"({"retiring_gpu": false})");
      continue;
    }
    const std::filesystem::path job = message.value("job", "");
    Json request = Json::object();
    try {
      request = files::read_json(job, json::Bom::Optional);
    } catch (const Error&) {
    }
    if (request.contains("delay_ms")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(request["delay_ms"].get<int>()));
    }
    if (request.contains("reply_hex")) {
      reply(from_hex(request["reply_hex"].get<std::string>()));
    } else if (request.contains("reply")) {
      reply(request["reply"].dump());
    } else {
      json::DumpOptions dump;
      dump.ensure_ascii = false;
      reply(json::dumps(Json{{"accepted", job.filename().string()}}, dump));
    }
    if (request.contains("exit_after")) return request["exit_after"].get<int>();
  }
  if (ignore_eof) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return eof_exit;
}
