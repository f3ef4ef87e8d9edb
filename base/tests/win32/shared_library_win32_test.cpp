/*
 * Loads DLLs through SharedLibrary, looks up symbols in them and checks what is reported when
 * either step fails. kernel32.dll serves as the library that is present on every Windows system.
 * Failed loads and symbol() calls throw an OSError naming the library, while find() answers null.
 */
#include "base/shared_library.h"

#include <gtest/gtest.h>

#include <string>

#include "base/errors.h"
#include "base/testing/testing.h"

namespace rovuqx {
namespace {

using GetTickCount64Function = unsigned long long __stdcall();

TEST(SharedLibrary, LoadsADllAndLooksUpItsFunctions) {
  const SharedLibrary library = SharedLibrary::open("kernel32.dll");
  EXPECT_TRUE(library.loaded());
  EXPECT_GT(library.function<GetTickCount64Function>("GetTickCount64")(), 0u);
  EXPECT_EQ(library.find("rovuqx_no_such_symbol"), nullptr);
  try {
    library.symbol("rovuqx_no_such_symbol");
    ADD_FAILURE() << "found a missing symbol";
  } catch (const OSError& error) {
    // The text is compared up to the opening bracket, because the reason after it comes from the
    // system.
    EXPECT_TRUE(std::string(error.what()).starts_with("动态库 kernel32.dll 中没有符号 rovuqx_no_such_symbol（"))
        << error.what();
  }
  // Goes the other way, from a function's address back to the file of the module that contains it.
  const auto file = library_file(library.symbol("GetTickCount64"));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->filename().string(), "kernel32.dll");
}

TEST(SharedLibrary, AMissingOrDamagedDllIsRefusedWithTheLoadersReason) {
  testing::TempDir dir;
  // Has the two-letter signature of a DOS header but none of the headers that must follow, so the
  // file exists and still cannot be loaded.
  testing::write_file(dir / "damaged.dll", "MZ but nothing after");
  for (const std::filesystem::path& path : {dir / "missing.dll", dir / "damaged.dll"}) {
    try {
      SharedLibrary::open(path);
      ADD_FAILURE() << "loaded " << path.string();
    } catch (const OSError& error) {
      EXPECT_TRUE(std::string(error.what()).starts_with("无法加载动态库：" + path.string() + "（")) << error.what();
      EXPECT_FALSE(error.cause().empty());
    }
  }
}

TEST(SharedLibrary, MovesOwnershipAndAnEmptyOneFindsNothing) {
  SharedLibrary first = SharedLibrary::open("kernel32.dll");
  SharedLibrary second = std::move(first);
  // The moved-from object is empty but usable: find() on it gives null, while the new owner still
  // finds the function.
  EXPECT_FALSE(first.loaded());
  EXPECT_EQ(first.find("GetTickCount64"), nullptr);
  EXPECT_NE(second.find("GetTickCount64"), nullptr);
  EXPECT_EQ(process_symbol("rovuqx_no_such_symbol"), nullptr);
}

}  // namespace
}  // namespace rovuqx
