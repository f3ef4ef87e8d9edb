// The turn's patterns, its thinking split, its join and its citation check against Python's
// answers, written by tools/golden_dialogue_worker.py.
#include <gtest/gtest.h>

#include "base/testing/rx_golden.h"
#include "base/testing/testing.h"
#include "code/dialogue_worker/dialogue_worker.h"
#include "code/dialogue_worker/dialogue_worker_internal.h"

namespace rovuqx::dialogue_worker {
namespace {

// The function-local static reads the JSON on the first call and keeps it until the process ends,
// so the tests share one parsed table and the returned reference stays valid.
const Json& golden() {
  static const Json table = rovuqx::testing::golden("code/dialogue_worker/tests/golden/dialogue_worker.json");
  return table;
}

// Takes the whole table, where the other tests index one section of it.
TEST(WorkerGolden, EveryPatternHasPythonsTextFlagsAndMatches) {
  rovuqx::testing::expect_golden_patterns(detail::turn_patterns(), golden());
}

// The pair is packed as [thought, text], so each recorded split must keep that order.
TEST(WorkerGolden, ThinkingSplitsAsPythonSplits) {
  for (const Json& c : golden()["splits"]) {
    const auto [thought, text] = detail::split_thinking(c["raw"], c["thinking"]);
    EXPECT_EQ(Json::array({thought, text}), c["split"]) << json::dumps(c["raw"]) << " thinking " << c["thinking"];
  }
}

// A failure prints the fresh piece only; the existing text has to be looked up in the table.
TEST(WorkerGolden, JoinsAsPythonJoins) {
  for (const Json& c : golden()["joins"]) {
    EXPECT_EQ(join(c["existing"], c["fresh"]), c["joined"].get<std::string>()) << json::dumps(c["fresh"]);
  }
}

// The cases share one top-level contexts list and vary just the text and the enabled flag, so
// changing that list affects them all.
TEST(WorkerGolden, CitationsAreCheckedAsPythonChecksThem) {
  for (const Json& c : golden()["citations"]) {
    EXPECT_EQ(detail::checked_citations(c["text"], golden()["contexts"], c["enabled"]), c["checked"].get<std::string>())
        << c["text"] << " enabled " << c["enabled"];
  }
}

}  // namespace
}  // namespace rovuqx::dialogue_worker
