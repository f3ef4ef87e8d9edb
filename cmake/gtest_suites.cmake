# Run by CTest, from the include file rovuqx_test writes for a binary with ONE_PROCESS_PER_SUITE:
# lists the binary's tests and writes one CTest test per suite, "<Suite>.*", which runs the
# suite's tests in one process with --gtest_filter. A suite loads models and takes seconds: its
# COST starts it before the single tests of a parallel run.
#
# Input variables: ROVUQX_SUITES_BINARY, ROVUQX_SUITES_WORKDIR, ROVUQX_SUITES_ENVIRONMENT,
# ROVUQX_SUITES_FILE (the CTest script written).
execute_process(COMMAND "${ROVUQX_SUITES_BINARY}" --gtest_list_tests
  WORKING_DIRECTORY "${ROVUQX_SUITES_WORKDIR}"
  OUTPUT_VARIABLE listing ERROR_VARIABLE listing_errors RESULT_VARIABLE listed TIMEOUT 60)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "cannot list the tests of ${ROVUQX_SUITES_BINARY} (${listed}):\n${listing}${listing_errors}")
endif()

set(script "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A suite line is the suite's name and a dot, then maybe "  # TypeParam = ..."; test lines are
  # indented.
  if(line MATCHES "^([^ ]+)\\.(  #.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(APPEND script
      "add_test([==[${suite}.*]==] [==[${ROVUQX_SUITES_BINARY}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${suite}.*]==] PROPERTIES WORKING_DIRECTORY [==[${ROVUQX_SUITES_WORKDIR}]==]"
      " ENVIRONMENT [==[${ROVUQX_SUITES_ENVIRONMENT}]==] COST 5)\n")
  endif()
endforeach()
file(WRITE "${ROVUQX_SUITES_FILE}" "${script}")
