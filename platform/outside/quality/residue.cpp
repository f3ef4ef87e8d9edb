// English words a translation left untranslated.
#include <set>

#include "base/rx.h"
#include "base/text.h"
#include "platform/outside/quality/quality.h"

namespace rovuqx::quality {

std::vector<std::string> english_residue(std::string_view source_prose, std::string_view translation) {
  static const rx::Regex any_word(R"(\b[A-Za-z]{2,}\b)");
  static const rx::Regex lower_word(R"(\b[a-z]{2,}\b)");
  std::set<std::string, std::less<>> english;
  for (const std::string& word : any_word.findall(source_prose)) english.insert(text::lower(word));
  std::vector<std::string> out;
  for (const std::string& word : lower_word.findall(translation))
    if (english.contains(word)) out.push_back(word);
  return out;
}

}  // namespace rovuqx::quality
