#include "base/testing/testing.h"
#include "base/shared_library.h"

#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"

namespace rovuqx {
namespace {

// The C math library is on every system this runs on, and nothing in the test binary needs it
// to be loaded locally.
constexpr const char* kLibrary = "libm.so.6";

TEST(SharedLibrary, LooksUpSymbolsWithAndWithoutDeepBinding) {
  for (bool deep_bind : {false, true}) {
    const SharedLibrary library = SharedLibrary::open(kLibrary, {.deep_bind = deep_bind});
    ASSERT_TRUE(library.loaded());
    EXPECT_EQ(library.function<double(double)>("cos")(0.0), 1.0);
    EXPECT_NE(library.find("sqrt"), nullptr);
    EXPECT_EQ(library.find("rovuqx_no_such_symbol"), nullptr);
  }
}

TEST(SharedLibrary, FailuresCarryTheLoadersReason) {
  testing::expect_error<OSError>([] { SharedLibrary::open("/no/such/libshim.so"); },
                                 "无法加载动态库：/no/such/libshim.so（/no/such/libshim.so: cannot open shared object "
                                 "file: No such file or directory）");
  const SharedLibrary library = SharedLibrary::open(kLibrary);
  try {
    library.symbol("rovuqx_no_such_symbol");
    ADD_FAILURE() << "found";
  } catch (const OSError& error) {
    const std::string text = error.what();
    EXPECT_TRUE(text.starts_with("动态库 libm.so.6 中没有符号 rovuqx_no_such_symbol（")) << text;
    EXPECT_NE(text.find("undefined symbol: rovuqx_no_such_symbol"), std::string::npos) << text;
  }
}

TEST(SharedLibrary, MovesOwnershipAndAnEmptyOneFindsNothing) {
  SharedLibrary first = SharedLibrary::open(kLibrary);
  SharedLibrary second = std::move(first);
  EXPECT_FALSE(first.loaded());
  EXPECT_EQ(first.find("cos"), nullptr);
  testing::expect_error<OSError>([&] { first.symbol("cos"); }, "动态库未加载，无法查找符号 cos");
  EXPECT_NE(second.find("cos"), nullptr);
  EXPECT_EQ(second.path(), kLibrary);
}

}  // namespace
}  // namespace rovuqx
