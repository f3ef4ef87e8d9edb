# Toolchain for cross-building the Windows programs and the portable core of base/ they link with
# mingw-w64's -posix compilers, whose libstdc++ has std::thread and std::mutex (scripts/build does
# this in build/windows/; the worker is never built with it):
#   cmake -S . -B build/windows -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake
# Test binaries built with it run under wine (cmake/wine_tests.cmake).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ROVUQX_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ROVUQX_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ROVUQX_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ROVUQX_MINGW_TRIPLET}-windres)

# Headers and libraries come from the mingw sysroot only; programs (code generators, python3)
# from the build machine. The JSON headers are architecture-free, but Debian's package exports
# /usr/include, which must not reach the cross compiler: give the build a folder holding only
# nlohmann/ (-Dnlohmann_json_DIR=... of a package installed under the sysroot).
set(CMAKE_FIND_ROOT_PATH /usr/${ROVUQX_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Executables carry their C and C++ runtimes and the posix threads library, so they start under
# wine or on a bare Windows without the mingw DLLs beside them; Windows' own DLLs stay imports.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
