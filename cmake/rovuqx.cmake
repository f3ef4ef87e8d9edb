include(GoogleTest)

# rovuqx_module(<name> SOURCES <files...> [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# One library per module folder, named rovuqx_<name>; includes are rooted at the source tree.
function(rovuqx_module name)
  cmake_parse_arguments(M "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(rovuqx_${name} STATIC ${M_SOURCES})
  target_include_directories(rovuqx_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(rovuqx_${name} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_PRIVATE_DEPS})
endfunction()

# rovuqx_test(<name> SOURCES <files...> DEPS <libs...>)
# One GoogleTest binary per module, discovered by CTest when the tests run.
# Nothing is defined when ROVUQX_BUILD_TESTS is off.
function(rovuqx_test name)
  if(NOT ROVUQX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_DEPS} rovuqx_testing GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ROVUQX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ROVUQX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
    PROPERTIES ENVIRONMENT "ROVUQX_WORKER=${CMAKE_BINARY_DIR}/bin/rovuqx-worker")
endfunction()

# rovuqx_bench(<name> SOURCES <files...> DEPS <libs...>): a Google Benchmark binary, built but not run by CTest.
function(rovuqx_bench name)
  if(NOT ROVUQX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
  target_compile_definitions(${name} PRIVATE
    ROVUQX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ROVUQX_BINARY_DIR="${CMAKE_BINARY_DIR}")
endfunction()

# rovuqx_test_helper(<name> FOR <test binary> SOURCES <files...> DEPS <libs...>): a program that a
# test binary starts (a second process, a fake service); built before the test binary.
function(rovuqx_test_helper name)
  if(NOT ROVUQX_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(H "" "FOR" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${H_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${H_DEPS})
  add_dependencies(${H_FOR} ${name})
endfunction()
