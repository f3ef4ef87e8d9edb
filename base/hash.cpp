// The portable side of base/hash.h.
#include "base/hash.h"

namespace rovuqx::hash {

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.resize(bytes.size() * 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Goes through unsigned char because a negative char would shift to a negative index: byte
    // 0xAF gives indexes 10 and 15, written as "af".
    auto byte = static_cast<unsigned char>(bytes[i]);
    out[2 * i] = digits[byte >> 4];
    out[2 * i + 1] = digits[byte & 0x0f];
  }
  return out;
}

std::string random_hex(std::size_t nbytes) { return to_hex(random_bytes(nbytes)); }

}  // namespace rovuqx::hash
