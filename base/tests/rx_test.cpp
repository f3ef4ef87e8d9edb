/*
 * Tests Regex against results recorded from Python's re, then on its own for match limits, large
 * and invalid text, lifetimes and threads, and last PatternTable, which compiles named patterns on
 * demand. For a golden row, flags_of and the Regex constructor build the pattern, run_case
 * performs the named operation, and spans turns matches into JSON that is compared as a whole.
 * Positions are byte offsets into the UTF-8 subject; the test of character classes converts them
 * to code points.
 */
#include "base/testing/testing.h"
#include "base/rx.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/json.h"
#include "base/text.h"

namespace rovuqx::rx {
namespace {

const Json& golden() {
  static const Json table = rovuqx::testing::golden("base/tests/golden/text_rx.json");
  return table;
}

unsigned flags_of(const std::string& letters) {
  unsigned f = NONE;
  for (char c : letters) {
    switch (c) {
      case 'i': f |= IGNORECASE; break;
      case 'm': f |= MULTILINE; break;
      case 's': f |= DOTALL; break;
      case 'x': f |= VERBOSE; break;
      case 'a': f |= ASCII; break;
      // An unknown letter in the table fails the test instead of being dropped quietly.
      default: ADD_FAILURE() << "flag " << c;
    }
  }
  return f;
}

Json spans(const Match& m) {
  Json out = Json::array();
  // groups() does not count group 0, the whole match, hence the <=. A group that took no part
  // gives null, unlike one that matched empty text, which gives a pair such as [3,3].
  for (std::size_t g = 0; g <= m.groups(); ++g)
    out.push_back(m.matched(g) ? Json::array({m.start(g), m.end(g)}) : Json());
  return out;
}

Json spans(const std::optional<Match>& m) { return m ? spans(*m) : Json(); }

Json run_case(const Json& c, const Regex& rx) {
  const std::string op = c["op"];
  // A reference into the row, so the subject's text stays in place while matches made from it are
  // read.
  const std::string& subject = c["subject"].get_ref<const std::string&>();
  if (op == "search") return spans(rx.search(subject, c["pos"].get<std::size_t>()));
  if (op == "match") return spans(rx.match(subject, c["pos"].get<std::size_t>()));
  if (op == "fullmatch") return spans(rx.fullmatch(subject));
  if (op == "finditer") {
    Json out = Json::array();
    for (const auto& m : rx.finditer(subject)) out.push_back(spans(m));
    return out;
  }
  if (op == "findall") return rx.findall(subject);
  if (op == "sub") return rx.sub(subject, c["repl"].get<std::string>(), c["count"].get<std::size_t>());
  if (op == "subn") {
    const std::string repl = c["repl"];
    // The callback returns the text as it stands, so subn rows skip the template rules that sub
    // rows go through.
    const auto [text, n] = rx.subn(subject, [&](const Match&) { return repl; }, c["count"].get<std::size_t>());
    return Json::array({text, n});
  }
  if (op == "split") {
    Json out = Json::array();
    for (const auto& part : rx.split(subject, c["maxsplit"].get<std::size_t>()))
      out.push_back(part ? Json(*part) : Json());
    return out;
  }
  // An expand row needs a subject that matches, since the result is dereferenced straight away.
  if (op == "expand") return rx.search(subject)->expand(c["repl"].get<std::string>());
  ADD_FAILURE() << "unknown op " << op;
  return nullptr;
}

TEST(RxGolden, BehavesLikePythonRe) {
  // A copy, because a row without pos gets 0 filled in.
  for (Json c : golden()["rx"]) {
    SCOPED_TRACE(c.dump());
    if (!c.contains("pos")) c["pos"] = 0;
    // "pattern" means the constructor must refuse the row; "template" means the pattern compiles
    // and the error comes only from running the operation.
    const std::string error = c.value("error", "");
    if (error == "pattern") {
      EXPECT_THROW(Regex(c["pattern"].get<std::string>(), flags_of(c["flags"])), ValueError);
      continue;
    }
    const Regex rx(c["pattern"].get<std::string>(), flags_of(c["flags"]));
    if (error == "template") {
      EXPECT_THROW(run_case(c, rx), ValueError);
      continue;
    }
    EXPECT_EQ(run_case(c, rx), c["out"]);
  }
}

// Every scalar value once, in order: the index of a code point in it is its value, less the
// surrogate gap.
const std::string& all_chars() {
  static const std::string s = [] {
    std::u32string u;
    for (char32_t cp = 0; cp < 0x110000; ++cp)
      if (cp < 0xD800 || cp > 0xDFFF) u.push_back(cp);
    return text::from_u32(u);
  }();
  return s;
}

TEST(RxGolden, ClassesCoverPythonsCodePoints) {
  const text::CodePointIndex index(all_chars());
  // Turns a position in all_chars() back into a code point: 0xD7FF stays as it is, while 0xD800
  // becomes 0xE000, past the 0x800 surrogates left out.
  const auto value = [](std::size_t i) -> std::size_t { return i < 0xD800 ? i : i + 0x800; };
  for (const auto& c : golden()["classes"]) {
    SCOPED_TRACE(c["pattern"].get<std::string>() + " " + c["flags"].get<std::string>());
    const Regex rx(c["pattern"].get<std::string>(), flags_of(c["flags"]));
    Json got = Json::array();
    for (const auto& m : rx.finditer(all_chars())) {
      // An empty match covers no character and would add a false range.
      if (m.start() == m.end()) continue;
      const std::size_t first = value(index.to_code_point(m.start()));
      // The end is exclusive, so one is taken off before the mapping: position 0xD800 gives
      // 0xD7FF, where the other order would give 0xDFFF.
      const std::size_t last = value(index.to_code_point(m.end()) - 1);
      // Joins neighbouring matches into one range. Ranges on the two sides of the surrogate gap
      // stay apart, as 0xD7FF + 1 is not 0xE000.
      if (!got.empty() && got.back()[1].get<std::size_t>() + 1 == first) got.back()[1] = last;
      else got.push_back(Json::array({first, last}));
    }
    EXPECT_EQ(got, c["ranges"]);
  }
}

TEST(RxGolden, EscapeLikePython) {
  for (const auto& row : golden()["escape"]) {
    EXPECT_EQ(escape(row[0].get<std::string>()), row[1]);
    // Beyond equal spelling, the escaped text must compile and match its source as a whole.
    const Regex rx(escape(row[0].get<std::string>()));
    EXPECT_TRUE(rx.fullmatch(row[0].get<std::string>()));
  }
}

void expect_limit(const Regex& rx, const std::string& subject) {
  try {
    rx.search(subject);
    ADD_FAILURE() << "no error for " << rx.pattern();
  } catch (const RuntimeError& e) {
    // The prefix tells the match limit from other runtime errors; the detail behind it is left
    // open.
    EXPECT_TRUE(std::string(e.what()).starts_with("正则表达式匹配超出限制：")) << e.what();
  }
}

TEST(Rx, CatastrophicBacktrackingRaisesInsteadOfHanging) {
  // The dash keeps the y from following the run of x, so a backtracking matcher tries the
  // countless ways to share the run between the nested repeats before it can give up.
  const std::string xs = std::string(300 * 1024, 'x') + "-y";
  expect_limit(Regex("(x+x+)+y"), xs);
  expect_limit(Regex("(a+)+$"), std::string(300 * 1024, 'a') + "b");
  expect_limit(Regex("^(\\w+\\s?)*$"), std::string(4000, 'a') + "!");
  // The anchored forms and the iterating helpers raise the same way.
  EXPECT_THROW(Regex("(x+x+)+y").match(xs), RuntimeError);
  EXPECT_THROW(Regex("(x+x+)+y").fullmatch(xs), RuntimeError);
  EXPECT_THROW(Regex("(x+x+)+y").sub(xs, "-"), RuntimeError);
  EXPECT_THROW(Regex("(x+x+)+y").split(xs), RuntimeError);
}

TEST(Rx, OrdinaryPatternsOverLargeText) {
  std::string big;
  std::size_t lines = 0;
  const int words = 32000;
  for (int i = 0; i < words; ++i) {
    // Each seventh round, the first included, adds a short line: 32000 rounds give 4572 newlines,
    // so the split at the end must yield 4573 parts.
    big += i % 7 ? "word中文 " : "ab\n";
    lines += i % 7 == 0;
  }
  big += "END";
  ASSERT_GT(big.size(), 300'000u);
  EXPECT_EQ(Regex("[\\s\\S]*?END").search(big)->end(), big.size());
  // A repeated group keeps its last round, here the final D, one byte before the end.
  EXPECT_EQ(Regex("(?s)^(.)*$").fullmatch(big)->start(1), big.size() - 1);  // one frame per character
  EXPECT_EQ(Regex("(?:\\w|\\s)*").match(big)->end(), big.size());
  std::string abab;
  for (int i = 0; i < 150'000; ++i) abab += "ab";
  EXPECT_TRUE(Regex("(?:ab)*").fullmatch(abab));
  EXPECT_TRUE(Regex("(a|b)*").fullmatch(abab));
  // Each round adds one word, and END is the one more.
  EXPECT_EQ(Regex("\\w+").findall(big).size(), words + 1u);
  EXPECT_EQ(Regex("\\n").split(big).size(), lines + 1);
}

TEST(Rx, MatchAccessors) {
  const Regex rx("(?P<key>\\w+)=(?P<value>\\d+)?(;)?");
  ASSERT_EQ(rx.groups(), 3u);
  const std::string subject = "x 中=1; k=";
  const auto m = rx.search(subject);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(), "中=1;");
  EXPECT_EQ(m->group("key"), "中");
  EXPECT_EQ(m->group("value"), "1");
  // Offsets are bytes: 中 takes bytes 2 to 4, the equals sign is at 5 and the digit at 6, so the
  // value ends at 7.
  EXPECT_EQ(m->start(1), 2u);
  EXPECT_EQ(m->end(2), 7u);
  const auto n = rx.search(subject, m->end());
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->matched(2));
  // A group that took no part has no position and an empty text; matched() is what tells it from
  // an empty match.
  EXPECT_EQ(n->start(2), std::string_view::npos);
  EXPECT_EQ(n->group(2), "");
  EXPECT_EQ(n->expand("[\\g<value>|\\g<key>]"), "[|k]");
  EXPECT_THROW(m->group(4), ValueError);
  EXPECT_THROW(m->group("nope"), ValueError);
  EXPECT_THROW(m->expand("\\g<nope>"), ValueError);
}

TEST(Rx, MatchesOutliveTheirRegexAndCopiesShareIt) {
  std::optional<Match> m;
  // Declared outside the block, so that only the Regex objects are gone when the match is read.
  const std::string subject = "ab12";
  Regex copy("x");
  {
    Regex rx("(?P<d>\\d+)");
    copy = rx;
    Regex moved(std::move(rx));
    m = moved.search(subject);
  }
  ASSERT_TRUE(m);
  // Looking a group up by name needs the compiled pattern, so the match must keep it alive by
  // itself.
  EXPECT_EQ(m->group("d"), "12");
  EXPECT_EQ(copy.pattern(), "(?P<d>\\d+)");
  EXPECT_EQ(copy.findall("1 22"), (std::vector<std::string>{"1", "22"}));
}

TEST(Rx, CallbackSubstitution) {
  const Regex rx("\\d+");
  const auto [out, n] = rx.subn("a1b22c333", [](const Match& m) { return "<" + std::string(m.group()) + ">"; }, 2);
  EXPECT_EQ(out, "a<1>b<22>c333");
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(rx.sub("x9", [](const Match&) { return std::string("\\1"); }), "x\\1");  // no template rules
}

TEST(Rx, InvalidUtf8SubjectNeverMatchesTheBadBytes) {
  const std::string subject = "a\xff\xfe" "b\xe4\xb8";
  // The dot matches neither the two stray bytes nor the cut-off character at the end.
  EXPECT_EQ(Regex(".").findall(subject), (std::vector<std::string>{"a", "b"}));
  // The bad bytes still count in offsets: a is at 0, they are at 1 and 2, and b is at 3.
  EXPECT_EQ(Regex("b").search(subject)->start(), 3u);
  EXPECT_FALSE(Regex("a.b").search(subject));
}

TEST(Rx, SearchFromInsideACharacterIsRefused) {
  // 中 is three bytes long, so 1 and 2 fall inside it and 3 is the first position allowed after it.
  EXPECT_THROW(Regex("x").search("中x", 1), ValueError);
  EXPECT_THROW(Regex("x").match("中x", 2), ValueError);
  EXPECT_EQ(Regex("x").search("中x", 3)->start(), 3u);
  EXPECT_EQ(Regex("x").search("\x80\x80x", 1)->start(), 2u);  // stray continuation bytes
}

TEST(Rx, SharedAcrossThreads) {
  const Regex rx("(?i)\\b(\\w+)\\s+\\1\\b");
  std::string subject;
  // Each round holds two doubled words, "the The" and "中 中", so 2000 rounds give 4000 matches.
  for (int i = 0; i < 2000; ++i) subject += "the The cat sat 中 中 ";
  const auto expected = rx.findall(subject);
  ASSERT_EQ(expected.size(), 4000u);
  std::vector<std::thread> threads;
  std::vector<char> same(4, 0);  // not vector<bool>: its bits share bytes across threads
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] { same[t] = rx.findall(subject) == expected; });
  for (auto& th : threads) th.join();
  for (bool s : same) EXPECT_TRUE(s);
}

TEST(PatternTable, CompilesEachNameOnceOnFirstUseAndRefusesUnknownNames) {
  // Building the table must not compile anything, or the unclosed bracket of BROKEN would throw
  // here.
  const PatternTable table({{"WORD", R"(\w+)", NONE}, {"BROKEN", "(", NONE}, {"LOUD", "abc", IGNORECASE}});
  std::vector<std::string_view> names;
  for (const NamedPattern& p : table) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"WORD", "BROKEN", "LOUD"}));

  // The broken entry fails only where it is asked for, and again at each ask.
  EXPECT_THROW(table.get("BROKEN"), ValueError);
  EXPECT_THROW(table.get("BROKEN"), ValueError);
  EXPECT_TRUE(table.get("LOUD").fullmatch("ABC"));

  std::vector<const Regex*> seen(4, nullptr);
  std::vector<std::thread> threads;
  // All four threads may be the first to ask. The equal addresses checked below show that they
  // share one compiled Regex, which also stays where it is.
  for (int t = 0; t < 4; ++t) threads.emplace_back([&, t] { seen[t] = &table.get("WORD"); });
  for (auto& th : threads) th.join();
  for (const Regex* regex : seen) EXPECT_EQ(regex, &table.get("WORD"));
  EXPECT_EQ(table.get("WORD").findall("two words"), (std::vector<std::string>{"two", "words"}));

  rovuqx::testing::expect_error<std::logic_error>([&] { table.get("WORDS"); },
                                                  "pattern table: no pattern is named WORDS");
  // A repeated name is refused when the table is built, before any lookup.
  rovuqx::testing::expect_error<std::logic_error>(
      [] {
        PatternTable({{"A", "a", NONE}, {"A", "b", NONE}});
      },
      "pattern table: the name A is given twice");
}

}  // namespace
}  // namespace rovuqx::rx
