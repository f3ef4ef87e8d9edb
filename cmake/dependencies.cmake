# Third-party libraries, all from Debian's packages (scripts/setup installs them).
# The portable core of base/ needs only the JSON headers and threads; everything else is looked for
# only when the worker runtime is built, so a core-only build (and a cross-build of the core) needs
# no ICU, PCRE2, OpenSSL or cpp-httplib.
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
if(ROVUQX_BUILD_TESTS)
  find_package(GTest REQUIRED)
  find_package(benchmark REQUIRED)
  include(GoogleTest)
endif()

if(ROVUQX_BUILD_WORKER)
  find_package(PkgConfig REQUIRED)
  find_package(OpenSSL REQUIRED)
  find_package(ICU REQUIRED COMPONENTS uc i18n)
  pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)

  # cpp-httplib: Debian ships it compiled; its header declares, libcpp-httplib.so defines.
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(rovuqx_httplib INTERFACE)
  target_link_libraries(rovuqx_httplib INTERFACE PkgConfig::HTTPLIB Threads::Threads)
endif()
