# Warnings for the project's own targets. Every such target is also compiled
# in unity batches (kit_unity), and test code gets its own optimisation and
# debug level (kit_test_options).
function(kit_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow=local
                         -Wnon-virtual-dtor -Wno-missing-field-initializers)
  if(COMMAND kit_test_options)
    kit_test_options(${target})
  endif()
  if(COMMAND kit_unity)
    kit_unity(${target})
  endif()
endfunction()
