# Compiles every snippet beside this file with clang's thread-safety analysis as an error:
# control_*.cpp must compile, reject_*.cpp must fail because of the analysis.
#   cmake -DCOMPILER=<clang++> -DINCLUDE=<platform/include> -P run.cmake
foreach(variable COMPILER INCLUDE)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

file(GLOB controls ${CMAKE_CURRENT_LIST_DIR}/control_*.cpp)
file(GLOB rejections ${CMAKE_CURRENT_LIST_DIR}/reject_*.cpp)
if(NOT controls OR NOT rejections)
  message(FATAL_ERROR "no snippets found in ${CMAKE_CURRENT_LIST_DIR}")
endif()

function(compile_snippet source result_variable output_variable)
  execute_process(
    COMMAND ${COMPILER} -std=c++20 -fsyntax-only -Wthread-safety
      -Werror -I${INCLUDE} ${source}
    RESULT_VARIABLE result
    OUTPUT_VARIABLE output
    ERROR_VARIABLE output)
  set(${result_variable} ${result} PARENT_SCOPE)
  set(${output_variable} "${output}" PARENT_SCOPE)
endfunction()

set(failures "")
foreach(source ${controls})
  compile_snippet(${source} result output)
  if(NOT result EQUAL 0)
    string(APPEND failures "${source} should compile:\n${output}\n")
  endif()
endforeach()
foreach(source ${rejections})
  compile_snippet(${source} result output)
  if(result EQUAL 0)
    string(APPEND failures "${source} compiled, but breaks the locking rules\n")
  elseif(NOT output MATCHES "-Werror,-Wthread-safety")
    string(APPEND failures "${source} failed for another reason than the analysis:\n${output}\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
