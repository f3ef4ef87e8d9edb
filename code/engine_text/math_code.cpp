#include <algorithm>
#include <map>
#include <optional>

#include "base/text.h"
#include "code/engine_text/engine_text_internal.h"

namespace rovuqx::engine::detail {
namespace {

constexpr std::string_view kCodeMarker = "ROVUCODEKEEP";
constexpr std::string_view kMarkerEnd = "END";

// Length of the UTF-8 sequence at `i` and whether its character is white space (Python's
// str.isspace). A byte that starts no valid sequence counts as one non-space character.
bool space_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  len = 1;
  if (b < 0x80) return text::is_space(static_cast<char32_t>(b));
  std::size_t need = 0;
  char32_t cp = 0;
  if ((b & 0xE0) == 0xC0) {
    need = 1;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    need = 2;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    need = 3;
    cp = b & 0x07;
  } else {
    return false;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return false;
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (c & 0x3F);
  }
  constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  len = need + 1;
  return text::is_space(cp);
}

bool is_fence_char(char c) { return c == '`' || c == '~'; }

class CodeCutter {
 public:
  explicit CodeCutter(std::string_view text) : t_(text), n_(text.size()) { index_closers(); }

  std::string run(std::vector<std::string>& code) {
    std::string out;
    out.reserve(n_);
    std::size_t copied = 0;
    std::size_t failed_fence = std::string_view::npos;
    std::size_t pos = 0;
    auto emit = [&](std::size_t start, std::size_t end) {
      out.append(t_.substr(copied, start - copied));
      out += kCodeMarker;
      out += std::to_string(code.size());
      out += kMarkerEnd;
      code.emplace_back(t_.substr(start, end - start));
      copied = end;
    };
    while (pos < n_) {
      if (pos == 0 || t_[pos - 1] == '\n') {
        const std::size_t q = space_run_end(pos);
        if (q != failed_fence && q < n_ && is_fence_char(t_[q])) {
          if (const auto end = fence_end(q)) {
            emit(pos, *end);
            pos = *end;
            continue;
          }
          failed_fence = q;  // the same fence fails from every line start of its blank run
        }
      }
      if (t_[pos] == '`') {
        std::size_t j = pos + 1;
        while (j < n_ && t_[j] != '`' && t_[j] != '\n') ++j;
        if (j < n_ && t_[j] == '`' && j > pos + 1) {
          emit(pos, j + 1);
          pos = j + 1;
          continue;
        }
      }
      ++pos;
    }
    out.append(t_.substr(copied));
    return out;
  }

 private:
  // Every line that can close a fence: white space, a run of three or more fence characters, and
  // only white space after it. Kept per character and run length, positions ascending.
  void index_closers() {
    std::size_t start = 0;
    while (start <= n_) {
      std::size_t stop = t_.find('\n', start);
      if (stop == std::string_view::npos) stop = n_;
      std::size_t a = start, len = 1;
      while (a < stop && space_at(t_, a, len)) a += len;
      if (a < stop && is_fence_char(t_[a])) {
        std::size_t b = a;
        while (b < stop && t_[b] == t_[a]) ++b;
        std::size_t rest = b;
        while (rest < stop && space_at(t_, rest, len)) rest += len;
        if (b - a >= 3 && rest == stop) closers_[t_[a] == '`' ? 0 : 1][b - a].push_back(a);
      }
      if (stop == n_) break;
      start = stop + 1;
    }
  }

  // End of the white-space run starting at `pos` (crossing lines), remembered for the run.
  std::size_t space_run_end(std::size_t pos) {
    if (run_start_ <= pos && pos <= run_end_ && run_start_ != std::string_view::npos) return run_end_;
    std::size_t q = pos, len = 1;
    while (q < n_ && space_at(t_, q, len)) q += len;
    run_start_ = pos;
    run_end_ = q;
    return q;
  }

  // The end of the fenced block whose opening run starts at `q`, if it is closed. The run may be
  // matched shorter than written: the longest length that a later closing line has wins, and
  // with it the first such line.
  std::optional<std::size_t> fence_end(std::size_t q) const {
    const char fence = t_[q];
    std::size_t written = q;
    while (written < n_ && t_[written] == fence) ++written;
    written -= q;
    if (written < 3) return std::nullopt;
    const std::size_t newline = t_.find('\n', q + written);
    if (newline == std::string_view::npos) return std::nullopt;
    const auto& by_length = closers_[fence == '`' ? 0 : 1];
    for (auto it = by_length.upper_bound(written); it != by_length.begin();) {
      --it;
      const auto& positions = it->second;
      const auto first = std::lower_bound(positions.begin(), positions.end(), newline + 1);
      if (first == positions.end()) continue;
      // White space after the closing run up to the last line break before the following text,
      // or to the end of the text.
      std::size_t k = *first + it->first, len = 1;
      std::size_t last_break = std::string_view::npos;
      while (k < n_ && space_at(t_, k, len)) {
        if (t_[k] == '\n') last_break = k;
        k += len;
      }
      if (k == n_) return n_;
      if (last_break != std::string_view::npos) return last_break;
    }
    return std::nullopt;
  }

  std::string_view t_;
  std::size_t n_;
  std::map<std::size_t, std::vector<std::size_t>> closers_[2];
  std::size_t run_start_ = std::string_view::npos;
  std::size_t run_end_ = std::string_view::npos;
};

}  // namespace

std::string cut_code(std::string_view text, std::vector<std::string>& code) {
  return CodeCutter(text).run(code);
}

std::string put_code_back(std::string_view text, const std::vector<std::string>& code) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    const std::size_t at = text.find(kCodeMarker, pos);
    if (at == std::string_view::npos) break;
    std::size_t d = at + kCodeMarker.size();
    std::size_t e = d;
    while (e < text.size() && text[e] >= '0' && text[e] <= '9') ++e;
    const std::string digits(text.substr(d, e - d));
    const bool canonical = !digits.empty() && digits.size() <= 18 && (digits == "0" || digits[0] != '0');
    if (canonical && text.compare(e, kMarkerEnd.size(), kMarkerEnd) == 0) {
      const std::size_t index = std::stoull(digits);
      if (index < code.size()) {
        out.append(text.substr(pos, at - pos));
        out += code[index];
        pos = e + kMarkerEnd.size();
        continue;
      }
    }
    out.append(text.substr(pos, d - pos));
    pos = d;
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace rovuqx::engine::detail
