# The test command's usage: --help lists every part and exits 0 before it installs or builds
# anything; an unknown argument, or -R without its expression, exits 2 with the usage on
# standard error and nothing started.
#   cmake -DSCRIPT=<scripts/test.sh> -P run.cmake
if(NOT DEFINED SCRIPT)
  message(FATAL_ERROR "SCRIPT is not set")
endif()

set(failures "")
function(run out_result out_stdout out_stderr)
  execute_process(COMMAND bash ${SCRIPT} ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE stdout
    ERROR_VARIABLE stderr TIMEOUT 10)
  set(${out_result} "${result}" PARENT_SCOPE)
  set(${out_stdout} "${stdout}" PARENT_SCOPE)
  set(${out_stderr} "${stderr}" PARENT_SCOPE)
endfunction()

set(parts --checks --default --e2e --bench --release --asan --tsan --sanitizers --fuzz -R)
foreach(help -h --help)
  run(result stdout stderr ${help})
  if(NOT result EQUAL 0 OR NOT stdout MATCHES "^Usage: scripts/test.sh " OR stderr)
    string(APPEND failures "${help}: exit ${result}, printed:\n${stdout}${stderr}\n")
  endif()
  foreach(part ${parts})
    if(NOT stdout MATCHES "\n  ${part} ")
      string(APPEND failures "${help} does not describe ${part}\n")
    endif()
  endforeach()
endforeach()

foreach(arguments "--everything" "--default;--bogus" "-R" "--default;-R")
  run(result stdout stderr ${arguments})
  if(NOT result EQUAL 2 OR stdout OR NOT stderr MATCHES "^scripts/test.sh: [^\n]+\nUsage: ")
    string(APPEND failures "'${arguments}': exit ${result} (wanted 2, the usage on stderr):\n"
      "${stdout}${stderr}\n")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
