// Writing small PDFs from content streams, with MuPDF's PDF writer.
//
// Meant for fixtures: a test states each page's content stream in PDF operators and names fonts
// and images by resource; every page shares the same resources. Fonts are simple Type 1 fonts
// referred to by their /BaseFont name with WinAnsi encoding (the base-14 names render with
// MuPDF's built-in fonts; any other name, such as "CMMI10", is kept in the file and reported as
// the span's font). Errors raise RuntimeError (writing) or OSError (saving).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace rovuqx::pdf {

class Builder {
 public:
  struct SaveOptions {
    std::string user_password;   // non-empty: AES-256 encryption with this password
    std::string owner_password;  // empty: the user password
    bool compress = true;
  };

  // A font resource, e.g. font("F1", "Times-Roman").
  Builder& font(std::string resource, std::string base_font);
  // An image resource; `samples` holds width × height × channels bytes (channels 1 or 3).
  Builder& image(std::string resource, int width, int height, int channels, std::string samples);
  // A page of the given size (points) drawing `content`; `rotate` is its /Rotate.
  Builder& page(double width, double height, std::string content, int rotate = 0);

  std::string bytes(const SaveOptions& options) const;
  std::string bytes() const { return bytes(SaveOptions{}); }
  // bytes() written by whole-file replacement.
  void save(const std::filesystem::path& path, const SaveOptions& options) const;
  void save(const std::filesystem::path& path) const { save(path, SaveOptions{}); }

 private:
  struct FontRes {
    std::string resource, base_font;
  };
  struct ImageRes {
    std::string resource;
    int width, height, channels;
    std::string samples;
  };
  struct PageSpec {
    double width, height;
    std::string content;
    int rotate;
  };
  std::vector<FontRes> fonts_;
  std::vector<ImageRes> images_;
  std::vector<PageSpec> pages_;
};

// A PDF literal string "(...)" for a content stream: UTF-8 text in WinAnsi bytes (characters
// outside it become "?"), with "(", ")" and "\" escaped.
std::string pdf_string(std::string_view utf8);

// One run of a text line: its text, font resource and size, and how far its baseline is raised
// (a superscript mark).
struct TextRun {
  std::string text;
  double size = 10;
  double rise = 0;
  std::string font = "F1";
};

// A content-stream line drawing `runs` one after another from `x`, baseline `y` points below the
// top of a page `page_height` points high.
std::string text_line(double x, double y, double page_height, const std::vector<TextRun>& runs);

// `pdf` with the first `from` replaced by `to` padded with spaces to the same length, so that the
// cross-reference offsets stay right: a forged or damaged file for robustness tests. Raises
// ValueError when `from` is missing or shorter than `to`.
std::string forge(std::string pdf, std::string_view from, std::string_view to);

}  // namespace rovuqx::pdf
