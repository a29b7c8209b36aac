# Configures the tree as a packager would, with the BPF capture switched off, and under AUTO and
# ON with a BPF compiler that fails: AUTO says so once and builds the library without the
# capture, ON stops the configure, OFF leaves the capture out without trying.
#   cmake -DSOURCE=<source tree> -DWORK=<scratch folder> -P run.cmake
foreach(variable SOURCE WORK)
  if(NOT DEFINED ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(failing_clang ${WORK}/failing-clang)
file(WRITE ${failing_clang} "#!/bin/sh\necho 'error: unknown target triple bpf' >&2\nexit 1\n")
file(CHMOD ${failing_clang} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(tree ${WORK}/tree)
set(probe_log ${tree}/platform/linux/bpf/probe/socket_owners.log)

set(failures "")
function(fail text)
  set(failures "${failures}${text}\n" PARENT_SCOPE)
endfunction()

# Runs one configure of the scratch tree; its exit status and what it printed.
function(configure result_variable output_variable)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${tree} -G Ninja ${ARGN}
    RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
  set(${result_variable} ${result} PARENT_SCOPE)
  set(${output_variable} "${output}" PARENT_SCOPE)
endfunction()

# The sources of the library the generated build compiles: the capture's or its stand-in's.
function(expect_capture_left_out when)
  file(READ ${tree}/build.ninja ninja)
  if(NOT ninja MATCHES "KernelSocketCaptureUnavailable\\.cpp\\.o"
     OR ninja MATCHES "socket_owners\\.skel\\.h")
    fail("${when}: the library is not built without the capture")
  endif()
  set(failures "${failures}" PARENT_SCOPE)
endfunction()

# How many times the configure said that the capture is left out.
function(count_messages text out)
  string(REGEX MATCHALL "Socket-owner capture left out" found "${text}")
  list(LENGTH found count)
  set(${out} ${count} PARENT_SCOPE)
endfunction()

set(left_out "-- Socket-owner capture left out \\(([^)]*)\\); the owners come from sock_diag and /proc\n")

configure(result output -DFORKGATE_BPF=AUTO -DFORKGATE_BPF_CLANG=${failing_clang})
count_messages("${output}" messages)
string(REGEX MATCH "${left_out}" message "${output}")
if(NOT result EQUAL 0)
  fail("AUTO with a failing BPF compiler failed the configure:\n${output}")
elseif(NOT messages EQUAL 1 OR NOT CMAKE_MATCH_1 STREQUAL
       "its build failed with this tool chain: see ${probe_log}")
  fail("AUTO with a failing BPF compiler did not say once why the capture is left out:\n${output}")
else()
  expect_capture_left_out("AUTO with a failing BPF compiler")
  file(READ ${probe_log} log)
  if(NOT log MATCHES "error: unknown target triple bpf")
    fail("the log of the failed BPF build lacks the compiler's error:\n${log}")
  endif()
endif()

configure(result output -DFORKGATE_BPF=ON -DFORKGATE_BPF_CLANG=${failing_clang})
if(result EQUAL 0)
  fail("ON with a failing BPF compiler configured:\n${output}")
elseif(NOT output MATCHES "FORKGATE_BPF=ON, but socket_owners_bpf cannot be built: its build failed")
  fail("ON with a failing BPF compiler failed for another reason:\n${output}")
endif()

file(REMOVE ${probe_log})
configure(result output -DFORKGATE_BPF=OFF -DFORKGATE_BPF_CLANG=${failing_clang})
count_messages("${output}" messages)
string(REGEX MATCH "${left_out}" message "${output}")
if(NOT result EQUAL 0 OR NOT messages EQUAL 1 OR NOT CMAKE_MATCH_1 STREQUAL "FORKGATE_BPF=OFF")
  fail("OFF did not configure with one message that the capture is off:\n${output}")
else()
  expect_capture_left_out("OFF")
  if(EXISTS ${probe_log})
    fail("OFF still tried to build the capture")
  endif()
endif()

configure(result output -DFORKGATE_BPF=SOMETIMES)
if(result EQUAL 0 OR NOT output MATCHES "FORKGATE_BPF must be AUTO, ON or OFF, not 'SOMETIMES'")
  fail("an unknown FORKGATE_BPF value was not refused:\n${output}")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
file(REMOVE_RECURSE ${WORK})
