/* The MuPDF calls that can throw, each inside its own fz_try with nothing but C around it. */
#define _GNU_SOURCE /* PTHREAD_MUTEX_ADAPTIVE_NP */
#include "platform/pdf/mupdf_calls.h"

#include <malloc.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mupdf/pdf.h>

#ifdef _WIN32
#include <windows.h>
#endif

void rq_fail(fz_context *ctx, rq_err *err) {
  err->code = fz_caught(ctx);
  if (err->code == 0) err->code = FZ_ERROR_GENERIC;
  snprintf(err->message, sizeof err->message, "%s", fz_caught_message(ctx));
}

void rq_ok(rq_err *err) {
  err->code = 0;
  err->message[0] = 0;
}

/* ---- contexts ---- */

static pthread_mutex_t rq_mutexes[FZ_LOCK_MAX];
static fz_context *rq_base = NULL;
static pthread_once_t rq_once = PTHREAD_ONCE_INIT;

static void rq_lock(void *user, int lock) {
  (void)user;
  pthread_mutex_lock(&rq_mutexes[lock]);
}

static void rq_unlock(void *user, int lock) {
  (void)user;
  pthread_mutex_unlock(&rq_mutexes[lock]);
}

/* MuPDF's messages reach the caller through rq_err; nothing goes to stderr on its own. */
static void rq_quiet(void *user, const char *message) {
  (void)user;
  (void)message;
}

/* The heap of the contexts that share nothing, counted by the blocks' usable sizes. Every
 * allocation of every copy's thread counts, so one shared counter would have all of them contend
 * for its cache line: each thread adds to a counter of its own slot (a block freed on another
 * thread than it was made on takes from that thread's slot), and the total is their sum. */
#define RQ_SLOTS 16
#ifdef _WIN32
#define rq_usable_size _msize
#else
#define rq_usable_size malloc_usable_size
#endif
typedef struct rq_slot {
  _Alignas(64) atomic_llong bytes; /* long is 32 bits on Windows */
} rq_slot;
static rq_slot rq_own_slots[RQ_SLOTS];
static atomic_uint rq_next_slot;
static _Thread_local rq_slot *rq_thread_slot;

static void rq_count(long long delta) {
  if (!rq_thread_slot) rq_thread_slot = &rq_own_slots[atomic_fetch_add_explicit(&rq_next_slot, 1, memory_order_relaxed) % RQ_SLOTS];
  atomic_fetch_add_explicit(&rq_thread_slot->bytes, delta, memory_order_relaxed);
}

static void *rq_count_malloc(void *user, size_t size) {
  void *p = malloc(size);
  (void)user;
  if (p) rq_count((long long)rq_usable_size(p));
  return p;
}

static void *rq_count_realloc(void *user, void *old, size_t size) {
  size_t before = old ? rq_usable_size(old) : 0;
  void *p = realloc(old, size);
  (void)user;
  if (p) {
    rq_count((long long)rq_usable_size(p) - (long long)before);
  } else if (size == 0) {
    rq_count(-(long long)before);
  }
  return p;
}

static void rq_count_free(void *user, void *p) {
  (void)user;
  if (p) rq_count(-(long long)rq_usable_size(p));
  free(p);
}

static const fz_alloc_context rq_counted = {NULL, rq_count_malloc, rq_count_realloc, rq_count_free};

size_t rq_own_context_bytes(void) {
  long long total = 0;
  int i;
  for (i = 0; i < RQ_SLOTS; i++) total += atomic_load_explicit(&rq_own_slots[i].bytes, memory_order_relaxed);
  return total > 0 ? (size_t)total : 0;
}

/* A quiet context with every document handler, or NULL. */
static fz_context *rq_new_root(const fz_alloc_context *alloc, const fz_locks_context *locks, size_t store) {
  fz_context *ctx = fz_new_context(alloc, locks, store);
  if (!ctx) return NULL;
  fz_set_error_callback(ctx, rq_quiet, NULL);
  fz_set_warning_callback(ctx, rq_quiet, NULL);
  fz_try(ctx) fz_register_document_handlers(ctx);
  fz_catch(ctx) {
    fz_drop_context(ctx);
    return NULL;
  }
  return ctx;
}

static void rq_make_base(void) {
  fz_locks_context locks;
  pthread_mutexattr_t attr;
  int i;
  /* MuPDF holds these for a few instructions at a time, once per glyph drawn: spinning a little
     before sleeping keeps rendering threads from queueing on the kernel for every glyph. */
  pthread_mutexattr_init(&attr);
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
  for (i = 0; i < FZ_LOCK_MAX; i++) pthread_mutex_init(&rq_mutexes[i], &attr);
  pthread_mutexattr_destroy(&attr);
  locks.user = NULL;
  locks.lock = rq_lock;
  locks.unlock = rq_unlock;
  rq_base = rq_new_root(NULL, &locks, FZ_STORE_DEFAULT);
}

fz_context *rq_base_context(void) {
  pthread_once(&rq_once, rq_make_base);
  return rq_base;
}

fz_context *rq_clone_context(void) {
  fz_context *base = rq_base_context();
  fz_context *ctx;
  if (!base) return NULL;
  ctx = fz_clone_context(base);
  if (ctx) {
    fz_set_error_callback(ctx, rq_quiet, NULL);
    fz_set_warning_callback(ctx, rq_quiet, NULL);
  }
  return ctx;
}

/* A pthread key rather than a C++ thread_local: with mingw-w64 a thread_local's storage may be
 * freed before its destructor runs when the thread ends. */
static pthread_key_t rq_thread_key;
static pthread_once_t rq_thread_key_once = PTHREAD_ONCE_INIT;

static void rq_drop_thread_context(void *ctx) { fz_drop_context((fz_context *)ctx); }

static void rq_make_thread_key(void) { pthread_key_create(&rq_thread_key, rq_drop_thread_context); }

fz_context *rq_thread_context(void) {
  fz_context *ctx;
  pthread_once(&rq_thread_key_once, rq_make_thread_key);
  ctx = (fz_context *)pthread_getspecific(rq_thread_key);
  if (!ctx) {
    ctx = rq_clone_context();
    if (ctx && pthread_setspecific(rq_thread_key, ctx) != 0) {
      fz_drop_context(ctx);
      ctx = NULL;
    }
  }
  return ctx;
}

fz_context *rq_new_context(size_t store) { return rq_new_root(&rq_counted, NULL, store); }

/* ---- documents and pages ---- */

#ifdef _WIN32
/* MuPDF's own open of a UTF-8 name on Windows makes one UTF-16 unit of each character, which
 * loses those beyond the Basic Multilingual Plane: the wide name is made here instead. */
static fz_stream *rq_open_path(fz_context *ctx, const char *path) {
  fz_stream *stm = NULL;
  wchar_t *wide;
  int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, NULL, 0);
  if (n <= 0) fz_throw(ctx, FZ_ERROR_GENERIC, "cannot open %s: the name is no UTF-8 text", path);
  wide = fz_malloc(ctx, (size_t)n * sizeof(wchar_t));
  MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, n);
  fz_var(stm);
  fz_try(ctx) stm = fz_open_file_w(ctx, wide);
  fz_always(ctx) fz_free(ctx, wide);
  fz_catch(ctx) fz_rethrow(ctx);
  return stm;
}
#endif

int rq_open_document(fz_context *ctx, const char *path, fz_document **out, rq_err *err) {
  fz_document *doc = NULL;
#ifdef _WIN32
  fz_stream *stm = NULL;
  fz_var(stm);
#endif
  fz_var(doc);
  rq_ok(err);
#ifdef _WIN32
  /* A name no handler knows opens as a PDF, as fz_open_document opens it. */
  fz_try(ctx) {
    stm = rq_open_path(ctx, path);
    doc = fz_open_document_with_stream(ctx, fz_recognize_document(ctx, path) ? path : "application/pdf", stm);
  }
  fz_always(ctx) fz_drop_stream(ctx, stm);
#else
  fz_try(ctx) doc = fz_open_document(ctx, path);
#endif
  fz_catch(ctx) {
    rq_fail(ctx, err);
    return err->code;
  }
  *out = doc;
  return 0;
}

int rq_open_document_memory(fz_context *ctx, const unsigned char *data, size_t len,
                            fz_document **out, rq_err *err) {
  fz_stream *stm = NULL;
  fz_document *doc = NULL;
  fz_var(stm);
  fz_var(doc);
  rq_ok(err);
  fz_try(ctx) {
    stm = fz_open_memory(ctx, data, len);
    doc = fz_open_document_with_stream(ctx, "application/pdf", stm);
  }
  fz_always(ctx) fz_drop_stream(ctx, stm);
  fz_catch(ctx) {
    rq_fail(ctx, err);
    return err->code;
  }
  *out = doc;
  return 0;
}

int rq_needs_password(fz_context *ctx, fz_document *doc, int *out, rq_err *err) {
  int v = 0;
  fz_var(v);
  rq_ok(err);
  fz_try(ctx) v = fz_needs_password(ctx, doc);
  fz_catch(ctx) {
    rq_fail(ctx, err);
    return err->code;
  }
  *out = v;
  return 0;
}

int rq_metadata(fz_context *ctx, fz_document *doc, const char *key, char *buf, int size, int *found,
                rq_err *err) {
  int n = -1;
  fz_var(n);
  rq_ok(err);
  buf[0] = 0;
  fz_try(ctx) n = fz_lookup_metadata(ctx, doc, key, buf, size);
  fz_catch(ctx) {
    rq_fail(ctx, err);
    return err->code;
  }
  *found = n >= 0;
  if (n < 0) buf[0] = 0;
  return 0;
}

int rq_authenticate(fz_context *ctx, fz_document *doc, const char *password, int *ok, rq_err *err) {
  int v = 0;
  fz_var(v);
  rq_ok(err);
  fz_try(ctx) v = fz_authenticate_password(ctx, doc, password);
  fz_catch(ctx) {
    rq_fail(ctx, err);
    return err->code;
  }
  *ok = v;
  return 0;
}

int rq_count_pages(fz_context *ctx, fz_document *doc, int *out, rq_err *err) {
  int v = 0;
  fz_var(v);
  rq_ok(err);
  fz_try(ctx) v = fz_count_pages(ctx, doc);
  fz_catch(ctx) {
    rq_fail(ctx, err);
    return err->code;
  }
  *out = v;
  return 0;
}

int rq_count_objects(fz_context *ctx, fz_document *doc, int *out, rq_err *err) {
  int v = -1;
  fz_var(v);
  rq_ok(err);
  fz_try(ctx) {
    pdf_document *pdf = pdf_document_from_fz_document(ctx, doc);
    if (pdf) v = pdf_xref_len(ctx, pdf);
  }
  fz_catch(ctx) {
    rq_fail(ctx, err);
    return err->code;
  }
  *out = v;
  return 0;
}

int rq_load_page(fz_context *ctx, fz_document *doc, int index, fz_page **page_out, fz_rect *bounds,
                 int *rotation, rq_err *err) {
  fz_page *page = NULL;
  int rotate = 0;
  fz_rect bound = fz_empty_rect;
  fz_var(page);
  fz_var(rotate);
  fz_var(bound);
  rq_ok(err);
  fz_try(ctx) {
    pdf_page *ppage;
    page = fz_load_page(ctx, doc, index);
    bound = fz_bound_page(ctx, page);
    ppage = pdf_page_from_fz_page(ctx, page);
    /* A page whose object is gone (a file cut short, repaired around the hole) would read as a
     * blank page: it is damaged, not empty. */
    if (ppage && !pdf_is_dict(ctx, ppage->obj)) fz_throw(ctx, FZ_ERROR_SYNTAX, "page object %d is missing", index);
    if (ppage) {
      rotate = pdf_to_int(ctx, pdf_dict_get_inheritable(ctx, ppage->obj, PDF_NAME(Rotate)));
      rotate = ((rotate % 360) + 360) % 360;
      rotate = ((rotate + 45) / 90) * 90 % 360;
    }
  }
  fz_catch(ctx) {
    fz_drop_page(ctx, page);
    rq_fail(ctx, err);
    return err->code;
  }
  *page_out = page;
  *bounds = bound;
  *rotation = rotate;
  return 0;
}

int rq_display_list(fz_context *ctx, fz_page *page, fz_rect bounds, fz_display_list **out, rq_err *err) {
  fz_display_list *list = NULL;
  fz_device *dev = NULL;
  fz_var(list);
  fz_var(dev);
  rq_ok(err);
  fz_try(ctx) {
    list = fz_new_display_list(ctx, bounds);
    dev = fz_new_list_device(ctx, list);
    fz_run_page(ctx, page, dev, fz_identity, NULL);
    fz_close_device(ctx, dev);
  }
  fz_always(ctx) fz_drop_device(ctx, dev);
  fz_catch(ctx) {
    fz_drop_display_list(ctx, list);
    rq_fail(ctx, err);
    return err->code;
  }
  *out = list;
  return 0;
}

int rq_stext(fz_context *ctx, fz_page *page, fz_rect mediabox, int flags, fz_stext_page **out, rq_err *err) {
  fz_stext_page *text = NULL;
  fz_device *dev = NULL;
  fz_stext_options opts;
  fz_var(text);
  fz_var(dev);
  rq_ok(err);
  memset(&opts, 0, sizeof opts);
  opts.flags = flags;
  fz_try(ctx) {
    text = fz_new_stext_page(ctx, mediabox);
    dev = fz_new_stext_device(ctx, text, &opts);
    fz_run_page(ctx, page, dev, fz_identity, NULL);
    fz_close_device(ctx, dev);
  }
  fz_always(ctx) fz_drop_device(ctx, dev);
  fz_catch(ctx) {
    fz_drop_stext_page(ctx, text);
    rq_fail(ctx, err);
    return err->code;
  }
  *out = text;
  return 0;
}

/* ---- drawings and image placements ---- */

typedef struct rq_collector {
  fz_device super;
  rq_collection *c;
  fz_device *text;  /* the structured-text device fed in the same pass, or NULL */
  fz_stext_page *page;  /* the page `text` fills, for the opacity of its new characters */
  int text_only;    /* collect no paths or images, only the characters' opacity */
} rq_collector;

typedef struct rq_walk {
  rq_collection *c;
  fz_matrix ctm;
  fz_point cur, start;
  int curves;
} rq_walk;

static void rq_add_seg(fz_context *ctx, rq_collection *c, fz_point a, fz_point b) {
  if (c->nsegs == c->seg_cap) {
    int cap = c->seg_cap ? c->seg_cap * 2 : 256;
    c->segs = fz_realloc_array(ctx, c->segs, cap, rq_seg);
    c->seg_cap = cap;
  }
  c->segs[c->nsegs].x0 = a.x;
  c->segs[c->nsegs].y0 = a.y;
  c->segs[c->nsegs].x1 = b.x;
  c->segs[c->nsegs].y1 = b.y;
  c->nsegs++;
}

static void rq_w_moveto(fz_context *ctx, void *arg, float x, float y) {
  rq_walk *w = (rq_walk *)arg;
  (void)ctx;
  w->cur = w->start = fz_transform_point_xy(x, y, w->ctm);
}

static void rq_w_lineto(fz_context *ctx, void *arg, float x, float y) {
  rq_walk *w = (rq_walk *)arg;
  fz_point p = fz_transform_point_xy(x, y, w->ctm);
  rq_add_seg(ctx, w->c, w->cur, p);
  w->cur = p;
}

static void rq_w_curveto(fz_context *ctx, void *arg, float x1, float y1, float x2, float y2,
                         float x3, float y3) {
  rq_walk *w = (rq_walk *)arg;
  (void)ctx;
  (void)x1;
  (void)y1;
  (void)x2;
  (void)y2;
  w->curves++;
  w->cur = fz_transform_point_xy(x3, y3, w->ctm);
}

static void rq_w_closepath(fz_context *ctx, void *arg) {
  rq_walk *w = (rq_walk *)arg;
  if (w->cur.x != w->start.x || w->cur.y != w->start.y) rq_add_seg(ctx, w->c, w->cur, w->start);
  w->cur = w->start;
}

static void rq_w_rectto(fz_context *ctx, void *arg, float x1, float y1, float x2, float y2) {
  rq_walk *w = (rq_walk *)arg;
  fz_point a = fz_transform_point_xy(x1, y1, w->ctm);
  fz_point b = fz_transform_point_xy(x2, y1, w->ctm);
  fz_point c = fz_transform_point_xy(x2, y2, w->ctm);
  fz_point d = fz_transform_point_xy(x1, y2, w->ctm);
  rq_add_seg(ctx, w->c, a, b);
  rq_add_seg(ctx, w->c, b, c);
  rq_add_seg(ctx, w->c, c, d);
  rq_add_seg(ctx, w->c, d, a);
  w->cur = w->start = a;
}

static const fz_path_walker rq_walker = {
    rq_w_moveto, rq_w_lineto, rq_w_curveto, rq_w_closepath, NULL, NULL, NULL, rq_w_rectto,
};

static void rq_add_path(fz_context *ctx, rq_collection *c, const fz_path *path,
                        const fz_stroke_state *stroke, fz_matrix ctm, fz_colorspace *cs,
                        const float *color, float alpha, fz_color_params cp) {
  rq_path_rec *rec;
  rq_walk walk;
  if (c->npaths == c->path_cap) {
    int cap = c->path_cap ? c->path_cap * 2 : 64;
    c->paths = fz_realloc_array(ctx, c->paths, cap, rq_path_rec);
    c->path_cap = cap;
  }
  rec = &c->paths[c->npaths];
  memset(rec, 0, sizeof *rec);
  rec->stroked = stroke != NULL;
  if (stroke) {
    const int upright = (ctm.b == 0 && ctm.c == 0) || (ctm.a == 0 && ctm.d == 0);
    rec->square = upright && stroke->start_cap != FZ_LINECAP_ROUND && stroke->start_cap != FZ_LINECAP_TRIANGLE &&
                  stroke->end_cap != FZ_LINECAP_ROUND && stroke->end_cap != FZ_LINECAP_TRIANGLE &&
                  stroke->dash_cap != FZ_LINECAP_ROUND && stroke->dash_cap != FZ_LINECAP_TRIANGLE &&
                  stroke->linejoin == FZ_LINEJOIN_MITER && stroke->miterlimit >= 1.5f;
  }
  /* MuPDF's stroked bounds allow for the miter limit; half the line width is the ink. */
  rec->bbox = fz_bound_path(ctx, path, NULL, ctm);
  rec->alpha = alpha;
  if (stroke) {
    float half;
    rec->line_width = stroke->linewidth * fz_matrix_expansion(ctm);
    half = rec->line_width > 0 ? rec->line_width / 2 : 0.5f * fz_matrix_expansion(ctm);
    rec->bbox.x0 -= half;
    rec->bbox.y0 -= half;
    rec->bbox.x1 += half;
    rec->bbox.y1 += half;
  }
  if (cs && color) {
    fz_convert_color(ctx, cs, color, fz_device_rgb(ctx), rec->rgb, NULL, cp);
    rec->has_color = 1;
  }
  rec->seg_start = c->nsegs;
  walk.c = c;
  walk.ctm = ctm;
  walk.cur = walk.start = fz_make_point(0, 0);
  walk.curves = 0;
  /* The record is complete before the walk, which may move c->paths when segments grow. */
  c->npaths++;
  fz_walk_path(ctx, path, &rq_walker, &walk);
  c->paths[c->npaths - 1].seg_count = c->nsegs - c->paths[c->npaths - 1].seg_start;
  c->paths[c->npaths - 1].curves = walk.curves;
}

static void rq_fill_path(fz_context *ctx, fz_device *dev, const fz_path *path, int even_odd,
                         fz_matrix ctm, fz_colorspace *cs, const float *color, float alpha,
                         fz_color_params cp) {
  (void)even_odd;
  if (((rq_collector *)dev)->text_only) return;
  rq_add_path(ctx, ((rq_collector *)dev)->c, path, NULL, ctm, cs, color, alpha, cp);
}

static void rq_stroke_path(fz_context *ctx, fz_device *dev, const fz_path *path,
                           const fz_stroke_state *stroke, fz_matrix ctm, fz_colorspace *cs,
                           const float *color, float alpha, fz_color_params cp) {
  if (((rq_collector *)dev)->text_only) return;
  rq_add_path(ctx, ((rq_collector *)dev)->c, path, stroke, ctm, cs, color, alpha, cp);
}

static void rq_add_image(fz_context *ctx, rq_collection *c, fz_image *img, fz_matrix ctm, int mask) {
  if (c->nimages == c->image_cap) {
    int cap = c->image_cap ? c->image_cap * 2 : 16;
    c->images = fz_realloc_array(ctx, c->images, cap, rq_image_rec);
    c->image_cap = cap;
  }
  c->images[c->nimages].bbox = fz_transform_rect(fz_unit_rect, ctm);
  c->images[c->nimages].width = img->w;
  c->images[c->nimages].height = img->h;
  c->images[c->nimages].mask = mask;
  c->nimages++;
}

static void rq_fill_image(fz_context *ctx, fz_device *dev, fz_image *img, fz_matrix ctm,
                          float alpha, fz_color_params cp) {
  rq_collector *col = (rq_collector *)dev;
  if (!col->text_only) rq_add_image(ctx, col->c, img, ctm, 0);
  if (col->text) fz_fill_image(ctx, col->text, img, ctm, alpha, cp);
}

static void rq_fill_image_mask(fz_context *ctx, fz_device *dev, fz_image *img, fz_matrix ctm,
                               fz_colorspace *cs, const float *color, float alpha,
                               fz_color_params cp) {
  rq_collector *col = (rq_collector *)dev;
  if (!col->text_only) rq_add_image(ctx, col->c, img, ctm, 1);
  if (col->text) fz_fill_image_mask(ctx, col->text, img, ctm, cs, color, alpha, cp);
}

static void rq_add_clip(fz_context *ctx, rq_collection *c, fz_rect box, int image) {
  if (c->nclips == c->clip_cap) {
    int cap = c->clip_cap ? c->clip_cap * 2 : 16;
    c->clips = fz_realloc_array(ctx, c->clips, cap, rq_clip_rec);
    c->clip_cap = cap;
  }
  c->clips[c->nclips].bbox = box;
  c->clips[c->nclips].image = image;
  c->nclips++;
}

/* Whether a path has straight pieces only, each upright or level. */
typedef struct rq_upright {
  fz_matrix ctm;
  fz_point cur, start;
  int ok;
} rq_upright;

static void rq_u_moveto(fz_context *ctx, void *arg, float x, float y) {
  rq_upright *u = (rq_upright *)arg;
  (void)ctx;
  u->cur = u->start = fz_transform_point_xy(x, y, u->ctm);
}

static void rq_u_to(rq_upright *u, fz_point p) {
  if (p.x != u->cur.x && p.y != u->cur.y) u->ok = 0;
  u->cur = p;
}

static void rq_u_lineto(fz_context *ctx, void *arg, float x, float y) {
  rq_upright *u = (rq_upright *)arg;
  (void)ctx;
  rq_u_to(u, fz_transform_point_xy(x, y, u->ctm));
}

static void rq_u_curveto(fz_context *ctx, void *arg, float x1, float y1, float x2, float y2, float x3,
                         float y3) {
  rq_upright *u = (rq_upright *)arg;
  (void)ctx;
  (void)x1;
  (void)y1;
  (void)x2;
  (void)y2;
  u->ok = 0;
  u->cur = fz_transform_point_xy(x3, y3, u->ctm);
}

static void rq_u_closepath(fz_context *ctx, void *arg) {
  rq_upright *u = (rq_upright *)arg;
  (void)ctx;
  rq_u_to(u, u->start);
}

static void rq_u_rectto(fz_context *ctx, void *arg, float x1, float y1, float x2, float y2) {
  rq_upright *u = (rq_upright *)arg;
  (void)ctx;
  u->cur = u->start = fz_transform_point_xy(x1, y1, u->ctm);
  rq_u_to(u, fz_transform_point_xy(x2, y1, u->ctm));
  rq_u_to(u, fz_transform_point_xy(x2, y2, u->ctm));
  rq_u_to(u, fz_transform_point_xy(x1, y2, u->ctm));
  rq_u_to(u, u->start);
}

static const fz_path_walker rq_upright_walker = {
    rq_u_moveto, rq_u_lineto, rq_u_curveto, rq_u_closepath, NULL, NULL, NULL, rq_u_rectto,
};

static void rq_clip_path(fz_context *ctx, fz_device *dev, const fz_path *path, int even_odd, fz_matrix ctm,
                         fz_rect scissor) {
  rq_collector *col = (rq_collector *)dev;
  rq_upright u;
  (void)even_odd;
  (void)scissor;
  if (col->text_only) return;
  u.ctm = ctm;
  u.cur = u.start = fz_make_point(0, 0);
  u.ok = 1;
  fz_walk_path(ctx, path, &rq_upright_walker, &u);
  if (!u.ok) rq_add_clip(ctx, col->c, fz_bound_path(ctx, path, NULL, ctm), 0);
}

static void rq_clip_stroke_path(fz_context *ctx, fz_device *dev, const fz_path *path,
                                const fz_stroke_state *stroke, fz_matrix ctm, fz_rect scissor) {
  rq_collector *col = (rq_collector *)dev;
  (void)scissor;
  if (!col->text_only) rq_add_clip(ctx, col->c, fz_bound_path(ctx, path, stroke, ctm), 0);
}

static void rq_clip_image_mask(fz_context *ctx, fz_device *dev, fz_image *img, fz_matrix ctm, fz_rect scissor) {
  rq_collector *col = (rq_collector *)dev;
  (void)img;
  (void)scissor;
  if (!col->text_only) rq_add_clip(ctx, col->c, fz_transform_rect(fz_unit_rect, ctm), 1);
}

/* Notes what of the text renders as drawings rather than as cached glyph images: Type 3 glyphs
 * and glyphs too large for the glyph cache. */
static void rq_note_text(rq_collector *col, fz_context *ctx, const fz_text *text, fz_matrix ctm) {
  const fz_text_span *span;
  if (col->text_only) return;
  for (span = text->head; span; span = span->next) {
    float size = fz_matrix_expansion(fz_concat(span->trm, ctm));
    if (size > col->c->max_glyph) col->c->max_glyph = size;
    if (fz_font_t3_procs(ctx, span->font)) col->c->odd_text++;
  }
}

static void rq_fill_shade(fz_context *ctx, fz_device *dev, fz_shade *shd, fz_matrix ctm,
                          float alpha, fz_color_params cp) {
  rq_collector *col = (rq_collector *)dev;
  col->c->shades++;
  if (col->text) fz_fill_shade(ctx, col->text, shd, ctm, alpha, cp);
}

/* Where the structured text ends before a text call: the device only ever appends characters to
 * the page's last line, new lines or new blocks, so what follows this point afterwards is what the
 * call added. */
typedef struct rq_text_tail {
  fz_stext_block *block;
  fz_stext_line *line;
  fz_stext_char *ch;
} rq_text_tail;

static rq_text_tail rq_tail(const rq_collector *col) {
  rq_text_tail t = {NULL, NULL, NULL};
  if (!col->page) return t;
  t.block = col->page->last_block;
  if (t.block && t.block->type == FZ_STEXT_BLOCK_TEXT) {
    t.line = t.block->u.t.last_line;
    if (t.line) t.ch = t.line->last_char;
  }
  return t;
}

static void rq_add_alpha(fz_context *ctx, rq_collection *c, const fz_stext_char *ch, unsigned char alpha) {
  if (c->nalphas == c->alpha_cap) {
    int cap = c->alpha_cap ? c->alpha_cap * 2 : 64;
    c->alphas = fz_realloc_array(ctx, c->alphas, cap, rq_char_alpha);
    c->alpha_cap = cap;
  }
  c->alphas[c->nalphas].ch = ch;
  c->alphas[c->nalphas].alpha = alpha;
  c->nalphas++;
}

/* Records `alpha` for every character added since `t`; fully opaque text records nothing. */
static void rq_mark_alpha(fz_context *ctx, rq_collector *col, rq_text_tail t, float alpha) {
  fz_stext_block *b;
  fz_stext_line *l;
  fz_stext_char *ch;
  unsigned char a;
  if (!col->page) return;
  if (alpha < 0) alpha = 0;
  if (alpha > 1) alpha = 1;
  a = (unsigned char)(alpha * 255.0f + 0.5f);
  if (a == 255) return;
  for (b = t.block ? t.block : col->page->first_block; b; b = b->next) {
    const int tail_block = b == t.block;
    if (b->type != FZ_STEXT_BLOCK_TEXT) continue;
    for (l = tail_block && t.line ? t.line : b->u.t.first_line; l; l = l->next) {
      ch = tail_block && l == t.line && t.ch ? t.ch->next : l->first_char;
      for (; ch; ch = ch->next) rq_add_alpha(ctx, col->c, ch, a);
    }
  }
}

/* Text (and, above, images and shadings) goes on to the structured-text device unchanged; it
 * takes no clips, so none are passed on. Clipping text is painted by what it clips, so it counts
 * as opaque; ignored text (render mode 3) is never painted. */
static void rq_fill_text(fz_context *ctx, fz_device *dev, const fz_text *text, fz_matrix ctm,
                         fz_colorspace *cs, const float *color, float alpha, fz_color_params cp) {
  rq_collector *col = (rq_collector *)dev;
  rq_text_tail t = rq_tail(col);
  rq_note_text(col, ctx, text, ctm);
  fz_fill_text(ctx, col->text, text, ctm, cs, color, alpha, cp);
  rq_mark_alpha(ctx, col, t, alpha);
}

static void rq_stroke_text(fz_context *ctx, fz_device *dev, const fz_text *text,
                           const fz_stroke_state *stroke, fz_matrix ctm, fz_colorspace *cs,
                           const float *color, float alpha, fz_color_params cp) {
  rq_collector *col = (rq_collector *)dev;
  rq_text_tail t = rq_tail(col);
  rq_note_text(col, ctx, text, ctm);
  if (!col->text_only) col->c->odd_text++;
  fz_stroke_text(ctx, col->text, text, stroke, ctm, cs, color, alpha, cp);
  rq_mark_alpha(ctx, col, t, alpha);
}

static void rq_clip_text(fz_context *ctx, fz_device *dev, const fz_text *text, fz_matrix ctm,
                         fz_rect scissor) {
  rq_collector *col = (rq_collector *)dev;
  rq_note_text(col, ctx, text, ctm);
  fz_clip_text(ctx, col->text, text, ctm, scissor);
}

static void rq_clip_stroke_text(fz_context *ctx, fz_device *dev, const fz_text *text,
                                const fz_stroke_state *stroke, fz_matrix ctm, fz_rect scissor) {
  rq_collector *col = (rq_collector *)dev;
  rq_note_text(col, ctx, text, ctm);
  if (!col->text_only) col->c->odd_text++;
  fz_clip_stroke_text(ctx, col->text, text, stroke, ctm, scissor);
}

static void rq_ignore_text(fz_context *ctx, fz_device *dev, const fz_text *text, fz_matrix ctm) {
  rq_collector *col = (rq_collector *)dev;
  rq_text_tail t = rq_tail(col);
  fz_ignore_text(ctx, col->text, text, ctm);
  rq_mark_alpha(ctx, col, t, 0);
}

static rq_collector *rq_new_collector(fz_context *ctx, rq_collection *out, fz_device *text) {
  rq_collector *dev = fz_new_derived_device(ctx, rq_collector);
  dev->c = out;
  dev->text = text;
  dev->super.fill_path = rq_fill_path;
  dev->super.stroke_path = rq_stroke_path;
  dev->super.fill_image = rq_fill_image;
  dev->super.fill_image_mask = rq_fill_image_mask;
  dev->super.fill_shade = rq_fill_shade;
  dev->super.clip_path = rq_clip_path;
  dev->super.clip_stroke_path = rq_clip_stroke_path;
  dev->super.clip_image_mask = rq_clip_image_mask;
  if (text) {
    dev->super.fill_text = rq_fill_text;
    dev->super.stroke_text = rq_stroke_text;
    dev->super.clip_text = rq_clip_text;
    dev->super.clip_stroke_text = rq_clip_stroke_text;
    dev->super.ignore_text = rq_ignore_text;
  }
  return dev;
}

/* One run of the page into a structured-text page, through a collector that records what the
 * page draws as well (or, with `text_only`, only the opacity of its characters). */
static int rq_run_collected(fz_context *ctx, fz_page *page, fz_rect mediabox, int flags, int text_only,
                            fz_stext_page **text_out, rq_collection *out, rq_err *err) {
  fz_stext_page *text = NULL;
  fz_device *text_dev = NULL;
  rq_collector *dev = NULL;
  fz_stext_options opts;
  fz_var(text);
  fz_var(text_dev);
  fz_var(dev);
  rq_ok(err);
  memset(out, 0, sizeof *out);
  memset(&opts, 0, sizeof opts);
  opts.flags = flags;
  fz_try(ctx) {
    text = fz_new_stext_page(ctx, mediabox);
    text_dev = fz_new_stext_device(ctx, text, &opts);
    dev = rq_new_collector(ctx, out, text_dev);
    dev->page = text;
    dev->text_only = text_only;
    fz_run_page(ctx, page, &dev->super, fz_identity, NULL);
    fz_close_device(ctx, &dev->super);
    fz_close_device(ctx, text_dev);
  }
  fz_always(ctx) {
    fz_drop_device(ctx, dev ? &dev->super : NULL);
    fz_drop_device(ctx, text_dev);
  }
  fz_catch(ctx) {
    fz_drop_stext_page(ctx, text);
    rq_free_collection(ctx, out);
    rq_fail(ctx, err);
    return err->code;
  }
  *text_out = text;
  return 0;
}

int rq_scan_page(fz_context *ctx, fz_page *page, fz_rect mediabox, int flags, fz_stext_page **text_out,
                 rq_collection *out, rq_err *err) {
  return rq_run_collected(ctx, page, mediabox, flags, 0, text_out, out, err);
}

int rq_stext_alpha(fz_context *ctx, fz_page *page, fz_rect mediabox, int flags, fz_stext_page **text_out,
                   rq_collection *out, rq_err *err) {
  return rq_run_collected(ctx, page, mediabox, flags, 1, text_out, out, err);
}

void rq_free_collection(fz_context *ctx, rq_collection *c) {
  fz_free(ctx, c->alphas);
  fz_free(ctx, c->paths);
  fz_free(ctx, c->segs);
  fz_free(ctx, c->images);
  fz_free(ctx, c->clips);
  memset(c, 0, sizeof *c);
}

/* ---- rendering and images ---- */

/* Glyphs the draw device would look up only to find them outside the render. A page's text comes
 * in long runs that reach across most of the page, and the draw device looks every glyph of a
 * run up in the glyph cache that all rendering threads share, under one lock, before it knows
 * where the glyph falls: a render of a small region pays for the whole run. The draw device's
 * text calls are wrapped to pass on only the glyphs that may touch the render; each glyph's box
 * is read from the font's table of glyph boxes, which the recording of the page filled in (and
 * nothing changes afterwards), grown by more than the glyph image's anti-aliasing and emboldening
 * can add. Inside a tiling pattern, whose cell is repeated elsewhere, nothing is dropped. */
typedef void(rq_fill_text_fn)(fz_context *, fz_device *, const fz_text *, fz_matrix, fz_colorspace *,
                              const float *, float, fz_color_params);
typedef void(rq_clip_text_fn)(fz_context *, fz_device *, const fz_text *, fz_matrix, fz_rect);
typedef int(rq_begin_tile_fn)(fz_context *, fz_device *, fz_rect, fz_rect, float, float, fz_matrix, int);

typedef struct rq_cut {
  fz_rect area;  /* the render, in device space */
  int tiled;     /* a tiling pattern began: keep every glyph from then on */
  rq_fill_text_fn *fill_text;
  rq_clip_text_fn *clip_text;
  rq_begin_tile_fn *begin_tile;
  fz_text text;  /* the glyphs passed on, in the buffers below (plain malloc: no MuPDF lock) */
  fz_text_span *spans;
  int span_cap;
  fz_text_item *items;
  int item_cap;
} rq_cut;

/* The render under way on this thread (not on its stack: the setjmp of fz_try would leave a
 * local that calls change undefined after an error). */
static _Thread_local rq_cut rq_cut_now;

/* `text` with only the glyphs that may touch the render; the text itself when every glyph may,
 * or when the buffers cannot grow. */
static const fz_text *rq_cut_text(fz_context *ctx, rq_cut *cut, const fz_text *text, fz_matrix ctm) {
  const fz_text_span *span;
  int nspans = 0, nitems = 0, total = 0;
  if (cut->tiled) return text;
  for (span = text->head; span; span = span->next) {
    nspans++;
    total += span->len;
  }
  if (nspans > cut->span_cap) {
    fz_text_span *grown = realloc(cut->spans, (size_t)nspans * sizeof *grown);
    if (!grown) return text;
    cut->spans = grown;
    cut->span_cap = nspans;
  }
  if (total > cut->item_cap) {
    fz_text_item *grown = realloc(cut->items, (size_t)total * sizeof *grown);
    if (!grown) return text;
    cut->items = grown;
    cut->item_cap = total;
  }
  cut->text.refs = 1;
  cut->text.head = cut->text.tail = NULL;
  nspans = 0;
  for (span = text->head; span; span = span->next) {
    fz_text_span *out = &cut->spans[nspans];
    const float size = fz_matrix_expansion(fz_concat(span->trm, ctm));
    const float margin = 2 + size / 4;
    fz_matrix tm = span->trm;
    int i, first = nitems;
    for (i = 0; i < span->len; i++) {
      const fz_text_item *it = &span->items[i];
      fz_rect box;
      if (it->gid < 0) continue;
      tm.e = it->x;
      tm.f = it->y;
      box = fz_bound_glyph(ctx, span->font, it->gid, fz_concat(tm, ctm));
      if (box.x1 + margin < cut->area.x0 || box.x0 - margin > cut->area.x1 || box.y1 + margin < cut->area.y0 ||
          box.y0 - margin > cut->area.y1)
        continue;
      cut->items[nitems++] = *it;
    }
    if (nitems == first) continue;
    *out = *span;
    out->items = &cut->items[first];
    out->len = out->cap = nitems - first;
    out->next = NULL;
    if (cut->text.tail) cut->text.tail->next = out;
    else cut->text.head = out;
    cut->text.tail = out;
    nspans++;
  }
  return nitems == total ? text : &cut->text;
}

static void rq_cut_fill_text(fz_context *ctx, fz_device *dev, const fz_text *text, fz_matrix ctm,
                             fz_colorspace *cs, const float *color, float alpha, fz_color_params cp) {
  rq_cut *cut = &rq_cut_now;
  const fz_text *part = rq_cut_text(ctx, cut, text, ctm);
  if (part->head) cut->fill_text(ctx, dev, part, ctm, cs, color, alpha, cp);
}

static void rq_cut_clip_text(fz_context *ctx, fz_device *dev, const fz_text *text, fz_matrix ctm,
                             fz_rect scissor) {
  rq_cut *cut = &rq_cut_now;
  /* A clip is pushed even with no glyph left: the pop that follows expects it. */
  cut->clip_text(ctx, dev, rq_cut_text(ctx, cut, text, ctm), ctm, scissor);
}

static int rq_cut_begin_tile(fz_context *ctx, fz_device *dev, fz_rect area, fz_rect view, float xstep,
                             float ystep, fz_matrix ctm, int id) {
  rq_cut *cut = &rq_cut_now;
  cut->tiled = 1;
  return cut->begin_tile(ctx, dev, area, view, xstep, ystep, ctm, id);
}

int rq_render_pixmap(fz_context *ctx, fz_display_list *list, float scale, fz_irect box,
                     unsigned char *samples, fz_pixmap **out, rq_err *err) {
  fz_pixmap *pix = NULL;
  fz_device *dev = NULL;
  rq_cut *cut = &rq_cut_now;
  fz_var(pix);
  fz_var(dev);
  rq_ok(err);
  memset(cut, 0, sizeof *cut);
  cut->area = fz_rect_from_irect(box);
  fz_try(ctx) {
    fz_matrix m = fz_scale(scale, scale);
    pix = fz_new_pixmap_with_bbox_and_data(ctx, fz_device_rgb(ctx), box, NULL, 0, samples);
    fz_clear_pixmap_with_value(ctx, pix, 255);
    dev = fz_new_draw_device(ctx, fz_identity, pix);
    cut->fill_text = dev->fill_text;
    cut->clip_text = dev->clip_text;
    cut->begin_tile = dev->begin_tile;
    if (cut->fill_text) dev->fill_text = rq_cut_fill_text;
    if (cut->clip_text) dev->clip_text = rq_cut_clip_text;
    if (cut->begin_tile) dev->begin_tile = rq_cut_begin_tile;
    fz_run_display_list(ctx, list, dev, m, cut->area, NULL);
    fz_close_device(ctx, dev);
  }
  fz_always(ctx) {
    fz_drop_device(ctx, dev);
    free(rq_cut_now.spans);
    free(rq_cut_now.items);
    memset(&rq_cut_now, 0, sizeof rq_cut_now);
  }
  fz_catch(ctx) {
    fz_drop_pixmap(ctx, pix);
    rq_fail(ctx, err);
    return err->code;
  }
  *out = pix;
  return 0;
}

int rq_load_image(fz_context *ctx, const char *path, fz_pixmap **out, rq_err *err) {
  fz_image *img = NULL;
  fz_pixmap *pix = NULL;
  fz_pixmap *conv = NULL;
  fz_var(img);
  fz_var(pix);
  fz_var(conv);
  rq_ok(err);
  fz_try(ctx) {
#ifdef _WIN32
    {
      fz_stream *stm = rq_open_path(ctx, path);
      fz_buffer *buf = NULL;
      fz_var(buf);
      fz_try(ctx) {
        buf = fz_read_all(ctx, stm, 0);
        img = fz_new_image_from_buffer(ctx, buf);
      }
      fz_always(ctx) {
        fz_drop_buffer(ctx, buf);
        fz_drop_stream(ctx, stm);
      }
      fz_catch(ctx) fz_rethrow(ctx);
    }
#else
    img = fz_new_image_from_file(ctx, path);
#endif
    pix = fz_get_pixmap_from_image(ctx, img, NULL, NULL, NULL, NULL);
    if (pix->n - pix->alpha == 1 && pix->colorspace && fz_colorspace_is_gray(ctx, pix->colorspace)) {
      if (pix->alpha) {
        conv = fz_convert_pixmap(ctx, pix, fz_device_gray(ctx), NULL, NULL, fz_default_color_params, 0);
        fz_drop_pixmap(ctx, pix);
        pix = conv;
        conv = NULL;
      }
    } else if (!(pix->n == 3 && pix->colorspace && fz_colorspace_is_rgb(ctx, pix->colorspace))) {
      conv = fz_convert_pixmap(ctx, pix, fz_device_rgb(ctx), NULL, NULL, fz_default_color_params, 0);
      fz_drop_pixmap(ctx, pix);
      pix = conv;
      conv = NULL;
    }
  }
  fz_always(ctx) fz_drop_image(ctx, img);
  fz_catch(ctx) {
    fz_drop_pixmap(ctx, conv);
    fz_drop_pixmap(ctx, pix);
    rq_fail(ctx, err);
    return err->code;
  }
  *out = pix;
  return 0;
}
