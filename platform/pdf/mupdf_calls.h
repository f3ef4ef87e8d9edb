/* Thin C wrappers around the MuPDF calls that can throw.
 *
 * MuPDF reports failures with setjmp/longjmp (fz_try/fz_catch). A jump across a C++ frame would
 * skip its destructors, so every call that may throw runs inside one of these plain C functions:
 * each returns 0 on success, or the MuPDF error code with its message in `err`, and owns nothing
 * of the caller's. Only the adapter's .cpp files include this header. */
#ifndef ROVUQX_PDF_MUPDF_CALLS_H
#define ROVUQX_PDF_MUPDF_CALLS_H

#include <stddef.h>

#include <mupdf/fitz.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rq_err {
  int code;           /* FZ_ERROR_* of the failure, 0 when none */
  char message[512];  /* MuPDF's message */
} rq_err;

/* Inside fz_catch: records the caught error in `err`. */
void rq_fail(fz_context *ctx, rq_err *err);
/* Clears `err`. */
void rq_ok(rq_err *err);

/* The process-wide base context (with locks, so that clones may run on other threads), made on
 * first use; NULL when MuPDF cannot allocate it. Never dropped. */
fz_context *rq_base_context(void);
/* A new context for the calling thread, cloned from the base one; NULL on failure. */
fz_context *rq_clone_context(void);
/* This thread's clone of the base context, made on first use and dropped when the thread ends;
 * NULL when it cannot be made. */
fz_context *rq_thread_context(void);
/* A context sharing nothing with the others (its own store of at most `store` bytes, its own
 * glyph cache, no locks), for a document used by one thread at a time; NULL on failure. What it
 * allocates counts in rq_own_context_bytes(). */
fz_context *rq_new_context(size_t store);
/* The heap bytes that every context of rq_new_context() holds now, all together. */
size_t rq_own_context_bytes(void);

int rq_open_document(fz_context *ctx, const char *path, fz_document **out, rq_err *err);
int rq_open_document_memory(fz_context *ctx, const unsigned char *data, size_t len,
                            fz_document **out, rq_err *err);
int rq_needs_password(fz_context *ctx, fz_document *doc, int *out, rq_err *err);
int rq_authenticate(fz_context *ctx, fz_document *doc, const char *password, int *ok, rq_err *err);
/* The document's metadata entry `key` (such as "info:Title") in UTF-8, written into `buf` (cut at
 * `size` - 1 bytes); `*found` is 0 when the document has no such entry. */
int rq_metadata(fz_context *ctx, fz_document *doc, const char *key, char *buf, int size, int *found,
                rq_err *err);
int rq_count_pages(fz_context *ctx, fz_document *doc, int *out, rq_err *err);
/* The number of objects the file's cross-reference table holds; -1 for a document that is no PDF. */
int rq_count_objects(fz_context *ctx, fz_document *doc, int *out, rq_err *err);

/* Loads page `index`, its bounds and its /Rotate (0, 90, 180 or 270). */
int rq_load_page(fz_context *ctx, fz_document *doc, int index, fz_page **page, fz_rect *bounds,
                 int *rotation, rq_err *err);

/* A recording of the page with its annotations, for rendering several clips. */
int rq_display_list(fz_context *ctx, fz_page *page, fz_rect bounds, fz_display_list **out, rq_err *err);

int rq_stext(fz_context *ctx, fz_page *page, fz_rect mediabox, int flags, fz_stext_page **out,
             rq_err *err);

/* What a page draws besides text: every filled or stroked path with its box and straight
 * segments (in page space), and every image placement. */
typedef struct rq_path_rec {
  int stroked;        /* 1 stroke, 0 fill */
  fz_rect bbox;       /* including the stroke width */
  float rgb[3];       /* colour in sRGB, 0..1 */
  int has_color;
  float alpha;
  float line_width;   /* stroke width in page units (0 for fills) */
  int seg_start;      /* first of this path's straight segments in rq_collection.segs */
  int seg_count;
  int curves;         /* number of curve segments */
  int square;         /* a stroke whose outline keeps upright and level edges so: butt or square
                         caps, mitred corners, drawn in a space neither rotated nor skewed */
} rq_path_rec;

typedef struct rq_seg {
  float x0, y0, x1, y1;
} rq_seg;

typedef struct rq_image_rec {
  fz_rect bbox;
  int width, height;  /* the image's own pixels */
  int mask;           /* 1 for a stencil mask */
} rq_image_rec;

/* A character of the structured text drawn with an opacity other than full (255): 0 for text
 * that is never painted (render mode 3, the text layer of scanned pages). */
typedef struct rq_char_alpha {
  const fz_stext_char *ch;
  unsigned char alpha;
} rq_char_alpha;

typedef struct rq_clip_rec {
  fz_rect bbox;
  int image;  /* 1 for an image mask */
} rq_clip_rec;

typedef struct rq_collection {
  rq_char_alpha *alphas; /* only the characters not fully opaque, in drawing order */
  int nalphas, alpha_cap;
  rq_path_rec *paths;
  int npaths, path_cap;
  rq_seg *segs;
  int nsegs, seg_cap;
  rq_image_rec *images;
  int nimages, image_cap;
  int shades;
  rq_clip_rec *clips; /* clip paths other than upright rectangles, and clipping image masks */
  int nclips, clip_cap;
  int odd_text;      /* text stroked or set in a Type 3 font, which renders as drawings do */
  float max_glyph;   /* the largest glyph size drawn, in page units */
} rq_collection;

/* One run of the page: its structured text (with `flags`) and what it draws besides text. */
int rq_scan_page(fz_context *ctx, fz_page *page, fz_rect mediabox, int flags, fz_stext_page **text,
                 rq_collection *out, rq_err *err);
void rq_free_collection(fz_context *ctx, rq_collection *c);
/* The structured text alone (as rq_stext), with the opacity of its characters in `out->alphas`;
 * nothing else is collected. */
int rq_stext_alpha(fz_context *ctx, fz_page *page, fz_rect mediabox, int flags, fz_stext_page **text,
                   rq_collection *out, rq_err *err);

/* Renders the pixel box `box` of the page at `scale` onto white, RGB without alpha, into
 * `samples`, which must hold the box's width x height x 3 bytes and outlives the pixmap. Only the
 * list's nodes that reach into the box are run. The list may be shared between threads, each with
 * its own context. `*pix` is owned by the caller (fz_drop_pixmap leaves `samples` alone). */
int rq_render_pixmap(fz_context *ctx, fz_display_list *list, float scale, fz_irect box,
                     unsigned char *samples, fz_pixmap **pix, rq_err *err);

/* Decodes an image file into 8-bit gray (one channel) or RGB (three), alpha dropped. The pixmap
 * is owned by the caller (fz_drop_pixmap). */
int rq_load_image(fz_context *ctx, const char *path, fz_pixmap **out, rq_err *err);

#ifdef __cplusplus
}
#endif

#endif
