// The shared test support itself: the data root's environment and expect_error's verdicts.
#include "base/testing/testing.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "base/errors.h"

namespace rovuqx::testing {
namespace {

// Copies the value at once, because a later setenv or unsetenv may invalidate the pointer from
// getenv. Keeps an unset variable (nullopt) apart from one set to an empty string.
std::optional<std::string> env(const char* name) {
  const char* value = ::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

TEST(DataRoot, ClearsEveryOverrideAndRestoresTheEnvironmentAfter) {
  ::setenv("ROVUQX_ROOT", "/outer/root", 1);
  ::setenv("ROVUQX_PRIVATE_DIR", "/outer/private", 1);
  ::unsetenv("ROVUQX_SET_INSIDE");
  std::filesystem::path folder;
  {
    // The inner braces end this object's life early: the checks after them see what its destructor
    // put back.
    DataRoot root;
    folder = root.path();
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(env("ROVUQX_ROOT"), folder.string());
    EXPECT_EQ(env("ROVUQX_PRIVATE_DIR"), std::nullopt);
    ::setenv("ROVUQX_SET_INSIDE", "1", 1);
    ::setenv("ROVUQX_PRIVATE_DIR", "/inner", 1);
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
  EXPECT_EQ(env("ROVUQX_ROOT"), "/outer/root");
  EXPECT_EQ(env("ROVUQX_PRIVATE_DIR"), "/outer/private");
  // Absent before the scope, so restoring has to unset it; putting old values back would not be
  // enough.
  EXPECT_EQ(env("ROVUQX_SET_INSIDE"), std::nullopt);
  ::unsetenv("ROVUQX_ROOT");
  ::unsetenv("ROVUQX_PRIVATE_DIR");
}

TEST(ExpectError, PassesTheMatchingErrorOnForMoreChecks) {
  const auto error = expect_error<ValueError>(
      [] { throw ValueError("模型设置已在其他窗口更新", 409, Json{{"field", "revision"}}); }, "模型设置已在其他窗口更新", 409);
  // Stops here if no error came back, since the next line dereferences it.
  ASSERT_TRUE(error);
  EXPECT_EQ(error->details(), Json({{"field", "revision"}}));
  // A derived type passes as its base, and the plain std exceptions work too.
  expect_error<OSError>([] { throw FileNotFoundError("文件不存在：x"); }, "文件不存在：x");
  expect_error<std::runtime_error>([] { throw std::runtime_error("plain"); }, "plain");
}

TEST(ExpectError, FailsForAnyOtherOutcome) {
  // The macro passes only if the statement records exactly one nonfatal failure whose message
  // contains the given text.
  EXPECT_NONFATAL_FAILURE(expect_error<ValueError>([] {}, "应当拒绝"), "no error, expected \"应当拒绝\"");
  EXPECT_NONFATAL_FAILURE(expect_error<ValueError>([] { throw ValueError("别的原因"); }, "应当拒绝"), "别的原因");
  EXPECT_NONFATAL_FAILURE(expect_error<ValueError>([] { throw RuntimeError("运行失败"); }, "应当拒绝"),
                          "got RuntimeError: 运行失败");
  EXPECT_NONFATAL_FAILURE(expect_error<ValueError>([] { throw std::logic_error("bug"); }, "应当拒绝"), "got bug");
  // The message matches here and only the status differs, 400 against 409, so the status alone
  // must fail it.
  EXPECT_NONFATAL_FAILURE(expect_error<ValueError>([] { throw ValueError("应当拒绝", 400); }, "应当拒绝", 409),
                          "409");
}

}  // namespace
}  // namespace rovuqx::testing
