# Unity batches: the sources of a target are compiled a few at a time as one
# translation unit, so the standard library, GoogleTest, nlohmann and the
# framework's headers are parsed once per batch instead of once per file
# (that fixed cost is about 4.5 CPU-s per file, more than the code of an
# average file). Batches follow the sources' order and close when they reach
# KIT_UNITY_BYTES of source text (KIT_UNITY_TEST_BYTES for test code, built
# at -Og -g1), which keeps each one well below 20 CPU-s and 700 MB; a larger
# file is a batch of its own. A file that includes
# Boost.Asio/Beast, CLI11 or toml++ costs as much as a full batch whatever its
# size (their templates are instantiated in the file), so it is compiled on its
# own; each method of a method table (KIT_METHODS, whose templates are
# instantiated per method) counts as 3 KB, nlohmann as 6 KB.
#
# Files of one target therefore share a scope: names local to a file (an
# anonymous namespace, a static function) must not repeat within a module.
# -DKIT_UNITY=OFF compiles every file on its own, e.g. while editing one file
# of a large module or to check that each file includes what it uses.
option(KIT_UNITY "Compile the sources of each target in batches" ON)
set(KIT_UNITY_BYTES 24000 CACHE STRING "Source bytes per unity batch")
set(KIT_UNITY_TEST_BYTES 40000 CACHE STRING "Source bytes per unity batch of test code")

function(kit_unity target)
  if(NOT KIT_UNITY)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  set(budget ${KIT_UNITY_BYTES})
  if(COMMAND kit_code_kind)
    kit_code_kind(${target} kind)
    if(kind STREQUAL "test")
      set(budget ${KIT_UNITY_TEST_BYTES})
    endif()
  endif()
  get_target_property(srcs ${target} SOURCES)
  get_target_property(src_dir ${target} SOURCE_DIR)
  set(batch 0)
  set(bytes 0)
  foreach(s ${srcs})
    if(NOT s MATCHES "\\.cc$")
      continue()
    endif()
    get_filename_component(path ${s} ABSOLUTE BASE_DIR ${src_dir})
    file(READ ${path} text)
    string(LENGTH "${text}" size)
    if(text MATCHES "\n#include <(boost/(asio|beast)|CLI/|toml\\+\\+)")
      math(EXPR size "${size} + ${budget}")
    else()
      if(text MATCHES "\n#include <nlohmann/")
        math(EXPR size "${size} + 6000")
      endif()
      string(REGEX MATCHALL "KIT_METHODS\\([^;]*\\)" tables "${text}")
      string(REGEX MATCHALL "," methods "${tables}")
      list(LENGTH methods n)
      math(EXPR size "${size} + 3000 * ${n}")
    endif()
    if(bytes GREATER 0)
      math(EXPR next "${bytes} + ${size}")
      if(next GREATER budget)
        math(EXPR batch "${batch} + 1")
        set(bytes 0)
      endif()
    endif()
    math(EXPR bytes "${bytes} + ${size}")
    set_property(SOURCE ${s} TARGET_DIRECTORY ${target} PROPERTY UNITY_GROUP "b${batch}")
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # A batch includes its files, so GCC takes a type of one file's anonymous
  # namespace used by a template for a header's and warns about its linkage.
  target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
endfunction()
