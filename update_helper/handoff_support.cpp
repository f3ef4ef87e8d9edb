/*
 * Lower-cases ASCII letters in place, by arithmetic, in its own copy of the text.
 */
#include "update_helper/handoff_support.h"

namespace rovuqx::update_helper {

std::wstring AsciiLower(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

}  // namespace rovuqx::update_helper
