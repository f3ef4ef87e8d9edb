// Opens the tensor runtime first, so that LibTorch and its protobuf are in the process, then
// SentencePiece through its shim, and encodes "Hello world." with the model argv[1]: prints
// whether LibTorch was mapped before SentencePiece loaded and the pieces, or the error that
// stopped it (exit status 1).
#include <iostream>
#include <string>

#include "base/errors.h"
#include "platform/transformers/tests/helpers/libtorch_mapped.h"
#include "platform/transformers/spm_tokenizer.h"
#include "platform/transformers/transformers.h"

int main(int argc, char** argv) {
  using namespace rovuqx::transformers;
  if (argc != 2) return 2;
  try {
    set_num_threads(1);  // the first call into the tensor runtime loads it
    std::cout << "before: " << (probe::libtorch_mapped() ? "LibTorch" : "none") << std::endl;
    spm::ensure_loaded();
    std::string pieces;
    for (const std::string& piece : spm::Processor::load(argv[1]).encode_pieces("Hello world.")) pieces += piece + " ";
    std::cout << "pieces: " << pieces << std::endl;
    return 0;
  } catch (const rovuqx::Error& error) {
    std::cout << error.kind() << ": " << error.what() << std::endl;
    return 1;
  }
}
