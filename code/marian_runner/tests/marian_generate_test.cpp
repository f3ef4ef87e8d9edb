/*
 * Tests the way from source text to Marian output: cutting text to a token limit, splitting it
 * again for repair, choosing beam settings, generating, and accepting or refusing the result. The
 * cutting tests count tokens with WordTokenizer, so their limits can be worked out by hand. The
 * generation tests load tiny models, either with biases that force the output or with random
 * weights shared by a whole suite. The last tests require batched generation to give what single
 * pieces give.
 */
#include <gtest/gtest.h>
#include <set>

#include "code/marian_runner/tests/marian_fixture.h"

namespace rovuqx::marian_runner {
namespace {

using fixture::WordTokenizer;
using Pieces = std::vector<std::string>;

// Gives the message of a thrown Error, or an empty string if the call returns, so comparing with
// an expected message also fails when nothing is thrown. Exceptions of other types pass through
// and fail the test.
template <typename F>
std::string message_of(F&& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

// The limit includes the end of sequence, so 4 leaves room for three words. In the third case the
// longest fitting prefix is `One two. Three`; the cut goes back to the sentence end inside it, and
// the remaining three words fit. White space stays with the piece before it, so the pieces joined
// together give the source again.
TEST(MarianSplitSource, CutsAfterSentencesThenSpacesThenInsideWords) {
  const WordTokenizer words;
  struct Case {
    std::string text;
    std::int64_t limit;
    Pieces expected;
  } cases[] = {
      {"", 4, {}},
      {" a b. ", 10, {" a b. "}},
      {"One two. Three four five.", 4, {"One two. ", "Three four five."}},
      {"aa bb cc dd", 3, {"aa bb ", "cc dd"}},
      // A sentence end whose white space lies beyond the fitting prefix is not seen.
      {"aa bb. cc", 3, {"aa bb. ", "cc"}},
      {"aa bb cc. dd", 3, {"aa bb ", "cc. dd"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_source(c.text, words, c.limit), c.expected) << c.text;
  const WordTokenizer letters(512, 3);  // a word longer than three characters counts per character
  // `abc` is not longer than three characters and counts one token plus the end, while `abcd`
  // counts four plus the end, 5 in all, and exceeds the limit of 4.
  EXPECT_EQ(split_source("abcdefgh", letters, 4), (Pieces{"abc", "def", "gh"}));
  EXPECT_EQ(message_of([&] { split_source("a", words, 0); }), "单个字符超过 OPUS-MT 输入上限");
}

TEST(MarianSplitVisible, NeverCutsInsideAFormula) {
  const WordTokenizer words;
  // The region is half open: offsets 6 to 10 hold `$x y$`. Three words fit, but a cut after `$x `
  // would fall inside the formula, so it moves back to offset 6.
  EXPECT_EQ(detail::split_visible("aa bb $x y$ cc", words, 4, {{6, 11}}), (Pieces{"aa bb ", "$x y$ cc"}));
  EXPECT_EQ(detail::split_visible("aa bb cc dd", words, 3, {}), split_source("aa bb cc dd", words, 3));
  // A white-space run ending strictly inside a region is no boundary.
  EXPECT_EQ(detail::split_visible("aa $b c d$ e f g", words, 5, {{3, 10}}), (Pieces{"aa $b c d$ ", "e f g"}));
  try {
    // The formula has five words, 6 tokens with the end, against a limit of 3. The catch below
    // checks the type OutputLimit as well, which message_of would not show.
    detail::split_visible("$a b c d e$ f", words, 3, {{0, 11}});
    FAIL();
  } catch (const OutputLimit& e) {
    EXPECT_STREQ(e.what(), "完整公式超过 OPUS-MT 上下文窗口，保留原公式并单独翻译周围文字");
  }
}

// Depth 0 cuts after a sentence end only when white space and a capital follow, so `this. lower`
// and `case. 3` stay whole. Depth 1 also cuts after commas, semicolons and colons, again only
// before white space. Parentheses with the year 2019 are kept whole as a citation; with 1899 they
// are not.
TEST(MarianRepairParts, CutsAtSentencesOrClausesOutsideAtomsAndCitations) {
  struct Case {
    std::string text;
    int depth;
    Pieces expected;
  } cases[] = {
      {"", 0, {}},
      {"First one. Second one.", 0, {"First one. ", "Second one."}},
      {"See e.g. this. lower case. 3 items.", 0, {"See e.g. this. lower case. 3 items."}},
      {"It holds (Smith. Jones 2019) here. Next.", 0, {"It holds (Smith. Jones 2019) here. ", "Next."}},
      {"It holds (Smith. Jones 1899) here.", 0, {"It holds (Smith. ", "Jones 1899) here."}},
      {"Use $a. B$ now. Then.", 0, {"Use $a. B$ now. ", "Then."}},
      {"a, b; c: d， e. F", 1, {"a, ", "b; ", "c: ", "d， ", "e. ", "F"}},
      {"a，b", 1, {"a，b"}},
      {"a, b", 0, {"a, b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(repair_parts(c.text, c.depth), c.expected) << c.text;
}

// With `punctuate` set, closing punctuation is stripped, and an output of nothing else counts as
// empty. One character may stand twice but not three times in a row, and a two-character word not
// even twice, unless the source repeats a word itself, as `the The` does. A subtitle tag passes
// only if the source has it.
TEST(MarianOutputChecks, RejectEmptySubtitleAndRepeatedOutput) {
  struct Case {
    std::string text, output;
    bool punctuate;
    std::string expected;  // the result, or the error message
  } cases[] = {
      {"ABSTRACT", " 摘要。 ", true, "摘要"},
      {"Figure 3", "图3。", false, "图3。"},
      {"Hello", "。！?", true, "OPUS-MT 返回空译文"},
      {"x", "  ", false, "OPUS-MT 返回空译文"},
      {"x", "{\\an8}好", false, SUBTITLE_MESSAGE},
      {"{\\an8} x", "{\\an8}好", false, "{\\an8}好"},
      {"x", "好好", false, "好好"},
      {"x", "好好好", false, REPEATED_MESSAGE},
      {"x", "方法方法", false, REPEATED_MESSAGE},
      {"the The end", "方法方法", false, "方法方法"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      got = detail::check_output(c.text, c.output, c.punctuate);
    } catch (const ValueError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << c.output;
  }
}

TEST(MarianAttemptSettings, WidenThenNarrowTheBeam) {
  struct Case {
    int retry;
    std::int64_t beams;
    std::optional<std::int64_t> no_repeat;
    std::optional<double> penalty;
  } cases[] = {{0, 4, std::nullopt, std::nullopt}, {1, 6, 3, 1.12}, {2, 3, 3, 1.25}, {3, 3, 3, 1.25}, {-1, 3, 3, 1.25}};
  // Any retry number other than 0 and 1 gets the settings of attempt 2, including -1.
  for (const Case& c : cases) {
    const detail::AttemptSettings s = detail::attempt_settings(c.retry);
    EXPECT_EQ(s.num_beams, c.beams) << c.retry;
    EXPECT_EQ(s.no_repeat_ngram_size, c.no_repeat) << c.retry;
    EXPECT_EQ(s.repetition_penalty, c.penalty) << c.retry;
  }
}

// A tiny model whose every step prefers one punctuation piece, then the end of sequence.
class MarianGeneratePiece : public ::testing::Test {
 protected:
  LoadedModel make(std::map<std::string, float> bias, std::int64_t positions) {
    folder_ = root_.path() / ("m" + std::to_string(++count_));
    // Written first without biases, because the ids of the pieces can only be looked up once
    // vocab.json exists. The second call writes the same folder again with the biases filled in.
    const fs::path made = fixture::forced_marian(folder_, {}, positions).folder;
    std::map<std::int64_t, float> ids;
    for (const auto& [piece, value] : bias) ids[piece == "</s>" ? 0 : piece == "<pad>" ? pad(made) : fixture::piece_id(made, piece)] = value;
    fixture::forced_marian(folder_, ids, positions);
    return load_model(folder_, "cpu", 1);
  }
  static std::int64_t pad(const fs::path& folder) { return fixture::piece_id(folder, "<pad>"); }
  rovuqx::testing::TempDir root_;
  fs::path folder_;
  int count_ = 0;
};

TEST_F(MarianGeneratePiece, PadNeverProducedAndEmptyOutputRefused) {
  // Padding has the highest bias, yet it is barred from the output, so the end of sequence wins
  // the first step and the text is empty.
  const LoadedModel m = make({{"<pad>", 10.0f}, {"</s>", 5.0f}}, 64);
  EXPECT_EQ(message_of([&] { generate_piece("Figure 3 shows it", *m.tokenizer, m.model, 0); }), "OPUS-MT 返回空译文");
}

TEST_F(MarianGeneratePiece, EachAttemptUsesItsSettingsAndTheCapIsExact) {
  // Attempt 0 repeats the piece up to the cap; the repair attempts forbid a repeated trigram, so
  // the output ends after three pieces and the end of sequence: four new tokens.
  const LoadedModel capped = make({{"。", 5.0f}, {"</s>", 4.0f}}, 6);  // maximum 4
  const LoadedModel roomy = make({{"。", 5.0f}, {"</s>", 4.0f}}, 7);   // maximum 5
  for (const LoadedModel* m : {&capped, &roomy}) {
    EXPECT_EQ(message_of([&] { generate_piece("3", *m->tokenizer, m->model, 0); }), OUTPUT_LIMIT_MESSAGE);
  }
  // Three equal pieces form the first trigram and a fourth would repeat it, so the end must
  // follow. These four tokens exactly reach the maximum of 4, which is refused even though the
  // sequence ended; a maximum of 5 leaves room.
  for (int retry : {1, 2}) {
    EXPECT_EQ(message_of([&] { generate_piece("3", *capped.tokenizer, capped.model, retry); }),
              OUTPUT_LIMIT_MESSAGE)
        << retry;
    EXPECT_EQ(generate_piece("3", *roomy.tokenizer, roomy.model, retry), "。。。") << retry;
  }
}

TEST_F(MarianGeneratePiece, RefusesInputOverTheLimitWithoutTruncating) {
  const LoadedModel m = make({{"。", 5.0f}, {"</s>", 6.0f}}, 20);  // token limit 16 (20 - 8 is below 16)
  std::string text;
  // Adds the first filler that still fits and starts over, until the count is 16 or no filler
  // fits. `grew` stops the loop in the second case, and the check below then fails.
  for (bool grew = true; grew && token_count(text, *m.tokenizer) < 16;) {
    grew = false;
    for (const char* filler : {" model", " the", " e", "."}) {
      if (token_count(text + filler, *m.tokenizer) <= 16) {
        text += filler;
        grew = true;
        break;
      }
    }
  }
  EXPECT_EQ(token_count(text, *m.tokenizer), 16);
  // The end of sequence has the higher bias, so the empty-output message proves that 16 tokens
  // passed the input check and the model ran.
  EXPECT_EQ(message_of([&] { generate_piece(text, *m.tokenizer, m.model, 0); }), "OPUS-MT 返回空译文");
  EXPECT_EQ(message_of([&] { generate_piece(text + " model", *m.tokenizer, m.model, 0); }),
            "OPUS-MT 输入超过模型 token 上限，已拒绝截断");
}


// A random two-layer model whose end of sequence is likely enough that pieces end at different
// lengths.
namespace tf = transformers;

class MarianBatchedPieces : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new rovuqx::testing::TempDir();
    const fs::path folder = root_->path() / "random";
    fixture::ending_marian(folder);
    loaded_ = new LoadedModel(load_model(folder, "cpu", 1));
  }
  static void TearDownTestSuite() {
    // The model goes before the directory it was loaded from.
    delete loaded_;
    delete root_;
  }
  // Turns a translation or a refusal into one comparable string. The `!` keeps a refusal from
  // matching a translation with the same words.
  static std::string outcome(const PieceOutcome& o) {
    if (!o.error) return o.text;
    try {
      std::rethrow_exception(o.error);
    } catch (const Error& e) {
      return std::string("!") + e.what();
    }
  }
  static inline rovuqx::testing::TempDir* root_ = nullptr;
  static inline LoadedModel* loaded_ = nullptr;
};

TEST_F(MarianBatchedPieces, GiveWhatEachPieceGivesAlone) {
  Pieces pieces = {
      "The model translates scientific papers.",
      "We measure the speed of the decoder and the encoder reads the whole sentence for every head.",
      "Beam search",
      "Each layer has a feed forward network, and our method improves the baseline by two points.",
      "The proof follows.",
      "Figure three shows the training loss of the data set that contains ten thousand sentences in the table.",
      "This paper studies neural machine translation.",
      "Attention weights are computed.",
      "The results are shown in the table and the model translates scientific papers.",
      "We measure it.",
  };
  // More pieces than one batch takes, so that a full batch and the rest of another are generated.
  for (std::size_t i = 0; i < 30; ++i) pieces.push_back(pieces[i % 10] + " " + pieces[(3 * i + 1) % 10]);
  // There are 40 pieces now. The index pairs recur every ten rounds, so each joined text occurs
  // three times, and every copy needs its own outcome.
  const LoadedModel& m = *loaded_;
  // The rows' tokens: padded sources and finished rows carried along change none of them.
  tf::TokenRows rows;
  for (const std::string& piece : pieces) {
    const auto ids = m.tokenizer->encode(piece, true);
    rows.emplace_back(ids.begin(), ids.end());
  }
  tf::GenerationOptions options;
  options.decoding = tf::Decoding::BeamSearch;
  options.num_beams = 4;
  options.max_new_tokens = 40;
  const tf::GenerationResult batch = m.model.generate(rows, options);
  std::set<std::size_t> lengths;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(batch.sequences.at(i), m.model.generate({rows[i]}, options).sequences.at(0)) << pieces[i];
    lengths.insert(batch.sequences[i].size());
  }
  EXPECT_GE(lengths.size(), 3u) << "the rows end at different steps";
  // And each attempt's outcomes, translations and refusals alike.
  for (int retry : {0, 1, 2}) {
    const std::vector<PieceOutcome> together = generate_pieces(pieces, *m.tokenizer, m.model, retry);
    ASSERT_EQ(together.size(), pieces.size());
    // Guards against an empty comparison: if every piece met the same refusal, batch and single
    // runs would agree without proving anything.
    std::set<std::string> distinct;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      distinct.insert(outcome(together[i]));
      EXPECT_EQ(outcome(together[i]), outcome(generate_pieces({pieces[i]}, *m.tokenizer, m.model, retry).at(0)))
          << retry << ": " << pieces[i];
    }
    EXPECT_GE(distinct.size(), 3u) << retry;
  }
}

TEST_F(MarianBatchedPieces, SegmentTranslatesAsPieceByPiece) {
  // Sentences this model translates, in paragraphs and a list item.
  const std::string segment =
      "The model translates scientific papers. We measure the speed of the decoder and the encoder reads the whole "
      "sentence for every head.\n\nThis paper studies neural machine translation.\n\n- We measure it.\n";
  const LoadedModel& m = *loaded_;
  const auto one_by_one = [&](const std::string& piece) { return generate_piece(piece, *m.tokenizer, m.model, 0); };
  const std::string alone = translate_markdown(segment, *m.tokenizer, one_by_one);
  // This text is not in the source, so it shows that generated output arrived and that the
  // paragraph break survived. It depends on the weights and biases of ending_marian and changes
  // with them.
  EXPECT_NE(alone.find("coder ch\n\n"), std::string::npos) << alone;
  EXPECT_EQ(translate_segment(segment, *m.tokenizer, m.model, 0), alone);
}

}  // namespace
}  // namespace rovuqx::marian_runner
