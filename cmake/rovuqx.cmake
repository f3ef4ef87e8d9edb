include(GoogleTest)

# rovuqx_module(<name> SOURCES <files...> [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# One library per module folder, named rovuqx_<name>; includes are rooted at the source tree.
function(rovuqx_module name)
  cmake_parse_arguments(M "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(rovuqx_${name} STATIC ${M_SOURCES})
  target_include_directories(rovuqx_${name} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(rovuqx_${name} PUBLIC ${M_PUBLIC_DEPS} PRIVATE ${M_PRIVATE_DEPS})
endfunction()

# The worker modules' test binaries that the cross build builds and runs under wine: those of the
# native conversion road, of the server's routes, of the online clients, of translation and its
# jobs and of chat, all but the cases that need a local model or POSIX alone (left out in their
# folders). The others test the model steps, which need LibTorch (no Windows build);
# parser_bridge_tests drives its scripted MinerU child through POSIX signals and process groups.
set(ROVUQX_WINDOWS_CODE_TESTS engine_native_tests engine_tests paper_facts_tests title_page_reader_tests
    rendition_finish_tests region_cutouts_tests paper_recycle_tests job_protocol_tests runtime_tests
    remote_models_tests paper_translation_tests paper_translation_units_tests translation_jobs_tests
    translation_jobs_worker_tests rendition_probe_tests excerpt_rendition_tests markdown_rendition_tests
    dialogue_worker_tests dialogue_vault_tests dialogue_recall_tests dialogue_lookup_tests
    dialogue_service_link_tests dialogue_pick_tests upgrade_guard_tests)

# rovuqx_test(<name> SOURCES <files...> DEPS <libs...> [ONE_PROCESS_PER_SUITE] [NEEDS_DISPLAY])
# One GoogleTest binary per module, discovered by CTest when the tests run: each test runs in a
# process of its own, a CTest test of the same name. With ONE_PROCESS_PER_SUITE, for binaries whose
# tests load models (each process pays the tensor runtime's start-up once), each suite runs in one
# process instead, as the CTest test "<Suite>.*" (cmake/gtest_suites.cmake); the output of a failed
# one names its failing tests.
# In the cross build of the Windows programs a test binary is an .exe that the main build runs
# under wine, whole, as the CTest test "Windows.<name>" (cmake/wine_tests.cmake); NEEDS_DISPLAY runs
# it inside an X server of its own, for the tests that open windows.
# Nothing is defined when ROVUQX_BUILD_TESTS is off.
function(rovuqx_test name)
  if(NOT ROVUQX_BUILD_TESTS)
    return()
  endif()
  if(WIN32 AND CMAKE_CURRENT_SOURCE_DIR MATCHES "^${CMAKE_SOURCE_DIR}/(code|runtime)(/|$)" AND NOT name IN_LIST ROVUQX_WINDOWS_CODE_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "ONE_PROCESS_PER_SUITE;NEEDS_DISPLAY" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${T_DEPS} rovuqx_testing GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    ROVUQX_SOURCE_DIR="${CMAKE_SOURCE_DIR}" ROVUQX_BINARY_DIR="${CMAKE_BINARY_DIR}")
  if(WIN32)
    set_property(GLOBAL APPEND PROPERTY ROVUQX_WINE_TESTS "${name}|$<TARGET_FILE:${name}>|${T_NEEDS_DISPLAY}")
    return()
  endif()
  set(environment "ROVUQX_WORKER=${CMAKE_BINARY_DIR}/bin/rovuqx-worker")
  if(NOT T_ONE_PROCESS_PER_SUITE)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      PROPERTIES ENVIRONMENT "${environment}")
    return()
  endif()
  # Test processes run side by side: OpenMP threads that spin while they wait for work would take
  # the cores the other processes compute on.
  string(APPEND environment ";OMP_WAIT_POLICY=PASSIVE")
  # Listed again whenever the binary, this include file or the lister is newer than the list.
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites_include.cmake")
  set(suites_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT
"set(ROVUQX_SUITES_BINARY [==[$<TARGET_FILE:${name}>]==])
if(NOT EXISTS \"\${ROVUQX_SUITES_BINARY}\")
  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
  return()
endif()
if(NOT EXISTS [==[${suites_file}]==] OR \"\${ROVUQX_SUITES_BINARY}\" IS_NEWER_THAN [==[${suites_file}]==]
   OR \"\${CMAKE_CURRENT_LIST_FILE}\" IS_NEWER_THAN [==[${suites_file}]==]
   OR [==[${CMAKE_SOURCE_DIR}/cmake/gtest_suites.cmake]==] IS_NEWER_THAN [==[${suites_file}]==])
  set(ROVUQX_SUITES_WORKDIR [==[${CMAKE_BINARY_DIR}]==])
  set(ROVUQX_SUITES_ENVIRONMENT [==[${environment}]==])
  set(ROVUQX_SUITES_FILE [==[${suites_file}]==])
  include([==[${CMAKE_SOURCE_DIR}/cmake/gtest_suites.cmake]==])
endif()
include([==[${suites_file}]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# The wine prefix that the Windows tests share, made by the fixture test Windows.Prefix
# (cmake/wine_tests.cmake).
set(ROVUQX_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine-prefix)

# rovuqx_wine_test(<name> COMMAND <command...>): a test of the main build that runs Windows programs
# under wine (through tools/run_under_wine.sh, in the shared prefix), as the CTest test
# "Windows.<name>". Nothing is defined without the tests, without the Windows tests, or in the
# cross build.
function(rovuqx_wine_test name)
  if(NOT ROVUQX_BUILD_TESTS OR NOT ROVUQX_WINDOWS_TESTS OR WIN32)
    return()
  endif()
  cmake_parse_arguments(W "" "" "COMMAND" ${ARGN})
  add_test(NAME Windows.${name} COMMAND ${W_COMMAND})
  set_tests_properties(Windows.${name} PROPERTIES FIXTURES_REQUIRED WinePrefix
    ENVIRONMENT "WINEPREFIX=${ROVUQX_WINE_PREFIX}" COST 100)
endfunction()

# rovuqx_bench(<name> SOURCES <files...> DEPS <libs...>): a Google Benchmark binary, built but not run by CTest.
function(rovuqx_bench name)
  if(NOT ROVUQX_BUILD_TESTS OR WIN32)
    return()
  endif()
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  # Benchmarks share the tests' support (temporary roots, fixtures).
  target_link_libraries(${name} PRIVATE ${B_DEPS} rovuqx_testing benchmark::benchmark)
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
  if(NOT TARGET ${H_FOR})
    return()
  endif()
  add_executable(${name} ${H_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_libraries(${name} PRIVATE ${H_DEPS})
  add_dependencies(${H_FOR} ${name})
endfunction()
