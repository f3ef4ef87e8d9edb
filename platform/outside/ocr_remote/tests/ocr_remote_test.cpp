/*
 * Checks which model ids are accepted, the exact JSON of a recognition request, and the built-in
 * image after a full round trip through PNG. The image test writes the PNG to a temporary file,
 * loads it back and samples one pixel per font cell, so it covers the drawing and the encoding
 * together.
 */
#include "platform/outside/ocr_remote/ocr_remote.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/pdf/pdf.h"
#include "base/process.h"

namespace {

// The rejected ids mark the edges of the match: something must follow the "-" of a variant, and
// the family name must start the id once a vendor prefix is gone.
TEST(OcrRemote, AcceptsTheRecognitionFamiliesOnly) {
  const std::pair<const char*, bool> cases[] = {
      {"qwen-vl-ocr", true},
      {"qwen-vl-ocr-latest", true},
      {"Qwen-VL-OCR-2025-04-13", true},
      {"PaddlePaddle/PaddleOCR-VL", true},
      {"deepseek-ocr", true},
      {" deepseek-ocr ", true},
      {"", false},
      {"qwen-vl-ocrx", false},
      {"qwen-vl-ocr-", false},
      {"qwen-vl-max", false},
      {"deepseek-chat", false},
      {"my-qwen-vl-ocr", false},
  };
  for (const auto& [model, expected] : cases) {
    EXPECT_EQ(rovuqx::ocr_remote::supported_model(model), expected) << model;
  }
}

// The image goes first, as a base64 data URL typed by its first bytes (each padding length), then
// the prompt as text.
TEST(OcrRemote, RecognitionMessagesCarryTheImageThenThePrompt) {
  // Lengths of 4, 3 and 5 bytes give two, no and one "=" of padding. The last case states its
  // length because its final zero byte would otherwise end the string early.
  const std::pair<std::string, std::string> cases[] = {
      {"\x89PNG", "data:image/png;base64,iVBORw=="},
      {"\xFF\xD8\xFF", "data:image/jpeg;base64,/9j/"},
      {std::string("\xFF\xD8\xFF\xE0\x00", 5), "data:image/jpeg;base64,/9j/4AA="},
  };
  for (const auto& [image, url] : cases) {
    const rovuqx::Json expected = rovuqx::Json::array({{
        {"role", "user"},
        {"content", rovuqx::Json::array({{{"type", "image_url"}, {"image_url", {{"url", url}}}},
                                         {{"type", "text"}, {"text", "读出公式："}}})},
    }});
    EXPECT_EQ(rovuqx::ocr_remote::recognition_messages(image, "读出公式："), expected) << url;
  }
}

}  // namespace

namespace {

// Decoded by an independent PNG reader, the test image shows the glyphs it was drawn from.
TEST(OcrRemote, TheTestImageShowsTheFormula) {
  namespace fs = std::filesystem;
  const std::string& png = rovuqx::ocr_remote::test_image();
  // The process id keeps test processes that run at the same time from sharing the file.
  const fs::path file = fs::temp_directory_path() / ("rovuqx-ocr-" + std::to_string(rovuqx::process::current_pid()) + ".png");
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(file, std::ios::binary) << png;
  const rovuqx::pdf::Raster raster = rovuqx::pdf::load_image(file);
  fs::remove(file);

  // These repeat kCell and kMargin of the drawing code, which are not visible here, and must
  // change with them.
  constexpr int cell = 8, margin = 32;
  const std::string formula = "2 + 3 = 5";
  // A wrong size ends the test here, before the loops could index outside the raster.
  ASSERT_EQ(raster.width, (static_cast<int>(formula.size()) * 6 - 1) * cell + 2 * margin);
  ASSERT_EQ(raster.height, 7 * cell + 2 * margin);
  // One text row per pixel row of the font: '#' where the cell's centre is dark.
  std::vector<std::string> seen(7);
  for (int row = 0; row < 7; ++row) {
    for (int col = 0; col < static_cast<int>(formula.size()) * 6 - 1; ++col) {
      // Half a cell is added to reach the centre, so the first sample is at 32 + 4 = 36 both ways.
      // Multiplying by the channel count lets the loader return grey or colour.
      const unsigned char* pixel = raster.row(margin + row * cell + cell / 2) + (margin + col * cell + cell / 2) * raster.channels;
      seen[row] += pixel[0] < 128 ? '#' : '.';
    }
  }
  const std::vector<std::string> expected = {
      ".###.....................###....................#####",
      "#...#.........#.........#...#...................#....",
      "....#.........#.............#.......#####.......####.",
      "...#........#####.........##........................#",
      "..#...........#.............#.......#####...........#",
      ".#............#.........#...#...................#...#",
      "#####....................###.....................###.",
  };
  EXPECT_EQ(seen, expected);
}

}  // namespace
