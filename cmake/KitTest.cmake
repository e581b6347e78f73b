# Test code (test programs, the test peers of testing/ and the simulators of
# tools/) is built for debugging rather than speed: the code under test keeps
# the build type's optimisation, while test bodies (assertion macros,
# matchers, inline JSON) and peers compile in about three quarters of the CPU
# time at -Og and stay easy to step through. Empty keeps the build type's flags.
set(KIT_TEST_OPTIMIZATION "-Og" CACHE STRING
    "Optimisation flag of test code (the framework and the operators keep the build type's)")
# Test code and the benchmark drivers (bench/, which keep -O2) carry line
# tables and function names only: failures, stack texts and profiles still
# show file, line and function, and their compiles save a sixth of their time.
# The operators and the framework keep full debug information. Empty keeps
# the build type's flags.
set(KIT_TEST_DEBUG "-g1" CACHE STRING
    "Debug information of test code and benchmark drivers")
# The framework and the operators keep full debug information, with variable
# locations tracked by the register allocator's pass rather than annotated
# through every optimisation: a variable is "optimized out" somewhat more
# often in a debugger, and their compiles take about a tenth less CPU time
# (up to two fifths for files of many small inline functions).
set(KIT_PRODUCT_DEBUG "-fno-var-tracking-assignments" CACHE STRING
    "Debug-information options of the framework and the operators")

# kit_code_kind(<target> <var>): "test" for a target named *_test or one of
# testing/ or tools/, "bench" for one of bench/, "product" otherwise.
function(kit_code_kind target var)
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  if(target MATCHES "_test$" OR rel MATCHES "^(testing|tools)(/|$)")
    set(${var} test PARENT_SCOPE)
  elseif(rel MATCHES "^bench(/|$)")
    set(${var} bench PARENT_SCOPE)
  else()
    set(${var} product PARENT_SCOPE)
  endif()
endfunction()

# kit_warnings applies these to every target by its kind.
function(kit_test_options target)
  kit_code_kind(${target} kind)
  if(kind STREQUAL "test" AND KIT_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE ${KIT_TEST_OPTIMIZATION})
  endif()
  if(NOT kind STREQUAL "product" AND KIT_TEST_DEBUG)
    target_compile_options(${target} PRIVATE ${KIT_TEST_DEBUG})
  endif()
  if(kind STREQUAL "product" AND KIT_PRODUCT_DEBUG)
    target_compile_options(${target} PRIVATE ${KIT_PRODUCT_DEBUG})
  endif()
endfunction()

# kit_discover_tests(<target> ...): gtest_discover_tests for a test program
# linked with kit_gtest_main (testing/gtest_main): a test counts as skipped by
# the program's exit status 77. Its output never matches the skip pattern
# that gtest_discover_tests sets, because GoogleTest shows the tests of a
# suite whose SetUpTestSuite failed as skipped, and such a run has failed.
function(kit_discover_tests target)
  cmake_parse_arguments(D "" "TEST_LIST;DISCOVERY_TIMEOUT" "PROPERTIES" ${ARGN})
  if(NOT D_TEST_LIST)
    set(D_TEST_LIST ${target}_TESTS)
  endif()
  set(extra TEST_LIST ${D_TEST_LIST})
  if(D_DISCOVERY_TIMEOUT)
    list(APPEND extra DISCOVERY_TIMEOUT ${D_DISCOVERY_TIMEOUT})
  endif()
  gtest_discover_tests(${target} ${D_UNPARSED_ARGUMENTS} ${extra}
    PROPERTIES SKIP_RETURN_CODE 77 ${D_PROPERTIES})
endfunction()

# kit_test(NAME name SOURCES ... LIBS ... LABELS unit|integration|e2e
#          SERVICES ...)
# One test binary per module; every test case is registered with CTest.
# SERVICES names real servers (see kit_service) the binary's tests need: CTest
# starts them before the first such test and stops them after the last, and
# runs the tests of one server one at a time.
function(kit_test)
  cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS;LABELS;SERVICES" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock kit_gtest_main)
  kit_warnings(${T_NAME})
  set(props LABELS "${T_LABELS}"
            ENVIRONMENT "KIT_SERVICES_DIR=${PROJECT_BINARY_DIR}/services")
  kit_discover_tests(${T_NAME} PROPERTIES ${props} DISCOVERY_TIMEOUT 60
                     TEST_LIST ${T_NAME}_TESTS)
  if(T_SERVICES)
    # Discovery cannot pass a list in one property, so a script that CTest
    # reads after the discovered tests adds the fixtures to all of them. The
    # tests of one server run one at a time: they change what the server
    # holds (schemas, slots, backups taken while another test runs DDL).
    set(fixtures "")
    foreach(s ${T_SERVICES})
      list(APPEND fixtures service_${s})
    endforeach()
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${T_NAME}_services.cmake)
    file(WRITE ${script}
      "if(${T_NAME}_TESTS)\n"
      "  set_tests_properties(\${${T_NAME}_TESTS} PROPERTIES FIXTURES_REQUIRED \"${fixtures}\"\n"
      "                      RESOURCE_LOCK \"${fixtures}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# kit_service(<name>): a real server that tests can ask for with SERVICES.
# testing/services/<name> is a script taking "start <dir>" and "stop <dir>":
# start brings the server up on free loopback ports with its data under <dir>,
# waits until it answers and writes KEY=VALUE lines (ports, paths, accounts)
# to <dir>/env; stop ends it and removes what it made. Tests read those values
# with kit::testing::ServiceValue (testing/services.h). The same script serves
# the demo and by-hand runs.
function(kit_service name)
  set(script ${PROJECT_SOURCE_DIR}/testing/services/${name})
  set(dir ${PROJECT_BINARY_DIR}/services/${name})
  add_test(NAME service_${name}_start COMMAND ${script} start ${dir})
  add_test(NAME service_${name}_stop COMMAND ${script} stop ${dir})
  set_tests_properties(service_${name}_start PROPERTIES
    FIXTURES_SETUP service_${name} LABELS "integration;e2e" TIMEOUT 180)
  set_tests_properties(service_${name}_stop PROPERTIES
    FIXTURES_CLEANUP service_${name} LABELS "integration;e2e" TIMEOUT 120)
endfunction()

# kit_module_tests(<root dir> <prefix> LIBS ...): one test binary per folder
# below <root dir> that holds *_test.cc files, named <prefix>_<folder>_test.
function(kit_module_tests root prefix)
  cmake_parse_arguments(M "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${root}/*_test.cc)
  set(dirs "")
  foreach(t ${tests})
    get_filename_component(d ${t} DIRECTORY)
    list(APPEND dirs ${d})
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  foreach(d ${dirs})
    file(RELATIVE_PATH rel ${root} ${d})
    string(REPLACE "/" "_" name "${prefix}_${rel}_test")
    string(REPLACE "__" "_" name "${name}")
    file(GLOB srcs CONFIGURE_DEPENDS ${d}/*_test.cc)
    if(NOT M_LABELS)
      set(M_LABELS unit)
    endif()
    kit_test(NAME ${name} SOURCES ${srcs} LIBS ${M_LIBS} LABELS ${M_LABELS})
  endforeach()
endfunction()
