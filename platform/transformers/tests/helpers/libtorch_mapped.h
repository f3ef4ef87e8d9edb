// For the probes that start in a process of their own: whether LibTorch is in it yet.
#pragma once

#include <fstream>
#include <iterator>
#include <string>

namespace rovuqx::transformers::probe {

// True once LibTorch's CPU library is mapped into this process.
inline bool libtorch_mapped() {
  std::ifstream maps("/proc/self/maps");
  const std::string text((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  return text.find("libtorch_cpu") != std::string::npos;
}

}  // namespace rovuqx::transformers::probe
