# Compiles every snippet of a folder: control_*.cpp must compile, reject_*.cpp must fail to
# compile because of the check under test (its diagnostic matches EXPECT), not for another reason.
#   cmake -DCOMPILER=<c++> -DINCLUDE=<platform/include> -DSNIPPETS=<folder> -DEXPECT=<regex>
#         [-DFLAGS=<flags, ;-separated>] -P run.cmake
foreach(variable COMPILER INCLUDE SNIPPETS EXPECT)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

file(GLOB controls ${SNIPPETS}/control_*.cpp)
file(GLOB rejections ${SNIPPETS}/reject_*.cpp)
if(NOT controls OR NOT rejections)
  message(FATAL_ERROR "no snippets found in ${SNIPPETS}")
endif()

function(compile_snippet source result_variable output_variable)
  execute_process(
    COMMAND ${COMPILER} -std=c++20 -fsyntax-only ${FLAGS} -I${INCLUDE} ${source}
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
    string(APPEND failures "${source} compiled, but it breaks the rule under test\n")
  elseif(NOT output MATCHES "${EXPECT}")
    string(APPEND failures "${source} failed for another reason than the check under test:\n${output}\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
