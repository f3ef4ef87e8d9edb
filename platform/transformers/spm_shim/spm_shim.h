/* C interface of librovuqx_spm_shim.so, the only place SentencePiece is linked.
 *
 * The library is opened with dlopen(RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND) so that
 * SentencePiece's own protobuf-lite never meets LibTorch's protobuf. Only C types cross this
 * boundary; no exception leaves it. Strings are (pointer, size) pairs, not NUL-terminated.
 * Results and error texts are handed to callbacks, which must not throw. Functions that can fail
 * return 0 on success and call `error` with the reason otherwise. A model handle is immutable
 * after loading and may be used from several threads at once. */
#ifndef ROVUQX_SPM_SHIM_H
#define ROVUQX_SPM_SHIM_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ROVUQX_SPM_SHIM_ABI 1

/* The shim is built with hidden visibility; only these entry points are exported. */
#ifdef ROVUQX_SPM_SHIM_BUILD
#pragma GCC visibility push(default)
#endif

typedef struct rovuqx_spm rovuqx_spm;
typedef void (*rovuqx_spm_text_fn)(void* ctx, const char* data, size_t size);
typedef void (*rovuqx_spm_id_fn)(void* ctx, int id);

int rovuqx_spm_abi(void);

/* Loads a serialized model; NULL on failure. */
rovuqx_spm* rovuqx_spm_load(const char* data, size_t size, rovuqx_spm_text_fn error, void* error_ctx);
void rovuqx_spm_free(rovuqx_spm* model);

int rovuqx_spm_encode_pieces(const rovuqx_spm* model, const char* text, size_t size,
                             rovuqx_spm_text_fn piece, void* ctx, rovuqx_spm_text_fn error,
                             void* error_ctx);
int rovuqx_spm_encode_ids(const rovuqx_spm* model, const char* text, size_t size, rovuqx_spm_id_fn id,
                          void* ctx, rovuqx_spm_text_fn error, void* error_ctx);
int rovuqx_spm_decode_pieces(const rovuqx_spm* model, const char* const* pieces, const size_t* sizes,
                             size_t count, rovuqx_spm_text_fn out, void* ctx, rovuqx_spm_text_fn error,
                             void* error_ctx);
int rovuqx_spm_decode_ids(const rovuqx_spm* model, const int* ids, size_t count, rovuqx_spm_text_fn out,
                          void* ctx, rovuqx_spm_text_fn error, void* error_ctx);

int rovuqx_spm_piece_size(const rovuqx_spm* model);
/* -1 when the piece is not in the model. */
int rovuqx_spm_piece_to_id(const rovuqx_spm* model, const char* piece, size_t size);
/* 0 when the id is in range (the piece goes to `out`), -1 otherwise. */
int rovuqx_spm_id_to_piece(const rovuqx_spm* model, int id, rovuqx_spm_text_fn out, void* ctx);
int rovuqx_spm_is_control(const rovuqx_spm* model, int id);
int rovuqx_spm_is_unknown(const rovuqx_spm* model, int id);

/* Trains with trainer options given as name/value pairs ("model_prefix", "vocab_size", ...);
 * the sentences are the corpus. */
int rovuqx_spm_train(const char* const* names, const char* const* values, size_t option_count,
                     const char* const* sentences, const size_t* sizes, size_t count,
                     rovuqx_spm_text_fn error, void* error_ctx);

#ifdef ROVUQX_SPM_SHIM_BUILD
#pragma GCC visibility pop
#endif

#ifdef __cplusplus
}
#endif

#endif
