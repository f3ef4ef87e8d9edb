// A translation run of the fixture paper in a process of its own, for the resume test: after the
// unit that brings the accepted count to N it says "ready" on its output and waits to be killed.
//   paper_run_child <source> <out> <cache root> <N>
#include <cstdio>
#include <string>

#include "code/paper_translation/paper_translation.h"
#include "code/paper_translation/tests/fake_model.h"

int main(int argc, char** argv) {
  using namespace rovuqx::paper_translation;
  if (argc != 5) return 2;
  const std::string stop_after = "已校验 " + std::string(argv[4]) + " / ";
  testing::ScriptedModel model;
  const rovuqx::progress::Status status = [&](const std::string&, const std::string& message, const rovuqx::Json&) {
    if (message.rfind(stop_after, 0) != 0) return;
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    std::getchar();  // the parent never writes: this is where SIGKILL finds the run
  };
  translate_document(argv[1], argv[2], model, rovuqx::Json{{"provider", "online"}}, status,
                     RunOptions{.cache_root = argv[3], .review_units = {}, .clock = nullptr});
  return 0;
}
