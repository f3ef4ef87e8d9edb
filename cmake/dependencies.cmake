# Third-party libraries, all from Debian's packages (scripts/setup installs them).
# The portable core of base/ needs only the JSON headers and threads; everything else is looked for
# only when the worker runtime is built, so a core-only build (and a cross-build of the core) needs
# no ICU, PCRE2, OpenSSL or cpp-httplib.
find_package(Threads REQUIRED)
if(WIN32)
  # The cross build of the Windows programs. Debian's JSON package exports /usr/include, which must
  # not reach the cross compiler: the build takes a copy of its headers alone. GoogleTest is built
  # from Debian's sources for the target.
  find_path(ROVUQX_NLOHMANN_INCLUDE nlohmann/json.hpp PATHS /usr/include NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  if(NOT ROVUQX_NLOHMANN_INCLUDE)
    message(FATAL_ERROR "nlohmann/json.hpp not found (Debian package nlohmann-json3-dev)")
  endif()
  file(COPY ${ROVUQX_NLOHMANN_INCLUDE}/nlohmann DESTINATION ${CMAKE_BINARY_DIR}/third_party/include)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_SYSTEM_INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/third_party/include
    INTERFACE_INCLUDE_DIRECTORIES ${CMAKE_BINARY_DIR}/third_party/include)
  if(ROVUQX_BUILD_TESTS)
    set(ROVUQX_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian package googletest)")
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
    add_subdirectory(${ROVUQX_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
    foreach(lib gtest gtest_main gmock gmock_main)
      if(NOT TARGET GTest::${lib})
        add_library(GTest::${lib} ALIAS ${lib})
      endif()
    endforeach()
    include(GoogleTest)
  endif()
  include(${CMAKE_CURRENT_LIST_DIR}/windows_libraries.cmake)
  # The worker is built for Windows over the prefix alone; its libraries come from there
  # (cmake/windows_libraries.cmake) under the Linux build's target names.
  if(NOT ROVUQX_WINDOWS_LIBRARIES)
    set(ROVUQX_BUILD_WORKER OFF)
  endif()
else()
  find_package(nlohmann_json 3.10 REQUIRED)
  if(ROVUQX_BUILD_TESTS)
    find_package(GTest REQUIRED)
    find_package(benchmark REQUIRED)
    include(GoogleTest)
  endif()
endif()

# The cross build takes these from the Windows libraries' prefix (cmake/windows_libraries.cmake).
if(ROVUQX_BUILD_WORKER AND NOT WIN32)
  find_package(PkgConfig REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(ICU REQUIRED COMPONENTS uc i18n)
  pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)

  # libcurl: the HTTP client of the online requests (remote_models, net_lookup).
  pkg_check_modules(CURL REQUIRED IMPORTED_TARGET GLOBAL libcurl)

  # cpp-httplib: Debian ships it compiled; its header declares, libcpp-httplib.so defines.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  # libzip: the server reads the page's archive, resources/ui.pak.
  pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
  add_library(rovuqx_httplib INTERFACE)
  target_link_libraries(rovuqx_httplib INTERFACE PkgConfig::HTTPLIB Threads::Threads)
endif()
