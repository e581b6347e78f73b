# Warnings for the project's own targets. A test program (a target named
# *_test) also gets the test sources' optimisation (kit_test_options).
function(kit_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow=local
                         -Wnon-virtual-dtor -Wno-missing-field-initializers)
  if(target MATCHES "_test$" AND COMMAND kit_test_options)
    kit_test_options(${target})
  endif()
endfunction()
