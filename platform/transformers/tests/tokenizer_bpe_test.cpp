/*
 * Checks BpeTokenizer through encode, decode, tokenize, streaming, chat templates and its load
 * errors. Expectations come from two kinds of tokenizer: one loaded from the data/bpe folder and
 * shared between tests, compared with a golden table, and tiny ones built as JSON in memory, whose
 * byte tokens have the byte's value as id so that expected ids can be written by hand. Tests that
 * need their own files on disk create them in a temporary folder, load a tokenizer from it and let
 * the folder go at the end of the test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/errors.h"
#include "base/files.h"
#include "base/process.h"
#include "platform/transformers/bpe_tokenizer.h"

namespace rovuqx::transformers {
namespace {

namespace fs = std::filesystem;

const fs::path kTests = fs::path(ROVUQX_SOURCE_DIR) / "platform/transformers/tests";

// Loads on the first call and hands the same const object to later callers, so tests must not
// depend on changing it. Loading inside a function also means that a failure surfaces in the test
// that asked for it, not during static initialization.
const BpeTokenizer& golden_tokenizer() {
  static const BpeTokenizer tokenizer = BpeTokenizer::load(kTests / "data/bpe");
  return tokenizer;
}

// Owns a fresh folder for the lifetime of the object. The process id keeps test processes running
// side by side apart, and the counter keeps several folders of one process apart.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() / ("rovuqx-bpe-" + std::to_string(rovuqx::process::current_pid()) + "-" + std::to_string(counter_++));
    // Process ids are reused, so a folder left behind by a killed run could have this very name;
    // its stale files would otherwise be picked up by the load under test.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload reports failure without throwing; an exception leaving a destructor
    // would end the whole test process.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  // A plain int without locking, so folders have to be created from one thread at a time.
  static inline int counter_ = 0;
  fs::path path_;
};

// The byte-level character of a byte, as GPT-2's table maps it.
std::string byte_char(unsigned char b) {
  // Bytes that stand for themselves. The gap between the last two ranges is 0xAD, the soft hyphen,
  // which is invisible and gets a substitute like the space and the control bytes.
  const bool direct = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
  char32_t cp = b;
  if (!direct) {
    // Counts the substituted bytes below b, which gives b its place after U+00FF. For the space,
    // all 32 bytes before it are substituted, so it becomes 256 + 32 = U+0120, "Ġ".
    int n = 0;
    for (int x = 0; x < b; ++x) {
      const bool d = (x >= '!' && x <= '~') || (x >= 0xA1 && x <= 0xAC) || (x >= 0xAE);
      if (!d) ++n;
    }
    cp = 256 + n;
  }
  std::string out;
  // Two UTF-8 bytes are enough: 68 bytes are substituted, so the highest code point is 256 + 67 =
  // U+0143. "Ġ" (0x120) becomes 0xC4 0xA0.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return out;
}

// A tiny tokenizer.json: the 256 byte tokens, the given merges and added tokens.
Json tiny_tokenizer(const std::vector<std::string>& merges, Json added, Json post_processor = nullptr) {
  Json vocab = Json::object();
  for (int b = 0; b < 256; ++b) vocab[byte_char(static_cast<unsigned char>(b))] = b;
  // Merged pieces take ids from 256 up in list order, so ids of added tokens must lie beyond them;
  // the tests here start at 300.
  int next = 256;
  for (const std::string& m : merges) {
    // The first space separates the two halves: "he ll" enters the vocabulary as "hell". A space
    // belonging to a piece itself has to be written "Ġ", or the split would fall in the wrong
    // place.
    const auto space = m.find(' ');
    vocab[m.substr(0, space) + m.substr(space + 1)] = next++;
  }
  // With no normalizer and no prefix space, text reaches the merges unchanged, so the first word
  // of a text carries no "Ġ".
  return {{"added_tokens", added},
          {"normalizer", nullptr},
          {"pre_tokenizer",
           {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"trim_offsets", true}, {"use_regex", true}}},
          {"post_processor", post_processor},
          {"decoder", {{"type", "ByteLevel"}}},
          {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
}

Json added_token(int id, const std::string& content, bool special, bool lstrip = false, bool rstrip = false,
                 bool single_word = false) {
  return {{"id", id},          {"content", content}, {"special", special},          {"lstrip", lstrip},
          {"rstrip", rstrip},  {"single_word", single_word}, {"normalized", false}};
}

TEST(BpeTokenizer, MatchesTheReferenceIdsOnTheGoldenTable) {
  const Json table = files::read_json(kTests / "bpe_golden.json", json::Bom::Forbidden);
  // Keeps a truncated or emptied table from passing, since the loop below would then check little
  // or nothing.
  ASSERT_GE(table.size(), 15u);
  const BpeTokenizer& tokenizer = golden_tokenizer();
  for (const Json& row : table) {
    const std::string text = row["text"];
    SCOPED_TRACE(text);
    const std::vector<TokenId> ids = tokenizer.encode(text);
    EXPECT_EQ(ids, row["ids"].get<std::vector<TokenId>>());
    EXPECT_EQ(tokenizer.decode(ids), row["decoded"].get<std::string>());
    EXPECT_EQ(tokenizer.decode(ids, true), row["decoded_skip_special"].get<std::string>());
  }
}

// Equality holds only for text the normalizer leaves alone, so the inputs stress other things:
// runs of whitespace, CRLF, multi-byte characters and markers within text.
TEST(BpeTokenizer, RoundTripsTextThatIsAlreadyNormalized) {
  const BpeTokenizer& tokenizer = golden_tokenizer();
  for (const std::string text : {"A   B\t\tC\n\n\n", "零一二三 456 七八", "🙂🙃 mixed 表情 and text", "\r\n\r\n", " x ",
                                 "<|im_start|>system\nYou are helpful.<|im_end|>\n<think>\n\n</think>\n\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(tokenizer.decode(tokenizer.encode(text)), text);
  }
  // The normalizer composes "e" + combining acute into one character.
  EXPECT_EQ(tokenizer.decode(tokenizer.encode("cafe\xCC\x81")), "caf\xC3\xA9");
}

TEST(BpeTokenizer, KeepsSpecialTokensInsideTextWhole) {
  const BpeTokenizer& tokenizer = golden_tokenizer();
  // token_to_id gives an optional; dereferencing it relies on the golden vocabulary containing
  // these markers.
  const TokenId im_start = *tokenizer.token_to_id("<|im_start|>");
  const TokenId im_end = *tokenizer.token_to_id("<|im_end|>");
  const TokenId think = *tokenizer.token_to_id("<think>");
  const std::vector<TokenId> ids = tokenizer.encode("<|im_start|>x<|im_end|><think>");
  // An ASSERT, because the indexing below would read past the end of a shorter result.
  ASSERT_EQ(ids.size(), 4u);
  EXPECT_EQ(ids[0], im_start);
  EXPECT_EQ(ids[2], im_end);
  EXPECT_EQ(ids[3], think);
  // A partial marker is ordinary text.
  EXPECT_THAT(tokenizer.encode("<|im_start"), ::testing::Not(::testing::Contains(im_start)));
  // Only special added tokens are dropped when decoding without them; <think> is not special.
  EXPECT_EQ(tokenizer.decode(ids, true), "x<think>");
  EXPECT_TRUE(tokenizer.is_special(im_end));
  EXPECT_FALSE(tokenizer.is_special(think));
}

TEST(BpeTokenizer, ReadsSpecialTokensAndLimitsFromTheConfig) {
  const BpeTokenizer& tokenizer = golden_tokenizer();
  EXPECT_EQ(tokenizer.eos_token_id(), tokenizer.token_to_id("<|im_end|>"));
  EXPECT_EQ(tokenizer.pad_token_id(), tokenizer.token_to_id("<|endoftext|>"));
  EXPECT_FALSE(tokenizer.bos_token_id().has_value());
  EXPECT_EQ(tokenizer.model_max_length(), 131072.0);
  EXPECT_EQ(tokenizer.vocab_size(), 359u);
  EXPECT_EQ(tokenizer.special_tokens(), (Json{{"eos_token", "<|im_end|>"}, {"pad_token", "<|endoftext|>"}}));
  // The comparison includes order, and <think> is absent because it is an added token that is not
  // special.
  EXPECT_EQ(tokenizer.special_ids(),
            (std::vector<TokenId>{*tokenizer.token_to_id("<|endoftext|>"), *tokenizer.token_to_id("<|im_start|>"),
                                  *tokenizer.token_to_id("<|im_end|>")}));
  EXPECT_FALSE(tokenizer.has_chat_template());
}

TEST(BpeTokenizer, TokenizeGivesByteLevelPieces) {
  // The place in the list is the merge priority. In "hello", "l l" joins first, then "h e", then
  // "he ll" makes "hell"; no merge takes the "o", so it stays alone.
  const BpeTokenizer tokenizer = BpeTokenizer::from_json(tiny_tokenizer({"l l", "h e", "he ll", "Ġ w"}, Json::array()));
  EXPECT_EQ(tokenizer.tokenize("hello world"),
            (std::vector<std::string>{"hell", "o", "Ġw", "o", "r", "l", "d"}));
  // GPT-2's own split keeps "'s" apart and a space in front of a word.
  EXPECT_EQ(tokenizer.tokenize("it's"), (std::vector<std::string>{"i", "t", "'", "s"}));
  EXPECT_EQ(tokenizer.encode("it's").size(), 4u);
}

TEST(BpeTokenizer, AppliesTheStripAndWordRulesOfAddedTokens) {
  const Json added = Json::array({added_token(300, "<mask>", true, /*lstrip=*/true, /*rstrip=*/true),
                                  added_token(301, "cat", false, false, false, /*single_word=*/true)});
  const BpeTokenizer tokenizer = BpeTokenizer::from_json(tiny_tokenizer({}, added));
  struct Case {
    const char* text;
    std::vector<TokenId> ids;
  };
  // Byte tokens have the byte's value as id; " " is 32.
  const Case cases[] = {
      {"a  <mask>  b", {'a', 300, 'b'}},           // whitespace on both sides is swallowed
      {"cat", {301}},                              // a whole word
      {"a cat.", {'a', 32, 301, '.'}},             // between a space and punctuation
      {"concat", {'c', 'o', 'n', 'c', 'a', 't'}},  // inside a word it is ordinary text
      {"cats", {'c', 'a', 't', 's'}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenizer.encode(c.text), c.ids) << c.text;
  EXPECT_EQ(tokenizer.decode(tokenizer.encode("x <mask> y")), "x<mask>y");
}

// The template puts <s> before the text, which is sequence "A", and </s> after it. Passing false
// to encode leaves both out, and empty text still gets the frame when it is asked for.
TEST(BpeTokenizer, FramesWithTheTemplatePostProcessorOnlyWhenAsked) {
  const Json added = Json::array({added_token(300, "<s>", true), added_token(301, "</s>", true)});
  const Json post = {{"type", "TemplateProcessing"},
                     {"single", {{{"SpecialToken", {{"id", "<s>"}, {"type_id", 0}}}},
                                 {{"Sequence", {{"id", "A"}, {"type_id", 0}}}},
                                 {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}}},
                     {"special_tokens",
                      {{"<s>", {{"id", "<s>"}, {"ids", {300}}, {"tokens", {"<s>"}}}},
                       {"</s>", {{"id", "</s>"}, {"ids", {301}}, {"tokens", {"</s>"}}}}}}};
  const BpeTokenizer tokenizer = BpeTokenizer::from_json(tiny_tokenizer({}, added, post));
  EXPECT_EQ(tokenizer.encode("hi"), (std::vector<TokenId>{300, 'h', 'i', 301}));
  EXPECT_EQ(tokenizer.encode("hi", false), (std::vector<TokenId>{'h', 'i'}));
  EXPECT_EQ(tokenizer.encode(""), (std::vector<TokenId>{300, 301}));
}

TEST(BpeTokenizer, StreamsWholeCharactersOnly) {
  const BpeTokenizer& tokenizer = golden_tokenizer();
  const std::string text = "表情🙂 ok\n中";
  const std::vector<TokenId> ids = tokenizer.encode(text);
  // A character's bytes may be spread over several tokens, so push may return an empty string
  // until the rest arrives. finish hands over what is still held, and only then must the joined
  // pieces equal the text.
  TextStream stream(tokenizer);
  std::string joined;
  for (TokenId id : ids) {
    const std::string piece = stream.push(id);
    EXPECT_EQ(piece.find("\xEF\xBF\xBD"), std::string::npos) << "a split character was emitted";
    joined += piece;
  }
  joined += stream.finish();
  EXPECT_EQ(joined, text);
}

TEST(BpeTokenizer, AppliesTheChatTemplateOfTheFolderWithItsSpecialTokens) {
  TempDir dir;
  fs::copy_file(kTests / "data/bpe/tokenizer.json", dir.path() / "tokenizer.json");
  Json config = files::read_json(kTests / "data/bpe/tokenizer_config.json", json::Bom::Forbidden);
  // Using eos_token in the template shows that the config's special tokens reach the renderer: one
  // user message "hi" gives "[user]hi<|im_end|>".
  config["chat_template"] = "{% for m in messages %}[{{ m.role }}]{{ m.content }}{{ eos_token }}{% endfor %}";
  files::atomic_json(dir.path() / "tokenizer_config.json", config);
  const Json messages = Json::array({{{"role", "user"}, {"content", "hi"}}});
  EXPECT_EQ(BpeTokenizer::load(dir.path()).apply_chat_template(messages), "[user]hi<|im_end|>");
  // chat_template.jinja beside it wins over the config's template.
  files::atomic_text(dir.path() / "chat_template.jinja", "{{ messages[0].content | upper }}\n");
  // The folder is loaded anew so that the added file is seen. The newline ending the template file
  // does not appear in the output.
  EXPECT_EQ(BpeTokenizer::load(dir.path()).apply_chat_template(messages), "HI");
}

TEST(BpeTokenizer, RefusesMissingOrUnusableFiles) {
  TempDir dir;
  try {
    BpeTokenizer::load(dir.path());
    FAIL() << "no tokenizer.json";
  } catch (const FileNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "缺少分词器文件：" + (dir.path() / "tokenizer.json").string());
  }
  // JSON cut off in the middle: the file exists now, so the error changes from a missing file to
  // an invalid value.
  files::atomic_text(dir.path() / "tokenizer.json", "{\"model\": ");
  EXPECT_THROW(BpeTokenizer::load(dir.path()), ValueError);

  Json word_piece = tiny_tokenizer({}, Json::array());
  word_piece["model"]["type"] = "WordPiece";
  try {
    // The last argument is the name that the error message shows for the file; nothing is read
    // from that path.
    BpeTokenizer::from_json(word_piece, nullptr, std::nullopt, "x/tokenizer.json");
    FAIL() << "WordPiece accepted";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "分词器文件无效：x/tokenizer.json（不支持的分词模型“WordPiece”，只支持 BPE）");
  }
  Json bad_merge = tiny_tokenizer({}, Json::array());
  // "a" is a byte token, but neither "zz" nor the joined "azz" is in the vocabulary, so the merge
  // has no ids to refer to.
  bad_merge["model"]["merges"] = {"a zz"};
  EXPECT_THROW(BpeTokenizer::from_json(bad_merge), ValueError);

  const BpeTokenizer& tokenizer = golden_tokenizer();
  const TokenId out_of_range = static_cast<TokenId>(tokenizer.vocab_size()) + 7;
  const std::vector<TokenId> known = tokenizer.encode("padded vocabulary");
  std::vector<TokenId> with_padding_ids = known;
  // One unknown id goes between known ones and a negative one at the end. Decoding must skip both
  // and still join the text around them as if they were not there.
  with_padding_ids.insert(with_padding_ids.begin() + 1, out_of_range);
  with_padding_ids.push_back(-1);
  EXPECT_EQ(tokenizer.decode(with_padding_ids), tokenizer.decode(known));
  try {
    tokenizer.chat_template();
    FAIL() << "no template";
  } catch (const ValueError& e) {
    EXPECT_THAT(e.what(), ::testing::StartsWith("模型没有聊天模板："));
  }
}

// A template with an unclosed "if" must not make load fail. The tokenizer then reports having no
// chat template, and the syntax error, with its line, comes out only when apply_chat_template is
// called.
TEST(BpeTokenizer, KeepsTokenizingWhenTheChatTemplateDoesNotCompile) {
  TempDir dir;
  fs::copy_file(kTests / "data/bpe/tokenizer.json", dir.path() / "tokenizer.json");
  files::atomic_json(dir.path() / "tokenizer_config.json", {{"chat_template", "{% if x %}never closed"}});
  const BpeTokenizer tokenizer = BpeTokenizer::load(dir.path());
  EXPECT_EQ(tokenizer.decode(tokenizer.encode("still works")), "still works");
  EXPECT_FALSE(tokenizer.has_chat_template());
  try {
    tokenizer.apply_chat_template(Json::array());
    FAIL() << "broken template rendered";
  } catch (const ValueError& e) {
    EXPECT_EQ(std::string(e.what()), "聊天模板语法错误（第 1 行）：模板结束时缺少“endif”");
  }
}

}  // namespace
}  // namespace rovuqx::transformers
