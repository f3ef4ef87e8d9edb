/*
 * Writes small PDFs with Builder, opens them through Document and checks what a Page gives back:
 * text, images, drawings, tables and rendered pixels. Content streams place things from the bottom
 * left while results count from the top left, so many expected heights are the page height minus
 * the drawn one. Later tests compare two ways of getting the same result, such as shared and
 * isolated documents, one thread and several, or pages read ahead and pages read directly. The
 * read-ahead counters and the copies budget belong to no single document, so tests compare counts
 * before and after, and restore the budget.
 */
#include "base/testing/testing.h"
#include "platform/pdf/pdf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/errors.h"
#include "base/files.h"
#include "platform/pdf_builder/pdf_builder.h"
#include "platform/pdf/pdf_internal.h"

namespace rovuqx::pdf {
namespace {

// A fresh temporary folder that does not become the data root.
struct TempDir : rovuqx::testing::TempDir {
  TempDir() : rovuqx::testing::TempDir(false, "pdf-test") {}
};

// Here x and y are PDF coordinates of the baseline start, from the bottom left. Tm sets an
// absolute position, so pieces can be joined in any order without moving one another, but a colour
// set before a piece stays in force for the ones after it.
std::string text_at(double x, double y, const std::string& font, double size, std::string_view text) {
  return "BT /" + font + " " + std::to_string(size) + " Tf 1 0 0 1 " + std::to_string(x) + " " +
         std::to_string(y) + " Tm " + pdf_string(text) + " Tj ET\n";
}

Builder fonts() {
  Builder b;
  b.font("F1", "Times-Roman").font("F2", "CMMI10").font("F3", "Helvetica-Bold");
  return b;
}

// Top-left coordinates: y in PDF space is 792 - y.
const Span* find_span(const TextPage& page, std::string_view needle) {
  // The first match in reading order wins, and a needle split over two spans is not found. The
  // result points into the page passed in, so that TextPage must outlive it; null means no match.
  for (const Block& b : page.blocks)
    for (const Line& l : b.lines)
      for (const Span& s : l.spans)
        if (s.text.find(needle) != std::string::npos) return &s;
  return nullptr;
}

TEST(PdfDocument, ReadsSpansWithFontSizeColourAndBox) {
  Builder b = fonts();
  // The colour 0.8 0 0 becomes 0.8 × 255 = 204, or 0xCC, in the red byte, hence 0xCC0000 below. "0
  // g" puts black back before the last text.
  b.page(612, 792,
         text_at(72, 700, "F1", 10, "Plain words here") +
             "0.8 0 0 rg\n" + text_at(72, 650, "F3", 14, "Bold heading") + "0 g\n" +
             text_at(72, 600, "F2", 10, "x y z"));
  Document doc = Document::from_bytes(b.bytes());
  ASSERT_EQ(doc.page_count(), 1);
  Page page = doc.page(0);
  // The parentheses around Rect are needed: the macro would otherwise split its arguments at the
  // commas inside the braces.
  EXPECT_EQ(page.rect(), (Rect{0, 0, 612, 792}));
  EXPECT_EQ(page.rotation(), 0);
  TextPage t = page.text();
  const Span* plain = find_span(t, "Plain");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->font, "Times-Roman");
  EXPECT_DOUBLE_EQ(plain->size, 10);
  EXPECT_EQ(plain->flags & SUPERSCRIPT, 0u);
  // The baseline 700 on a page 792 high is 92 from the top, and the box has to reach both above
  // and below it.
  EXPECT_NEAR(plain->origin.y, 92, 0.01);
  EXPECT_NEAR(plain->bbox.x0, 72, 0.01);
  EXPECT_LT(plain->bbox.y0, 92);
  EXPECT_GT(plain->bbox.y1, 92);
  const Span* bold = find_span(t, "Bold");
  ASSERT_NE(bold, nullptr);
  EXPECT_EQ(bold->color, 0xCC0000u);
  EXPECT_NE(bold->flags & BOLD, 0u);
  const Span* math = find_span(t, "x y z");
  ASSERT_NE(math, nullptr);
  EXPECT_EQ(math->font, "CMMI10");
  EXPECT_EQ(t.plain_text(), "Plain words here\n\nBold heading\n\nx y z\n\n");
}

// Separates the two conditions for the flag. The "2" is 4 points up at size 6 and gets it; the "i"
// is small but 3 points down, and "size" is 4 points up but at the full size 10, so neither does.
TEST(PdfDocument, MarksRaisedSmallerTextAsSuperscript) {
  Builder b = fonts();
  // "mc" then a raised "2" in a smaller size, then a lowered subscript and a raised same-size word.
  b.page(612, 792,
         text_at(72, 700, "F1", 10, "Energy E = mc") + text_at(130.5, 704, "F1", 6, "2") +
             text_at(134, 700, "F1", 10, " holds, and x") + text_at(190, 697, "F1", 6, "i") +
             text_at(194, 700, "F1", 10, " is low") + text_at(72, 650, "F1", 10, "Same") +
             text_at(100, 654, "F1", 10, "size") + text_at(130, 650, "F1", 10, " raised"));
  TextPage t = Document::from_bytes(b.bytes()).page(0).text();
  const Span* sup = find_span(t, "2");
  ASSERT_NE(sup, nullptr);
  EXPECT_EQ(sup->text, "2");
  EXPECT_NE(sup->flags & SUPERSCRIPT, 0u);
  // Relies on reading order: " is low", "size" and " raised" contain an "i" as well, but they come
  // after the subscript, and the texts before it have none.
  const Span* sub = find_span(t, "i");
  ASSERT_NE(sub, nullptr);
  EXPECT_EQ(sub->flags & SUPERSCRIPT, 0u);
  const Span* same = find_span(t, "size");
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(same->flags & SUPERSCRIPT, 0u);
  EXPECT_EQ(find_span(t, "Energy")->flags & SUPERSCRIPT, 0u);
}

// Text drawn in render mode 3 is never painted (the text layer of a scanned page): it reads as
// text with alpha 0, in a span of its own even inside one line, with default and raw options alike.
TEST(PdfDocument, NeverPaintedTextHasAlphaZero) {
  Builder b = fonts();
  b.page(612, 792,
         "BT /F1 10 Tf 1 0 0 1 72 700 Tm (Shown ) Tj 3 Tr (Hidden) Tj 0 Tr ( again) Tj ET\n" +
             text_at(72, 650, "F1", 10, "Plain line"));
  // The Document is a temporary that is gone after this statement, so the Page must keep alive
  // whatever it still reads from. Many tests below use a Page in this way.
  Page page = Document::from_bytes(b.bytes()).page(0);
  TextOptions raw;
  raw.ligatures = true;
  raw.images = false;
  raw.chars = true;
  for (const TextPage& t : {page.text(), page.text(raw)}) {
    const Span* hidden = find_span(t, "Hidden");
    ASSERT_NE(hidden, nullptr);
    EXPECT_EQ(hidden->text, "Hidden");
    EXPECT_EQ(hidden->alpha, 0);
    for (std::string_view shown : {"Shown", "again", "Plain line"}) {
      const Span* s = find_span(t, shown);
      ASSERT_NE(s, nullptr) << shown;
      EXPECT_EQ(s->alpha, 255) << shown;
      // The three pieces sit on one line in one font and size, so only the change of render mode
      // can part them; a span holding both would give one alpha to painted and unpainted text.
      EXPECT_EQ(s->text.find("Hidden"), std::string::npos) << shown;
    }
  }
  // Read again because the pages in the loop above are gone; only options with chars set are used
  // here, as the single characters are checked.
  const TextPage raw_page = page.text(raw);
  const Span* hidden = find_span(raw_page, "Hidden");
  ASSERT_EQ(hidden->chars.size(), 6u);
  EXPECT_EQ(hidden->chars[0].c, U'H');
  EXPECT_NEAR(hidden->chars[0].origin.y, 92, 0.01);
}

// Walks the lock through its states: locked documents refuse pages, a wrong password changes
// nothing, and the right one unlocks the same Document object, after which page count and text are
// available without opening it again.
TEST(PdfDocument, EncryptedDocumentNeedsItsPassword) {
  Builder b = fonts();
  b.page(300, 300, text_at(20, 200, "F1", 12, "Secret text"));
  Builder::SaveOptions locked;
  locked.user_password = "open-sesame";
  Document doc = Document::from_bytes(b.bytes(locked));
  EXPECT_TRUE(doc.needs_password());
  try {
    doc.page(0);
    FAIL() << "a locked document gave a page";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "PDF 已加密，请先提供可读取的 PDF。");
  }
  EXPECT_FALSE(doc.authenticate("wrong"));
  EXPECT_TRUE(doc.needs_password());
  EXPECT_TRUE(doc.authenticate("open-sesame"));
  EXPECT_FALSE(doc.needs_password());
  ASSERT_EQ(doc.page_count(), 1);
  EXPECT_NE(doc.page(0).plain_text().find("Secret text"), std::string::npos);
}

TEST(PdfDocument, DamagedOrMissingFilesGiveClearErrors) {
  TempDir dir;
  EXPECT_THROW(Document::open(dir.path() / "absent.pdf"), FileNotFoundError);

  const fs::path junk = dir.path() / "junk.pdf";
  files::atomic_text(junk, "%PDF-1.7\nthis is not a pdf at all\n%%EOF\n");
  try {
    Document::open(junk);
    FAIL() << "junk opened";
  } catch (const ValueError& e) {
    EXPECT_EQ(e.what(), "无法打开 PDF 文件，文件可能已损坏或不是 PDF：" + junk.string());
    EXPECT_FALSE(e.cause().empty());  // MuPDF's own words
  }

  // A real document cut short still opens or fails with our error, never crashes.
  Builder b = fonts();
  // Saved uncompressed, then cut at a third, at half and 40 bytes before the end, where a PDF
  // keeps the pointer to its cross-reference table. Either outcome is accepted for each cut, but
  // only with the library's own Error type: another exception would escape both handlers and fail
  // the test.
  for (int i = 0; i < 3; ++i) b.page(300, 300, text_at(20, 200, "F1", 12, "Page text " + std::to_string(i)));
  Builder::SaveOptions plain;
  plain.compress = false;
  const std::string whole = b.bytes(plain);
  for (std::size_t cut : {whole.size() / 3, whole.size() / 2, whole.size() - 40}) {
    try {
      Document d = Document::from_bytes(whole.substr(0, cut));
      for (int i = 0; i < d.page_count(); ++i) {
        try {
          d.page(i).text();
        } catch (const Error&) {
        }
      }
    } catch (const Error& e) {
      // An error on opening has to speak of the PDF, while an error on a single page, caught
      // further in, may say anything.
      EXPECT_NE(std::string(e.what()).find("PDF"), std::string::npos);
    }
  }
  EXPECT_THROW(Document::from_bytes(""), ValueError);
}

// MuPDF opens files by UTF-8 names (on Windows through the wide calls): a user's folder named in
// Chinese, or a file with a character beyond the Basic Multilingual Plane, opens like any other,
// shared or isolated, a picture is rendered to and read from such a name, and the errors name it
// as written.
TEST(PdfDocument, NamesOutsideTheCodePageOpenAndAreNamedInErrors) {
  TempDir dir;
  // Spelled as bytes so that the name does not depend on the source file's encoding. The last four
  // bytes are one character, U+1F4C4, which takes two units in a Windows wide string.
  const std::string name = "\xE8\xAE\xBA\xE6\x96\x87 \xF0\x9F\x93\x84";  // 论文 📄
  const fs::path folder = dir.path() / files::path_from_utf8(name);
  files::make_folders(folder);
  Builder b = fonts();
  b.page(300, 300, text_at(20, 200, "F1", 12, "Under a wide name"));
  const fs::path path = folder / files::path_from_utf8(name + ".pdf");
  files::atomic_text(path, b.bytes());
  for (const Document& d : {Document::open(path), Document::open_isolated(path)}) {
    ASSERT_EQ(d.page_count(), 1);
    EXPECT_EQ(d.page(0).text().plain_text(), "Under a wide name\n\n");
  }
  // A page rendered to such a name reads back as the same picture.
  const fs::path png = folder / files::path_from_utf8(name + ".png");
  const Document doc = Document::open(path);
  doc.page(0).save_png(png, 1.0);
  // Compares whole files, so rendering the same page twice must give identical PNG bytes and not
  // merely equal pixels.
  EXPECT_EQ(files::read_bytes(png), doc.page(0).render_png(1.0));
  const Raster image = load_image(png);
  EXPECT_EQ(image.width, 300);
  EXPECT_EQ(image.height, 300);
  const fs::path junk = folder / files::path_from_utf8(name + ".junk.pdf");
  files::atomic_text(junk, "%PDF-1.7\nnot a pdf\n%%EOF\n");
  try {
    Document::open(junk);
    FAIL() << "junk opened";
  } catch (const ValueError& e) {
    // Uses files::utf8 and not string(), which on Windows converts to the code page and could not
    // carry this name.
    EXPECT_EQ(e.what(), "无法打开 PDF 文件，文件可能已损坏或不是 PDF：" + files::utf8(junk));
    EXPECT_NE(files::utf8(junk).find(name + ".junk.pdf"), std::string::npos);
  }
  try {
    Document::open(folder / files::path_from_utf8(name + ".absent.pdf"));
    FAIL() << "an absent file opened";
  } catch (const FileNotFoundError& e) {
    EXPECT_NE(std::string(e.what()).find(name + ".absent.pdf"), std::string::npos) << e.what();
  }
}

TEST(PdfDocument, ForgedCountsAndEmptyFilesAreBoundedOrRefused) {
  Builder b = fonts();
  for (int i = 0; i < 3; ++i) b.page(300, 300, text_at(20, 200, "F1", 12, "Page " + std::to_string(i)));
  Builder::SaveOptions plain;
  plain.compress = false;
  // Saved without compression so that the page tree can be found as plain text in the bytes.
  const std::string whole = b.bytes(plain);
  // A count of two thousand million pages over the first page alone, in a file of a dozen objects.
  const std::size_t at = whole.find("/Count 3/Kids[");
  ASSERT_NE(at, std::string::npos);
  const std::string tree = whole.substr(at, whole.find(']', at) + 1 - at);
  // The prefix "/Count 3/Kids[" is 14 characters long, so the first reference starts at 14, and a
  // length of the position of R minus 13 includes the R. With "5 0 R" there, R is at 18 and the
  // length is 5.
  const std::string first_kid = tree.substr(14, tree.find('R') - 13);
  const Document forged_doc =
      Document::from_bytes(forge(whole, tree, "/Count 2147483647/Kids[" + first_kid + "]"), "f.pdf");
  // The forged count is the largest 32-bit signed number. The count reported must follow what so
  // small a file can hold, the one real page must still read, and an index past it must be
  // refused.
  EXPECT_LE(forged_doc.page_count(), 20);
  EXPECT_NE(forged_doc.page(0).plain_text().find("Page 0"), std::string::npos);
  EXPECT_THROW(forged_doc.page(5), ValueError);

  // Fonts alone, without any page: opening is refused straight away, and the name given to
  // from_bytes appears in the message.
  Builder none = fonts();
  try {
    Document::from_bytes(none.bytes(plain), "empty.pdf");
    FAIL() << "a document without pages opened";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "PDF 文件没有可读取的页面（文件可能已损坏或不完整）：empty.pdf");
  }
}

TEST(PdfDocument, PageOutOfRangeNamesThePage) {
  Builder b = fonts();
  b.page(300, 300, "");
  Document doc = Document::from_bytes(b.bytes(), "short.pdf");
  try {
    // Indexes start at 0 but the message counts from 1, so index 3 is reported as page 4 of 1.
    doc.page(3);
    FAIL();
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "PDF 页码超出范围：第 4 页（共 1 页，short.pdf）");
  }
}

TEST(PdfDocument, RotatedPageAndRotatedText) {
  Builder b = fonts();
  // The fourth argument is the page rotation: 612 by 792 turned by 90 degrees is reported as 792
  // by 612. The second page stays upright and turns its text through the matrix instead, so only
  // the line direction shows it.
  b.page(612, 792, text_at(72, 700, "F1", 10, "Upright"), 90);
  b.page(612, 792, "BT /F1 10 Tf 0 1 -1 0 300 300 Tm (Sideways text) Tj ET\n");
  Document doc = Document::from_bytes(b.bytes());
  Page rotated = doc.page(0);
  EXPECT_EQ(rotated.rotation(), 90);
  EXPECT_EQ(rotated.rect(), (Rect{0, 0, 792, 612}));
  const TextPage t = doc.page(1).text();
  ASSERT_FALSE(t.blocks.empty());
  const Line& line = t.blocks[0].lines.at(0);
  EXPECT_NEAR(line.dir.x, 0, 1e-6);
  // Only the size of the vertical part is checked, not its sign, so the test holds whichever way
  // the y axis counts.
  EXPECT_NEAR(std::abs(line.dir.y), 1, 1e-6);
}

// One byte for each pixel in rows without padding. The width is widened before the multiplication,
// so the product is not computed as an int.
std::string gray_pixels(int w, int h, unsigned char v) { return std::string(static_cast<std::size_t>(w) * h, static_cast<char>(v)); }

TEST(PdfDocument, ImagesAreBlocksAndPlacements) {
  Builder b = fonts();
  b.image("Im1", 4, 2, 1, gray_pixels(4, 2, 40));
  // An image fills the unit square, so this matrix makes it 200 by 100 with its lower left corner
  // at 50, 250. The width checked below is the 4 pixels of the picture itself, not the 200 points
  // it covers.
  b.page(400, 400, "q 200 100 0 0 50 250 cm /Im1 Do Q\n" + text_at(50, 100, "F1", 10, "Caption"));
  Page page = Document::from_bytes(b.bytes()).page(0);
  const auto images = page.images();
  ASSERT_EQ(images.size(), 1u);
  EXPECT_NEAR(images[0].bbox.x0, 50, 0.01);
  EXPECT_NEAR(images[0].bbox.y0, 50, 0.01);  // 400 - (250 + 100)
  EXPECT_NEAR(images[0].bbox.x1, 250, 0.01);
  EXPECT_NEAR(images[0].bbox.y1, 150, 0.01);
  EXPECT_EQ(images[0].width, 4);
  const TextPage t = page.text();
  int image_blocks = 0;
  for (const Block& blk : t.blocks) image_blocks += blk.type == IMAGE_BLOCK;
  EXPECT_EQ(image_blocks, 1);
  TextOptions no_images;
  no_images.images = false;
  for (const Block& blk : page.text(no_images).blocks) EXPECT_EQ(blk.type, TEXT_BLOCK);
}

TEST(PdfDocument, DrawingsGroupIntoClusters) {
  Builder b = fonts();
  // A full-page white background (invisible), two touching boxes, and a far-away line.
  b.page(600, 600,
         "1 g 0 0 600 600 re f 0 G 1 w\n"
         "50 400 100 100 re S 150 400 80 60 re S\n"
         "400 100 m 550 100 l S\n");
  Page page = Document::from_bytes(b.bytes()).page(0);
  EXPECT_EQ(page.drawings().size(), 4u);
  const auto clusters = page.drawing_clusters();
  ASSERT_EQ(clusters.size(), 2u);
  EXPECT_NEAR(clusters[0].x0, 49.5, 0.01);
  EXPECT_NEAR(clusters[0].x1, 230.5, 0.01);
  EXPECT_NEAR(clusters[0].y0, 99.5, 0.01);
  EXPECT_NEAR(clusters[0].y1, 200.5, 0.01);
  EXPECT_NEAR(clusters[1].y0, 499.5, 0.01);
}

TEST(PdfLayout, ClusterBoxesJoinsChainsAndKeepsFirstMemberOrder) {
  const std::vector<Rect> boxes = {
      {100, 100, 110, 110},  // joins the chain through the 4th
      {0, 0, 10, 10},
      {15, 0, 25, 10},       // 5 apart from the 2nd: within 2 × 3
      {112, 100, 120, 110},
      {200, 200, 200, 300},  // empty, ignored
      {40, 0, 50, 10},       // 15 apart: alone
  };
  // Results follow the position of each cluster's first box in the input, not the coordinates:
  // boxes 1 and 4 come first, then 2 and 3, then 6. The order in which later boxes join must not
  // change this.
  const auto c = detail::cluster_boxes(boxes, 3.0);
  ASSERT_EQ(c.size(), 3u);
  EXPECT_EQ(c[0], (Rect{100, 100, 120, 110}));
  EXPECT_EQ(c[1], (Rect{0, 0, 25, 10}));
  EXPECT_EQ(c[2], (Rect{40, 0, 50, 10}));
}

std::string grid(double x0, double y0, const std::vector<double>& cols, const std::vector<double>& rows) {
  // PDF-space grid: column x positions relative to x0, row y positions downwards from y0.
  std::string s = "0 G 0.5 w\n";
  // Both lists hold ascending offsets and must not be empty, since the last entries give the full
  // width and height. For x0 100, y0 700, columns 0, 120, 240 and rows 0, 20, 40, 60 the right
  // edge is 340 and the bottom 640: four lines across and three down, framing two columns and
  // three rows.
  const double right = x0 + cols.back(), bottom = y0 - rows.back();
  for (double r : rows) s += std::to_string(x0) + " " + std::to_string(y0 - r) + " m " + std::to_string(right) + " " + std::to_string(y0 - r) + " l S\n";
  for (double c : cols) s += std::to_string(x0 + c) + " " + std::to_string(y0) + " m " + std::to_string(x0 + c) + " " + std::to_string(bottom) + " l S\n";
  return s;
}

TEST(PdfTables, RuledGridGivesCellsAndPipeTable) {
  Builder b = fonts();
  std::string content = grid(100, 700, {0, 120, 240}, {0, 20, 40, 60});
  content += text_at(105, 686, "F1", 10, "Model") + text_at(225, 686, "F1", 10, "Score") +
             text_at(105, 666, "F1", 10, "Base | small") + text_at(225, 666, "F1", 10, "0.81") +
             text_at(105, 646, "F1", 10, "<b>Large</b>") + text_at(225, 646, "F1", 10, "0.93");
  b.page(612, 792, content);
  const auto tables = Document::from_bytes(b.bytes()).page(0).find_tables();
  ASSERT_EQ(tables.size(), 1u);
  // The grid runs from 700 down to 640 in PDF space, which is 92 to 152 from the top.
  EXPECT_NEAR(tables[0].bbox.x0, 100, 0.5);
  EXPECT_NEAR(tables[0].bbox.y0, 92, 0.5);
  EXPECT_NEAR(tables[0].bbox.x1, 340, 0.5);
  EXPECT_NEAR(tables[0].bbox.y1, 152, 0.5);
  // The first row becomes the heading. Characters with a meaning in Markdown or HTML must come out
  // as text: the bar in a cell gets a backslash so that it does not start a new column, and "<"
  // becomes an entity.
  EXPECT_EQ(tables[0].markdown(),
            "|Model|Score|\n|---|---|\n|Base \\| small|0.81|\n|&lt;b>Large&lt;/b>|0.93|");
}

// Rules across the page only, in top-left coordinates: filled bars as pdfTeX draws them.
std::string rule(double x0, double x1, double y, double h = 0.8) {
  // The given y is the top edge of the bar, but "re" takes the lower left corner, so the height is
  // subtracted as well: y 100 and h 1 on a page 792 high start at 691 and fill up to 692.
  return "0 g " + std::to_string(x0) + " " + std::to_string(792 - y - h) + " " + std::to_string(x1 - x0) + " " +
         std::to_string(h) + " re f\n";
}

std::string cell(double x, double y, std::string_view text) { return text_at(x, 792 - y, "F1", 10, text); }

TEST(PdfTables, TablesRuledOnlyAcrossAreFound) {
  // booktabs: top, middle and bottom rules, a heading spanning two columns over a partial rule,
  // and cells that print TeX.
  std::string booktabs = rule(100, 340, 100, 1.0) + cell(200, 114, "Line numbers") + rule(190, 335, 118, 0.5) +
                         cell(105, 132, "Reader") + cell(200, 132, "without") + cell(280, 132, "with") +
                         rule(100, 340, 138, 0.6) + cell(105, 152, "Plain") + cell(200, 152, "0.97") +
                         cell(280, 152, "$x$") + cell(105, 166, "Careful") + cell(200, 166, "0.98") +
                         cell(280, 166, "\\hline") + rule(100, 340, 172, 1.0);
  // \hline between every row, no vertical rule.
  std::string hlines;
  for (double y : {300.0, 318.0, 336.0, 354.0}) hlines += rule(100, 300, y, 0.4);
  hlines += cell(105, 312, "a") + cell(205, 312, "b") + cell(105, 330, "1") + cell(205, 330, "2") +
            cell(105, 348, "3") + cell(205, 348, "4");
  Builder b = fonts();
  b.page(612, 792, booktabs + hlines);
  const auto tables = Document::from_bytes(b.bytes()).page(0).find_tables();
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_NEAR(tables[0].bbox.x0, 100, 0.5);
  // The edges expected are the middles of the outer bars: the first covers 100 to 101 and the last
  // 172 to 173.
  EXPECT_NEAR(tables[0].bbox.y0, 100.5, 0.5);
  EXPECT_NEAR(tables[0].bbox.y1, 172.5, 0.5);
  EXPECT_EQ(tables[0].markdown(),
            "||Line numbers||\n|---|---|---|\n|Reader|without|with|\n|Plain|0.97|\\$x\\$|\n|Careful|0.98|&#92;hline|");
  EXPECT_EQ(tables[1].markdown(), "|a|b|\n|---|---|\n|1|2|\n|3|4|");
}

TEST(PdfTables, RulesAroundProseOrTwoRulesAreNoTables) {
  const std::string prose = "A framed abstract runs across the whole measure of the text and has no columns at all.";
  Builder b = fonts();
  // Each half lacks one thing. The first has three rules but unbroken lines of prose, so no column
  // gap; the second has a clear gap between its columns but only two rules. Loosening either
  // condition would turn ordinary framed text into tables.
  b.page(612, 792,
         rule(72, 540, 100) + cell(72, 116, prose) + cell(72, 130, prose) + rule(72, 540, 136) + cell(72, 150, prose) +
             rule(72, 540, 156) +
             // Two rules with a column gap between them.
             rule(100, 300, 300) + cell(105, 314, "a") + cell(205, 314, "b") + cell(105, 328, "c") +
             cell(205, 328, "d") + rule(100, 300, 334));
  EXPECT_TRUE(Document::from_bytes(b.bytes()).page(0).find_tables().empty());
}

TEST(PdfTables, MergedCellsAndOpenSides) {
  Builder b = fonts();
  // Three columns, but the middle rule stops after the first row: row two is one merged cell.
  // No outer vertical rules at all.
  std::string content = "0 G 0.5 w\n";
  for (double y : {700, 680, 660}) content += "100 " + std::to_string(y) + " m 400 " + std::to_string(y) + " l S\n";
  // The rule at x = 200 crosses both rows, the one at 300 only the first. "E F" is drawn at 310,
  // beyond the missing rule, yet it belongs to the merged cell and so appears in the second column
  // with an empty third. The outer sides can only come from the ends of the horizontal rules.
  content += "200 700 m 200 660 l S\n300 700 m 300 680 l S\n";
  content += text_at(110, 686, "F1", 10, "A") + text_at(210, 686, "F1", 10, "B") + text_at(310, 686, "F1", 10, "C") +
             text_at(110, 666, "F1", 10, "D") + text_at(310, 666, "F1", 10, "E F");
  b.page(612, 792, content);
  const auto tables = Document::from_bytes(b.bytes()).page(0).find_tables();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].markdown(), "|A|B|C|\n|---|---|---|\n|D|E F||");
}

TEST(PdfTables, LoneFramesAndEmptyGridsAreNoTables) {
  Builder b = fonts();
  // A frame with text has only one cell, and the grid has four cells but no text; neither is
  // enough for a table.
  b.page(612, 792,
         "0 G 1 w 100 500 200 100 re S\n" + text_at(120, 550, "F1", 10, "Boxed note") +
             grid(100, 300, {0, 50, 100}, {0, 20, 40}));
  EXPECT_TRUE(Document::from_bytes(b.bytes()).page(0).find_tables().empty());
}

TEST(PdfRender, RendersPageAndClipAsPng) {
  TempDir dir;
  Builder b = fonts();
  b.page(200, 100, "0 g 0 50 100 50 re f\n");  // black top-left quarter (top-left origin: y 0..50)
  Page page = Document::from_bytes(b.bytes()).page(0);
  const fs::path whole = dir.path() / "whole.png";
  page.save_png(whole, 2.0);
  Raster r = load_image(whole);
  EXPECT_EQ(r.width, 400);
  EXPECT_EQ(r.height, 200);
  EXPECT_EQ(r.channels, 3);
  // Scale 2 puts the edges of the black area at x 200 and y 100 in pixels. Row 10 at x 0 is
  // inside, row 150 is below it, and x 300 is to its right. Offsets are multiplied by 3 because a
  // pixel takes three bytes.
  EXPECT_EQ(r.row(10)[0], 0);
  EXPECT_EQ(r.row(150)[0], 255);
  EXPECT_EQ(r.row(10)[3 * 300], 255);

  const fs::path clip = dir.path() / "clip.png";
  // The clip is 20 points square around the black corner at 100, 50, giving 40 by 40 pixels: its
  // upper left is black and its lower right white.
  page.save_png(clip, 2.0, Rect{90, 40, 110, 60});
  Raster c = load_image(clip);
  EXPECT_EQ(c.width, 40);
  EXPECT_EQ(c.height, 40);
  EXPECT_EQ(c.row(5)[0], 0);
  EXPECT_EQ(c.row(35)[3 * 35], 255);

  EXPECT_THROW(page.render_png(2.0, Rect{10, 10, 10, 50}), ValueError);
  EXPECT_TRUE(pixel_box(Rect{10, 10, 10, 50}, 2.0).is_empty());
  // A clip is limited to the page: off the page nothing is left to render.
  EXPECT_THROW(page.render_png(2.0, Rect{300, 0, 400, 50}), ValueError);
  // Only 50 by 50 points of this clip lie on the page of 200 by 100, so 100 by 100 pixels remain.
  // The lambda saves the file first and then hands over its path.
  Raster edge = load_image([&] {
    page.save_png(dir.path() / "edge.png", 2.0, Rect{150, 50, 250, 150});
    return dir.path() / "edge.png";
  }());
  EXPECT_EQ(edge.width, 100);
  EXPECT_EQ(edge.height, 100);
  Builder huge = fonts();
  huge.page(14400, 14400, "");
  // 14400 points at scale 2 are 28800 pixels a side, about 829 million in all, which must be
  // refused and not attempted.
  EXPECT_THROW(Document::from_bytes(huge.bytes()).page(0).render_png(2.0), ValueError);
  EXPECT_THROW(load_image(dir.path() / "none.png"), FileNotFoundError);

  // Our encoder's PNG decodes to the same pixels, grey and RGB.
  for (const Raster& raster : {r, Raster{3, 2, 1, {0, 128, 255, 1, 2, 3}}}) {
    files::atomic_text(dir.path() / "again.png", encode_png(raster));
    const Raster back = load_image(dir.path() / "again.png");
    EXPECT_EQ(back.width, raster.width);
    EXPECT_EQ(back.channels, raster.channels);
    EXPECT_EQ(back.samples, raster.samples);
  }
  EXPECT_THROW(encode_png(Raster{}), ValueError);
}

TEST(PdfRender, BatchesRenderInParallelAndStopAfterAFailure) {
  TempDir dir;
  Builder b = fonts();
  b.page(400, 400, text_at(20, 300, "F1", 24, "Crops in a batch") + "0 g 50 50 100 100 re f\n");
  Page page = Document::from_bytes(b.bytes()).page(0);
  std::vector<PngJob> jobs;
  for (int i = 0; i < 12; ++i)
    jobs.push_back(
        {dir.path() / ("c" + std::to_string(i) + ".png"), 2.0, Rect{10.0 * i, 10.0 * i, 200.0 + 10 * i, 300}});
  // Results line up with the jobs by index, whichever thread did the work. Each file must match a
  // single render byte for byte, so sharing work between jobs may not shift or blend pixels.
  const std::vector<PngResult> all = page.save_pngs(jobs, 4);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    ASSERT_TRUE(all[i].written && !all[i].error) << i;
    // The same bytes as a render of its own.
    EXPECT_EQ(files::read_bytes(jobs[i].file), page.render_png(2.0, jobs[i].clip)) << i;
  }
  // Crops of very different sizes, shared and cut in bands on several threads.
  const std::vector<std::vector<Rect>> batches = {
      {{20, 20, 30, 30}, {20, 40, 30, 50}, {20, 60, 30, 70}, {0, 80, 400, 400}},
      {{0, 0, 400, 300}, {20, 310, 30, 320}, {40, 310, 50, 320}},
      {{20, 300, 200, 320}, {20, 290, 200, 330}},
  };
  for (const std::vector<Rect>& clips : batches) {
    std::vector<PngJob> mixed;
    for (std::size_t i = 0; i < clips.size(); ++i)
      mixed.push_back({dir.path() / ("m" + std::to_string(i) + ".png"), 2.0, clips[i]});
    for (int threads : {1, 3, 8}) {
      const std::vector<PngResult> done = page.save_pngs(mixed, threads);
      for (std::size_t i = 0; i < mixed.size(); ++i) {
        ASSERT_TRUE(done[i].written) << threads << " " << i;
        EXPECT_EQ(files::read_bytes(mixed[i].file), page.render_png(2.0, mixed[i].clip)) << threads << " " << i;
      }
    }
  }
  // One worker: the empty region fails, and nothing after it starts.
  jobs[3].clip = Rect{10, 10, 10, 50};
  // The batch above already wrote c4.png, so this job gets a new name: only then does a missing
  // file prove that it never started.
  jobs[4].file = dir.path() / "after.png";
  const std::vector<PngResult> one = page.save_pngs(jobs, 1);
  EXPECT_TRUE(one[2].written);
  EXPECT_FALSE(one[3].written);
  EXPECT_THROW(std::rethrow_exception(one[3].error), ValueError);
  // Neither written nor an error is the third state of a result: the job was not begun.
  EXPECT_FALSE(one[4].written || one[4].error);
  EXPECT_FALSE(fs::exists(dir.path() / "after.png"));

  // A region past the renderer's limit fits at a smaller scale.
  const Rect huge{0, 0, 14400, 14400};
  const double fit = fitting_scale(huge, 2.0);
  EXPECT_LT(fit, 2.0);
  const PixelBox box = pixel_box(huge, fit);
  // Widened to 64 bits before multiplying, as the product of two sides may not fit an int. The
  // scale found must use more than 99 percent of the allowed pixels, so a needlessly small one
  // fails too, and a region that fits keeps its scale unchanged.
  EXPECT_LE(static_cast<std::int64_t>(box.width()) * box.height(), MAX_RENDER_PIXELS);
  EXPECT_GT(static_cast<std::int64_t>(box.width()) * box.height(), MAX_RENDER_PIXELS * 99 / 100);
  EXPECT_EQ(fitting_scale(Rect{0, 0, 100, 100}, 2.0), 2.0);
}

// A document keeps each page's reading after the page closes; what a later handle reads from it
// (fonts, styles, image blocks, drawings) is what the first handle read.
TEST(PdfDocument, APageReadAgainAfterItClosedReadsTheSame) {
  Builder b = fonts();
  b.image("Im1", 4, 2, 1, gray_pixels(4, 2, 40));
  for (int i = 0; i < 3; ++i) {
    b.page(400, 400,
           text_at(40, 350, "F3", 14, "Heading " + std::to_string(i)) + text_at(40, 320, "F2", 10, "x + y") +
               "q 100 50 0 0 40 200 cm /Im1 Do Q\n0 G 1 w 40 100 200 50 re S\n");
  }
  std::vector<TextPage> first;
  std::vector<std::size_t> drawings;
  {
    const Document doc = Document::from_bytes(b.bytes());
    for (int i = 0; i < 3; ++i) {
      first.push_back(doc.page(i).text());
      drawings.push_back(doc.page(i).drawings().size());
    }
  }
  const Document doc = Document::from_bytes(b.bytes());
  // Each handle closes at once, and only text is read here, so the later drawings and images must
  // come right without having been asked for before. The second pass runs backwards, so pages are
  // not revisited in the order they were first read.
  for (int i = 0; i < 3; ++i) doc.page(i).text();
  for (int i = 2; i >= 0; --i) {
    const Page page = doc.page(i);
    const TextPage again = page.text();
    ASSERT_EQ(again.blocks.size(), first[i].blocks.size()) << i;
    EXPECT_EQ(again.plain_text(), first[i].plain_text());
    EXPECT_EQ(again.blocks[0].type, first[i].blocks[0].type);
    const Span* heading = find_span(again, "Heading " + std::to_string(i));
    ASSERT_NE(heading, nullptr);
    EXPECT_EQ(heading->font, "Helvetica-Bold");
    EXPECT_NE(heading->flags & BOLD, 0u);
    ASSERT_NE(find_span(again, "x + y"), nullptr);
    EXPECT_EQ(find_span(again, "x + y")->font, "CMMI10");
    EXPECT_EQ(page.drawings().size(), drawings[i]);
    EXPECT_EQ(page.images().size(), 1u);
  }
}

// An isolated document renders the same pixels as a shared one, on the calling thread, and a
// batch stops at its first failure.
TEST(PdfRender, AnIsolatedDocumentRendersAsASharedOne) {
  TempDir dir;
  Builder b = fonts();
  b.page(300, 200, text_at(20, 150, "F1", 12, "Isolated render") + "0 0 1 rg 20 20 100 50 re f\n");
  b.save(dir.path() / "doc.pdf");
  const Document isolated = Document::open_isolated(dir.path() / "doc.pdf");
  const Page page = isolated.page(0);
  EXPECT_NE(page.plain_text().find("Isolated render"), std::string::npos);
  EXPECT_EQ(page.render_png(1.5), Document::open(dir.path() / "doc.pdf").page(0).render_png(1.5));
  // The folder "missing" does not exist, so the second job fails on writing; the third must then
  // leave neither a result nor a file.
  const auto results = page.save_pngs({{.file = dir.path() / "a.png", .scale = 1.0, .clip = {}},
                                       {.file = dir.path() / "missing" / "b.png", .scale = 1.0, .clip = {}},
                                       {.file = dir.path() / "c.png", .scale = 1.0, .clip = {}}});
  EXPECT_TRUE(results[0].written);
  EXPECT_TRUE(results[1].error);
  EXPECT_FALSE(results[2].written);
  EXPECT_FALSE(fs::exists(dir.path() / "c.png"));
  EXPECT_EQ(load_image(dir.path() / "a.png").width, 300);
  EXPECT_THROW(Document::open_isolated(dir.path() / "none.pdf"), FileNotFoundError);
}

TEST(PdfDocument, PagesWorkFromSeveralThreads) {
  Builder b = fonts();
  for (int i = 0; i < 6; ++i) b.page(300, 300, text_at(20, 200, "F1", 12, "Thread page " + std::to_string(i)) + "0 G 10 10 100 100 re S\n");
  const std::string bytes = b.bytes();
  Document shared = Document::from_bytes(bytes);
  std::vector<std::thread> threads;
  // One slot for each thread, so no lock is needed, and the slots are read only after join.
  // Threads with odd numbers share one Document and even ones read their own, which mixes both
  // uses at the same time.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop changes t while the threads run.
    threads.emplace_back([&, t] {
      Document own = Document::from_bytes(bytes);
      for (int i = 0; i < 6; ++i) {
        const Document& d = t % 2 ? shared : own;
        Page p = d.page(i);
        const std::string expect = "Thread page " + std::to_string(i);
        if (p.plain_text().find(expect) != std::string::npos && p.drawing_clusters().size() == 1 &&
            !p.render_png(1.0).empty())
          ++ok[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 6) << t;
}

// Everything of a page's text that a reader may look at, as one string.
std::string describe(const TextPage& page) {
  std::string out = Json(page.rect.to_json()).dump() + "\n";
  for (const Block& b : page.blocks) {
    out += "block " + std::to_string(b.type) + " " + b.bbox.to_json().dump() + " " + std::to_string(b.image_width) +
           "x" + std::to_string(b.image_height) + "\n";
    for (const Line& l : b.lines) {
      out += " line " + l.bbox.to_json().dump() + std::to_string(l.dir.x) + "," + std::to_string(l.dir.y) + "\n";
      for (const Span& s : l.spans) {
        out += "  " + s.text + "|" + s.font + "|" + std::to_string(s.size) + "|" + std::to_string(s.flags) + "|" +
               std::to_string(s.color) + "|" + std::to_string(s.alpha) + "|" + s.bbox.to_json().dump() + "\n";
        for (const Char& c : s.chars)
          out += "   " + std::to_string(static_cast<int>(c.c)) + " " + std::to_string(c.origin.x) + " " +
                 c.bbox.to_json().dump() + "\n";
      }
    }
  }
  return out;
}

std::string describe(const Page& page) {
  // Reads the text in three ways, by default, with characters and without images, and adds
  // drawings, placements and tables. Two pages with equal strings agree in all of these, and a
  // difference in any one makes the comparison fail.
  TextOptions chars;
  chars.chars = true;
  TextOptions bare;
  bare.images = false;
  std::string out = describe(page.text()) + describe(page.text(chars)) + describe(page.text(bare)) + page.plain_text();
  for (const Drawing& d : page.drawings()) out += "drawing " + d.bbox.to_json().dump() + std::to_string(d.segments.size()) + "\n";
  for (const ImagePlacement& i : page.images()) out += "image " + i.bbox.to_json().dump() + std::to_string(i.width) + "\n";
  for (const Table& t : page.find_tables()) out += t.markdown() + "\n";
  return out;
}

// Pages read ahead on other threads read as the document reads them itself: text with fonts,
// opacity and characters, drawings, images and tables, on pages that draw and pages that do not,
// from a file and from memory; a range leaves the other pages to the document.
// Nine pages of text in several fonts, with tables on some and an image on others.
void save_mixed_pages(const fs::path& file) {
  Builder b = fonts();
  b.image("Im1", 4, 2, 1, gray_pixels(4, 2, 40));
  for (int i = 0; i < 9; ++i) {
    std::string content = text_at(40, 700, "F3", 14, "Heading " + std::to_string(i)) +
                          text_at(40, 680, "F2", 10, "x + y") +
                          "BT /F1 10 Tf 1 0 0 1 72 650 Tm (Shown ) Tj 3 Tr (Hidden) Tj 0 Tr ( again) Tj ET\n";
    // Pages 1, 4 and 7 have a table and an image, pages 2, 5 and 8 only the image, and pages 0, 3
    // and 6 neither.
    if (i % 3 == 1) {
      content += grid(100, 600, {0, 120, 240}, {0, 20, 40}) + text_at(105, 586, "F1", 10, "Model") +
                 text_at(225, 586, "F1", 10, "Score") + text_at(105, 566, "F1", 10, "Base") +
                 text_at(225, 566, "F1", 10, "0.81");
    }
    if (i % 3 != 0) content += "q 100 50 0 0 40 200 cm /Im1 Do Q\n";
    b.page(612, 792, content);
  }
  b.save(file);
}

TEST(PdfDocument, PagesReadAheadReadAsTheDocumentReadsThem) {
  TempDir dir;
  save_mixed_pages(dir.path() / "doc.pdf");
  std::vector<std::string> expected;
  {
    const Document plain = Document::open(dir.path() / "doc.pdf");
    for (int i = 0; i < 9; ++i) expected.push_back(describe(plain.page(i)));
  }
  // Checks the sample itself: if no table were found here, equal descriptions would say nothing
  // about tables.
  ASSERT_EQ(Document::open(dir.path() / "doc.pdf").page(1).find_tables().size(), 1u);
  for (const bool from_file : {true, false}) {
    const Document doc =
        from_file ? Document::open(dir.path() / "doc.pdf") : Document::from_bytes(files::read_bytes(dir.path() / "doc.pdf"));
    const detail::ReadAheadCounts before = detail::settled_read_ahead_counts();
    // Both ends are included, so 1 to 7 on three threads makes seven pages; pages 0 and 8 remain
    // for the document. The count is taken before a page is opened, so it can only come from
    // reading ahead.
    doc.read_ahead(1, 7, 3);
    // The threads, not the document, read the range.
    const detail::ReadAheadCounts read = detail::settled_read_ahead_counts();
    EXPECT_EQ(read.read - before.read, 7u) << from_file;
    for (int i = 0; i < 9; ++i) EXPECT_EQ(describe(doc.page(i)), expected[i]) << from_file << " page " << i;
    // Equal text alone would not show that the pages read ahead were used; seven taken shows that
    // each was handed over and not read a second time.
    EXPECT_EQ(detail::read_ahead_counts().taken - before.taken, 7u) << from_file;
    doc.read_ahead(0, 8, 3);  // once per document
    EXPECT_EQ(detail::settled_read_ahead_counts().read, read.read) << from_file;
    EXPECT_EQ(describe(doc.page(8)), expected[8]);
  }
}

// Copies past their common budget give back what they keep between pages (they open their file
// again) and read and render as before.
TEST(PdfDocument, CopiesOverTheirBudgetReadAndRenderAsBefore) {
  TempDir dir;
  save_mixed_pages(dir.path() / "doc.pdf");
  const Document plain = Document::open(dir.path() / "doc.pdf");
  std::vector<std::string> expected, pixels;
  for (int i = 0; i < 9; ++i) {
    // The reference text and pixels are collected before the budget drops to zero.
    expected.push_back(describe(plain.page(i)));
    pixels.push_back(plain.page(i).render_png(1.0));
  }
  // Creating this object sets the budget to 0 and remembers the old value, and its destructor puts
  // that back even when an ASSERT leaves the test early. It is declared before the documents under
  // test, so they are destroyed first, while the budget is still 0.
  struct Budget {
    std::size_t before = pdf::testing::set_copies_budget(0);
    ~Budget() { pdf::testing::set_copies_budget(before); }
  } none;
  const Document doc = Document::open(dir.path() / "doc.pdf");
  const detail::ReadAheadCounts before = detail::settled_read_ahead_counts();
  doc.read_ahead(0, 8, 2);
  // Every page is read on copies past their budget, and handed over.
  EXPECT_EQ(detail::settled_read_ahead_counts().read - before.read, 9u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(describe(doc.page(i)), expected[i]) << "page " << i;
  EXPECT_EQ(detail::read_ahead_counts().taken - before.taken, 9u);
  const Document isolated = Document::open_isolated(dir.path() / "doc.pdf");
  // The second round returns to pages whose copies have had to give back what they kept, so it
  // tests reopening and not just the first use.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 9; ++i) EXPECT_EQ(isolated.page(i).render_png(1.0), pixels[i]) << "page " << i;
  }
  // A page still open keeps its copy as it is: the page reads on.
  const Page held = isolated.page(4);
  EXPECT_EQ(isolated.page(5).render_png(1.0), pixels[5]);
  EXPECT_EQ(held.render_png(1.0), pixels[4]);
  EXPECT_EQ(describe(held), expected[4]);
}

// A document closed while its pages are read ahead waits for the threads; an encrypted one reads
// its pages itself once unlocked.
TEST(PdfDocument, ReadAheadEndsWithTheDocumentAndLeavesEncryptedOnesAlone) {
  Builder b = fonts();
  for (int i = 0; i < 40; ++i) b.page(300, 300, text_at(20, 200, "F1", 12, "Page " + std::to_string(i)));
  {
    const Document doc = Document::from_bytes(b.bytes());
    // Only page 0 is read before the document closes, so the threads may still be busy with the
    // other pages. The destructor has to wait for them, which is why the running count can be
    // checked straight after the block.
    doc.read_ahead(0, 39, 4);
    EXPECT_NE(doc.page(0).plain_text().find("Page 0"), std::string::npos);
  }
  EXPECT_EQ(detail::read_ahead_counts().running, 0);
  const detail::ReadAheadCounts before = detail::read_ahead_counts();
  Builder::SaveOptions locked;
  locked.user_password = "open-sesame";
  Document doc = Document::from_bytes(b.bytes(locked));
  // Asked once while locked and once after unlocking; neither call may leave a thread running, and
  // the taken count at the end shows that the document read its pages itself.
  doc.read_ahead(0, 39, 4);
  ASSERT_TRUE(doc.authenticate("open-sesame"));
  doc.read_ahead(0, 39, 4);
  EXPECT_EQ(detail::read_ahead_counts().running, 0);
  // Samples pages 0, 13, 26 and 39, so both ends of the range are covered.
  for (int i = 0; i < 40; i += 13) EXPECT_NE(doc.page(i).plain_text().find("Page " + std::to_string(i)), std::string::npos);
  EXPECT_EQ(detail::read_ahead_counts().taken, before.taken);
}

}  // namespace
}  // namespace rovuqx::pdf
