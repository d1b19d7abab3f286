# Warnings are errors for the project's own code only; third-party headers come in as system headers.
function(zendra_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Woverloaded-virtual -Wimplicit-fallthrough -Werror
    -Wno-missing-field-initializers)  # designated initializers leave the other fields at their defaults on purpose
endfunction()
