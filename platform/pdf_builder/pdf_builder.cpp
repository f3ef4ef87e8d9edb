/*
 * Fonts, images and pages pile up in three vectors through chained calls, and MuPDF sees none of
 * them until bytes() lends them to the C writer as plain pointer structs and copies the finished
 * buffer into a string. save() passes that string to the file layer. The free functions work on
 * text alone: text_line() and pdf_string() make content for page(), and forge() alters finished
 * bytes without changing their number.
 */
#include "platform/pdf_builder/pdf_builder.h"

#include <cstdio>

#include "base/errors.h"
#include "base/files.h"
#include "base/text.h"
#include "platform/pdf_builder/pdf_writer_calls.h"

namespace rovuqx::pdf {

Builder& Builder::font(std::string resource, std::string base_font) {
  fonts_.push_back({std::move(resource), std::move(base_font)});
  return *this;
}

Builder& Builder::image(std::string resource, int width, int height, int channels, std::string samples) {
  // The writer later copies height rows of width * channels bytes with no length to check against,
  // so the sample count has to be exact here: a 4 x 2 RGB image needs 24 bytes.
  if ((channels != 1 && channels != 3) || width <= 0 || height <= 0 ||
      samples.size() != static_cast<std::size_t>(width) * height * channels) {
    throw ValueError("图像资源 " + resource + " 的尺寸与像素数据不符。");
  }
  images_.push_back({std::move(resource), width, height, channels, std::move(samples)});
  return *this;
}

Builder& Builder::page(double width, double height, std::string content, int rotate) {
  pages_.push_back({width, height, std::move(content), rotate});
  return *this;
}

std::string Builder::bytes(const SaveOptions& options) const {
  // The definition structs borrow pointers from the member strings, which stay unchanged until
  // rq_write_pdf() returns.
  std::vector<rq_font_def> fonts;
  for (const auto& f : fonts_) fonts.push_back({f.resource.c_str(), f.base_font.c_str()});
  std::vector<rq_image_def> images;
  for (const auto& i : images_) {
    images.push_back({i.resource.c_str(), i.width, i.height, i.channels,
                      reinterpret_cast<const unsigned char*>(i.samples.data())});
  }
  std::vector<rq_page_def> pages;
  for (const auto& p : pages_) {
    pages.push_back({static_cast<float>(p.width), static_cast<float>(p.height), p.rotate, p.content.data(),
                     p.content.size()});
  }
  rq_write_def wdef{options.user_password.c_str(), options.owner_password.c_str(), options.compress ? 1 : 0};
  fz_context* ctx = rq_clone_context();
  if (!ctx) throw RuntimeError("无法初始化 PDF 引擎（MuPDF），内存可能不足。");
  fz_buffer* buf = nullptr;
  rq_err err;
  const int rc = rq_write_pdf(ctx, pages.data(), static_cast<int>(pages.size()), fonts.data(),
                              static_cast<int>(fonts.size()), images.data(), static_cast<int>(images.size()),
                              &wdef, &buf, &err);
  if (rc) {
    fz_drop_context(ctx);
    RuntimeError e(std::string("无法生成 PDF：") + err.message);
    e.with_cause(err.message);
    throw e;
  }
  unsigned char* data = nullptr;
  const std::size_t len = fz_buffer_storage(ctx, buf, &data);
  // The bytes belong to the buffer, so they are copied before it is dropped. The explicit length
  // matters because a PDF may contain zero bytes.
  std::string out(reinterpret_cast<const char*>(data), len);
  fz_drop_buffer(ctx, buf);
  fz_drop_context(ctx);
  return out;
}

void Builder::save(const std::filesystem::path& path, const SaveOptions& options) const {
  files::atomic_text(path, bytes(options));
}

std::string pdf_string(std::string_view utf8) {
  // WinAnsi positions 0x80..0x9F that hold characters other than Latin-1's.
  static const std::pair<char32_t, unsigned char> winansi_extra[] = {
      {U'€', 0x80}, {U'‚', 0x82}, {U'ƒ', 0x83}, {U'„', 0x84}, {U'…', 0x85}, {U'†', 0x86}, {U'‡', 0x87},
      {U'ˆ', 0x88}, {U'‰', 0x89}, {U'Š', 0x8A}, {U'‹', 0x8B}, {U'Œ', 0x8C}, {U'Ž', 0x8E}, {U'‘', 0x91},
      {U'’', 0x92}, {U'“', 0x93}, {U'”', 0x94}, {U'•', 0x95}, {U'–', 0x96}, {U'—', 0x97}, {U'˜', 0x98},
      {U'™', 0x99}, {U'š', 0x9A}, {U'›', 0x9B}, {U'œ', 0x9C}, {U'ž', 0x9E}, {U'Ÿ', 0x9F}};
  std::string out = "(";
  for (char32_t c : text::to_u32(utf8)) {
    unsigned char b = '?';
    // These ranges have the same codes in WinAnsi, so U+00E9 becomes 0xE9 directly, while the euro
    // sign goes through the table to 0x80. U+0081 is in neither and stays "?".
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) {
      b = static_cast<unsigned char>(c);
    } else {
      for (const auto& [cp, code] : winansi_extra) {
        if (cp == c) b = code;
      }
    }
    if (b == '(' || b == ')' || b == '\\') out += '\\';
    out += static_cast<char>(b);
  }
  out += ')';
  return out;
}

std::string forge(std::string pdf, std::string_view from, std::string_view to) {
  const std::size_t at = pdf.find(from);
  if (at == std::string::npos || to.size() > from.size())
    throw ValueError("无法改写 PDF：找不到要替换的内容，或替换内容更长：" + std::string(from));
  std::string padded(to);
  // Putting "/Rotate 0" in place of "/Rotate 90" adds one space.
  padded.resize(from.size(), ' ');
  return pdf.replace(at, from.size(), padded);
}

std::string text_line(double x, double y, double page_height, const std::vector<TextRun>& runs) {
  auto num = [](double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return std::string(buf);
  };
  // PDF's y axis points up, so y = 100 on a page 792 high is written as 692.000. The position is
  // set once, and each Tj then moves it on for the next run.
  std::string out = "BT 1 0 0 1 " + num(x) + " " + num(page_height - y) + " Tm\n";
  for (const TextRun& run : runs) {
    out += "/" + run.font + " " + num(run.size) + " Tf " + num(run.rise) + " Ts " + pdf_string(run.text) + " Tj\n";
  }
  // Text rise outlives ET, so it is reset for whatever text follows.
  return out + "0 Ts ET\n";
}

}  // namespace rovuqx::pdf
