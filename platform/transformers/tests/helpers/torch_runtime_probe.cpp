// Loads the tiny Qwen3 folder argv[1] in a process of its own and generates after one prompt:
// prints whether LibTorch was mapped before the load and after the generation, or the error that
// stopped it (exit status 1).
#include <iostream>
#include <string>

#include "base/errors.h"
#include "platform/transformers/tests/helpers/libtorch_mapped.h"
#include "platform/transformers/transformers.h"

int main(int argc, char** argv) {
  using namespace rovuqx::transformers;
  if (argc != 2) return 2;
  std::cout << "before: " << (probe::libtorch_mapped() ? "LibTorch" : "none") << std::endl;
  try {
    const CausalLM model = CausalLM::load(argv[1]);
    GenerationOptions options;
    options.max_new_tokens = 3;
    options.eos_token_ids = std::vector<std::int64_t>{};
    const GenerationResult result = model.generate({{104, 101, 108}}, options);
    std::cout << "generated: " << result.output(0).size() << std::endl;
    std::cout << "after: " << (probe::libtorch_mapped() ? "LibTorch" : "none") << std::endl;
    return 0;
  } catch (const rovuqx::Error& error) {
    std::cout << error.kind() << ": " << error.what() << std::endl;
    return 1;
  }
}
