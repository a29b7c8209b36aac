# Installs the build into a fresh DESTDIR with the prefix /usr and checks what lands there, by
# content: the program, the unit naming it, the bus policy for the configured host user and the
# example registration.
#   cmake -DBUILD=<build dir> -DWORK=<scratch dir> -DHOST_USER=<configured host user> -P run.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR=${WORK} ${CMAKE_COMMAND} --install ${BUILD} --prefix /usr
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "install into DESTDIR failed (${result}):\n${output}")
endif()

function(fail what)
  message(FATAL_ERROR "install: ${what}")
endfunction()

set(program "${WORK}/usr/sbin/forkgate-extension")
if(NOT EXISTS "${program}" OR IS_DIRECTORY "${program}")
  message(FATAL_ERROR "install: no program at ${program}")
endif()
file(STRINGS "${program}" markers LIMIT_COUNT 1 REGEX "io.veltrow.Forkgate")
if(NOT markers)
  fail("the program at ${program} is not the extension")
endif()

set(unit "${WORK}/usr/lib/systemd/system/forkgate-extension.service")
file(STRINGS "${unit}" exec REGEX "^ExecStart=")
if(NOT exec STREQUAL "ExecStart=/usr/sbin/forkgate-extension")
  fail("the unit starts '${exec}', not the installed program")
endif()
foreach(line "Type=notify" "Restart=on-failure" "RestartSec=100ms" "StartLimitIntervalSec=60s"
    "StartLimitBurst=5" "RuntimeDirectory=forkgate" "StateDirectory=forkgate" "ProtectSystem=strict")
  file(STRINGS "${unit}" found REGEX "^${line}$")
  if(NOT found)
    fail("the unit has no line ${line}")
  endif()
endforeach()
file(STRINGS "${unit}" capabilities REGEX "^CapabilityBoundingSet=")
set(expectedCapabilities
  "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW CAP_BPF CAP_PERFMON CAP_SYS_PTRACE CAP_DAC_READ_SEARCH CAP_CHOWN")
if(NOT capabilities STREQUAL expectedCapabilities)
  fail("the unit bounds the capabilities to '${capabilities}'")
endif()

set(policy "${WORK}/usr/share/dbus-1/system.d/io.veltrow.Forkgate.conf")
file(READ "${policy}" policyText)
string(FIND "${policyText}" "@HOST_USER@" placeholder)
if(NOT placeholder EQUAL -1)
  fail("the bus policy still holds its placeholder")
endif()
string(FIND "${policyText}" "<policy user=\"${HOST_USER}\">" hostPolicy)
if(hostPolicy EQUAL -1)
  fail("the bus policy has no policy for ${HOST_USER}")
endif()

set(example "${WORK}/usr/share/doc/forkgate/registration.example.json")
file(READ "${example}" registration)
string(JSON hostUser ERROR_VARIABLE jsonError GET "${registration}" hostUser)
if(jsonError)
  fail("the example registration is not JSON: ${jsonError}")
endif()
string(JSON rule GET "${registration}" providerConfiguration rules com.example.app)
if(NOT rule STREQUAL "direct")
  fail("the example registration's rule is '${rule}'")
endif()

file(REMOVE_RECURSE "${WORK}")
message(STATUS "install: program, unit, bus policy and example registration in place")
