// MuPDF as the Linux build takes it from Debian and as the Windows build compiles it from Debian's
// source (scripts/windows-libraries) must read a page the same: this test runs in both builds
// against the same expected listing of every character's code point, origin and box, on text
// set in built-in fonts (which the Windows build takes from the Linux library) and drawn scaled
// and rotated.
#include <gtest/gtest.h>

#include <charconv>
#include <string>

extern "C" {
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>
}

namespace {

// std::to_chars ignores the locale, so the decimal point is the same wherever the test runs, and
// the fixed format keeps three digits: 72 becomes "72.000". It writes no terminating zero, which
// is why the string is built from the range up to end.
std::string number(float value) {
  char text[32];
  const auto end = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 3).ptr;
  return std::string(text, end);
}

// The page's characters, one line each: code point, origin, the four corners of its box.
std::string listing(fz_context* ctx, fz_page* page) {
  // Two opposite corners stand for the box, lower left then upper right, and the font size closes
  // the line.
  std::string out;
  fz_stext_page* text = fz_new_stext_page_from_page(ctx, page, nullptr);
  for (fz_stext_block* block = text->first_block; block; block = block->next) {
    // The union member u.t holds lines only in a text block; in another kind of block the same
    // bytes mean something else.
    if (block->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (fz_stext_line* line = block->u.t.first_line; line; line = line->next) {
      for (fz_stext_char* ch = line->first_char; ch; ch = ch->next) {
        out += std::to_string(ch->c) + " " + number(ch->origin.x) + "," + number(ch->origin.y) + " " +
               number(ch->quad.ll.x) + "," + number(ch->quad.ll.y) + " " + number(ch->quad.ur.x) + "," +
               number(ch->quad.ur.y) + " " + number(ch->size) + "\n";
      }
    }
  }
  fz_drop_stext_page(ctx, text);
  return out;
}

// The 1.5 set by Tc belongs to the graphics state and outlives ET, so it also widens the two later
// texts. In the rotated one a Courier letter advances 0.6 × 14 + 1.5 = 9.9, which 30 degrees turns
// into 8.574 across and 4.950 up, the steps seen in the expected origins.
constexpr const char* kContent =
    "BT /F1 12 Tf 72 720 Td (Water, fi ff!) Tj ET\n"
    "BT /F2 9.5 Tf 1 0 0.2 1 100 600 Tm 1.5 Tc (Sans AVA) Tj ET\n"
    "q 0.8660254 0.5 -0.5 0.8660254 300 300 cm BT /F3 14 Tf 0 0 Td (Rot) Tj ET Q\n"
    "BT /F4 11 Tf 72 500 Td (ab\\201\\202) Tj ET\n";

// Lines with code 32 between the letters of "Sans AVA" are spaces that MuPDF adds itself: the
// extra 1.5 is 0.158 of the size 9.5. At sizes 14 and 11 the same gap is relatively smaller and
// adds none. The text starts right after the opening parenthesis and ends in a newline, as listing
// writes it.
constexpr const char* kExpected = R"(87 72.000,72.000 72.000,75.372 83.328,59.364 12.000
97 83.328,72.000 83.328,75.372 88.656,59.364 12.000
116 88.656,72.000 88.656,75.372 91.992,59.364 12.000
101 91.992,72.000 91.992,75.372 97.320,59.364 12.000
114 97.320,72.000 97.320,75.372 101.316,59.364 12.000
44 101.316,72.000 101.316,75.372 104.316,59.364 12.000
32 104.316,72.000 104.316,75.372 107.316,59.364 12.000
102 107.316,72.000 107.316,75.372 111.312,59.364 12.000
105 111.312,72.000 111.312,75.372 114.648,59.364 12.000
32 114.648,72.000 114.648,75.372 117.648,59.364 12.000
102 117.648,72.000 117.648,75.372 121.644,59.364 12.000
102 121.644,72.000 121.644,75.372 125.640,59.364 12.000
33 125.640,72.000 125.640,75.372 129.636,59.364 12.000
83 100.000,192.000 99.417,194.917 108.369,181.835 9.500
32 106.337,192.000 105.753,194.917 109.869,181.835 9.500
97 107.837,192.000 107.253,194.917 115.151,181.835 9.500
32 113.118,192.000 112.535,194.917 116.651,181.835 9.500
110 114.618,192.000 114.035,194.917 122.456,181.835 9.500
32 120.423,192.000 119.840,194.917 123.956,181.835 9.500
115 121.923,192.000 121.340,194.917 129.238,181.835 9.500
32 127.205,192.000 126.622,194.917 130.738,181.835 9.500
32 128.705,192.000 128.122,194.917 133.379,181.835 9.500
65 132.846,192.000 132.263,194.917 141.738,181.835 9.500
32 139.705,192.000 139.122,194.917 143.238,181.835 9.500
86 141.205,192.000 140.622,194.917 149.575,181.835 9.500
32 147.542,192.000 146.958,194.917 151.075,181.835 9.500
65 149.042,192.000 148.458,194.917 157.934,181.835 9.500
82 300.000,492.000 302.219,495.843 300.835,476.646 14.000
111 308.574,487.050 310.793,490.893 309.408,471.696 14.000
116 317.147,482.100 319.366,485.943 317.982,466.746 14.000
97 72.000,292.000 72.000,295.223 78.941,280.890 11.000
98 80.441,292.000 80.441,295.223 86.480,280.890 11.000
8226 87.980,292.000 87.980,295.223 93.040,280.890 11.000
8218 94.540,292.000 94.540,295.223 97.290,280.890 11.000
)";

TEST(MupdfAgreement, ReadsTheCharactersOfAPageAsTheOtherSystemsBuildDoes) {
  fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
  ASSERT_NE(ctx, nullptr);
  // Declared outside fz_try so that it is still there for the comparison; after an error it stays
  // empty and the comparison fails too.
  std::string got;
  fz_try(ctx) {
    pdf_document* doc = pdf_create_document(ctx);
    pdf_obj* resources = pdf_new_dict(ctx, doc, 1);
    pdf_obj* fonts = pdf_dict_put_dict(ctx, resources, PDF_NAME(Font), 4);
    // Names and keys pair up by index, and the keys are the font names that kContent selects with
    // Tf.
    const char* names[] = {"Times-Roman", "Helvetica-Bold", "Courier-Oblique", "Symbol"};
    const char* keys[] = {"F1", "F2", "F3", "F4"};
    for (int i = 0; i < 4; ++i) {
      fz_font* font = fz_new_base14_font(ctx, names[i]);
      pdf_obj* ref = pdf_add_simple_font(ctx, doc, font, PDF_SIMPLE_ENCODING_LATIN);
      // The dictionary takes over the reference to ref, so only the font is dropped here.
      pdf_dict_puts_drop(ctx, fonts, keys[i], ref);
      fz_drop_font(ctx, font);
    }
    fz_buffer* content = fz_new_buffer_from_copied_data(ctx, reinterpret_cast<const unsigned char*>(kContent),
                                                         std::char_traits<char>::length(kContent));
    pdf_obj* page = pdf_add_page(ctx, doc, fz_make_rect(0, 0, 612, 792), 0, resources, content);
    // pdf_add_page only creates the page object; this call links it into the page tree, where -1
    // means at the end, and fz_load_page can then find it as page 0.
    pdf_insert_page(ctx, doc, -1, page);
    pdf_drop_obj(ctx, page);
    fz_drop_buffer(ctx, content);
    pdf_drop_obj(ctx, resources);
    fz_page* loaded = fz_load_page(ctx, &doc->super, 0);
    got = listing(ctx, loaded);
    fz_drop_page(ctx, loaded);
    pdf_drop_document(ctx, doc);
  }
  fz_catch(ctx) {
    ADD_FAILURE() << fz_caught_message(ctx);
  }
  fz_drop_context(ctx);
  EXPECT_EQ(got, kExpected);
}

}  // namespace
