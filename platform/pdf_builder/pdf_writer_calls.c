/* The fixture PDF writer's MuPDF calls, each inside its own fz_try with nothing but C around it. */
#include "platform/pdf_builder/pdf_writer_calls.h"

#include <string.h>

#include <mupdf/pdf.h>

/* ---- writing ---- */

int rq_write_pdf(fz_context *ctx, const rq_page_def *pages, int npages, const rq_font_def *fonts,
                 int nfonts, const rq_image_def *images, int nimages, const rq_write_def *wdef,
                 fz_buffer **out, rq_err *err) {
  /* Each pointer is NULL unless this function holds a reference through it, so the drops under
     fz_always are right wherever an error jumps out; MuPDF's drop functions accept NULL. */
  pdf_document *doc = NULL;
  pdf_obj *resources = NULL;
  pdf_obj *obj = NULL;
  pdf_obj *ref = NULL;
  fz_pixmap *pix = NULL;
  fz_image *img = NULL;
  fz_buffer *content = NULL;
  fz_buffer *buf = NULL;
  fz_output *output = NULL;
  fz_var(doc);
  fz_var(resources);
  fz_var(obj);
  fz_var(ref);
  fz_var(pix);
  fz_var(img);
  fz_var(content);
  fz_var(buf);
  fz_var(output);
  rq_ok(err);
  fz_try(ctx) {
    pdf_obj *font_dict;
    pdf_obj *xobject_dict;
    pdf_obj *res_ref;
    pdf_write_options opts;
    int i, y;
    doc = pdf_create_document(ctx);
    resources = pdf_new_dict(ctx, doc, 2);
    font_dict = pdf_dict_put_dict(ctx, resources, PDF_NAME(Font), nfonts > 0 ? nfonts : 1);
    for (i = 0; i < nfonts; i++) {
      obj = pdf_new_dict(ctx, doc, 4);
      pdf_dict_put(ctx, obj, PDF_NAME(Type), PDF_NAME(Font));
      pdf_dict_put(ctx, obj, PDF_NAME(Subtype), PDF_NAME(Type1));
      pdf_dict_put_name(ctx, obj, PDF_NAME(BaseFont), fonts[i].base_font);
      pdf_dict_put(ctx, obj, PDF_NAME(Encoding), PDF_NAME(WinAnsiEncoding));
      ref = pdf_add_object(ctx, doc, obj);
      pdf_dict_puts(ctx, font_dict, fonts[i].resource, ref);
      /* The dictionary keeps its own reference, so the local one is given up. Clearing the
         variable stops a later error from dropping it again. */
      pdf_drop_obj(ctx, ref);
      ref = NULL;
      pdf_drop_obj(ctx, obj);
      obj = NULL;
    }
    xobject_dict = pdf_dict_put_dict(ctx, resources, PDF_NAME(XObject), nimages > 0 ? nimages : 1);
    for (i = 0; i < nimages; i++) {
      const rq_image_def *im = &images[i];
      size_t row = (size_t)im->width * (size_t)im->n;
      pix = fz_new_pixmap(ctx, im->n == 1 ? fz_device_gray(ctx) : fz_device_rgb(ctx), im->width,
                          im->height, NULL, 0);
      /* The caller's rows are packed, while the pixmap's stride may be wider. The samples must
         hold height * row bytes, as no length comes with them. */
      for (y = 0; y < im->height; y++) memcpy(pix->samples + (size_t)y * pix->stride, im->samples + (size_t)y * row, row);
      img = fz_new_image_from_pixmap(ctx, pix, NULL);
      ref = pdf_add_image(ctx, doc, img);
      pdf_dict_puts(ctx, xobject_dict, im->resource, ref);
      pdf_drop_obj(ctx, ref);
      ref = NULL;
      fz_drop_image(ctx, img);
      img = NULL;
      fz_drop_pixmap(ctx, pix);
      pix = NULL;
    }
    /* The dictionary is complete by now and becomes an indirect object, so the pages refer to one
       copy. The new reference goes through res_ref first: if adding fails, resources still names
       the dictionary for the cleanup. */
    res_ref = pdf_add_object(ctx, doc, resources);
    pdf_drop_obj(ctx, resources);
    resources = res_ref;
    for (i = 0; i < npages; i++) {
      content = fz_new_buffer_from_copied_data(ctx, (const unsigned char *)pages[i].content,
                                               pages[i].content_len);
      obj = pdf_add_page(ctx, doc, fz_make_rect(0, 0, pages[i].width, pages[i].height),
                         pages[i].rotate, resources, content);
      /* Position -1 appends, which keeps the pages in the caller's order. */
      pdf_insert_page(ctx, doc, -1, obj);
      pdf_drop_obj(ctx, obj);
      obj = NULL;
      fz_drop_buffer(ctx, content);
      content = NULL;
    }
    opts = pdf_default_write_options;
    opts.do_compress = wdef->compress;
    /* The user password alone decides on encryption; an owner password without one is not used.
       Permissions of -1 set every permission bit. */
    if (wdef->user_password && wdef->user_password[0]) {
      opts.do_encrypt = PDF_ENCRYPT_AES_256;
      opts.permissions = -1;
      snprintf(opts.upwd_utf8, sizeof opts.upwd_utf8, "%s", wdef->user_password);
      snprintf(opts.opwd_utf8, sizeof opts.opwd_utf8, "%s",
               wdef->owner_password && wdef->owner_password[0] ? wdef->owner_password : wdef->user_password);
    }
    buf = fz_new_buffer(ctx, 8192);
    output = fz_new_output_with_buffer(ctx, buf);
    pdf_write_document(ctx, doc, output, &opts);
    /* Closing flushes the output, so it has to succeed before the buffer counts as complete;
       fz_always then merely frees the output. */
    fz_close_output(ctx, output);
  }
  fz_always(ctx) {
    fz_drop_output(ctx, output);
    fz_drop_buffer(ctx, content);
    fz_drop_image(ctx, img);
    fz_drop_pixmap(ctx, pix);
    pdf_drop_obj(ctx, ref);
    pdf_drop_obj(ctx, obj);
    pdf_drop_obj(ctx, resources);
    pdf_drop_document(ctx, doc);
  }
  fz_catch(ctx) {
    /* The buffer is not among the fz_always drops because it outlives a successful call. On
       failure it is dropped here and *out is left as the caller set it. */
    fz_drop_buffer(ctx, buf);
    rq_fail(ctx, err);
    return err->code;
  }
  *out = buf;
  return 0;
}
