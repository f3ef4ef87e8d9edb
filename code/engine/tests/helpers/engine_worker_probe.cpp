// A conversion worker for the interrupt tests: `engine_worker_probe <job file> [<ready file>]`
// runs the worker command `engine` on the job. With a ready file, page 2's math check writes it
// and then holds the page, as a slow model would, until a stop request comes (at most 60 s).
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/interrupts.h"
#include "code/engine/engine.h"

int main(int argc, char** argv) {
  using namespace rovuqx;
  namespace fs = std::filesystem;
  const std::vector<std::string> args(argv + 1, argv + std::min(argc, 2));
  // Page 2's math check announces itself in the ready file, then holds until a stop request.
  struct HeldPage final : engine::JobSteps {
    explicit HeldPage(fs::path ready) : ready(std::move(ready)) {}
    engine::Checked validate_math(const std::string& markdown, const fs::path&, int page, const Json&) override {
      if (page == 2) {
        files::atomic_text(ready, "page 2");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!interrupts::received() && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      return engine::Checked{markdown, Json::array()};
    }
    fs::path ready;
  };
  engine::JobOptions options;
  if (argc > 2) options.steps = std::make_shared<HeldPage>(argv[2]);
  return engine::run_command(args, options);
}
