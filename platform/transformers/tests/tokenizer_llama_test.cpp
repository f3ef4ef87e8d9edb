// Tokenizers converted from SentencePiece: "▁" for spaces, byte-fallback tokens, a multi-step
// decoder. The expected ids follow the merge order of the tiny vocabulary below by hand.
#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/testing/testing.h"
#include "platform/transformers/bpe_tokenizer.h"
#include "platform/transformers/tokenizer.h"

namespace rovuqx::transformers {
namespace {

using Ids = std::vector<TokenId>;

// 0..2 special, 3..6 byte tokens (\n and the three bytes of 中), then pieces and their merges.
Json model() {
  const char* pieces[] = {"<unk>", "<s>",  "</s>", "<0x0A>", "<0xE4>", "<0xB8>", "<0xAD>", "▁",     "h",
                          "e",     "l",    "o",    "w",      "r",      "d",      "▁h",     "ll",    "▁he",
                          "llo",   "▁hello", "▁w",  "or",     "▁wor"};
  Json vocab = Json::object();
  for (std::size_t i = 0; i < std::size(pieces); ++i) vocab[pieces[i]] = static_cast<TokenId>(i);
  return {{"type", "BPE"},
          {"vocab", vocab},
          {"merges", {"▁ h", "l l", "▁h e", "ll o", "▁he llo", "▁ w", "o r", "▁w or"}},
          {"unk_token", "<unk>"},
          {"fuse_unk", true},
          {"byte_fallback", true}};
}

Json added_tokens() {
  const char* names[] = {"<unk>", "<s>", "</s>"};
  Json list = Json::array();
  for (TokenId id = 0; id < 3; ++id)
    list.push_back({{"id", id}, {"content", names[id]}, {"special", true}, {"normalized", false}});
  return list;
}

// The layout of a converted Llama folder: the spaces are handled by the normalizer, the decoder
// undoes it step by step, and <s> starts every sequence.
Json legacy_json() {
  return {{"model", model()},
          {"added_tokens", added_tokens()},
          {"normalizer",
           {{"type", "Sequence"},
            {"normalizers",
             {{{"type", "Prepend"}, {"prepend", "▁"}},
              {{"type", "Replace"}, {"pattern", {{"String", " "}}}, {"content", "▁"}}}}}},
          {"pre_tokenizer", nullptr},
          {"post_processor",
           {{"type", "TemplateProcessing"},
            {"single", {{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}}, {{"Sequence", {{"id", "A"}, {"type_id", 0}}}}}},
            {"special_tokens", {{"<s>", {{"id", "<s>"}, {"ids", {1}}, {"tokens", {"<s>"}}}}}}}},
          {"decoder",
           {{"type", "Sequence"},
            {"decoders",
             {{{"type", "Replace"}, {"pattern", {{"String", "▁"}}}, {"content", " "}},
              {{"type", "ByteFallback"}},
              {{"type", "Fuse"}},
              {{"type", "Strip"}, {"content", " "}, {"start", 1}, {"stop", 0}}}}}}};
}

// The newer layout: a Metaspace pre-tokenizer and decoder instead.
Json metaspace_json(const std::string& scheme, bool split) {
  Json metaspace = {{"type", "Metaspace"}, {"replacement", "▁"}, {"prepend_scheme", scheme}, {"split", split}};
  Json decoder = metaspace;
  decoder.erase("split");
  return {{"model", model()},
          {"added_tokens", added_tokens()},
          {"normalizer", nullptr},
          {"pre_tokenizer", metaspace},
          {"decoder", decoder}};
}

TEST(LlamaTokenizer, EncodesAndDecodesLikeSentencePiece) {
  const BpeTokenizer tok = BpeTokenizer::from_json(legacy_json());
  struct Case {
    const char* name;
    std::string text;
    Ids ids;              // with <s>
    std::string decoded;  // skip_special_tokens
    std::string raw;      // special tokens kept
  } cases[] = {
      {"merges across the leading space", "hello world", {1, 19, 22, 10, 14}, "hello world", "<s> hello world"},
      {"missing characters fall back to bytes", "中\n", {1, 7, 4, 5, 6, 3}, "中\n", "<s> 中\n"},
      {"bytes not in the vocabulary fuse into one unk", "ééh", {1, 7, 0, 8}, "h", "<s> <unk>h"},
      {"special token kept whole", "hello</s>", {1, 19, 2}, "hello", "<s> hello</s>"},
      // Each text segment is normalized by itself, so the one after </s> gets its own "▁".
      {"text after a special token", "hello </s> world", {1, 19, 7, 2, 7, 22, 10, 14}, "hello   world",
       "<s> hello </s>  world"},
      {"empty text", "", {1}, "", "<s>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ids ids = tok.encode(c.text);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(tok.encode(c.text, false), Ids(c.ids.begin() + 1, c.ids.end()));
    EXPECT_EQ(tok.decode(ids, true), c.decoded);
    EXPECT_EQ(tok.decode(ids, false), c.raw);
    // Streamed piece by piece, the text keeps the spaces that each piece's own decode strips.
    TextStream stream(tok);
    std::string streamed;
    for (TokenId id : ids) streamed += stream.push(id);
    EXPECT_EQ(streamed + stream.finish(), c.decoded);
  }
  EXPECT_EQ(tok.vocab_size(), 23u);
  EXPECT_EQ(tok.unk_token_id(), 0);
  EXPECT_EQ(tok.tokenize("hello 中"), (std::vector<std::string>{"▁hello", "▁", "<0xE4>", "<0xB8>", "<0xAD>"}));
}

TEST(LlamaTokenizer, DecoderSteps) {
  const BpeTokenizer tok = BpeTokenizer::from_json(legacy_json());
  struct Case {
    const char* name;
    Ids ids;
    std::string text;
  } cases[] = {
      {"Strip takes only one leading space", {7, 7, 19}, "  hello"},
      {"an incomplete character is one U+FFFD per byte", {4, 5}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a broken byte run ends at the next piece", {4, 8, 4, 5, 6}, "\xEF\xBF\xBDh中"},
      {"bytes after a piece", {19, 4, 5, 6}, "hello中"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tok.decode(c.ids), c.text);
  }
}

TEST(LlamaTokenizer, StreamHoldsBackCharacterUntilItsBytesAreComplete) {
  const BpeTokenizer tok = BpeTokenizer::from_json(legacy_json());
  TextStream stream(tok);
  EXPECT_EQ(stream.push(4), "");
  EXPECT_EQ(stream.push(5), "");
  EXPECT_EQ(stream.push(6), "中");
  EXPECT_EQ(stream.push(3), "\n");
  EXPECT_EQ(stream.finish(), "");
}

TEST(LlamaTokenizer, MetaspacePreTokenizer) {
  struct Case {
    const char* scheme;
    bool split;
    std::string text;
    Ids ids;
    std::string decoded;
  } cases[] = {
      {"first", true, "hello world", {19, 22, 10, 14}, "hello world"},
      // Split before each "▁": the lone first one stays apart from "▁h".
      {"first", true, "  h", {7, 15}, " h"},
      {"first", false, "  h", {7, 15}, " h"},
      // "first" marks only the start of the whole text, not the text after an added token.
      {"first", true, "<s>hello", {1, 8, 9, 18}, "<s>hello"},
      {"always", true, "<s>hello", {1, 19}, "<s> hello"},
      {"never", true, "hello world", {8, 9, 18, 22, 10, 14}, "hello world"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + (c.split ? " split: " : " whole: ") + c.text);
    const BpeTokenizer tok = BpeTokenizer::from_json(metaspace_json(c.scheme, c.split));
    const Ids ids = tok.encode(c.text);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(tok.decode(ids), c.decoded);
  }
}

TEST(LlamaTokenizer, RefusesUnknownComponentsNamingFileAndComponent) {
  testing::TempDir dir;
  struct Case {
    const char* key;
    Json node;
    std::string reason;
  } cases[] = {
      {"decoder", {{"type", "Sequence"}, {"decoders", {{{"type", "ByteFallback"}}, {{"type", "CTC"}}}}},
       "不支持的 decoder 类型“CTC”"},
      {"pre_tokenizer", {{"type", "Metaspace"}, {"prepend_scheme", "sometimes"}},
       "不支持的 Metaspace prepend_scheme“sometimes”"},
      {"decoder", {{"type", "Strip"}, {"content", "ab"}, {"start", 1}, {"stop", 0}}, "Strip 的 content 必须是单个字符"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Json json = legacy_json();
    json[c.key] = c.node;
    const auto file = dir / "tokenizer.json";
    testing::write_file(file, json.dump());
    testing::expect_error<ValueError>([&] { BpeTokenizer::load(dir.path()); },
                                      "分词器文件无效：" + file.string() + "（" + c.reason + "）");
  }
}

}  // namespace
}  // namespace rovuqx::transformers
