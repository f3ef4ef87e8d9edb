/*
 * Checks base64 encoding and decoding against fixed pairs and random bytes, then the exact error
 * for each kind of malformed text. The refusals compare whole messages, so they also fix which
 * fault is reported and at which position, counted from 1.
 */
#include "base/testing/testing.h"
#include "base/base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "base/errors.h"

namespace rovuqx::base64 {
namespace {

// RFC 4648's vectors (every padding length) and bytes from the whole range.
TEST(Base64, EncodesAndDecodesTheStandardAlphabetWithPadding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
      {"\xfb\xef\xbe", "++++"},
      {"\xff\xff\xff\xff", "/////w=="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(encode(bytes), text);
    EXPECT_EQ(decode(text), bytes) << text;
  }
  // The fixed seed repeats the same bytes on each run, and sizes 0 to 69 pass through every
  // remainder of the three-byte group many times.
  std::mt19937 random(7);
  for (std::size_t size = 0; size < 70; ++size) {
    std::string bytes(size, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    EXPECT_EQ(decode(encode(bytes)), bytes) << size;
  }
}

TEST(Base64, DecodingRefusesAnythingButCanonicalGroups) {
  // The length is judged before the characters: the text with a line break is refused for its 9
  // characters, not for the break.
  const std::pair<std::string, std::string> refused[] = {
      {"Zm9", "长度 3 不是 4 的倍数"},
      {"Zm9vY", "长度 5 不是 4 的倍数"},
      {"Zm!v", "第 3 个字符不在 base64 字母表中"},
      {"Zm9v\nYmFy", "长度 9 不是 4 的倍数"},
      {"Zm9 ", "第 4 个字符不在 base64 字母表中"},
      {"Zm-_", "第 3 个字符不在 base64 字母表中"},
      {"====", "第 1 个字符处的 '=' 不在末尾"},
      {"Z===", "第 2 个字符处的 '=' 不在末尾"},
      {"Zg==Zg==", "第 3 个字符处的 '=' 不在末尾"},
      {"Zm=v", "第 3 个字符处的 '=' 不在末尾"},
      {std::string("Zm9\0", 4), "第 4 个字符不在 base64 字母表中"},
  };
  for (const auto& [text, why] : refused) {
    testing::expect_error<ValueError>([&] { decode(text); }, "base64 文本无效：" + why);
  }
}

}  // namespace
}  // namespace rovuqx::base64
