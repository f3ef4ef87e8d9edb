#include <gtest/gtest.h>

#include "base/rx.h"
#include "code/marian_runner/tests/marian_fixture.h"

namespace rovuqx::marian_runner {
namespace {

using fixture::WordTokenizer;

std::string echo(const std::string& piece) { return "译[" + piece + "]"; }

// Answers the first calls by script, the rest by echo; records every piece it was given.
struct ScriptedTranslator {
  std::vector<std::function<std::string(const std::string&)>> script;
  std::vector<std::string> pieces = {};
  // The returned function holds a pointer to this object, which must therefore outlive it and stay
  // where it is.
  PieceTranslator bind() {
    return [this](const std::string& piece) {
      pieces.push_back(piece);
      // The piece is already recorded, so the index of this call is the size less one; calls past
      // the end of the script are echoed.
      const std::size_t call = pieces.size() - 1;
      return call < script.size() ? script[call](piece) : echo(piece);
    };
  }
};

std::function<std::string(const std::string&)> rewrite(std::string pattern, std::string replacement) {
  // The pattern is applied to the echoed answer, so it sees the copy numbers that the model was
  // given and not the atoms behind them.
  return [pattern, replacement](const std::string& piece) { return rx::Regex(pattern).sub(echo(piece), replacement); };
}
std::function<std::string(const std::string&)> raise_repeated() {
  return [](const std::string&) -> std::string { throw RepeatedOutput(REPEATED_MESSAGE); };
}
std::function<std::string(const std::string&)> raise_limit() {
  return [](const std::string&) -> std::string { throw OutputLimit(OUTPUT_LIMIT_MESSAGE); };
}

TEST(MarianTranslateRun, CopyNumbersComeBackOrTheRunFallsBackAroundItsAtoms) {
  const WordTokenizer words;
  const std::string run = "We use $x$ and [1] here.";  // $x$ is 101, [1] is 102
  const std::string restored = "译[We use $x$ and [1] here.]";
  const std::string fallback = "译[We use] $x$ 译[and] [1] 译[here.]";
  // Each script spoils only the first call; the calls of the fallback are echoed, which gives its
  // three pieces between the atoms. Digits split by commas or spaces still count, so "1, 0 1" is
  // read as 101. A number that is missing, doubled or part of a longer one such as 2101 causes the
  // fallback, but swapped numbers are accepted and the atoms follow them.
  struct Case {
    std::string name;
    std::vector<std::function<std::string(const std::string&)>> script;
    std::string expected;
  } cases[] = {
      {"echo", {}, restored},
      {"spaced digits", {rewrite("101", "1, 0 1")}, restored},
      {"dropped", {rewrite("101 ", "")}, fallback},
      {"doubled", {rewrite("101", "101 101")}, fallback},
      {"inside a longer number", {rewrite("101", "2101")}, fallback},
      {"reversed order", {rewrite("101(.*)102", "102\\g<1>101")}, "译[We use [1] and $x$ here.]"},
      {"repeated with atoms", {raise_repeated()}, fallback},
  };
  for (Case& c : cases) {
    ScriptedTranslator t{c.script};
    EXPECT_EQ(detail::translate_run(run, words, t.bind(), 504, run), c.expected) << c.name;
  }
  // Without atoms a repeated output is the caller's to handle.
  ScriptedTranslator plain{{raise_repeated()}};
  // With no atom to cut around there is nothing to fall back to, so the error leaves
  // translate_run.
  EXPECT_THROW(detail::translate_run("Plain words only.", words, plain.bind(), 504, ""), RepeatedOutput);
}

TEST(MarianTranslateRun, RestoresCopyNumbersBySpanNotInsideRestoredAtoms) {
  // The first atom's text holds the digits of the second copy number ("1, 0, 2" is 102).
  const WordTokenizer words;
  const std::string run = "A $1, 0, 2$ B [5] end";
  ScriptedTranslator t;
  // Both numbers have to be located in the model's answer before any atom is put back. Searching
  // again after restoring the first atom would find 102 inside "$1, 0, 2$" and put [5] there.
  EXPECT_EQ(detail::translate_run(run, words, t.bind(), 504, run), "译[A $1, 0, 2$ B [5] end]");
  // A single recorded piece shows that the result came from the first answer and not from a
  // fallback.
  EXPECT_EQ(t.pieces, (std::vector<std::string>{"A 101 B 102 end"}));
}

TEST(MarianTranslateRun, OutputLimitIsResplitOnceOrPropagates) {
  const WordTokenizer words;
  ScriptedTranslator several{{raise_limit()}};
  // The 18 words and one special token make 19. Fifteen words plus that token fill the 16 allowed
  // after the failure, which leaves three words for the second piece.
  EXPECT_EQ(detail::translate_run("aa bb cc dd ee ff gg hh ii jj kk ll mm nn oo pp qq rr", words, several.bind(), 504, ""),
            "译[aa bb cc dd ee ff gg hh ii jj kk ll mm nn oo] 译[pp qq rr]");  // 19 tokens cut at 16
  ScriptedTranslator one{{raise_limit()}};
  // Two words are too short to be cut again, so the limit error reaches the caller.
  EXPECT_THROW(detail::translate_run("aa bb", words, one.bind(), 504, ""), OutputLimit);
  // The second error hits the first piece of the new split; it is not split again and the error
  // propagates.
  ScriptedTranslator again{{raise_limit(), raise_limit()}};
  EXPECT_THROW(detail::translate_run("aa bb cc dd ee ff gg hh ii jj kk ll mm nn oo pp qq rr", words, again.bind(), 504, ""),
               OutputLimit);
}

TEST(MarianTranslateRun, CutsSentencesButNotAfterAbbreviations) {
  const WordTokenizer words;
  ScriptedTranslator t;
  // The full stop of "Fig." does not end a sentence, while the one before an opening quotation
  // mark does.
  EXPECT_EQ(detail::translate_run("See Fig. 2 here. Then we go. “Quoted” too.", words, t.bind(), 504, ""),
            "译[See Fig. 2 here.] 译[Then we go.] 译[“Quoted” too.]");
  ScriptedTranslator none;
  // Without a word to translate, the run comes back unchanged, outer spaces included, and the
  // model is not called.
  EXPECT_EQ(detail::translate_run("  $x$ = 3 ", words, none.bind(), 504, ""), "  $x$ = 3 ");
  EXPECT_TRUE(none.pieces.empty());
}

struct VisibleCase {
  std::string name;
  std::vector<std::function<std::string(const std::string&)>> script;
  std::string expected;
  Json audit;
};

TEST(MarianVisibleRun, ChecksEveryFormulaRegionAndCountsTheAudit) {
  const WordTokenizer words;
  const std::string a = "ROVUKEEP000000END", b = "ROVUKEEP000001END";
  // Maps each keep marker to the formula text that the model is shown in its place, between two
  // copy numbers of its own.
  const std::map<std::string, std::string> visible = {{a, "x + y"}, {b, "z"}};
  const std::string run = "Let " + a + " be " + b + " large.";  // model sees: Let 101 x + y 102 be 103 z 104 large.
  const std::string restored = "译[Let " + a + " be " + b + " large.]";
  // The same string as restored: after a failed check the second, echoed answer holds both markers
  // within one piece. The audit is what tells the two paths apart.
  const std::string fallback = "译[Let " + a + " be " + b + " large.]";
  const auto counters = [](int attempts, int checked, int changed, int fallbacks) {
    Json audit = {{"other", "kept"}, {"visible_formula_attempts", attempts}};
    // The checked and changed counts are absent, not zero, after a fallback; likewise the fallback
    // count is absent after a success. A fallback counts both formulas of the run, hence 2.
    if (checked || changed || !fallbacks) audit["formulas_checked"] = checked, audit["changed_formulas_restored"] = changed;
    if (fallbacks) audit["formula_alignment_fallbacks"] = fallbacks;
    return audit;
  };
  // A formula that comes back with other spacing is replaced by its marker and counted as changed.
  // Damaged or swapped boundaries, overlapping regions, an added dollar sign or 美元, and new
  // Chinese inside a formula reject the whole answer. In the overlapping case, 101 to 102 now
  // encloses 103.
  VisibleCase cases[] = {
      {"echo", {}, restored, counters(2, 2, 0, 0)},
      {"formula changed", {rewrite("x \\+ y", "x+y")}, restored, counters(2, 2, 1, 0)},
      {"copy number dropped", {rewrite("104", "")}, fallback, counters(2, 0, 0, 2)},
      {"copy number inside 2101", {rewrite("101", "2101")}, fallback, counters(2, 0, 0, 2)},
      {"reversed boundaries", {rewrite("101(.*)102", "102\\g<1>101")}, fallback, counters(2, 0, 0, 2)},
      {"overlapping regions", {rewrite("102 be 103", "103 be 102")}, fallback, counters(2, 0, 0, 2)},
      {"stray dollar", {rewrite("large", "$ large")}, fallback, counters(2, 0, 0, 2)},
      {"dollar word", {rewrite("102", "102 美元")}, fallback, counters(2, 0, 0, 2)},
      {"new Chinese inside", {rewrite("x \\+ y", "x 加 y")}, fallback, counters(2, 0, 0, 2)},
      {"repeated output", {raise_repeated()}, fallback, counters(2, 0, 0, 2)},
  };
  for (VisibleCase& c : cases) {
    ScriptedTranslator t{c.script};
    // Starts with an unrelated entry, which has to survive the counting.
    Json audit = {{"other", "kept"}};
    const MarkdownOptions options{.limit = 504, .reserved_text = "Let $x + y$ be $z$ large.", .visible_math = visible, .audit = &audit};
    EXPECT_EQ(translate_markdown(run, words, t.bind(), options), c.expected) << c.name;
    EXPECT_EQ(audit, c.audit) << c.name << " " << audit.dump();
  }
}

TEST(MarianTranslateMarkdown, KeepsFramesAndAtomsInPlace) {
  const WordTokenizer words;
  const std::string text =
      "## Our Method\n\n**Bold** and [a link](http://x.org/a_b) with `a|b` and $p_i|q$.\n\n"
      "| left cell | right cell |\n|---|---|\n| one two | ROVUKEEP000000END |\n\n```\ncode | here\n```\n"
      "See [12] and \\[ E = mc^2 \\].";
  ScriptedTranslator t;
  const std::string out = translate_markdown(text, words, t.bind());
  // Heading marks, bold marks, link targets, table bars and the code block stay outside the
  // pieces. The bars inside `a|b` and $p_i|q$ do not split anything, and a cell holding just a
  // keep marker is not sent to the model.
  EXPECT_EQ(out,
            "## 译[Our Method]\n\n**译[Bold]** 译[and] [译[a link]](http://x.org/a_b) 译[with `a|b` and $p_i|q$.]\n\n"
            "| 译[left cell] | 译[right cell] |\n|---|---|\n| 译[one two] | ROVUKEEP000000END |\n\n```\ncode | here\n```\n"
            "译[See [12] and \\[ E = mc^2 \\].]");
}

// The tiny model's output is one fixed piece, so every copy number is lost: each run falls back
// to its stretches between atoms, and frames, atoms and keep markers stay where they were.
TEST(MarianTranslateMarkdown, MixedSegmentThroughTheTinyModel) {
  rovuqx::testing::TempDir root;
  const fs::path folder = root.path() / "opus-mt-en-zh";
  fixture::forced_marian(folder, {});
  // A piece whose text has no ideograph and no sentence mark, so no output check refuses it.
  const auto tokenizer = transformers::MarianTokenizer::load(folder);
  static const rx::Regex refused(R"([\u4e00-\u9fff。.!！?？\s<>]|^$)");
  std::int64_t chosen = -1;
  // Takes the first piece that is not special and whose decoded text passes the pattern above.
  for (std::int64_t id = 2; id < static_cast<std::int64_t>(tokenizer.vocab_size()) && chosen < 0; ++id) {
    const std::vector<transformers::TokenId> one = {id};
    if (!tokenizer.is_special(id) && !refused.search(tokenizer.decode(one, true))) chosen = id;
  }
  ASSERT_GE(chosen, 0);
  // The folder is written a second time because the piece could be chosen only after a tokenizer
  // had been loaded from the first.
  fixture::forced_marian(folder, {{chosen, 5.0f}, {0, 4.0f}}, 64);
  const LoadedModel m = load_model(folder, "cpu", 1);
  const std::vector<transformers::TokenId> three = {chosen, chosen, chosen};
  const std::string x = m.tokenizer->decode(three, true);  // the repair attempt stops after three
  const PieceTranslator piece = [&m](const std::string& value) { return generate_piece(value, *m.tokenizer, m.model, 1); };
  const std::string text = "# Results\n\n| Model | Score |\n|---|---|\n| ours | ROVUKEEP000001END |\n\n"
                           "We cite [3] and (Smith, 2020) with $a$ and $$b$$ at http://x.org here.\n";
  EXPECT_EQ(translate_markdown(text, *m.tokenizer, piece),
            // "Model" is in the heading table; "(" and ")" are frames, so the citation is a run of its own.
            "# " + x + "\n\n| 模型 | " + x + " |\n|---|---|\n| " + x + " | ROVUKEEP000001END |\n\n" + x + " [3] " + x +
                " (" + x + ") " + x + " $a$ " + x + " $$b$$ " + x + " http://x.org " + x + "\n");
}

}  // namespace
}  // namespace rovuqx::marian_runner
