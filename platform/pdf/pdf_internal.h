// Geometry behind the pdf layer's higher-level queries, apart from MuPDF so it can be tested on
// its own, and the read-ahead's counts for tests. Not for use outside platform/pdf.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/pdf/pdf.h"

namespace rovuqx::pdf::detail {

// Sets the SUPERSCRIPT bit of the line's spans by the rule in pdf.h: the dominant size is the size
// carrying the most non-blank characters (the larger on a tie), the line's baseline the mean
// baseline of the spans of that size.
void mark_superscripts(Line& line);

// Groups boxes that intersect once each is grown by `tolerance` on every side, transitively.
// Returns one box per group (the union of its members, not grown), in the order of each
// group's first member. Empty boxes are ignored.
std::vector<Rect> cluster_boxes(const std::vector<Rect>& boxes, double tolerance);

// Ruled tables from a page's drawings and its text (with characters), top to bottom.
std::vector<Table> find_tables(const std::vector<Drawing>& drawings, const TextPage& text, const Rect& page);

// A cell's text made safe for a pipe table.
std::string escape_cell(std::string_view text);

// An 8-bit image (1 grey or 3 RGB channels, rows `stride` bytes apart) as PNG bytes. `fast`, for
// whole pages: an RGB image whose every pixel is grey is stored as grey, the same pixels in a
// third of the bytes to compress (twice as quick on a text page, and a third of the file).
std::string encode_png(int width, int height, int channels, const unsigned char* samples, std::ptrdiff_t stride,
                       bool fast = false);

// What the read-ahead threads (Document::read_ahead) of every document in the process have done
// so far, for tests that watch them.
struct ReadAheadCounts {
  std::size_t read = 0;   // pages a thread read and handed over
  std::size_t taken = 0;  // pages a document took from its threads instead of reading them itself
  int running = 0;        // read-ahead threads started and not yet ended
};
ReadAheadCounts read_ahead_counts();
// The counts once no read-ahead thread runs: waits for those that run to end.
ReadAheadCounts settled_read_ahead_counts();

}  // namespace rovuqx::pdf::detail
