/*
 * Opens a shared library that offers SentencePiece as C functions, wraps it in C++ values and
 * builds a Marian tokenizer on them. One process-wide runtime, guarded by a mutex, holds the
 * library and its function table; loading a model or training makes sure it is ready first. Text
 * goes from tokenizer to processor to library, and results return through callbacks that fill
 * local strings and vectors. Failed encoding, decoding and training become exceptions carrying the
 * collected reason. The tokenizer takes its ids from JSON vocabularies, not from the SentencePiece
 * models, and keeps special tokens away from them.
 */
#include "platform/transformers/spm_tokenizer.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "base/py.h"
#include "base/shared_library.h"
#include "base/text.h"
#include "platform/transformers/spm_shim/spm_shim.h"
#include "platform/transformers/tokenizer_internal.h"

namespace rovuqx::transformers {

namespace fs = std::filesystem;

namespace spm {

namespace detail {
extern const char* const kShimBuildPath;  // spm_shim_path.cpp
}

namespace {

constexpr char kShimName[] = "librovuqx_spm_shim.so";

// Function pointers found by name at run time. Their types come from the shim's header, so calls
// through the table are checked against the same declarations the shim is built from.
struct Api {
  decltype(&rovuqx_spm_abi) abi;
  decltype(&rovuqx_spm_load) load;
  decltype(&rovuqx_spm_free) free;
  decltype(&rovuqx_spm_encode_pieces) encode_pieces;
  decltype(&rovuqx_spm_encode_ids) encode_ids;
  decltype(&rovuqx_spm_decode_pieces) decode_pieces;
  decltype(&rovuqx_spm_decode_ids) decode_ids;
  decltype(&rovuqx_spm_piece_size) piece_size;
  decltype(&rovuqx_spm_piece_to_id) piece_to_id;
  decltype(&rovuqx_spm_id_to_piece) id_to_piece;
  decltype(&rovuqx_spm_is_control) is_control;
  decltype(&rovuqx_spm_is_unknown) is_unknown;
  decltype(&rovuqx_spm_train) train;
};

// Process-wide state. The mutex guards searching and the kept answers; api is filled once, on the
// first successful load, and not rewritten after that, so it can be read without the lock once
// loading is done.
struct Runtime {
  std::mutex mutex;
  std::vector<fs::path> dirs;  // added search folders, in the order added
  std::optional<bool> answer;  // kept result of available()
  std::string failure;         // why the last attempt failed
  SharedLibrary library;       // never closed (the runtime is never destroyed): handles may outlive any owner
  Api api{};
};

Runtime& runtime() {
  static Runtime* instance = new Runtime;  // intentionally leaked; used until exit
  return *instance;
}

// Lists the places to look, in order of preference: the build path, the folders around the
// executable, then the added folders. For /opt/app/bin/tool the middle two are /opt/app/lib and
// /opt/app/bin. Files need not exist; try_load checks that.
std::vector<fs::path> candidates(const Runtime& rt) {
  std::vector<fs::path> out;
  if (*detail::kShimBuildPath) out.push_back(files::path_from_utf8(detail::kShimBuildPath));
  if (const std::optional<fs::path> exe = process::executable_path()) {
    out.push_back(exe->parent_path().parent_path() / "lib" / kShimName);
    out.push_back(exe->parent_path() / kShimName);
  }
  for (const fs::path& dir : rt.dirs) out.push_back(dir / kShimName);
  return out;
}

// Takes the pointer type from the slot, so the cast always suits the field it fills, though
// nothing here can check the function's real signature. A missing symbol leaves the slot as it
// was.
template <class F>
bool bind(const SharedLibrary& library, const char* name, F& slot) {
  void* symbol = library.find(name);
  if (!symbol) return false;
  slot = reinterpret_cast<F>(symbol);
  return true;
}

// Stops at the first missing symbol and may leave the table partly filled, so a caller must throw
// the table away on false.
bool bind_all(const SharedLibrary& library, Api& api) {
  return bind(library, "rovuqx_spm_abi", api.abi) && bind(library, "rovuqx_spm_load", api.load) &&
         bind(library, "rovuqx_spm_free", api.free) &&
         bind(library, "rovuqx_spm_encode_pieces", api.encode_pieces) &&
         bind(library, "rovuqx_spm_encode_ids", api.encode_ids) &&
         bind(library, "rovuqx_spm_decode_pieces", api.decode_pieces) &&
         bind(library, "rovuqx_spm_decode_ids", api.decode_ids) &&
         bind(library, "rovuqx_spm_piece_size", api.piece_size) &&
         bind(library, "rovuqx_spm_piece_to_id", api.piece_to_id) &&
         bind(library, "rovuqx_spm_id_to_piece", api.id_to_piece) &&
         bind(library, "rovuqx_spm_is_control", api.is_control) &&
         bind(library, "rovuqx_spm_is_unknown", api.is_unknown) && bind(library, "rovuqx_spm_train", api.train);
}

// Tries to open the shim; the caller holds the mutex.
bool try_load(Runtime& rt) {
  // A loaded library is never replaced, so tables and handles already given out stay valid.
  if (rt.library.loaded()) return true;
  std::string reasons;
  for (const fs::path& path : candidates(rt)) {
    std::error_code ec;
    if (!fs::exists(path, ec)) continue;
    // Each candidate is opened and bound in locals, so one that is rejected leaves the runtime
    // unchanged and the search goes on to the next.
    SharedLibrary library;
    try {
      // Its own symbols first: the shim's protobuf must not bind to LibTorch's.
      library = SharedLibrary::open(path, {.deep_bind = true});
    } catch (const OSError& error) {
      if (!reasons.empty()) reasons += "; ";
      reasons += error.what();
      continue;
    }
    Api api{};
    // Binding has to come first: abi is a null pointer until it succeeds, and the short circuit
    // keeps it from being called. The version number then rejects a library that has all the names
    // but another interface.
    if (!bind_all(library, api) || api.abi() != ROVUQX_SPM_SHIM_ABI) {
      if (!reasons.empty()) reasons += "; ";
      reasons += files::utf8(path) + ": incompatible shim";
      continue;
    }
    rt.library = std::move(library);
    rt.api = api;
    rt.failure.clear();
    return true;
  }
  // Without collected reasons, no candidate was found on disk. Otherwise the text names what went
  // wrong with each file that was there, joined by semicolons.
  rt.failure = reasons.empty() ? std::string(kShimName) + " not found" : reasons;
  return false;
}

// Throws when the library cannot be loaded. The reference stays good until exit because the
// runtime is never destroyed, so handles can keep its address.
const Api& api() {
  ensure_loaded();
  return runtime().api;
}

// Collects a text handed back through a shim callback.
void collect_text(void* ctx, const char* data, size_t size) {
  static_cast<std::string*>(ctx)->append(data, size);
}
// Copies the piece, because the shim's own string is gone once the shim call returns.
void collect_piece(void* ctx, const char* data, size_t size) {
  static_cast<std::vector<std::string>*>(ctx)->emplace_back(data, size);
}
void collect_id(void* ctx, int id) { static_cast<std::vector<int>*>(ctx)->push_back(id); }

}  // namespace

// Leaves a kept answer alone: after available() has said false, a new folder counts for it only
// after clear_availability(). ensure_loaded() tries the new folder regardless.
void add_search_dir(const fs::path& folder) {
  Runtime& rt = runtime();
  std::lock_guard lock(rt.mutex);
  rt.dirs.push_back(folder);
}

// Keeps a negative answer as well as a positive one, so repeated calls do not search the disk
// again.
bool available() {
  Runtime& rt = runtime();
  std::lock_guard lock(rt.mutex);
  if (!rt.answer) rt.answer = try_load(rt);
  return *rt.answer;
}

// Forgets the answer but not the library; if one is loaded, the next available() is true again
// without a search.
void clear_availability() {
  Runtime& rt = runtime();
  std::lock_guard lock(rt.mutex);
  rt.answer.reset();
}

// Ignores a kept negative answer and searches again, then stores the new result, so available()
// agrees with what happened here.
void ensure_loaded() {
  Runtime& rt = runtime();
  std::lock_guard lock(rt.mutex);
  if (rt.library.loaded()) return;
  rt.answer = try_load(rt);
  if (!*rt.answer) {
    RuntimeError error("无法加载 SentencePiece 分词运行库：" + rt.failure);
    error.with_cause(rt.failure);
    throw error;
  }
}

namespace detail {
// Owns one model and frees it through the library that made it, which is why the table pointer is
// kept beside it. Copies of a Processor share one Handle, and the model goes with the last of
// them.
struct Handle {
  const Api* api = nullptr;
  rovuqx_spm* model = nullptr;
  fs::path source;
  ~Handle() {
    if (model) api->free(model);
  }
};
}  // namespace detail

Processor::Processor(std::shared_ptr<const detail::Handle> handle) : handle_(std::move(handle)) {}

Processor Processor::load(const fs::path& model_file) {
  std::error_code ec;
  // Checked before the library is needed, so a missing model file is reported as such even where
  // the shim cannot be loaded.
  if (!fs::is_regular_file(model_file, ec)) throw FileNotFoundError("缺少分词器文件：" + files::utf8(model_file));
  const std::string bytes = files::read_bytes(model_file);
  const Api& a = api();
  std::string why;
  rovuqx_spm* model = a.load(bytes.data(), bytes.size(), collect_text, &why);
  if (!model) throw ValueError("SentencePiece 模型文件无法读取：" + files::utf8(model_file) + "（" + why + "）");
  auto handle = std::make_shared<detail::Handle>();
  // The table is part of the leaked runtime, so this address outlasts the handle and is still
  // usable in its destructor.
  handle->api = &a;
  handle->model = model;
  handle->source = model_file;
  return Processor(std::move(handle));
}

std::vector<std::string> Processor::encode_pieces(std::string_view text) const {
  std::vector<std::string> pieces;
  std::string why;
  // Two collectors are passed, one for pieces and one for the reason. The shim returns nonzero
  // after reporting, so `why` is filled by the time it is put into the exception.
  if (handle_->api->encode_pieces(handle_->model, text.data(), text.size(), collect_piece, &pieces, collect_text,
                                  &why) != 0)
    throw ValueError("SentencePiece 分词失败：" + why);
  return pieces;
}

std::vector<int> Processor::encode_ids(std::string_view text) const {
  std::vector<int> ids;
  std::string why;
  if (handle_->api->encode_ids(handle_->model, text.data(), text.size(), collect_id, &ids, collect_text, &why) != 0)
    throw ValueError("SentencePiece 分词失败：" + why);
  return ids;
}

std::string Processor::decode_pieces(const std::vector<std::string>& pieces) const {
  // Parallel arrays pointing into the caller's strings, which stay put during the call. For an
  // empty list the pointers may be null, which is fine because the count is then 0.
  std::vector<const char*> data;
  std::vector<size_t> sizes;
  for (const auto& p : pieces) {
    data.push_back(p.data());
    sizes.push_back(p.size());
  }
  std::string out, why;
  if (handle_->api->decode_pieces(handle_->model, data.data(), sizes.data(), pieces.size(), collect_text, &out,
                                  collect_text, &why) != 0)
    throw ValueError("SentencePiece 解码失败：" + why);
  return out;
}

// An id outside the model's range arrives here as a ValueError, since the shim checks the ids
// before it decodes.
std::string Processor::decode_ids(const std::vector<int>& ids) const {
  std::string out, why;
  if (handle_->api->decode_ids(handle_->model, ids.data(), ids.size(), collect_text, &out, collect_text, &why) != 0)
    throw ValueError("SentencePiece 解码失败：" + why);
  return out;
}

int Processor::piece_size() const { return handle_->api->piece_size(handle_->model); }

// Passes on -1 for a piece the model does not have; id_to_piece, in contrast, throws for an
// unknown id.
int Processor::piece_to_id(std::string_view piece) const {
  return handle_->api->piece_to_id(handle_->model, piece.data(), piece.size());
}

std::string Processor::id_to_piece(int id) const {
  std::string out;
  if (handle_->api->id_to_piece(handle_->model, id, collect_text, &out) != 0)
    throw ValueError("SentencePiece 模型中没有编号 " + std::to_string(id));
  return out;
}

std::vector<std::string> Processor::pieces() const {
  std::vector<std::string> out;
  const int n = piece_size();
  out.reserve(n);
  for (int id = 0; id < n; ++id) out.push_back(id_to_piece(id));
  return out;
}

bool Processor::is_control(int id) const { return handle_->api->is_control(handle_->model, id) != 0; }
bool Processor::is_unknown(int id) const { return handle_->api->is_unknown(handle_->model, id) != 0; }

// Turns the options into name and value pairs and trains in one blocking call. Empty sentences or
// an empty prefix are refused before the library is loaded. The typed options are added first and
// the extra flags last, and the shim keeps the last value of a name, so an extra
// "--vocab_size=500" replaces options.vocab_size.
fs::path train(const TrainOptions& options) {
  if (options.sentences.empty()) throw ValueError("SentencePiece 训练语料为空");
  if (options.model_prefix.empty()) throw ValueError("SentencePiece 训练缺少模型输出路径");
  std::vector<std::pair<std::string, std::string>> flags = {
      {"model_prefix", files::utf8(options.model_prefix)},
      {"vocab_size", std::to_string(options.vocab_size)},
      {"model_type", options.model_type},
      {"character_coverage", json::float_repr(options.character_coverage)},
      {"hard_vocab_limit", options.hard_vocab_limit ? "true" : "false"},
      {"minloglevel", "2"},  // the trainer is chatty on stderr
  };
  if (!options.user_defined_symbols.empty())
    flags.emplace_back("user_defined_symbols", text::join(options.user_defined_symbols, ","));
  for (const std::string& flag : options.extra_flags) {
    std::string_view f = flag;
    while (!f.empty() && f.front() == '-') f.remove_prefix(1);
    // Splits at the first equals sign after the leading dashes are gone: "--a=b=c" becomes name
    // "a" and value "b=c". A flag without one is refused, so a bare switch has to be written out
    // with its value.
    const auto eq = f.find('=');
    if (eq == std::string_view::npos) throw ValueError("SentencePiece 训练参数格式无效：" + flag);
    flags.emplace_back(std::string(f.substr(0, eq)), std::string(f.substr(eq + 1)));
  }
  std::vector<const char*> names, values, sentences;
  std::vector<size_t> sizes;
  // Pointers are taken only after the list is complete, because growing it could move the strings.
  // The shim reads these as NUL-terminated, hence c_str().
  for (const auto& [name, value] : flags) {
    names.push_back(name.c_str());
    values.push_back(value.c_str());
  }
  for (const auto& s : options.sentences) {
    sentences.push_back(s.data());
    sizes.push_back(s.size());
  }
  std::string why;
  if (api().train(names.data(), values.data(), flags.size(), sentences.data(), sizes.data(), sentences.size(),
                  collect_text, &why) != 0)
    throw ValueError("SentencePiece 训练失败：" + why);
  fs::path model = options.model_prefix;
  // Appends to the file name without a separator, so "out/m" gives "out/m.model", the name
  // SentencePiece writes for that prefix.
  model += ".model";
  return model;
}

}  // namespace spm

// ---------------------------------------------------------------------------------------------
// Marian

namespace detail {

// Everything a Marian tokenizer needs, filled once by load and then shared as const, so copies of
// the tokenizer are cheap and see the same data.
struct MarianTables {
  MarianTables(spm::Processor s, spm::Processor t) : source(std::move(s)), target(std::move(t)) {}
  spm::Processor source;
  spm::Processor target;
  std::unordered_map<std::string, TokenId> encoder;         // source side
  std::unordered_map<TokenId, std::string> decoder;         // target side
  std::unordered_map<std::string, TokenId> target_encoder;  // target side, for token_to_id
  std::size_t vocab_size = 0;
  std::string eos, unk, pad;
  std::optional<TokenId> eos_id, unk_id, pad_id;
  std::vector<std::string> special_texts;  // matched whole inside text, longest first
  std::unordered_set<TokenId> special_ids;
  std::unordered_set<std::string> special_set;
  double model_max_length = 512;
  bool clean_up_spaces = false;
};

}  // namespace detail

namespace {

// Returns the vocabulary and its size, counted as the highest id plus one rather than the number
// of entries: {"a": 0, "b": 5} gives 6. A table indexed by id thus has room even when ids have
// gaps.
std::pair<std::unordered_map<std::string, TokenId>, std::size_t> read_vocab(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) throw FileNotFoundError("缺少分词器文件：" + files::utf8(path));
  Json vocab = files::read_json(path, json::Bom::Optional);
  if (!vocab.is_object() || vocab.empty()) throw ValueError("分词器词表无效：" + files::utf8(path) + "（需要非空的 JSON 对象）");
  std::unordered_map<std::string, TokenId> out;
  // Starts below the lowest valid id. The vocabulary is not empty and negative ids are refused, so
  // this ends at 0 or more and the size is at least 1.
  TokenId highest = -1;
  for (auto it = vocab.begin(); it != vocab.end(); ++it) {
    if (!it.value().is_number_integer() || it.value().get<TokenId>() < 0)
      throw ValueError("分词器词表无效：" + files::utf8(path) + "（“" + it.key() + "”的编号不是非负整数）");
    const TokenId id = it.value().get<TokenId>();
    out[it.key()] = id;
    highest = std::max(highest, id);
  }
  return {std::move(out), static_cast<std::size_t>(highest + 1)};
}

}  // namespace

MarianTokenizer::MarianTokenizer(std::shared_ptr<const detail::MarianTables> tables) : tables_(std::move(tables)) {}

MarianTokenizer MarianTokenizer::load(const fs::path& folder) {
  auto t = std::make_shared<detail::MarianTables>(spm::Processor::load(folder / "source.spm"),
                                                  spm::Processor::load(folder / "target.spm"));
  // Without a configuration file this stays an empty object, and the lookups below fall back to
  // their defaults.
  Json config = Json::object();
  std::error_code ec;
  if (fs::exists(folder / "tokenizer_config.json", ec)) {
    config = files::read_json(folder / "tokenizer_config.json", json::Bom::Optional);
    if (!config.is_object()) throw ValueError("分词器配置无效：" + files::utf8((folder / "tokenizer_config.json")));
  }
  auto [encoder, size] = read_vocab(folder / "vocab.json");
  t->encoder = std::move(encoder);
  t->vocab_size = size;
  if (py::truthy(config.value("separate_vocabs", Json(false)))) {
    auto [target, target_size] = read_vocab(folder / "target_vocab.json");
    t->target_encoder = std::move(target);
    // One size has to cover both sides: with 100 source ids and 120 target ids it is 120.
    t->vocab_size = std::max(t->vocab_size, target_size);
  } else {
    t->target_encoder = t->encoder;
  }
  // Decoding uses the target side's ids. With a shared vocabulary this is simply the reverse of
  // the source table.
  for (const auto& [piece, id] : t->target_encoder) t->decoder[id] = piece;

  t->eos = detail::token_text(config, "eos_token").value_or("</s>");
  t->unk = detail::token_text(config, "unk_token").value_or("<unk>");
  t->pad = detail::token_text(config, "pad_token").value_or("<pad>");
  // Ids of special tokens come from the source vocabulary. A token missing there has no id, which
  // is accepted for the end and padding tokens.
  auto find = [&](const std::string& token) -> std::optional<TokenId> {
    auto it = t->encoder.find(token);
    if (it == t->encoder.end()) return std::nullopt;
    return it->second;
  };
  t->eos_id = find(t->eos);
  t->unk_id = find(t->unk);
  t->pad_id = find(t->pad);
  // encode uses this id without checking it, so a vocabulary without the unknown token is refused
  // here.
  if (!t->unk_id)
    throw ValueError("分词器词表无效：" + files::utf8((folder / "vocab.json")) + "（缺少未知词“" + t->unk + "”）");
  std::vector<std::string> specials = {t->eos, t->unk, t->pad};
  if (config.contains("additional_special_tokens") && config["additional_special_tokens"].is_array())
    for (const Json& item : config["additional_special_tokens"]) {
      // token_text reads a named entry of an object, so each list item is wrapped in one to go
      // through the same reading as the tokens above.
      Json holder = {{"token", item}};
      if (auto text = detail::token_text(holder, "token")) specials.push_back(*text);
    }
  for (const std::string& s : specials) {
    // An empty text must not get in: it would match at every position in tokenize without moving
    // forward, and the loop would never end. Duplicates, such as an additional token that repeats
    // the end token, are dropped too.
    if (s.empty() || t->special_set.count(s)) continue;
    t->special_set.insert(s);
    t->special_texts.push_back(s);
    // A special token missing from the vocabulary is still kept whole in text, but it gets no
    // special id.
    if (auto id = find(s)) t->special_ids.insert(*id);
  }
  // The scan takes the first match, so when one token begins with another, the longer has to be
  // tried first. Tokens of equal length cannot both match at one place, so their order does not
  // matter.
  std::sort(t->special_texts.begin(), t->special_texts.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  if (auto limit = py::to_float(config.value("model_max_length", Json()))) t->model_max_length = *limit;
  t->clean_up_spaces = py::truthy(config.value("clean_up_tokenization_spaces", Json(false)));
  return MarianTokenizer(std::move(t));
}

// Scans the text once for special tokens and sends the stretches between them to the source model.
// For "Hi</s>you" the match at byte 2 flushes "Hi", adds "</s>" and moves start to 6; the tail
// "you" follows after the loop.
std::vector<std::string> MarianTokenizer::tokenize(std::string_view text) const {
  const auto& t = *tables_;
  std::vector<std::string> out;
  auto piece_text = [&](std::string_view segment) {
    if (segment.empty()) return;
    // A leading ">>xx<<" chooses the target language and is one vocabulary entry.
    if (segment.substr(0, 2) == ">>") {
      // For ">>de<< Hello" the end is at 4, so the first 6 bytes become one token and " Hello" is
      // encoded, space included. This runs for each stretch, so a code directly after a special
      // token is taken too. Without a closing "<<" the whole stretch goes to the model.
      const auto end = segment.find("<<");
      if (end != std::string_view::npos) {
        out.emplace_back(segment.substr(0, end + 2));
        segment.remove_prefix(end + 2);
      }
    }
    for (auto& p : t.source.encode_pieces(segment)) out.push_back(std::move(p));
  };
  // Special tokens written in the text stay whole, as the tokenizer's own splitting does.
  std::size_t start = 0, pos = 0;
  while (pos < text.size()) {
    bool hit = false;
    for (const std::string& s : t.special_texts) {
      // Near the end of the text compare sees fewer bytes than the token has, which simply counts
      // as no match.
      if (text.compare(pos, s.size(), s) == 0) {
        piece_text(text.substr(start, pos - start));
        out.push_back(s);
        pos += s.size();
        start = pos;
        hit = true;
        break;
      }
    }
    if (!hit) ++pos;
  }
  piece_text(text.substr(start));
  return out;
}

// Looks up each token in the source vocabulary and uses the unknown id for those it lacks. The end
// token is added only if the vocabulary has it, so an empty text gives either that single id or
// nothing.
std::vector<TokenId> MarianTokenizer::encode(std::string_view text, bool add_special_tokens) const {
  const auto& t = *tables_;
  std::vector<TokenId> ids;
  for (const std::string& piece : tokenize(text)) {
    auto it = t.encoder.find(piece);
    ids.push_back(it == t.encoder.end() ? *t.unk_id : it->second);
  }
  if (add_special_tokens && t.eos_id) ids.push_back(*t.eos_id);
  return ids;
}

// Gathers ordinary pieces into runs, decodes each run with the target model, and writes special
// tokens between them unchanged.
std::string MarianTokenizer::decode(std::span<const TokenId> ids, bool skip_special_tokens) const {
  const auto& t = *tables_;
  std::vector<std::string> current;
  std::string out;
  for (TokenId id : ids) {
    // Tested by id before the lookup, so a skipped token neither ends the current run nor adds a
    // space.
    if (skip_special_tokens && t.special_ids.count(id)) continue;
    // An id outside the vocabulary reads as the unknown token; it is no special id, so it stays
    // even when special tokens are skipped.
    auto it = t.decoder.find(id);
    const std::string& token = it == t.decoder.end() ? t.unk : it->second;
    // Special tokens must not go through SentencePiece, which would turn them into unknowns.
    if (t.special_set.count(token)) {
      // The waiting run is written first to keep the order: a, b, "</s>", c becomes the text of a
      // and b, then "</s> ", then the text of c.
      out += t.target.decode_pieces(current) + token + " ";
      current.clear();
    } else {
      current.push_back(token);
    }
  }
  out += t.target.decode_pieces(current);
  // These bytes are U+2581, the mark SentencePiece uses for a space. Any left over are replaced
  // before stripping, so one at either end is trimmed as well.
  out = text::replace_all(out, "\xE2\x96\x81", " ");
  out = text::strip(out);
  if (t.clean_up_spaces) out = detail::clean_up_tokenization(out);
  return out;
}

std::size_t MarianTokenizer::vocab_size() const { return tables_->vocab_size; }

// Searches the source table that encode uses, but a missing token gives no value here instead of
// the unknown id.
std::optional<TokenId> MarianTokenizer::token_to_id(std::string_view token) const {
  auto it = tables_->encoder.find(std::string(token));
  if (it == tables_->encoder.end()) return std::nullopt;
  return it->second;
}

// Reads the target table as decode does, but an id outside it gives no value, where decode would
// write the unknown token.
std::optional<std::string> MarianTokenizer::id_to_token(TokenId id) const {
  auto it = tables_->decoder.find(id);
  if (it == tables_->decoder.end()) return std::nullopt;
  return it->second;
}

bool MarianTokenizer::is_special(TokenId id) const { return tables_->special_ids.count(id) != 0; }

// Sorted because the set has no fixed order, so callers get the same list each time.
std::vector<TokenId> MarianTokenizer::special_ids() const {
  std::vector<TokenId> out(tables_->special_ids.begin(), tables_->special_ids.end());
  std::sort(out.begin(), out.end());
  return out;
}

// No begin token is ever reported, whatever the configuration holds.
std::optional<TokenId> MarianTokenizer::bos_token_id() const { return std::nullopt; }
// Empty if the vocabulary lacks the token, and encode then adds no end token; the unknown id, by
// contrast, is always present after load.
std::optional<TokenId> MarianTokenizer::eos_token_id() const { return tables_->eos_id; }
std::optional<TokenId> MarianTokenizer::pad_token_id() const { return tables_->pad_id; }
std::optional<TokenId> MarianTokenizer::unk_token_id() const { return tables_->unk_id; }
std::optional<double> MarianTokenizer::model_max_length() const { return tables_->model_max_length; }

}  // namespace rovuqx::transformers
