// The math text helpers against Python's answers for the same algorithms, written by
// tools/golden_engine_math.py: hand-picked cases plus seeded random token strings.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "code/engine_text/engine_text.h"
#include "code/engine_text/engine_text_internal.h"

namespace rovuqx::engine {
namespace {

// Parsed once and shared by the tests. The path is built from the source directory, so the working
// directory does not matter, and binary mode keeps the bytes as written.
const Json& golden() {
  static const Json table = [] {
    std::ifstream in(std::string(ROVUQX_SOURCE_DIR) + "/code/engine_text/tests/golden/engine_math.json", std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return json::parse(buffer.str());
  }();
  return table;
}

std::vector<std::string> strings(const Json& list) { return list.get<std::vector<std::string>>(); }

// The recorded answers depend on this pattern. When this test fails, differences in the others may
// come from a table written for another pattern.
TEST(MathGolden, TableIsForTheCurrentMathPattern) {
  EXPECT_EQ(golden()["math_pattern"].get<std::string>(), markup_outline::math_pattern());
}

TEST(MathGolden, MathSpansMatchPython) {
  for (const Json& c : golden()["math"]) {
    const std::string text = c["text"];
    EXPECT_EQ(MATH().findall(text), strings(c["spans"])) << json::dumps(text);
  }
}

TEST(MathGolden, ProtectMatchesPythonInEveryMode) {
  // Each name is also the key of that mode's answer in the table; options not named keep their
  // defaults.
  const std::pair<const char*, ProtectOptions> modes[] = {
      {"default", {}}, {"refs", {.translate_refs = true}}, {"no_math", {.math = false}}};
  for (const Json& c : golden()["protect"]) {
    const std::string text = c["text"];
    for (const auto& [name, options] : modes) {
      const Protected p = protect(text, options);
      EXPECT_EQ(p.text, c[name]["text"].get<std::string>()) << name << " " << json::dumps(text);
      EXPECT_EQ(p.saved, strings(c[name]["saved"])) << name << " " << json::dumps(text);
    }
  }
}

// The round trip is tested with the default options, because translate_refs saves phrases in
// Chinese and would not give the source back.
TEST(MathGolden, ProtectedTextRestoresToTheSource) {
  for (const Json& c : golden()["protect"]) {
    const std::string text = c["text"];
    const Protected p = protect(text);
    EXPECT_EQ(restore(p.text, p.saved), text) << json::dumps(text);
  }
}

TEST(MathGolden, UnwrapMatchesPython) {
  for (const Json& c : golden()["unwrap"])
    EXPECT_EQ(unwrap_atom_delimiters(c["text"].get<std::string>()), c["result"].get<std::string>())
        << json::dumps(c["text"]);
}

TEST(MathGolden, LinearCodeCutFindsWhatTheBacktrackingPatternFinds) {
  for (const Json& c : golden()["code"]) {
    const std::string text = c["text"];
    std::vector<std::string> code;
    EXPECT_EQ(detail::cut_code(text, code), c["cut"].get<std::string>()) << json::dumps(text);
    EXPECT_EQ(code, strings(c["code"])) << json::dumps(text);
    // cut_code() appends to the vector and numbers its markers from the vector's size, so it is
    // emptied before the second cut to start at 0 again.
    EXPECT_EQ(detail::put_code_back(detail::cut_code(text, code = {}), code), text);
  }
}

TEST(MathGolden, NormalizeMatchesPython) {
  std::size_t compared = 0;
  for (const Json& c : golden()["normalize"]) {
    const std::string text = c["text"];
    // The table's transcription has no structure check: texts it flags are covered elsewhere.
    if (!markup_outline::repair(text).issues.empty()) continue;
    ++compared;
    for (const auto& [name, infer] : {std::pair{"numbers", true}, std::pair{"no_numbers", false}}) {
      const NormalizeOptions options{.infer_equation_numbers = infer};
      // A null answer stands for an input that must raise, such as text already holding a keep
      // marker.
      if (c[name].is_null()) {
        EXPECT_THROW(normalize_math(text, nullptr, options), ValueError) << json::dumps(text);
      } else {
        EXPECT_EQ(normalize_math(text, nullptr, options), c[name].get<std::string>()) << name << " " << json::dumps(text);
      }
    }
  }
  // Guards against passing with little checked, since flagged texts are skipped above. Of 10
  // cases, 6 compared pass and 5 fail.
  EXPECT_GT(compared, golden()["normalize"].size() / 2);
}

// Each case brings its own limit, so the expected cuts hold for that text and limit together.
TEST(MathGolden, ChunksMatchPython) {
  for (const Json& c : golden()["chunks"])
    EXPECT_EQ(chunks(c["text"].get<std::string>(), c["limit"].get<std::size_t>()), strings(c["chunks"]))
        << json::dumps(c["text"]) << " limit " << c["limit"];
}

}  // namespace
}  // namespace rovuqx::engine
