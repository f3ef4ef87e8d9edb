// The SentencePiece side of the shim: thin C wrappers that turn statuses and exceptions into
// error texts, so nothing of SentencePiece or protobuf leaks into the process that opens us.
#include "platform/transformers/spm_shim/spm_shim.h"

#include <sentencepiece_processor.h>
#include <sentencepiece_trainer.h>

#include <exception>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The handle that C callers hold without seeing inside. The header only declares the struct, so
// the C++ member stays out of the caller's view.
struct rovuqx_spm {
  sentencepiece::SentencePieceProcessor processor;
};

namespace {

// Passes text as pointer and size, since a view need not end in NUL. A null callback drops the
// text. The text lives only for the duration of the call, so a receiver that needs it later has to
// copy it.
void report(rovuqx_spm_text_fn error, void* ctx, std::string_view text) {
  if (error) error(ctx, text.data(), text.size());
}

// Reports a failed status and yields the -1 that the entry points return, so their bodies can end
// with a single `return fail(...)`. The temporary from ToString lives until report returns.
int fail(const sentencepiece::util::Status& status, rovuqx_spm_text_fn error, void* ctx) {
  report(error, ctx, status.ToString());
  return -1;
}

// Runs one entry point's body and passes its result through; an exception becomes an error text
// and -1. Because of noexcept, an error callback that throws while a caught exception is being
// reported ends the process instead of unwinding into the caller.
template <class Body>
int guarded(rovuqx_spm_text_fn error, void* ctx, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    report(error, ctx, e.what());
  } catch (...) {
    report(error, ctx, "unknown failure inside SentencePiece");
  }
  return -1;
}

// Lets the trainer pull sentences one at a time from the caller's parallel arrays. It borrows the
// arrays, which must outlive it, and copies only the current sentence, because value() has to
// return a std::string reference.
class VectorIterator : public sentencepiece::SentenceIterator {
 public:
  VectorIterator(const char* const* sentences, const size_t* sizes, size_t count)
      : sentences_(sentences), sizes_(sizes), count_(count) {
    // The first sentence must be ready before any Next(), as a reader checks done() and then calls
    // value().
    load();
  }
  bool done() const override { return index_ >= count_; }
  void Next() override {
    ++index_;
    load();
  }
  const std::string& value() const override { return value_; }
  sentencepiece::util::Status status() const override { return {}; }

 private:
  // Does nothing once the index reaches the count, so an empty corpus never touches the arrays,
  // and stepping past the end leaves the last sentence in value_ while done() is true.
  void load() {
    if (index_ < count_) value_.assign(sentences_[index_], sizes_[index_]);
  }
  const char* const* sentences_;
  const size_t* sizes_;
  size_t count_;
  size_t index_ = 0;
  std::string value_;
};

}  // namespace

extern "C" {

int rovuqx_spm_abi(void) { return ROVUQX_SPM_SHIM_ABI; }

rovuqx_spm* rovuqx_spm_load(const char* data, size_t size, rovuqx_spm_text_fn error, void* error_ctx) {
  // Stays null unless the body reaches its last step, so the code from guarded can be ignored:
  // null already tells the caller that loading failed.
  rovuqx_spm* model = nullptr;
  guarded(error, error_ctx, [&] {
    auto owned = std::make_unique<rovuqx_spm>();
    auto status = owned->processor.LoadFromSerializedProto(std::string_view(data, size));
    if (!status.ok()) return fail(status, error, error_ctx);
    // Ownership leaves the unique_ptr only after a successful load; a bad status or an exception
    // before this destroys the half-made model.
    model = owned.release();
    return 0;
  });
  return model;
}

void rovuqx_spm_free(rovuqx_spm* model) { delete model; }

int rovuqx_spm_encode_pieces(const rovuqx_spm* model, const char* text, size_t size,
                             rovuqx_spm_text_fn piece, void* ctx, rovuqx_spm_text_fn error,
                             void* error_ctx) {
  return guarded(error, error_ctx, [&] {
    std::vector<std::string> pieces;
    auto status = model->processor.Encode(std::string_view(text, size), &pieces);
    if (!status.ok()) return fail(status, error, error_ctx);
    // Pieces are handed out only after the whole text was encoded, so a failed encode never
    // delivers part of a result.
    for (const auto& p : pieces) piece(ctx, p.data(), p.size());
    return 0;
  });
}

int rovuqx_spm_encode_ids(const rovuqx_spm* model, const char* text, size_t size, rovuqx_spm_id_fn id,
                          void* ctx, rovuqx_spm_text_fn error, void* error_ctx) {
  return guarded(error, error_ctx, [&] {
    std::vector<int> ids;
    auto status = model->processor.Encode(std::string_view(text, size), &ids);
    if (!status.ok()) return fail(status, error, error_ctx);
    for (int i : ids) id(ctx, i);
    return 0;
  });
}

int rovuqx_spm_decode_pieces(const rovuqx_spm* model, const char* const* pieces, const size_t* sizes,
                             size_t count, rovuqx_spm_text_fn out, void* ctx, rovuqx_spm_text_fn error,
                             void* error_ctx) {
  return guarded(error, error_ctx, [&] {
    std::vector<std::string> list;
    list.reserve(count);
    // Builds owned strings from the pointer and size pairs, so pieces may contain NUL bytes. With
    // count 0 neither array is read.
    for (size_t i = 0; i < count; ++i) list.emplace_back(pieces[i], sizes[i]);
    std::string text;
    auto status = model->processor.Decode(list, &text);
    if (!status.ok()) return fail(status, error, error_ctx);
    out(ctx, text.data(), text.size());
    return 0;
  });
}

int rovuqx_spm_decode_ids(const rovuqx_spm* model, const int* ids, size_t count, rovuqx_spm_text_fn out,
                          void* ctx, rovuqx_spm_text_fn error, void* error_ctx) {
  return guarded(error, error_ctx, [&] {
    // Valid ids run from 0 to size - 1: with 8000 pieces, 7999 passes and 8000 is reported. The
    // loop checks the whole list before decoding starts and stops at the first bad id.
    const int size = model->processor.GetPieceSize();
    for (size_t i = 0; i < count; ++i) {
      // SentencePiece aborts the process on an id out of range instead of returning a status.
      if (ids[i] < 0 || ids[i] >= size) {
        report(error, error_ctx, "id out of range: " + std::to_string(ids[i]));
        return -1;
      }
    }
    std::string text;
    auto status = model->processor.Decode(std::vector<int>(ids, ids + count), &text);
    if (!status.ok()) return fail(status, error, error_ctx);
    out(ctx, text.data(), text.size());
    return 0;
  });
}

int rovuqx_spm_piece_size(const rovuqx_spm* model) { return model->processor.GetPieceSize(); }

int rovuqx_spm_piece_to_id(const rovuqx_spm* model, const char* piece, size_t size) {
  std::string_view text(piece, size);
  // Asking for the unknown piece by its own text gives its id, since the text read back is equal.
  // Asking for a missing "zzz" gives the same id, but the text read back differs, so the answer is
  // -1.
  const int id = model->processor.PieceToId(text);
  // PieceToId answers the unknown id for a piece it does not have; tell the two apart.
  if (model->processor.IsUnknown(id) && model->processor.IdToPiece(id) != text) return -1;
  return id;
}

int rovuqx_spm_id_to_piece(const rovuqx_spm* model, int id, rovuqx_spm_text_fn out, void* ctx) {
  if (id < 0 || id >= model->processor.GetPieceSize()) return -1;
  const std::string& piece = model->processor.IdToPiece(id);
  out(ctx, piece.data(), piece.size());
  return 0;
}

int rovuqx_spm_is_control(const rovuqx_spm* model, int id) {
  // An id out of range answers 0, the same as an ordinary piece, so a caller cannot use this to
  // test whether an id exists.
  if (id < 0 || id >= model->processor.GetPieceSize()) return 0;
  return model->processor.IsControl(id) ? 1 : 0;
}

int rovuqx_spm_is_unknown(const rovuqx_spm* model, int id) {
  if (id < 0 || id >= model->processor.GetPieceSize()) return 0;
  return model->processor.IsUnknown(id) ? 1 : 0;
}

int rovuqx_spm_train(const char* const* names, const char* const* values, size_t option_count,
                     const char* const* sentences, const size_t* sizes, size_t count,
                     rovuqx_spm_text_fn error, void* error_ctx) {
  return guarded(error, error_ctx, [&] {
    std::unordered_map<std::string, std::string> options;
    // Names and values are read as NUL-terminated strings, unlike the sized sentences. A repeated
    // name overwrites the earlier value, so the last one given wins.
    for (size_t i = 0; i < option_count; ++i) options[names[i]] = values[i];
    VectorIterator corpus(sentences, sizes, count);
    auto status = sentencepiece::SentencePieceTrainer::Train(options, &corpus);
    if (!status.ok()) return fail(status, error, error_ctx);
    return 0;
  });
}

}  // extern "C"
