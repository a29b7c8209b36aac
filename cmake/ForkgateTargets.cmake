# Compiler settings shared by every target of ours: strict warnings (errors under
# FORKGATE_WERROR), and the sanitizer or fuzzer instrumentation of the current variant.

set(FORKGATE_WARNINGS -Wall -Wextra)
if(FORKGATE_WERROR)
  list(APPEND FORKGATE_WARNINGS -Werror)
endif()
# Clang checks the lock annotations at compile time.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  list(APPEND FORKGATE_WARNINGS -Wthread-safety)
endif()

if(FORKGATE_SANITIZE STREQUAL "address")
  set(FORKGATE_INSTRUMENT -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
elseif(FORKGATE_SANITIZE STREQUAL "thread")
  set(FORKGATE_INSTRUMENT -fsanitize=thread -fno-omit-frame-pointer)
elseif(FORKGATE_SANITIZE STREQUAL "")
  set(FORKGATE_INSTRUMENT "")
else()
  message(FATAL_ERROR "FORKGATE_SANITIZE must be empty, address or thread")
endif()
if(FORKGATE_FUZZ)
  if(NOT FORKGATE_SANITIZE STREQUAL "address" OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "FORKGATE_FUZZ needs clang and FORKGATE_SANITIZE=address")
  endif()
  # What the fuzzers explore is the code they link: the layers' libraries and the fuzz targets'
  # own files. Only those record coverage; in the test binaries it would cost a third more
  # compile time and slow every test, for nothing that reads it.
  set(FORKGATE_FUZZ_COVERAGE -fsanitize=fuzzer-no-link)
endif()

function(forkgate_configure target)
  target_compile_options(${target} PRIVATE ${FORKGATE_WARNINGS} ${FORKGATE_INSTRUMENT})
  target_link_options(${target} PRIVATE ${FORKGATE_INSTRUMENT} ${FORKGATE_FUZZ_COVERAGE})
endfunction()

# The layers are static libraries: compiled once, linked into every program, test binary,
# benchmark and fuzzer that uses them, with their own dependencies following along.
function(forkgate_library target)
  add_library(${target} STATIC ${ARGN})
  forkgate_configure(${target})
  target_compile_options(${target} PRIVATE ${FORKGATE_FUZZ_COVERAGE})
endfunction()
