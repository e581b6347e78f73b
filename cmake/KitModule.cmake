# kit_module(<name> [DIR <folder>] [DEPS ...] [PRIVATE ...] [TEST_DEPS ...]
#            [EXCLUDE <regex>] [LABELS unit|integration|e2e]
#            [SERVICES <kit_service names>])
#
# One folder, one library: the folder's sources (not its tests) form the
# static library <name> (an interface library when the folder has headers
# only). DEPS are the modules and libraries its headers use (linked PUBLIC),
# PRIVATE those only its sources use. The folder's *_test.cc files, with the
# code they share (*_fixture.cc), form one test binary, <name>_test, linked
# with the module and TEST_DEPS; SERVICES
# are the real servers its tests need (see kit_service in KitTest.cmake).
#
# Every module is also recorded for the module-graph check
# (cmake/check_modules.py): a file may include headers of its own module and
# of the modules its module declares, directly or through them, and nothing
# else of the project; a test may also include those of its TEST_DEPS.
function(kit_module name)
  cmake_parse_arguments(M "" "DIR;EXCLUDE" "DEPS;PRIVATE;TEST_DEPS;LABELS;SERVICES" ${ARGN})
  if(NOT M_DIR)
    set(M_DIR .)
  endif()
  get_filename_component(dir ${M_DIR} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB srcs CONFIGURE_DEPENDS ${dir}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz|bench|fixture)\\.cc$")
  if(M_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${M_EXCLUDE}")
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE})
    kit_warnings(${name})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()

  file(GLOB tests CONFIGURE_DEPENDS ${dir}/*_test.cc)
  if(tests)
    file(GLOB fixtures CONFIGURE_DEPENDS ${dir}/*_fixture.cc)
    kit_test(NAME ${name}_test SOURCES ${tests} ${fixtures} LIBS ${name} ${M_TEST_DEPS} LABELS ${M_LABELS}
             SERVICES ${M_SERVICES})
  endif()

  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  string(REPLACE ";" "," deps "${M_DEPS};${M_PRIVATE}")
  string(REPLACE ";" "," test_deps "${M_TEST_DEPS}")
  set_property(GLOBAL APPEND PROPERTY KIT_MODULES "${name}|${rel}|${deps}|${test_deps}")
endfunction()

# Writes the module table and registers the check that every include of the
# project's own headers follows the declared graph.
function(kit_module_check)
  get_property(modules GLOBAL PROPERTY KIT_MODULES)
  string(REPLACE ";" "\n" text "${modules}")
  file(WRITE ${PROJECT_BINARY_DIR}/modules.txt "${text}\n")
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  add_test(NAME module_graph
           COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/check_modules.py
                   ${PROJECT_BINARY_DIR}/modules.txt ${PROJECT_SOURCE_DIR})
  set_tests_properties(module_graph PROPERTIES LABELS unit)
endfunction()
