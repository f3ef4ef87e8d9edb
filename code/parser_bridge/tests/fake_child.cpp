// A scripted MinerU child, started by the bridge in place of the MinerU interpreter:
//
//   parser_bridge_fake_child -u <child program> <job file>
//
// It notes each start as one JSON line in $ROVUQX_FAKE_CHILD_STARTS ({"pid", "argv", "device",
// "PYTHONIOENCODING", "ROVUQX_ROOT"}), then plays the steps that $ROVUQX_FAKE_CHILD_SCRIPT (a JSON
// object) lists under the job's device ("auto" when the job has none, "native", "cpu"):
//   {"out": text}            bytes to standard output, as they are (no line end added)
//   {"err": text}            bytes to standard error
//   {"hex": digits}          raw bytes to standard output (UTF-8 cut anywhere)
//   {"sleep_ms": n}          a pause
//   {"pages": [records]}     mineru-pages.json in the job's output folder, with this pages list
//   {"file": name, "text": t}  a file in the output folder (page images); "hex" in place of "text" for raw bytes
//   {"wait_for": path, "contains": text}  waits (up to 20 s) until the file holds the text; exit 3 if not
//   {"ignore_term": true}    SIGTERM no longer ends the child
//   {"hang": true}           sleeps until killed
//   {"helper": true | "ignore_term"}  starts a helper in the child's process group that sleeps until
//                            killed (with SIGTERM ignored), writing to the same output
//   {"endless": text}        writes text to standard output again and again until killed
//   {"bulk_mb": n}           n MiB of "x" to standard output in one write, without a line end
//   {"signal": "SEGV" | "ABRT"}  dies by that signal
//   {"exit": n}              ends with that status
// Without an "exit" step the status is 0.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"

using namespace rovuqx;
namespace fs = std::filesystem;

namespace {

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::string from_hex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

bool file_holds(const std::string& path, const std::string& text) {
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return content.find(text) != std::string::npos;
}

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
  ::alarm(60);  // never outlive a broken test
  if (argc == 2 && std::string(argv[1]) == "--helper") {
    for (;;) ::pause();
  }
  if (argc != 4) return 9;
  const Json job = files::read_json(argv[3], json::Bom::Forbidden);
  const std::string device = job.contains("device") ? job["device"].get<std::string>() : "auto";
  const fs::path output = job["output"].get<std::string>();

  if (const std::string starts = env("ROVUQX_FAKE_CHILD_STARTS"); !starts.empty()) {
    Json start = {{"pid", ::getpid()},
                  {"argv", Json(std::vector<std::string>(argv, argv + argc))},
                  {"device", device},
                  {"PYTHONIOENCODING", env("PYTHONIOENCODING")},
                  {"ROVUQX_ROOT", env("ROVUQX_ROOT")}};
    std::ofstream(starts, std::ios::app) << start.dump() << '\n';
  }
  const Json script = files::read_json(env("ROVUQX_FAKE_CHILD_SCRIPT"), json::Bom::Forbidden);
  if (!script.contains(device)) return 9;
  for (const Json& step : script[device]) {
    if (step.contains("out")) write_all(1, step["out"].get<std::string>());
    if (step.contains("err")) write_all(2, step["err"].get<std::string>());
    if (step.contains("hex")) write_all(1, from_hex(step["hex"].get<std::string>()));
    if (step.contains("sleep_ms")) std::this_thread::sleep_for(std::chrono::milliseconds(step["sleep_ms"].get<int>()));
    if (step.contains("pages")) {
      files::atomic_json(output / "mineru-pages.json", Json{{"backend", "fake"}, {"seconds", 0.5}, {"pages", step["pages"]}});
    }
    if (step.contains("file")) {
      const std::string bytes = step.contains("hex") ? from_hex(step["hex"].get<std::string>()) : step["text"].get<std::string>();
      std::ofstream(output / step["file"].get<std::string>(), std::ios::binary) << bytes;
    }
    if (step.contains("helper")) {
      // The helper inherits an ignored SIGTERM; the child's own disposition is restored after the start.
      auto* own = ::signal(SIGTERM, step["helper"] == "ignore_term" ? SIG_IGN : SIG_DFL);
      process::SpawnOptions helper;
      helper.argv = {argv[0], "--helper"};
      process::spawn(helper);  // left running: it lives on in the group
      ::signal(SIGTERM, own);
    }
    if (step.contains("endless")) {
      for (const std::string text = step["endless"].get<std::string>();;) write_all(1, text);
    }
    if (step.contains("bulk_mb")) write_all(1, std::string(step["bulk_mb"].get<std::size_t>() << 20, 'x'));
    if (step.contains("wait_for")) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!file_holds(step["wait_for"].get<std::string>(), step["contains"].get<std::string>())) {
        if (std::chrono::steady_clock::now() > deadline) return 3;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (step.contains("ignore_term")) ::signal(SIGTERM, SIG_IGN);
    if (step.contains("hang")) {
      for (;;) ::pause();
    }
    if (step.contains("signal")) {
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::raise(step["signal"] == "SEGV" ? SIGSEGV : SIGABRT);
    }
    if (step.contains("exit")) return step["exit"].get<int>();
  }
  return 0;
}
