#include "base/testing/testing.h"
#include "base/shared_library.h"

#include <dlfcn.h>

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

// Cut short anywhere up to its last loaded byte, a library would have the loader touch unmapped
// file pages (SIGBUS); the check refuses it first.
TEST(SharedLibrary, ATruncatedCopyIsRefusedBeforeTheLoaderMapsIt) {
  const SharedLibrary libm = SharedLibrary::open(kLibrary);
  Dl_info info{};
  ASSERT_NE(::dladdr(libm.find("cos"), &info), 0);
  const std::string whole = testing::read_file(info.dli_fname);
  const testing::TempDir dir(false);
  const std::pair<std::size_t, const char*> cuts[] = {
      {100, "文件不完整：程序头超出文件末尾"},
      {4096, "文件不完整：长 4096 字节，装载段需要 "},
      {whole.size() / 2, "文件不完整：长 "},
  };
  for (const auto& [length, reason] : cuts) {
    const auto copy = dir / ("libm-" + std::to_string(length) + ".so");
    testing::write_file(copy, std::string_view(whole).substr(0, length));
    try {
      SharedLibrary::open(copy);
      ADD_FAILURE() << "loaded " << length << " bytes";
    } catch (const OSError& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with("无法加载动态库：" + copy.string() + "（" + reason))
          << error.what();
      EXPECT_TRUE(error.cause().starts_with(reason)) << error.cause();
    }
  }
  // The whole file still loads from its own path.
  const auto copy = dir / "libm-whole.so";
  testing::write_file(copy, whole);
  EXPECT_EQ(SharedLibrary::open(copy).function<double(double)>("cos")(0.0), 1.0);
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
