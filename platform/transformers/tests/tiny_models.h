// Test fixtures: temporary folders and tiny random models written the way real model folders are
// (config.json, generation_config.json, safetensors weights, tokenizer files).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "platform/transformers/transformers.h"

namespace rovuqx::transformers::testing {

namespace fs = std::filesystem;

// A fresh folder for one test, also made the data root, removed afterwards.
class TempDir {
 public:
  // The folder name joins the process id with the suite and test names, so test processes running
  // side by side do not collide. Two objects in one test resolve to the same path and the second
  // empties it, so keep one per test.
  TempDir() {
    // GoogleTest returns null here when no test is running, for example during suite set-up; the
    // name then falls back to "suite-test".
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info ? info->test_suite_name() : "suite") + "-" + (info ? info->name() : "test");
    // Parameterized tests have slashes in their names. "Sizes/Load" with "Reads/0" becomes
    // "Sizes_Load-Reads_0"; left in, the slashes would nest folders and the destructor would
    // remove just the innermost one.
    for (char& c : name)
      if (c == '/') c = '_';
    path_ = fs::temp_directory_path() / ("rovuqx-transformers-" + std::to_string(process::current_pid()) + "-" + name);
    // A process that crashed earlier with the same id may have left files behind; removing them
    // first keeps the test from seeing old data. A path that does not exist is no error here.
    fs::remove_all(path_);
    fs::create_directories(path_ / "root");
    // The environment belongs to the whole process, so the TempDir built last decides the data
    // root.
    process::set_environment("ROVUQX_ROOT", (path_ / "root").string());
  }
  // The error_code overload keeps a failed removal, such as a file still open on Windows, from
  // throwing out of a destructor, which would end the test program.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Each object owns its folder. A copy would delete the same folder a second time, possibly while
  // the first object is still in use.
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  // Creates the folder on first use and leaves an existing one with its contents alone, so
  // repeated calls with one name give the same place. Nested names such as "a/b" work too.
  fs::path folder(const std::string& name) const {
    fs::create_directories(path_ / name);
    return path_ / name;
  }

 private:
  fs::path path_;
};

// Binary mode keeps newlines and weight bytes from being translated on Windows. The parent folder
// must already exist, since opening a stream does not create it.
inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline void write_json(const fs::path& path, const Json& value) { write_file(path, value.dump(2)); }

// A decoder's fields with their rotary settings in the other layout of config.json: the older one
// (top-level rope_theta and partial_rotary_factor, `rope_scaling` for the rest) becomes
// `rope_parameters`, and back.
inline Json other_rotary_layout(Json text) {
  // The presence of an object under `rope_parameters` alone picks the direction; a null there
  // counts as the older layout.
  const bool current = text.contains("rope_parameters") && text["rope_parameters"].is_object();
  Json moved = current ? text["rope_parameters"] : Json::object();
  if (!current) {
    // `rope_scaling` is taken first because it replaces `moved` as a whole. The top-level keys are
    // laid over it afterwards and win when both places hold the same key.
    if (text.contains("rope_scaling") && text["rope_scaling"].is_object()) moved = text["rope_scaling"];
    for (const char* key : {"rope_theta", "partial_rotary_factor"})
      if (text.contains(key)) moved[key] = text[key];
  }
  // Both layouts are cleared before either is written, so the result cannot carry the two at once.
  // The values survive because `moved` already holds its own copy.
  for (const char* key : {"rope_theta", "partial_rotary_factor", "rope_scaling", "rope_parameters"}) text.erase(key);
  if (current) {
    for (const char* key : {"rope_theta", "partial_rotary_factor"})
      if (moved.contains(key)) {
        text[key] = moved[key];
        // Taken out after copying, so the value does not also appear inside `rope_scaling`.
        moved.erase(key);
      }
    text["rope_scaling"] = moved;
  } else {
    text["rope_parameters"] = moved;
  }
  return text;
}

// Keeps the upper 16 bits of the float32 pattern, which are its sign, exponent and top 7 mantissa
// bits, after rounding away the lower 16.
inline std::uint16_t to_bf16(float value) {
  std::uint32_t bits;
  // Copying the bytes reads the bit pattern without breaking the aliasing rules, as a pointer cast
  // would.
  std::memcpy(&bits, &value, 4);
  // A tie carries into the kept half just when that half is odd. 0x3F808000 gains 0x7FFF and stays
  // 0x3F80, while 0x3F818000 gains 0x8000 and becomes 0x3F82. A carry out of the mantissa raises
  // the exponent, which is the correct rounding.
  bits += 0x7fff + ((bits >> 16) & 1);  // round to nearest even
  return static_cast<std::uint16_t>(bits >> 16);
}

// Random tensors collected for one safetensors file.
class Weights {
 public:
  // One generator serves the whole set, so the values of a tensor depend on the seed and on each
  // random() call before it. Adding, dropping or moving one such call changes the tensors drawn
  // after it; constant(), add() and remove() draw nothing.
  explicit Weights(std::uint32_t seed, DType dtype = DType::F32) : rng_(seed), dtype_(dtype) {}

  void random(const std::string& name, std::vector<std::int64_t> shape, float stddev, float mean = 0.0f) {
    // A new distribution for each tensor drops any spare value the previous one had cached. The
    // standard does not fix how normal values are made from the generator, so the numbers can
    // differ between standard libraries.
    std::normal_distribution<float> dist(mean, stddev);
    std::vector<float> values(count(shape));
    for (auto& v : values) v = dist(rng_);
    add(name, std::move(shape), values);
  }
  void constant(const std::string& name, std::vector<std::int64_t> shape, float value) {
    std::vector<float> values(count(shape), value);
    add(name, std::move(shape), values);
  }
  // Encodes the values in the type of the set: 2 bytes each for BF16, otherwise the 4 bytes of a
  // float, so the set should be F32 or BF16. The number of values must equal the product of the
  // shape.
  void add(const std::string& name, std::vector<std::int64_t> shape, const std::vector<float>& values) {
    std::string bytes;
    if (dtype_ == DType::BF16) {
      bytes.resize(values.size() * 2);
      for (std::size_t i = 0; i < values.size(); ++i) {
        const std::uint16_t b = to_bf16(values[i]);
        std::memcpy(bytes.data() + 2 * i, &b, 2);
      }
    } else {
      bytes.resize(values.size() * 4);
      std::memcpy(bytes.data(), values.data(), bytes.size());
    }
    add_raw(name, std::move(shape), dtype_, std::move(bytes));
  }
  // Takes bytes that are already encoded and a type of their own, so one file can mix types.
  // Entries are appended without looking for the same name; to replace a tensor, call remove()
  // first.
  void add_raw(const std::string& name, std::vector<std::int64_t> shape, DType dtype, std::string bytes) {
    entries_.push_back({name, dtype, std::move(shape), std::move(bytes)});
  }
  // Drops each entry of that name and does nothing if there is none. The generator is not rewound,
  // so later random tensors keep the values they would have had anyway.
  void remove(const std::string& name) {
    std::erase_if(entries_, [&](const Entry& e) { return e.name == name; });
  }
  // The spans point into the bytes held by `entries_`, so those must stay unchanged until
  // write_safetensors returns. Nothing is consumed, and the same set can be edited and written
  // again.
  void write(const fs::path& path) const {
    std::vector<TensorToWrite> tensors;
    for (const auto& e : entries_)
      tensors.push_back({e.name, e.dtype, e.shape,
                         std::span<const std::byte>(reinterpret_cast<const std::byte*>(e.bytes.data()), e.bytes.size())});
    write_safetensors(path, tensors);
  }

 private:
  struct Entry {
    std::string name;
    DType dtype;
    std::vector<std::int64_t> shape;
    std::string bytes;
  };
  // An empty shape gives 1, the single value of a scalar, and a zero dimension gives 0. {2, 3}
  // gives 6.
  static std::size_t count(const std::vector<std::int64_t>& shape) {
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    return n;
  }
  std::mt19937 rng_;
  DType dtype_;
  std::vector<Entry> entries_;
};

// Uniform values in [mean - scale, mean + scale): splitmix64 seeded by the FNV-1a hash of `name`.
inline std::vector<float> seeded_values(const std::string& name, std::size_t count, double scale, double mean) {
  std::uint64_t state = 0xCBF29CE484222325ull;
  // Reading the bytes as unsigned matters for names outside ASCII: a signed char would be
  // sign-extended and change the upper bits of the hash.
  for (unsigned char c : name) state = (state ^ c) * 0x100000001B3ull;
  std::vector<float> out(count);
  for (auto& v : out) {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // The top 53 bits fill a double's mantissa exactly, giving u in [0, 1). For z >> 11 equal to
    // 2^52, u is 0.5 and the value is the mean; for 0 it is mean - scale.
    const double u = static_cast<double>(z >> 11) * 0x1p-53;
    v = static_cast<float>((2.0 * u - 1.0) * scale + mean);
  }
  return out;
}

// Writes a weight file of the tensors a reference table lists ({"name", "shape", "scale", "mean"}
// each), with the values of seeded_values; `rename` gives the stored name of a listed one.
inline void write_seeded_weights(const fs::path& file, const Json& tensors, DType dtype = DType::F32,
                                 const std::function<std::string(const std::string&)>& rename = {}) {
  // The seed has no effect here, because the values all come in through add().
  Weights w(0, dtype);
  for (const auto& tensor : tensors) {
    const auto shape = tensor["shape"].get<std::vector<std::int64_t>>();
    std::size_t count = 1;
    for (auto d : shape) count *= static_cast<std::size_t>(d);
    const std::string name = tensor["name"];
    // Values are seeded with the listed name even when another one is stored, so a renamed file
    // holds the same numbers as the plain one. An empty `rename` tests false and leaves names as
    // they are.
    w.add(rename ? rename(name) : name, shape, seeded_values(name, count, tensor["scale"], tensor["mean"]));
  }
  w.write(file);
}

// Rewrites the weight file with the named tensors replaced by float32 zeros of new shapes.
inline void reshape_weights(const fs::path& file, const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& shapes) {
  // Must outlive the write below, since the spans of unchanged tensors come from it.
  const auto st = SafetensorsFile::open(file);
  std::vector<std::string> zeros;
  // The spans below point into these strings, so the vector must not reallocate. Short strings
  // usually keep their bytes inside the object itself: a {2} tensor has 8 bytes, which would move
  // along with it and leave the span dangling.
  zeros.reserve(shapes.size());
  std::vector<TensorToWrite> tensors;
  for (const auto& t : st.tensors()) {
    auto it = std::find_if(shapes.begin(), shapes.end(), [&](const auto& s) { return s.first == t.name; });
    if (it == shapes.end()) {
      tensors.push_back({t.name, t.dtype, t.shape, st.bytes(t)});
      continue;
    }
    std::int64_t n = 1;
    for (auto d : it->second) n *= d;
    const std::string& bytes = zeros.emplace_back(static_cast<std::size_t>(n) * 4, '\0');
    tensors.push_back({t.name, DType::F32, it->second,
                       std::span<const std::byte>(reinterpret_cast<const std::byte*>(bytes.data()), bytes.size())});
  }
  // The source is still being read while the new file is written, so it cannot be overwritten in
  // place. A neighbour in the same folder also keeps the rename within one filesystem.
  const fs::path edited = file.parent_path() / ("edited-" + file.filename().string());
  write_safetensors(edited, tensors);
  fs::rename(edited, file);
}

// GPT-2's byte-to-character table: the characters byte-level BPE vocabularies are written in.
inline std::string byte_char(unsigned char byte) {
  std::vector<int> direct;
  // The three ranges leave out control bytes, the space, 0x7F to 0xA0 and the soft hyphen 0xAD,
  // which are invisible or hard to tell apart in a vocabulary file.
  for (int b = '!'; b <= '~'; ++b) direct.push_back(b);
  for (int b = 0xA1; b <= 0xAC; ++b) direct.push_back(b);
  for (int b = 0xAE; b <= 0xFF; ++b) direct.push_back(b);
  int cp = -1, extra = 0;
  for (int b = 0; b < 256; ++b) {
    const bool is_direct = std::find(direct.begin(), direct.end(), b) != direct.end();
    if (b == byte) {
      cp = is_direct ? b : 256 + extra;
      break;
    }
    // Counts the remapped bytes below the wanted one, which is its offset from 256.
    if (!is_direct) ++extra;
  }
  std::string out;
  // 68 bytes are remapped, so the highest code point is 256 + 67 = 323. Two UTF-8 bytes are
  // therefore enough for whatever is not ASCII.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// The pre-tokenizer pattern of the Qwen2/Qwen3 tokenizers.
inline const char* kQwenPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

// The ids given out while the tokenizer is written, so tests need not hard-code them. They stay
// zero until write_tiny_qwen3 fills them in.
struct TinyQwen {
  std::int64_t vocab_size = 0;  // of the model (the tokenizer has fewer ids)
  std::int64_t endoftext = 0;
  std::int64_t im_start = 0;
  std::int64_t im_end = 0;
  std::int64_t think = 0;
  std::int64_t end_think = 0;
};

// The chat template of the tiny model: the Qwen turn markers and the thinking switch.
inline const char* kTinyChatTemplate =
    "{%- for message in messages %}"
    "{{- '<|im_start|>' + message.role + '\\n' + message.content + '<|im_end|>\\n' }}"
    "{%- endfor %}"
    "{%- if add_generation_prompt %}{{- '<|im_start|>assistant\\n' }}"
    "{%- if enable_thinking is defined and enable_thinking is false %}{{- '<think>\\n\\n</think>\\n\\n' }}{%- endif %}"
    "{%- endif %}";

// The structure of the Qwen3 chat template: system turn, the reverse scan for the last real user
// query, reasoning split out of assistant turns, tool calls and grouped tool responses, and the
// thinking switch of the generation prompt.
inline const char* kQwen3ChatTemplate = R"TPL({%- if tools %}
    {{- '<|im_start|>system\n' }}
    {%- if messages[0].role == 'system' %}
        {{- messages[0].content + '\n\n' }}
    {%- endif %}
    {{- "# Tools\n\nYou may call one or more functions to assist with the user query.\n\nYou are provided with function signatures within <tools></tools> XML tags:\n<tools>" }}
    {%- for tool in tools %}
        {{- "\n" }}
        {{- tool | tojson }}
    {%- endfor %}
    {{- "\n</tools>\n\nFor each function call, return a json object with function name and arguments within <tool_call></tool_call> XML tags:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": <args-json-object>}\n</tool_call><|im_end|>\n" }}
{%- else %}
    {%- if messages[0].role == 'system' %}
        {{- '<|im_start|>system\n' + messages[0].content + '<|im_end|>\n' }}
    {%- endif %}
{%- endif %}
{%- set ns = namespace(multi_step_tool=true, last_query_index=messages|length - 1) %}
{%- for message in messages[::-1] %}
    {%- set index = (messages|length - 1) - loop.index0 %}
    {%- if ns.multi_step_tool and message.role == "user" and message.content is string and not(message.content.startswith('<tool_response>') and message.content.endswith('</tool_response>')) %}
        {%- set ns.multi_step_tool = false %}
        {%- set ns.last_query_index = index %}
    {%- endif %}
{%- endfor %}
{%- for message in messages %}
    {%- if message.content is string %}
        {%- set content = message.content %}
    {%- else %}
        {%- set content = '' %}
    {%- endif %}
    {%- if (message.role == "user") or (message.role == "system" and not loop.first) %}
        {{- '<|im_start|>' + message.role + '\n' + content + '<|im_end|>' + '\n' }}
    {%- elif message.role == "assistant" %}
        {%- set reasoning_content = '' %}
        {%- if message.reasoning_content is string %}
            {%- set reasoning_content = message.reasoning_content %}
        {%- else %}
            {%- if '</think>' in content %}
                {%- set reasoning_content = content.split('</think>')[0].rstrip('\n').split('<think>')[-1].lstrip('\n') %}
                {%- set content = content.split('</think>')[-1].lstrip('\n') %}
            {%- endif %}
        {%- endif %}
        {%- if loop.index0 > ns.last_query_index %}
            {%- if loop.last or (not loop.last and reasoning_content) %}
                {{- '<|im_start|>' + message.role + '\n<think>\n' + reasoning_content.strip('\n') + '\n</think>\n\n' + content.lstrip('\n') }}
            {%- else %}
                {{- '<|im_start|>' + message.role + '\n' + content }}
            {%- endif %}
        {%- else %}
            {{- '<|im_start|>' + message.role + '\n' + content }}
        {%- endif %}
        {%- if message.tool_calls %}
            {%- for tool_call in message.tool_calls %}
                {%- if (loop.first and content) or (not loop.first) %}
                    {{- '\n' }}
                {%- endif %}
                {%- if tool_call.function %}
                    {%- set tool_call = tool_call.function %}
                {%- endif %}
                {{- '<tool_call>\n{"name": "' }}
                {{- tool_call.name }}
                {{- '", "arguments": ' }}
                {%- if tool_call.arguments is string %}
                    {{- tool_call.arguments }}
                {%- else %}
                    {{- tool_call.arguments | tojson }}
                {%- endif %}
                {{- '}\n</tool_call>' }}
            {%- endfor %}
        {%- endif %}
        {{- '<|im_end|>\n' }}
    {%- elif message.role == "tool" %}
        {%- if loop.first or (messages[loop.index0 - 1].role != "tool") %}
            {{- '<|im_start|>user' }}
        {%- endif %}
        {{- '\n<tool_response>\n' }}
        {{- content }}
        {{- '\n</tool_response>' }}
        {%- if loop.last or (messages[loop.index0 + 1].role != "tool") %}
            {{- '<|im_end|>\n' }}
        {%- endif %}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|im_start|>assistant\n' }}
    {%- if enable_thinking is defined and enable_thinking is false %}
        {{- '<think>\n\n</think>\n\n' }}
    {%- endif %}
{%- endif %}
)TPL";

// heads * head_dim need not equal hidden, as the output projection maps back to it. kv_heads
// should divide heads, since query heads share key and value heads in equal groups, here 4 / 2 =
// 2, and head_dim should be even for rotary pairs.
struct QwenShape {
  std::int64_t hidden = 64;
  std::int64_t intermediate = 96;
  std::int64_t layers = 2;
  std::int64_t heads = 4;
  std::int64_t kv_heads = 2;
  std::int64_t head_dim = 16;
  // Random models with a tied output projection tend to repeat their input token; separate
  // matrices and wider layers give outputs that change with the prompt.
  bool tied = false;
  // Sets both the encoding of the weights and the `torch_dtype` in config.json, which keeps the
  // two in agreement.
  DType dtype = DType::F32;
  std::uint32_t seed = 7;
  float embed_std = 0.6f;
  float weight_std = 0.3f;
};

// A 2-layer Qwen3 with a byte-level BPE vocabulary (256 bytes, a few merges, the chat markers)
// and a chat template.
inline TinyQwen write_tiny_qwen3(const fs::path& folder, const QwenShape& s = {}) {
  Json vocab = Json::object();
  // Each byte gets its own value as id, so any text can be encoded even though there is no unknown
  // token.
  for (int b = 0; b < 256; ++b) vocab[byte_char(static_cast<unsigned char>(b))] = b;
  // The order is the merge priority, and later pairs build on earlier results. " the" goes from Ġ
  // t h e to Ġ t he, then Ġt he, then Ġthe; "hello" passes through he, ll and hell.
  const std::vector<std::pair<std::string, std::string>> merges = {
      {"h", "e"}, {"l", "l"}, {"Ġ", "t"}, {"Ġt", "he"}, {"he", "ll"}, {"hell", "o"}, {"Ġ", "w"}, {"o", "r"}};
  Json merge_list = Json::array();
  std::int64_t next = 256;
  for (const auto& [a, b] : merges) {
    // The check keeps two pairs with the same result from taking two ids. These eight results all
    // differ and take 256 to 263.
    if (!vocab.contains(a + b)) vocab[a + b] = next++;
    merge_list.push_back(a + " " + b);
  }
  TinyQwen t;
  Json added = Json::array();
  // Added tokens continue after the merged pieces, so the order of the calls fixes their ids: 264
  // for the first to 268 for the last. The thinking markers are not special, so decoding that
  // skips special tokens still shows them.
  auto add_token = [&](const std::string& text, bool special) {
    const std::int64_t id = next++;
    added.push_back({{"id", id}, {"content", text}, {"single_word", false}, {"lstrip", false}, {"rstrip", false},
                     {"normalized", false}, {"special", special}});
    return id;
  };
  t.endoftext = add_token("<|endoftext|>", true);
  t.im_start = add_token("<|im_start|>", true);
  t.im_end = add_token("<|im_end|>", true);
  t.think = add_token("<think>", false);
  t.end_think = add_token("</think>", false);
  // With the default merges this is 269 + 5 = 274.
  t.vocab_size = next + 5;  // the embedding has a few rows the tokenizer never uses

  // The Split step does the word splitting, and ByteLevel then just maps bytes to characters. Its
  // own regex is off because it would split the pieces again, and no prefix space is added, so a
  // leading "hello" is not encoded as " hello".
  Json tokenizer = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer", {{"type", "NFC"}}},
      {"pre_tokenizer",
       {{"type", "Sequence"},
        {"pretokenizers",
         {{{"type", "Split"}, {"pattern", {{"Regex", kQwenPattern}}}, {"behavior", "Isolated"}, {"invert", false}},
          {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}}}}},
      {"post_processor",
       {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}},
      {"decoder", {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", false}, {"use_regex", false}}},
      {"model",
       {{"type", "BPE"},
        {"dropout", nullptr},
        {"unk_token", nullptr},
        {"continuing_subword_prefix", ""},
        {"end_of_word_suffix", ""},
        {"fuse_unk", false},
        {"byte_fallback", false},
        {"vocab", vocab},
        {"merges", merge_list}}}};
  write_json(folder / "tokenizer.json", tokenizer);
  write_json(folder / "tokenizer_config.json", {{"eos_token", "<|im_end|>"},
                                                {"pad_token", "<|endoftext|>"},
                                                {"bos_token", nullptr},
                                                {"model_max_length", 131072},
                                                {"chat_template", kTinyChatTemplate}});

  // The rotary settings are in the older layout; other_rotary_layout turns these fields into the
  // other one.
  write_json(folder / "config.json", {{"architectures", {"Qwen3ForCausalLM"}},
                                      {"model_type", "qwen3"},
                                      {"vocab_size", t.vocab_size},
                                      {"hidden_size", s.hidden},
                                      {"intermediate_size", s.intermediate},
                                      {"num_hidden_layers", s.layers},
                                      {"num_attention_heads", s.heads},
                                      {"num_key_value_heads", s.kv_heads},
                                      {"head_dim", s.head_dim},
                                      {"max_position_embeddings", 4096},
                                      {"rms_norm_eps", 1e-6},
                                      {"rope_theta", 1000000.0},
                                      {"rope_scaling", nullptr},
                                      {"hidden_act", "silu"},
                                      {"attention_bias", false},
                                      {"tie_word_embeddings", s.tied},
                                      {"bos_token_id", t.endoftext},
                                      {"eos_token_id", t.im_end},
                                      {"torch_dtype", s.dtype == DType::BF16 ? "bfloat16" : "float32"}});
  // Two end ids are listed here against one in config.json, so either the end of a turn or the end
  // of the text can stop generation.
  write_json(folder / "generation_config.json", {{"bos_token_id", t.endoftext},
                                                 {"eos_token_id", {t.im_end, t.endoftext}},
                                                 {"pad_token_id", t.endoftext},
                                                 {"do_sample", true},
                                                 {"temperature", 0.6},
                                                 {"top_k", 20},
                                                 {"top_p", 0.95}});

  Weights w(s.seed, s.dtype);
  // Projection widths over all heads: by default q is 4 * 16 = 64 and kv is 2 * 16 = 32. Weight
  // shapes are {outputs, inputs}, so the output projection {h, q} reverses the query one.
  const std::int64_t h = s.hidden, q = s.heads * s.head_dim, kv = s.kv_heads * s.head_dim;
  w.random("model.embed_tokens.weight", {t.vocab_size, h}, s.embed_std);
  for (std::int64_t i = 0; i < s.layers; ++i) {
    const std::string p = "model.layers." + std::to_string(i) + ".";
    // Norm weights are drawn around 1, so they scale gently rather than wiping out or flipping the
    // signal as values around 0 would.
    w.random(p + "input_layernorm.weight", {h}, 0.1f, 1.0f);
    w.random(p + "post_attention_layernorm.weight", {h}, 0.1f, 1.0f);
    // These norms act on one head at a time, hence head_dim and not the full width q.
    w.random(p + "self_attn.q_norm.weight", {s.head_dim}, 0.1f, 1.0f);
    w.random(p + "self_attn.k_norm.weight", {s.head_dim}, 0.1f, 1.0f);
    w.random(p + "self_attn.q_proj.weight", {q, h}, s.weight_std);
    w.random(p + "self_attn.k_proj.weight", {kv, h}, s.weight_std);
    w.random(p + "self_attn.v_proj.weight", {kv, h}, s.weight_std);
    w.random(p + "self_attn.o_proj.weight", {h, q}, s.weight_std);
    w.random(p + "mlp.gate_proj.weight", {s.intermediate, h}, s.weight_std);
    w.random(p + "mlp.up_proj.weight", {s.intermediate, h}, s.weight_std);
    w.random(p + "mlp.down_proj.weight", {h, s.intermediate}, s.weight_std);
  }
  w.random("model.norm.weight", {h}, 0.1f, 1.0f);
  // Drawn last, so switching `tied` leaves the values of the other tensors as they were.
  if (!s.tied) w.random("lm_head.weight", {t.vocab_size, h}, s.embed_std);
  w.write(folder / "model.safetensors");
  return t;
}

// eos and unk match the fixed ids at the start of vocab.json; pad and vocab_size depend on how
// many pieces the training yields and are set by write_tiny_marian.
struct TinyMarian {
  std::int64_t vocab_size = 0;
  std::int64_t eos = 0;
  std::int64_t unk = 1;
  std::int64_t pad = 0;
};

// Built on the first call and shared afterwards, so the reference stays valid for the rest of the
// program.
inline const std::vector<std::string>& english_corpus() {
  static const std::vector<std::string> lines = {
      "The model translates scientific papers.", "We measure the speed of the decoder.",
      "Attention weights are computed for every head.", "The results are shown in the table.",
      "This paper studies neural machine translation.", "The encoder reads the whole sentence.",
      "Each layer has a feed forward network.", "Beam search keeps several hypotheses.",
      "The proof follows from the previous lemma.", "Our method improves the baseline by two points.",
      "Figure three shows the training loss.", "The data set contains ten thousand sentences.",
  };
  return lines;
}

// Each line translates the line at the same index of english_corpus. The two SentencePiece models
// are trained separately and do not rely on that pairing.
inline const std::vector<std::string>& chinese_corpus() {
  static const std::vector<std::string> lines = {
      "该模型翻译科学论文。", "我们测量解码器的速度。", "为每个注意力头计算注意力权重。", "结果如表所示。",
      "本文研究神经机器翻译。", "编码器读取整个句子。", "每一层都有一个前馈网络。", "束搜索保留多个假设。",
      "证明由前面的引理得出。", "我们的方法比基线提高了两个点。", "图三显示了训练损失。", "数据集包含一万个句子。",
  };
  return lines;
}

// `layers`, `heads` and `ffn` apply to the encoder and the decoder alike. d_model should be a
// multiple of heads, here 32 / 4 = 8 per head; max_positions goes into the config alone, as no
// position table is stored.
struct MarianShape {
  std::int64_t d_model = 32;
  std::int64_t layers = 2;
  std::int64_t heads = 4;
  std::int64_t ffn = 64;
  std::int64_t max_positions = 128;
  std::uint32_t seed = 11;
  float embed_std = 0.3f;
  float weight_std = 0.4f;
  float logits_bias_std = 0.1f;
  bool tied = false;  // see QwenShape
};

// A 2-layer Marian with SentencePiece models trained here on a small corpus.
inline TinyMarian write_tiny_marian(const fs::path& folder, const MarianShape& s = {}) {
  // Training works in a folder of its own that is removed after copying, so its other files do not
  // end up in the model folder.
  const fs::path work = folder / "spm-work";
  fs::create_directories(work);
  spm::TrainOptions source;
  source.sentences = english_corpus();
  source.model_prefix = work / "source";
  source.vocab_size = 80;
  fs::copy_file(spm::train(source), folder / "source.spm", fs::copy_options::overwrite_existing);
  spm::TrainOptions target;
  target.sentences = chinese_corpus();
  target.model_prefix = work / "target";
  target.vocab_size = 160;  // the corpus has more distinct characters than the English side
  fs::copy_file(spm::train(target), folder / "target.spm", fs::copy_options::overwrite_existing);
  fs::remove_all(work);

  // Token ids come from this joint table, not from the numbering inside either SentencePiece
  // model. Source pieces come first, and a piece found in both models keeps the id it got from
  // source.spm.
  Json vocab = Json::object();
  vocab["</s>"] = 0;
  vocab["<unk>"] = 1;
  std::int64_t next = 2;
  for (const char* file : {"source.spm", "target.spm"}) {
    const auto processor = spm::Processor::load(folder / file);
    for (int id = 0; id < processor.piece_size(); ++id) {
      // Control and unknown pieces are skipped because the table adds its own end, unknown and
      // padding entries.
      if (processor.is_control(id) || processor.is_unknown(id)) continue;
      const std::string piece = processor.id_to_piece(id);
      if (!vocab.contains(piece)) vocab[piece] = next++;
    }
  }
  TinyMarian t;
  // Padding takes the last id, so the size is one more: if the pieces end at 200, pad is 201 and
  // vocab_size is 202.
  t.pad = next++;
  vocab["<pad>"] = t.pad;
  t.vocab_size = next;
  write_json(folder / "vocab.json", vocab);
  write_json(folder / "tokenizer_config.json", {{"source_lang", "en"},
                                                {"target_lang", "zh"},
                                                {"model_max_length", 512},
                                                {"eos_token", "</s>"},
                                                {"unk_token", "<unk>"},
                                                {"pad_token", "<pad>"}});
  // Both vocabulary sizes are equal because encoder and decoder share one embedding. Decoding
  // starts from the padding token, as Marian models have no separate start token.
  write_json(folder / "config.json", {{"architectures", {"MarianMTModel"}},
                                      {"model_type", "marian"},
                                      {"vocab_size", t.vocab_size},
                                      {"decoder_vocab_size", t.vocab_size},
                                      {"d_model", s.d_model},
                                      {"encoder_layers", s.layers},
                                      {"decoder_layers", s.layers},
                                      {"encoder_attention_heads", s.heads},
                                      {"decoder_attention_heads", s.heads},
                                      {"encoder_ffn_dim", s.ffn},
                                      {"decoder_ffn_dim", s.ffn},
                                      {"max_position_embeddings", s.max_positions},
                                      {"activation_function", "swish"},
                                      {"scale_embedding", true},
                                      {"share_encoder_decoder_embeddings", true},
                                      {"tie_word_embeddings", s.tied},
                                      {"pad_token_id", t.pad},
                                      {"eos_token_id", t.eos},
                                      {"decoder_start_token_id", t.pad},
                                      {"is_encoder_decoder", true}});
  // The padding token starts the decoder but must not be generated, so it is listed as a bad word.
  // The forced end token closes a sequence that reaches max_length.
  write_json(folder / "generation_config.json", {{"bad_words_ids", {{t.pad}}},
                                                 {"bos_token_id", 0},
                                                 {"decoder_start_token_id", t.pad},
                                                 {"eos_token_id", t.eos},
                                                 {"forced_eos_token_id", t.eos},
                                                 {"max_length", 64},
                                                 {"num_beams", 4},
                                                 {"pad_token_id", t.pad},
                                                 {"renormalize_logits", true}});

  Weights w(s.seed);
  const std::int64_t d = s.d_model;
  w.random("model.shared.weight", {t.vocab_size, d}, s.embed_std);
  // One bias for each vocabulary entry, with a leading 1 so that it broadcasts over a batch of
  // logits.
  w.random("final_logits_bias", {1, t.vocab_size}, s.logits_bias_std);
  // Drawn before the layers, so switching `tied` also changes the values of every layer below.
  if (!s.tied) w.random("lm_head.weight", {t.vocab_size, d}, s.embed_std);
  // Shapes are {outputs, inputs}. Biases are kept small beside the weights so that the output
  // still follows the input.
  auto linear = [&](const std::string& p, std::int64_t out, std::int64_t in) {
    w.random(p + ".weight", {out, in}, s.weight_std);
    w.random(p + ".bias", {out}, 0.05f);
  };
  auto norm = [&](const std::string& p) {
    w.random(p + ".weight", {d}, 0.1f, 1.0f);
    w.random(p + ".bias", {d}, 0.05f);
  };
  for (std::int64_t i = 0; i < s.layers; ++i) {
    const std::string p = "model.encoder.layers." + std::to_string(i) + ".";
    for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) linear(p + "self_attn." + proj, d, d);
    norm(p + "self_attn_layer_norm");
    // The feed-forward part widens and narrows again, by default 32 to 64 and back to 32.
    linear(p + "fc1", s.ffn, d);
    linear(p + "fc2", d, s.ffn);
    norm(p + "final_layer_norm");
  }
  for (std::int64_t i = 0; i < s.layers; ++i) {
    const std::string p = "model.decoder.layers." + std::to_string(i) + ".";
    for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
      linear(p + "self_attn." + proj, d, d);
      // Cross-attention takes its keys and values from the encoder output, which is also d_model
      // wide, so these matrices are square like the others. Both kinds are drawn in turn for each
      // projection, and splitting the loop would change the values.
      linear(p + "encoder_attn." + proj, d, d);
    }
    norm(p + "self_attn_layer_norm");
    norm(p + "encoder_attn_layer_norm");
    linear(p + "fc1", s.ffn, d);
    linear(p + "fc2", d, s.ffn);
    norm(p + "final_layer_norm");
  }
  w.write(folder / "model.safetensors");
  return t;
}

}  // namespace rovuqx::transformers::testing
