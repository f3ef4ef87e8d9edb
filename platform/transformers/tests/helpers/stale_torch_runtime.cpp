// A tensor runtime library from another build: its entry answers with a later interface version
// (the layout of the wanted one) and hands out nothing.
#include <cstdint>

namespace {
struct Abi {
  std::uint32_t version;
  std::uint32_t layout;
};
}  // namespace

extern "C" __attribute__((visibility("default"))) const void* rovuqx_torch_runtime(Abi wanted, Abi* own) {
  own->version = wanted.version + 1;
  own->layout = wanted.layout;
  return nullptr;
}
