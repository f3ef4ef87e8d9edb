/*
 * Converts bytes to padded base64 text and back, with one alphabet string behind both directions.
 * Encoding indexes that string, while decoding indexes a 256-entry reverse table built from it at
 * compile time, so the two cannot disagree. Both pack a group of three bytes, or four characters,
 * into the low 24 bits of an integer and take it apart from the top.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

#include "base/errors.h"

namespace rovuqx::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int k = 0; k < 64; ++k) values[static_cast<unsigned char>(kAlphabet[k])] = static_cast<std::int8_t>(k);
  return values;
}();

[[noreturn]] void refuse(const std::string& why) { throw ValueError("base64 文本无效：" + why); }

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // Missing bytes stay zero: the single byte 0x41 gives chunk 0x410000, whose top two sextets
    // are both 16, so the output is "QQ==".
    std::uint32_t chunk = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (left > 1) chunk |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (left > 2) chunk |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    out += left > 1 ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += left > 2 ? kAlphabet[chunk & 63] : '=';
  }
  return out;
}

std::string decode(std::string_view text) {
  if (text.size() % 4 != 0) refuse("长度 " + std::to_string(text.size()) + " 不是 4 的倍数");
  std::size_t padding = 0;
  // A non-empty text has at least four characters here, so size() - 2 is in range.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    std::uint32_t chunk = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const std::size_t at = i + j;
      // Only the counted trailing '=' are skipped; one anywhere else has the value -1 and is
      // refused below.
      const bool pad = last && j >= 4 - padding;
      const int value = kValues[static_cast<unsigned char>(text[at])];
      if (pad) {
        chunk <<= 6;
        continue;
      }
      if (value < 0) {
        refuse(text[at] == '=' ? "第 " + std::to_string(at + 1) + " 个字符处的 '=' 不在末尾"
                               : "第 " + std::to_string(at + 1) + " 个字符不在 base64 字母表中");
      }
      chunk = (chunk << 6) | static_cast<std::uint32_t>(value);
    }
    out += static_cast<char>((chunk >> 16) & 0xFF);
    if (!last || padding < 2) out += static_cast<char>((chunk >> 8) & 0xFF);
    if (!last || padding < 1) out += static_cast<char>(chunk & 0xFF);
  }
  return out;
}

}  // namespace rovuqx::base64
