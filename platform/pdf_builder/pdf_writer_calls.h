/* The MuPDF calls of the fixture PDF writer, inside fz_try like the adapter's own (mupdf_calls.h). */
#ifndef ROVUQX_PDF_WRITER_CALLS_H
#define ROVUQX_PDF_WRITER_CALLS_H

#include "platform/pdf/mupdf_calls.h"

#ifdef __cplusplus
extern "C" {
#endif

/* A PDF written from scratch: shared resources for every page. */
typedef struct rq_font_def {
  const char *resource;   /* name in /Font, e.g. "F1" */
  const char *base_font;  /* /BaseFont, e.g. "Times-Roman" or "CMMI10" */
} rq_font_def;

typedef struct rq_image_def {
  const char *resource;   /* name in /XObject */
  int width, height, n;   /* n: 1 gray, 3 RGB */
  const unsigned char *samples;  /* width * height * n bytes, rows top first */
} rq_image_def;

typedef struct rq_page_def {
  float width, height;
  int rotate;
  const char *content;
  size_t content_len;
} rq_page_def;

typedef struct rq_write_def {
  const char *user_password;   /* NULL or "": no encryption */
  const char *owner_password;
  int compress;
} rq_write_def;

int rq_write_pdf(fz_context *ctx, const rq_page_def *pages, int npages, const rq_font_def *fonts,
                 int nfonts, const rq_image_def *images, int nimages, const rq_write_def *wdef,
                 fz_buffer **out, rq_err *err);

#ifdef __cplusplus
}
#endif

#endif
