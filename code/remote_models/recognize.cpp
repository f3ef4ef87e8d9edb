// Online OCR of one image: ocr_remote builds the request, this client sends it.
#include "code/remote_models/client.h"
#include "platform/outside/ocr_remote/ocr_remote.h"

namespace rovuqx::remote_models {

std::string recognize(std::string_view image, std::string_view prompt, const RecognizeOptions& options) {
  return complete(ocr_remote::recognition_messages(image, prompt),
                  {.model = options.model, .max_tokens = options.max_tokens, .snapshot = options.snapshot,
                   .timeout = options.timeout});
}

}  // namespace rovuqx::remote_models
