/*
 * Runs urlsplit over a golden table and compares each part of the result, or expects ValueError
 * where the row holds an error.
 */
#include "base/url.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/testing/testing.h"

namespace rovuqx::url {
namespace {

// Keeps an absent part apart from an empty one: nullopt becomes null and "" stays a string, so
// "a?" and "a" can differ in their query.
Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// Python's urlsplit, written by tools/golden_url.py.
TEST(Url, SplitsAsPythonDoes) {
  for (const Json& row : testing::golden("base/tests/golden/url.json")) {
    const std::string input = row["url"];
    if (row.contains("error")) {
      EXPECT_THROW(urlsplit(input), ValueError) << input;
      // An error row has no parts to compare.
      continue;
    }
    const SplitUrl parts = urlsplit(input);
    EXPECT_EQ(parts.scheme, row["scheme"]) << input;
    EXPECT_EQ(parts.netloc, row["netloc"]) << input;
    EXPECT_EQ(parts.path, row["path"]) << input;
    EXPECT_EQ(optional_text(parts.query), row["query"]) << input;
    EXPECT_EQ(optional_text(parts.fragment), row["fragment"]) << input;
    EXPECT_EQ(optional_text(parts.username), row["username"]) << input;
    EXPECT_EQ(optional_text(parts.password), row["password"]) << input;
    EXPECT_EQ(parts.hostname, row["hostname"]) << input;
  }
}

}  // namespace
}  // namespace rovuqx::url
